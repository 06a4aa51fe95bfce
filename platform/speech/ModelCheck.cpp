#include "platform/speech/ModelCheck.h"

#include "platform/core/Background.h"
#include "platform/core/MainActor.h"
#include "platform/core/Spawn.h"
#include "platform/core/SpawnedTask.h"
#include "platform/files/VerdictStore.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kivo::platform::speech {

namespace fs = std::filesystem;

namespace {

// Answers kept in memory before they are all forgotten.
constexpr std::size_t kMostAnswers = 256;
// The kind of the answers kept across starts.
constexpr const char* kKeptKind = "speech-models";

void describe(std::string& text, const std::string& path, const FileIdentity& identity) {
    // Appended piece by piece: g++ 12 misjudges `std::string + ":"` at -O2 as an overlapping copy.
    text += std::to_string(path.size());
    text += ':';
    text += path;
    for (auto number : {std::int64_t(identity.device), std::int64_t(identity.inode), identity.size, identity.modified,
                        identity.modifiedNanoseconds, identity.changed, identity.changedNanoseconds}) {
        text += ' ';
        text += std::to_string(number);
    }
    text += '\n';
}

}  // namespace

const std::shared_ptr<ModelCheck>& ModelCheck::shared() {
    static const auto check = std::make_shared<ModelCheck>(helperProgram("kivo-speech-model-check"));
    return check;
}

std::optional<ModelCheck::Identity> ModelCheck::identityOf(const ModelFiles& files) { return modelIdentity(files); }

std::optional<std::string> ModelCheck::keptIdentity(const Identity& identity) const {
    // Another program (an update of the recogniser) answers anew.
    struct stat info {};
    if (::stat(program_.c_str(), &info) != 0) return std::nullopt;
    std::string text;
    describe(text, program_.string(), FileIdentity::of(info));
    for (const auto& [path, file] : identity) describe(text, path, file);
    return text;
}

std::optional<bool> ModelCheck::known(const ModelFiles& files) {
    auto identity = identityOf(files);
    if (!identity) return false;
    return answerFor(*identity);
}

std::optional<bool> ModelCheck::answerFor(const Identity& identity) const {
    std::lock_guard lock(mutex_);
    if (auto found = answers_.find(identity); found != answers_.end()) return found->second;
    return std::nullopt;
}

void ModelCheck::remember(const Identity& identity, bool loads) {
    std::lock_guard lock(mutex_);
    rememberLocked(identity, loads);
}

void ModelCheck::rememberLocked(const Identity& identity, bool loads) {
    if (answers_.size() >= kMostAnswers) answers_.clear();
    answers_[identity] = loads;
}

Awaitable<bool> ModelCheck::loads(ModelFiles files) {
    auto identity = identityOf(files);
    if (!identity) co_return false;
    if (auto answer = answerFor(*identity)) co_return *answer;
    if (auto key = keptIdentity(*identity)) {
        // Named locals, not temporaries of the co_await expressions: g++ 12 destroys those twice.
        auto reading = inBackground([key = std::move(*key)] { return verdicts::read(kKeptKind, key); });
        auto kept = co_await std::move(reading);
        if (kept) {
            remember(*identity, *kept);
            co_return *kept;
        }
    }
    std::shared_ptr<SpawnedTask<bool>> task;
    {
        std::lock_guard lock(mutex_);
        if (auto found = answers_.find(*identity); found != answers_.end()) co_return found->second;
        if (auto found = running_.find(*identity); found != running_.end()) {
            task = found->second;
        } else {
            task = SpawnedTask<bool>::spawn(MainActor::executor(), check(shared_from_this(), files, *identity));
            running_.emplace(*identity, task);
            ++checks_;
        }
    }
    auto answer = task->value();
    co_return co_await std::move(answer);
}

