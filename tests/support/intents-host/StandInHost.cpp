// A stand-in host that a desktop file starts: it records how it was started, then publishes the
// stand-in intents on the session bus until the bus goes away or it is told to end.
//
//   kivo_stand_in_intents_host RECORD [ARGUMENT...]
//
// RECORD receives "pid <pid>" and one "arg <argument>" line per further argument, written whole.

#include "platform/core/MainActor.h"
#include "platform/dbus/Services.h"
#include "platform/dbus/SessionBus.h"
#include "tests/support/StandInIntents.h"

#include <systemd/sd-bus.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <unistd.h>

using namespace kivo;

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string record = argv[1];
    {
        std::ofstream out(record + ".part");
        out << "pid " << ::getpid() << "\n";
        for (int i = 2; i < argc; ++i) out << "arg " << argv[i] << "\n";
    }
    std::filesystem::rename(record + ".part", record);

    // The publication's connection is its own; this one only notices when the bus has gone.
    sd_bus* watch = platform::session_bus::open();
    if (!watch) return 3;
    test::StandInIntents provider;
    auto services = platform::makeDbusServices();
    std::promise<void> published;
    platform::MainActor::post([&] {
        services->setIntentProvider(&provider);
        services->updateDynamicServices();
        published.set_value();
    });
    published.get_future().wait();
    if (!services->busName()) return 4;
    for (;;) {
        int processed = sd_bus_process(watch, nullptr);
        if (processed < 0) break;
        if (processed == 0 && sd_bus_wait(watch, UINT64_MAX) < 0) break;
    }
    services.reset();
    sd_bus_flush_close_unref(watch);
    // The main actor's thread runs on until the process ends.
    std::fflush(nullptr);
    ::_exit(0);
}
