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

// The most bytes the program says: its identity lines, a few to a file, and its answer.
constexpr std::size_t kMostSaid = 64 * 1024;

void describe(std::string& text, const std::string& path, const FileIdentity& identity) {
    // Appended piece by piece: g++ 12 misjudges `std::string + ":"` at -O2 as an overlapping copy.
    text += std::to_string(path.size());
    text += ':';
    text += path;
    text += ' ';
    text += identity.line();
}

// The identity of the files as the program reports what it opened.
std::string readText(const ModelIdentity& identity) {
    std::string text;
    for (const auto& file : identity) text += file.second.line();
    return text;
}

}  // namespace

const std::shared_ptr<ModelCheck>& ModelCheck::shared() {
    // Never destroyed: the library's threads may still ask while the process exits.
    static const auto* check =
        new std::shared_ptr<ModelCheck>(std::make_shared<ModelCheck>(helperProgram("kivo-speech-model-check")));
    return *check;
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
    // An answer about other files than these (the model changed while it was checked) is none.
    bool about = false;
    if (!failure && outcome.verdict != Verdict::timedOut && outcome.verdict != Verdict::unread) {
        auto after = identityOf(files);
        about = outcome.read == readText(identity) && after == identity;
    }
    const bool loads = about && outcome.verdict == Verdict::loads;
    {
        // Answered and no longer running at once: no asker between the two starts a check anew.
        std::lock_guard lock(self->mutex_);
        if (about) self->rememberLocked(identity, loads);
        self->running_.erase(identity);
    }
    // Kept before anyone hears it: a host may end as soon as it has its answer.
    if (about) {
        if (auto key = self->keptIdentity(identity)) {
            auto writing = inBackground([key = std::move(*key), loads] { verdicts::write(kKeptKind, key, loads); });
            co_await std::move(writing);
        }
    }
    if (failure) std::rethrow_exception(failure);
    if (outcome.verdict == Verdict::timedOut) {
        warnInJournal("The speech model at " + files.acousticModel.string() + " could not be checked within " +
                      std::to_string(self->limit_.count()) + " ms; it counts as not installed until it is checked again.");
    } else if (outcome.verdict == Verdict::unread) {
        warnInJournal("The speech model at " + files.acousticModel.string() +
                      " could not be opened by its check; it counts as not installed until it is checked again.");
    } else if (!about) {
        warnInJournal("The speech model at " + files.acousticModel.string() +
                      " changed while it was checked; it counts as not installed until it is checked again.");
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
    // "S" once the program runs, then the identity of what it opened and an empty line, then "1"
    // when the model loads and decodes, "0" when the recogniser refuses it. The answer is read
    // from the program; its wait status only words a crash.
    std::string said;
    for (;;) {
        char bytes[4096];
        boost::system::error_code error;
        auto read = reading->async_read_some(boost::asio::buffer(bytes),
                                             boost::asio::redirect_error(boost::asio::use_awaitable, error));
        std::size_t n = co_await std::move(read);
        if (error) break;
        said.append(bytes, std::min(n, kMostSaid - std::min(kMostSaid, said.size())));
    }
    timer.cancel();
    auto ending = child->ended();
    co_await std::move(ending);

    Outcome outcome;
    // The identity lines, up to the empty line that ends them.
    std::size_t end = 1;
    while (end < said.size() && said[end] != '\n') {
        auto line = said.find('\n', end);
        end = line == std::string::npos ? said.size() : line + 1;
    }
    const bool reported = !said.empty() && said[0] == 'S' && end < said.size();
    if (reported) outcome.read = said.substr(1, end - 1);
    const std::string_view answer = reported ? std::string_view(said).substr(end + 1) : std::string_view();
    if (*timedOut) {
        outcome.verdict = Verdict::timedOut;
    } else if (!said.empty() && said[0] == 'S' && !reported) {
        outcome.verdict = Verdict::unread;
    } else if (reported && answer == "1") {
        outcome.verdict = Verdict::loads;
    } else if (reported && answer == "0") {
        outcome.why = "the recogniser refused it";
    } else if (reported && answer.empty()) {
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
