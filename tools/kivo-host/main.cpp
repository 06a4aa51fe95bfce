// kivo-host: a stand-in host. Loads libKivoNativeBridge.so.1 with dlopen, sends each line of its
// input as one request and prints every message and host event as one JSON line.
//
//   kivo-host [--library PATH] [--script FILE]
//
// Without --library it loads the library beside itself (build trees, self-contained folders),
// else the one in its installation's library folder, else whatever the dynamic linker finds
// under the library's SONAME.
//
// Besides requests, a line may hold {"cancel": "<id>"} to cancel a request, or {"sleep": <ms>}
// to pause before the next line. The tool exits when its input has ended and every request it
// expects an answer for has received its final message.

#include "kivo_native.h"

#include <boost/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using AbiVersionFn = int32_t (*)();
using RequestFn = void (*)(const char*, kivo_native_callback);
using CancelFn = void (*)(const char*);
using BootFn = void (*)(kivo_native_callback);

std::mutex mutex;
std::condition_variable changed;
std::set<std::string> pending;  // ids sent and not yet answered
// A replaced message may or may not be a request's last: after one, the tool waits for quiet.
bool sawReplacement = false;
auto lastMessage = std::chrono::steady_clock::now();

void print(const char* text) {
    std::lock_guard lock(mutex);
    std::fwrite(text, 1, std::strlen(text), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void onMessage(const char* text) {
    print(text);
    boost::system::error_code error;
    auto message = boost::json::parse(text, error);
    if (error || !message.is_object()) return;
    auto& object = message.get_object();
    auto* id = object.if_contains("id");
    auto* event = object.if_contains("event");
    if (!id || !id->is_string() || !event || !event->is_string()) return;
    bool final = event->get_string() == "result" || event->get_string() == "error";
    std::lock_guard lock(mutex);
    lastMessage = std::chrono::steady_clock::now();
    if (!final) return;
    if (auto* value = object.at("value").if_object(); value && value->contains("code") &&
                                                        value->at("code") == "serialization_error")
        sawReplacement = true;
    pending.erase(std::string(id->get_string()));
    changed.notify_all();
}

void onEvent(const char* text) { print(text); }

std::string defaultLibrary(const char* argv0) {
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) self = argv0;
    auto folder = self.parent_path();
    auto installed = (folder / KIVO_HOST_LIBDIR / KIVO_LIBRARY_SONAME).lexically_normal();
    for (const auto& candidate : {folder / KIVO_LIBRARY_SONAME, installed}) {
        // A library that is there but fails to load is reported, not passed over for another.
        if (std::filesystem::exists(candidate, error)) return candidate.string();
    }
    return KIVO_LIBRARY_SONAME;
}

}  // namespace

int main(int argc, char** argv) {
    std::string library = defaultLibrary(argv[0]);
    std::ifstream script;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--library" && i + 1 < argc) {
            library = argv[++i];
        } else if (arg == "--script" && i + 1 < argc) {
            script.open(argv[++i]);
            if (!script) {
                std::cerr << "kivo-host: cannot read " << argv[i] << "\n";
                return 2;
            }
        } else {
            std::cerr << "usage: kivo-host [--library PATH] [--script FILE]\n";
            return 2;
        }
    }

    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::cerr << "kivo-host: " << ::dlerror() << "\n";
        return 1;
    }
    auto abiVersion = reinterpret_cast<AbiVersionFn>(::dlsym(handle, "kivo_native_abi_version"));
    auto request = reinterpret_cast<RequestFn>(::dlsym(handle, "kivo_native_request"));
    auto cancel = reinterpret_cast<CancelFn>(::dlsym(handle, "kivo_native_cancel"));
    if (!abiVersion || !request || !cancel || abiVersion() != 1) {
        std::cerr << "kivo-host: " << library << " is not a version 1 bridge library\n";
        return 1;
    }
    if (auto boot = reinterpret_cast<BootFn>(::dlsym(handle, "kivo_native_boot"))) boot(onEvent);

    std::istream& in = script.is_open() ? static_cast<std::istream&>(script) : std::cin;
    std::string line;
    while (std::getline(in, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        boost::system::error_code error;
        auto parsed = boost::json::parse(line, error);
        auto* object = !error ? parsed.if_object() : nullptr;
        if (object) {
            if (auto* id = object->if_contains("cancel"); id && id->is_string()) {
                cancel(std::string(id->get_string()).c_str());
                continue;
            }
            if (auto* ms = object->if_contains("sleep"); ms && ms->is_number()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms->to_number<std::int64_t>()));
                continue;
            }
        }
        // Expect an answer only where the library will accept the request.
        auto* id = object ? object->if_contains("id") : nullptr;
        auto* method = object ? object->if_contains("method") : nullptr;
        if (id && id->is_string() && method && method->is_string()) {
            std::lock_guard lock(mutex);
            pending.emplace(id->get_string());
        }
        request(line.c_str(), onMessage);
    }

    std::unique_lock lock(mutex);
    changed.wait(lock, [] { return pending.empty(); });
    while (sawReplacement && std::chrono::steady_clock::now() - lastMessage < std::chrono::milliseconds(300)) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        lock.lock();
    }
    // The library's thread is still running: leave without unloading it.
    std::fflush(stdout);
    ::_exit(0);
}