Awaitable<bool> ModelCheck::check(std::shared_ptr<ModelCheck> self, ModelFiles files, Identity identity) {
    std::exception_ptr failure;
    Outcome outcome;
    try {
        auto running = self->run(files);
        outcome = co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    const bool definite = !failure && outcome.verdict != Verdict::timedOut;
    const bool loads = !failure && outcome.verdict == Verdict::loads;
    {
        // Answered and no longer running at once: no asker between the two starts a check anew.
        std::lock_guard lock(self->mutex_);
        if (definite) self->rememberLocked(identity, loads);
        self->running_.erase(identity);
    }
    // Kept before anyone hears it: a host may end as soon as it has its answer.
    if (definite) {
        if (auto key = self->keptIdentity(identity)) {
            auto writing = inBackground([key = std::move(*key), loads] { verdicts::write(kKeptKind, key, loads); });
            co_await std::move(writing);
        }
    }
    if (failure) std::rethrow_exception(failure);
    if (outcome.verdict == Verdict::timedOut) {
        warnInJournal("The speech model at " + files.acousticModel.string() + " could not be checked within " +
                      std::to_string(self->limit_.count()) + " ms; it counts as not installed until it is checked again.");
    } else if (!loads) {
        warnInJournal("The speech model at " + files.acousticModel.string() + " could not be loaded (" + outcome.why +
                      "); it counts as not installed.");
    }
    co_return loads;
}

Awaitable<ModelCheck::Outcome> ModelCheck::run(ModelFiles files) const {
    auto executor = co_await boost::asio::this_coro::executor;
    auto helper = startHelper(program_,
                              {files.acousticModel.string(), files.languageModel.string(), files.dictionary.string()},
                              {}, "The speech model could not be checked");
    auto reading = std::make_shared<boost::asio::posix::stream_descriptor>(executor, helper.output);
    auto child = std::make_shared<Child>(std::move(helper.child));
    auto timedOut = std::make_shared<bool>(false);
    boost::asio::steady_timer timer(executor, limit_);
    timer.async_wait([child, reading, timedOut](const boost::system::error_code& error) {
        if (error) return;
        *timedOut = true;
        child->kill();
        boost::system::error_code ignored;
        reading->close(ignored);
    });
    // "S" once the program runs, then "1" when the model loads and decodes, "0" when the
    // recogniser refuses it. The answer is read from the program, never from its wait status,
    // which a host that ignores SIGCHLD never gets to see.
    std::string said;
    for (;;) {
        char bytes[16];
        boost::system::error_code error;
        auto read = reading->async_read_some(boost::asio::buffer(bytes),
                                             boost::asio::redirect_error(boost::asio::use_awaitable, error));
        std::size_t n = co_await std::move(read);
        if (error) break;
        said.append(bytes, std::min(n, 2 - std::min<std::size_t>(2, said.size())));
    }
    timer.cancel();
    auto ending = child->ended();
    co_await std::move(ending);

    Outcome outcome;
    if (*timedOut) {
        outcome.verdict = Verdict::timedOut;
    } else if (said == "S1") {
        outcome.verdict = Verdict::loads;
    } else if (said == "S0") {
        outcome.why = "the recogniser refused it";
    } else if (said == "S") {
        outcome.verdict = Verdict::crashed;
        auto status = child->status();
        if (status && WIFSIGNALED(*status))
            outcome.why = std::string("the recogniser crashed with ") + ::strsignal(WTERMSIG(*status));
        else if (status && WIFEXITED(*status))
            outcome.why = "the recogniser ended the check (exit status " + std::to_string(WEXITSTATUS(*status)) + ")";
        else
            outcome.why = "the recogniser ended the check";
    } else {
        // Whatever ended the program before it began says nothing about the model.
        throw brokenInstallation(program_, 0);
    }
    co_return outcome;
}

std::size_t ModelCheck::checksRun() const {
    std::lock_guard lock(mutex_);
    return checks_;
}

}  // namespace kivo::platform::speech
