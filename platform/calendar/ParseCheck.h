#pragma once
// Whether calendar files parse, proven by parsing them in a process of its own (the program
// kivo-calendar-check, in the folder "KivoNativeBridge" beside the library) before the store
// parses them: a crafted file could crash the iCalendar library, and must never take the host
// with it. The program is handed the very bytes the store will parse, never the file, which
// another program may rewrite in between. The answer is kept per SHA-256 digest of the bytes, so
// the same text is checked once, wherever it is found. Internal to the vdir store.

#include "platform/calendar/Calendar.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace kivo::platform::calendar {

class ParseCheck {
public:
    // A file is given this long to be parsed before the check counts it as hung.
    static constexpr std::chrono::milliseconds kTimeLimit{10'000};

    ParseCheck(std::filesystem::path program, std::chrono::milliseconds limit = kTimeLimit)
        : program_(std::move(program)), limit_(limit) {}

    // The checks of this process, with the program beside the library.
    static std::shared_ptr<ParseCheck> shared();

    // Whether each text parses: answered from an earlier check of the same bytes, or checked,
    // many in one run of the program. A text that crashes the program or makes it exit does not,
    // and that answer is kept; one that outlasts the time limit has no answer (a busy machine
    // says nothing of the text) and is checked again when next asked. The texts after either are checked in a new run. Blocks up
    // to the time limit per text: call it off the main actor. Throws PlatformError when the
    // program cannot run (missing: a broken installation; a machine out of processes, memory or
    // descriptors), which says nothing about the texts.
    std::vector<std::optional<bool>> parses(const std::vector<std::string_view>& texts);
    std::chrono::milliseconds timeLimit() const { return limit_; }
    // How many times the program has been started.
    std::size_t runs() const;

private:
    using Identity = std::array<unsigned char, 32>;

    // Runs the program over the files from `next` on; advances `next` past every file answered,
    // with nothing for the file that outlasted the time limit.
    void run(const std::vector<int>& files, std::size_t& next, std::vector<std::optional<bool>>& answers);

    std::filesystem::path program_;
    std::chrono::milliseconds limit_;
    mutable std::mutex mutex_;
    std::map<Identity, bool> answers_;
    std::size_t runs_ = 0;
};

// The vdir store, with the files it reads checked by `check`.
std::shared_ptr<EventStore> makeVdirStore(const std::filesystem::path& root, VdirLimits limits,
                                          std::shared_ptr<ParseCheck> check);

}  // namespace kivo::platform::calendar
