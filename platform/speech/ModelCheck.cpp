#include "platform/speech/ModelCheck.h"

#include "platform/core/Spawn.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

namespace kivo::platform::speech {

namespace fs = std::filesystem;

namespace {

// Loading Debian's model with its 27 MB language model takes about a second; a check that runs
// far past that has hung.
constexpr std::chrono::seconds kTimeLimit{60};
// Answers kept before they are all forgotten.
constexpr std::size_t kMostAnswers = 256;

void warn(const std::string& message) {
    const char* process = program_invocation_short_name;
    // A journal that cannot be reached loses the line, as a full one would.
    sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%i", LOG_WARNING, "SYSLOG_IDENTIFIER=%s",
                    process && *process ? process : "kivo", nullptr);
}

}  // namespace

ModelCheck& ModelCheck::shared() {
    static ModelCheck check;
    return check;
}

fs::path ModelCheck::program() { return helperProgram("kivo-speech-model-check"); }

std::optional<ModelCheck::Identity> ModelCheck::identityOf(const ModelFiles& files) { return modelIdentity(files); }

ModelCheck::Outcome ModelCheck::run(const ModelFiles& files) {
    auto checker = program();
    int failure = 0;
    pid_t pid = spawnQuietly({checker.string(), files.acousticModel.string(), files.languageModel.string(),
                              files.dictionary.string()},
                             SpawnSession::callers, &failure);
    if (pid < 0) return {false, false, "the check " + checker.string() + " could not start: " + std::strerror(failure)};
    auto status = waitOrKill(pid, kTimeLimit);
    if (!status) return {false, true, "the check did not end within " + std::to_string(kTimeLimit.count()) + " s"};
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {true, true, {}};
    if (WIFSIGNALED(*status))
        return {false, true, std::string("the recogniser crashed with ") + ::strsignal(WTERMSIG(*status))};
    return {false, true, "the recogniser refused it (exit status " + std::to_string(WEXITSTATUS(*status)) + ")"};
}

std::optional<bool> ModelCheck::known(const ModelFiles& files) {
    auto identity = identityOf(files);
    if (!identity) return false;
    std::lock_guard lock(mutex_);
    if (auto found = answers_.find(*identity); found != answers_.end()) return found->second;
    return std::nullopt;
}

bool ModelCheck::loads(const ModelFiles& files) {
    auto identity = identityOf(files);
    if (!identity) return false;
    std::promise<bool> answer;
    {
        std::unique_lock lock(mutex_);
        if (auto found = answers_.find(*identity); found != answers_.end()) return found->second;
        if (auto found = running_.find(*identity); found != running_.end()) {
            auto running = found->second;
            lock.unlock();
            return running.get();
        }
        running_.emplace(*identity, answer.get_future().share());
        ++checks_;
    }
    auto outcome = run(files);
    {
        std::lock_guard lock(mutex_);
        if (outcome.definite) {
            if (answers_.size() >= kMostAnswers) answers_.clear();
            answers_[*identity] = outcome.loads;
        }
        running_.erase(*identity);
    }
    answer.set_value(outcome.loads);
    if (!outcome.loads) {
        warn("The speech model at " + files.acousticModel.string() + " could not be loaded (" +
             outcome.why + "); it counts as not installed.");
    }
    return outcome.loads;
}

std::size_t ModelCheck::checksRun() const {
    std::lock_guard lock(mutex_);
    return checks_;
}

}  // namespace kivo::platform::speech
