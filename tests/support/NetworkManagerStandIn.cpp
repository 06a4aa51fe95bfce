/*
 * Runs python-dbusmock's networkmanager template in a child process and drives it through the
 * mock's own interface. The constructor forks and execs the interpreter, polls the bus until the
 * NetworkManager name is owned, opens its own system-bus connection and then builds one ethernet
 * device with a Metered property, an active connection listing it and a PrimaryConnection
 * property. It announces the state last. Each setter goes through call, which reports a failed
 * D-Bus call as a non-fatal test failure and lets the test go on.
 */
#include "tests/support/NetworkManagerStandIn.h"

#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kivo::test {

namespace {

constexpr const char* kMockObject = "/org/freedesktop";
constexpr const char* kManager = "/org/freedesktop/NetworkManager";
constexpr const char* kMockInterface = "org.freedesktop.DBus.Mock";

}  // namespace

NetworkManagerStandIn::NetworkManagerStandIn(const PrivateSystemBus& bus, std::uint32_t state, std::uint32_t metered) {
    pid_ = ::fork();
    if (pid_ == 0) {
        // Ends with the test process, also when a test crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The child's stdout and stderr go to /dev/null, so the mock's output stays out of the
        // test's.
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // Debian's interpreter: python-dbusmock is installed for it.
        ::execl("/usr/bin/python3", "python3", "-m", "dbusmock", "--template", "networkmanager", nullptr);
        ::_exit(127);
    }
    // The fork failed: running_ stays false and bus_ stays null, so any later call fails its
    // assertion.
    if (pid_ < 0) return;
    // Polls every 20 ms until the name is owned, the child exits, or patience runs out.
    for (auto until = std::chrono::steady_clock::now() + patience;
         !running_ && std::chrono::steady_clock::now() < until;) {
        running_ = bus.hasOwner("org.freedesktop.NetworkManager");
        // A child that has already exited, for example with 127 after a failed exec, is reaped
        // here; pid_ becomes -1 so the destructor sends no signal.
        if (!running_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        if (!running_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!running_ || sd_bus_open_system(&bus_) < 0) {
        running_ = false;
        return;
    }
    // The template has neither the primary connection nor the devices' metering: added here.
    call(kMockObject, "AddEthernetDevice", "ssi", "eth0", "eth0", 100);
    // The device must exist before its property is added and before the active connection lists
    // it.
    call(kDevice, "AddProperty", "ssv", "org.freedesktop.NetworkManager.Device", "Metered", "u", metered);
    // Arguments are the path, the interface, one property "Devices" of type ao holding kDevice,
    // and an empty list of methods.
    call(kMockObject, "AddObject", "ssa{sv}a(ssss)", kConnection, "org.freedesktop.NetworkManager.Connection.Active", 1,
         "Devices", "ao", 1, kDevice, 0);
    call(kManager, "AddProperty", "ssv", "org.freedesktop.NetworkManager", "PrimaryConnection", "o", kConnection);
    // Sent last, so its signals follow a fully built device and connection.
    setState(state);
}

NetworkManagerStandIn::~NetworkManagerStandIn() {
    sd_bus_flush_close_unref(bus_);
    // Signals only a child that was started and not already reaped.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

void NetworkManagerStandIn::setState(std::uint32_t state) {
    call(kMockObject, "SetGlobalConnectionState", "u", state);
}

void NetworkManagerStandIn::setMetered(std::uint32_t metered) {
    call(kMockObject, "SetProperty", "sssv", kDevice, "org.freedesktop.NetworkManager.Device", "Metered", "u", metered);
}

void NetworkManagerStandIn::setPrimaryConnection(const std::string& path) {
    call(kMockObject, "SetProperty", "sssv", kManager, "org.freedesktop.NetworkManager", "PrimaryConnection", "o",
         path.c_str());
}

void NetworkManagerStandIn::call(const char* path, const char* member, const char* signature, ...) {
    // In a void helper, ASSERT_TRUE returns from call only; the test itself keeps running.
    ASSERT_TRUE(bus_) << "the stand-in is not running";
    sd_bus_message* message = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_message_new_method_call(bus_, &message, "org.freedesktop.NetworkManager", path, kMockInterface,
                                           member);
    if (r >= 0) {
        va_list arguments;
        va_start(arguments, signature);
        // The variadic arguments must match the signature exactly; for example, "u" needs a
        // std::uint32_t and "i" an int.
        r = sd_bus_message_appendv(message, signature, arguments);
        va_end(arguments);
    }
    // A timeout of 0 selects sd-bus's default call timeout.
    if (r >= 0) r = sd_bus_call(bus_, message, 0, &error, nullptr);
    // error.message is set when the mock replied with an error; otherwise r holds a local negative
    // errno.
    EXPECT_GE(r, 0) << member << ": " << (error.message ? error.message : std::strerror(-r));
    sd_bus_error_free(&error);
    sd_bus_message_unref(message);
}

}  // namespace kivo::test
