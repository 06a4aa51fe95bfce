// The built library as a host sees it: its exported symbols, and kivo-host driving it.

#include "tests/support/TestEnvironment.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <dlfcn.h>
#include <fstream>
#include <set>
#include <sstream>

namespace kivo {
namespace {

const std::string kBin = std::string(KIVO_BINARY_DIR) + "/bin";
const std::string kLibrary = kBin + "/libKivoNativeBridge.so.1";

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buffer;
    while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    ::pclose(pipe);
    return out;
}

TEST(ExportedInterface, OnlyTheCFunctionsLeaveTheLibrary) {
    // Defined dynamic symbols other than the sanitizer runtime's interceptors.
    std::istringstream lines(run("nm -D --defined-only '" + kLibrary + "'"));
    std::set<std::string> exported;
    for (std::string address, type, name; lines >> address >> type >> name;)
        if (!name.starts_with("__asan") && !name.starts_with("__ubsan") && !name.starts_with("__sanitizer") &&
            !name.starts_with("__lsan"))
            exported.insert(name);
    // Each function under the version node of ABI 1, which is listed itself.
    EXPECT_EQ(exported, (std::set<std::string>{"KIVO_NATIVE_1", "kivo_native_abi_version@@KIVO_NATIVE_1",
                                               "kivo_native_boot@@KIVO_NATIVE_1", "kivo_native_cancel@@KIVO_NATIVE_1",
                                               "kivo_native_request@@KIVO_NATIVE_1",
                                               "kivo_native_take_review_launch@@KIVO_NATIVE_1"}));

    void* handle = ::dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    auto version = reinterpret_cast<int32_t (*)()>(::dlsym(handle, "kivo_native_abi_version"));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version(), 1);
    EXPECT_EQ(::dlsym(handle, "_ZN4kivo6bridge10NativeHost6sharedEv"), nullptr);
}

TEST(ExportedInterface, KivoHostPrintsEveryMessageAndExitsWhenAllHaveEnded) {
    test::TemporaryHome home;
    auto script = home.root() / "session.jsonl";
    std::ofstream(script) << R"({"id":"1","method":"login.status"})" "\n"
                          << R"({"id":"2","method":"no.such"})" "\n"
                          << "not json\n"
                          << R"({"id":"3","method":"clipboard.read"})" "\n"
                          << R"({"cancel":"3"})" "\n";
    std::istringstream output(run("'" + kBin + "/kivo-host' --script '" + script.string() + "'"));
    std::map<std::string, boost::json::object> finals;
    for (std::string line; std::getline(output, line);) {
        auto message = boost::json::parse(line).as_object();
        finals[std::string(message.at("id").as_string())] = message;
    }
    ASSERT_EQ(finals.size(), 3u);
    EXPECT_EQ(finals["1"].at("value"), (boost::json::object{{"enabled", false}, {"requiresApproval", false}}));
    EXPECT_EQ(finals["2"].at("value"), test::errorValue("unsupported", "Unsupported native operation."));
    // Cancelled right behind its request: it ends cancelled unless it had already finished.
    EXPECT_TRUE(finals["3"].at("value") == test::errorValue("cancelled", "Operation cancelled.") ||
                finals["3"].at("event") == "result");
}

}  // namespace
}  // namespace kivo
