#include "platform/calendar/ParseCheck.h"

#include "platform/core/Spawn.h"
#include "platform/files/FileMove.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace kivo::platform::calendar {

namespace {

// Answers kept before they are all forgotten.
constexpr std::size_t kMostAnswers = 4096;
// Files handed to one run of the program.
constexpr std::size_t kMostPerRun = 256;

std::optional<std::array<unsigned char, 32>> digestOf(std::string_view text) {
    std::array<unsigned char, 32> digest{};
    if (EVP_Digest(text.data(), text.size(), digest.data(), nullptr, EVP_sha256(), nullptr) != 1) return std::nullopt;
    return digest;
}

// The bytes in a memory file sealed against every change, so that the program reads exactly
// them. 0, or the errno.
int sealedCopy(std::string_view text, files::Fd& out) {
    files::Fd memory(::memfd_create("kivo-calendar-item", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (memory.fd < 0) return errno;
    if (int error = files::writeAll(memory.fd, text)) return error;
    if (::fcntl(memory.fd, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0) return errno;
    out = std::move(memory);
    return 0;
}

}  // namespace

std::shared_ptr<ParseCheck> ParseCheck::shared() {
    // Never destroyed: the library's threads may still ask while the process exits.
    static const auto* check =
        new std::shared_ptr<ParseCheck>(std::make_shared<ParseCheck>(helperProgram("kivo-calendar-check")));
    return *check;
}

std::size_t ParseCheck::runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
}

std::vector<std::optional<bool>> ParseCheck::parses(const std::vector<std::string_view>& texts) {
    std::vector<std::optional<bool>> answers(texts.size(), false);
    std::vector<std::optional<Identity>> identities(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) identities[i] = digestOf(texts[i]);
    std::vector<std::size_t> unknown;
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (!identities[i]) continue;
            if (auto found = answers_.find(*identities[i]); found != answers_.end()) answers[i] = found->second;
            else unknown.push_back(i);
        }
    }
    if (unknown.empty()) return answers;

    std::vector<files::Fd> copies;
    std::vector<int> checked;
    for (auto i : unknown) {
        files::Fd copy;
        // Without its copy the program proves nothing, and the texts say nothing of themselves.
        if (int error = sealedCopy(texts[i], copy)) throw PlatformError::posix(error, "The calendar files could not be checked");
        checked.push_back(copy.fd);
        copies.push_back(std::move(copy));
    }
    std::vector<std::optional<bool>> found(checked.size());
    std::size_t next = 0;
    while (next < checked.size()) run(checked, next, found);
    std::lock_guard lock(mutex_);
    if (answers_.size() + unknown.size() > kMostAnswers) answers_.clear();
    for (std::size_t k = 0; k < unknown.size(); ++k) {
        answers[unknown[k]] = found[k];
        // A time-out says nothing about the text: it is asked again.
        if (found[k]) answers_[*identities[unknown[k]]] = *found[k];
    }
    return answers;
}

void ParseCheck::run(const std::vector<int>& files, std::size_t& next, std::vector<std::optional<bool>>& answers) {
    std::vector<int> given(files.begin() + static_cast<std::ptrdiff_t>(next),
                           files.begin() + static_cast<std::ptrdiff_t>(std::min(files.size(), next + kMostPerRun)));
    std::vector<std::string> arguments;
    for (int fd : given) arguments.push_back(std::to_string(fd));
    auto helper = startHelper(program_, arguments, given, "The calendar files could not be checked");
    auto* child = &helper.child;
    const int output = helper.output;
    {
        std::lock_guard lock(mutex_);
        ++runs_;
    }
    // "S" once the program runs, then one byte per file as it goes: '1' when it parsed. Each file
    // has the time limit.
    bool began = false, hung = false;
    std::size_t answered = 0;
    while (answered < given.size()) {
        pollfd ready{output, POLLIN, 0};
        int polled = ::poll(&ready, 1, static_cast<int>(limit_.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) {
            hung = polled == 0;
            break;
        }
        char bytes[256];
        ssize_t n = ::read(output, bytes, std::min(sizeof bytes, given.size() - answered + (began ? 0 : 1)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t k = 0; k < n; ++k) {
            if (began) answers[next + answered++] = bytes[k] == '1';
            else began = bytes[k] == 'S';
        }
        if (!began) break;
    }
    ::close(output);
    // Each answer is given once the file's document is freed again: what ends the program after
    // its last answer is no file's doing.
    if (hung) child->kill();
    if (!child->waitWithin(hung ? std::chrono::milliseconds(-1) : limit_)) child->kill();
    // A program that ended before it began says nothing about the files.
    if (!began && !hung) throw brokenInstallation(program_, 0);
    next += answered;
    // The file the program was on when it crashed or exited is the culprit; the one it was on at
    // the time limit is not answered.
    if (answered < given.size()) {
        if (hung) answers[next++].reset();
        else answers[next++] = false;
    }
}

}  // namespace kivo::platform::calendar
