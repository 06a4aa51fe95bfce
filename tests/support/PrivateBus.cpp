#include "tests/support/PrivateBus.h"

#include "tests/support/Files.h"

#include <systemd/sd-bus.h>

#include <csignal>
#include <cstdlib>
#include <random>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kivo::test {

namespace fs = std::filesystem;

PrivateBus::PrivateBus(Kind kind, const std::optional<std::filesystem::path>& serviceFolder)
    : variable_(kind == Kind::system ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS") {
    static std::mt19937_64 random{std::random_device{}()};
    const std::string name = "kivo-bus-" + std::to_string(random());
    folder_ = fs::temp_directory_path() / name;
    fs::create_directories(folder_);
    // The bus's type, without the system's policy and service folders: anyone may own and call
    // anything, and nothing is started on demand but the services of `serviceFolder`.
    std::string type = kind == Kind::system ? "system" : "session";
    writeFile(folder_ / "bus.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n"
              "  <type>" + type + "</type>\n"
              // An abstract socket: a path in a test's deep temporary folder may pass the length
              // a socket's name can have.
              "  <listen>unix:abstract=" + name + "</listen>\n"
              "  <auth>EXTERNAL</auth>\n" +
                  (serviceFolder ? "  <servicedir>" + serviceFolder->string() + "</servicedir>\n" : std::string()) +
              // A session bus carries messages as large as the desktop's own does.
              (kind == Kind::session ? "  <limit name=\"max_message_size\">1000000000</limit>\n"
                                       "  <limit name=\"max_incoming_bytes\">1000000000</limit>\n"
                                       "  <limit name=\"max_outgoing_bytes\">1000000000</limit>\n"
                                       // and as many calls of one program waiting for their answers.
                                       "  <limit name=\"max_replies_per_connection\">50000</limit>\n"
                                     : "") +
              "  <policy context=\"default\">\n"
              "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
              "    <allow eavesdrop=\"true\"/>\n"
              "    <allow own=\"*\"/>\n"
              "  </policy>\n"
              "</busconfig>\n");
    start();
    if (const char* old = std::getenv(variable_)) saved_ = old;
    ::setenv(variable_, address_.c_str(), 1);
}

void PrivateBus::start() {
    address_.clear();
    int out[2];
    if (::pipe(out) != 0) return;
    auto config = "--config-file=" + (folder_ / "bus.conf").string();
    pid_ = ::fork();
    if (pid_ == 0) {
        // Ends with the test process, also when a test crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execlp("dbus-daemon", "dbus-daemon", config.c_str(), "--nofork", "--print-address=1", nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(out[0]);
    // Without the daemon's id, as a system's bus address is written: the address then stays
    // valid across a restart.
    address_ = address_.substr(0, address_.find(",guid="));
}

void PrivateBus::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

void PrivateBus::restart() {
    stop();
    start();
}

PrivateBus::~PrivateBus() {
    if (saved_) ::setenv(variable_, saved_->c_str(), 1);
    else ::unsetenv(variable_);
    stop();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

bool PrivateBus::hasOwner(const std::string& name) const {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return false;
    int has = 0;
    if (sd_bus_set_address(bus, address_.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", &error, &reply, "s", name.c_str()) >= 0) {
            sd_bus_message_read(reply, "b", &has);
        }
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
    }
    sd_bus_flush_close_unref(bus);
    return has != 0;
}

}  // namespace kivo::test
