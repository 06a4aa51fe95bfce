#pragma once
// The LiteRT-LM stand-in library (LiteRtLmStandIn.cpp) from a test: KIVO_LITERT_LM_LIBRARY names
// it while a StandInLibrary lives, and its control functions are at hand. A suite that uses it is
// built with KIVO_LITERT_STAND_IN (and KIVO_LITERT_STAND_IN_WITHOUT_CANCEL) naming the files.

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <dlfcn.h>

namespace kivo::test {

class StandInLibrary {
public:
    // Loads the library now (it is never closed: the runtime keeps its own reference), points
    // KIVO_LITERT_LM_LIBRARY at it and resets its records and gate.
    explicit StandInLibrary(std::string path = KIVO_LITERT_STAND_IN) : path_(std::move(path)) {
        if (const char* saved = std::getenv("KIVO_LITERT_LM_LIBRARY")) saved_ = saved;
        ::setenv("KIVO_LITERT_LM_LIBRARY", path_.c_str(), 1);
        library_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library_) ADD_FAILURE() << ::dlerror();
        else call<void>("kivo_litert_stand_in_reset");
    }
    ~StandInLibrary() {
        if (library_) call<void>("kivo_litert_stand_in_reset");
        if (saved_) ::setenv("KIVO_LITERT_LM_LIBRARY", saved_->c_str(), 1);
        else ::unsetenv("KIVO_LITERT_LM_LIBRARY");
    }
    StandInLibrary(const StandInLibrary&) = delete;
    StandInLibrary& operator=(const StandInLibrary&) = delete;

    const std::string& path() const { return path_; }

    int liveEngines() { return call<int>("kivo_litert_stand_in_live_engines"); }
    int liveConversations() { return call<int>("kivo_litert_stand_in_live_conversations"); }
    int cancelCalls() { return call<int>("kivo_litert_stand_in_cancel_calls"); }
    std::string lastMessage() { return text("kivo_litert_stand_in_last_message"); }
    boost::json::value lastSettings() { return boost::json::parse(text("kivo_litert_stand_in_last_settings")); }
    boost::json::value lastSampler() { return boost::json::parse(text("kivo_litert_stand_in_last_sampler")); }
    void holdEngineCreate(bool hold) { call<void>("kivo_litert_stand_in_hold_engine_create", hold ? 1 : 0); }
    bool waitForHeldCreate(int timeoutMs = 20000) { return call<int>("kivo_litert_stand_in_wait_for_held_create", timeoutMs); }
    bool waitForBlockedSend(int timeoutMs = 20000) {
        return call<int>("kivo_litert_stand_in_wait_for_blocked_send", timeoutMs);
    }

private:
    std::string text(const char* name) {
        const char* value = call<const char*>(name);
        return value ? value : "null";
    }

    template <class R, class... Args>
    R call(const char* name, Args... args) {
        auto function = reinterpret_cast<R (*)(Args...)>(::dlsym(library_, name));
        if (!function) {
            ADD_FAILURE() << "the stand-in lacks " << name;
            if constexpr (std::is_void_v<R>) return;
            else return R{};
        }
        return function(args...);
    }

    std::string path_;
    std::optional<std::string> saved_;
    void* library_ = nullptr;
};

}  // namespace kivo::test
