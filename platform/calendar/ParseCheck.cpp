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
    static const auto check = std::make_shared<ParseCheck>(helperProgram("kivo-calendar-check"));
    return check;
}

std::size_t ParseCheck::runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
}

std::vector<bool> ParseCheck::parses(const std::vector<std::string_view>& texts) {
    std::vector<bool> answers(texts.size(), false);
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
        // Without its copy the program proves nothing: the texts stay unread, unremembered.
        if (sealedCopy(texts[i], copy) != 0) return answers;
        checked.push_back(copy.fd);
        copies.push_back(std::move(copy));
    }
    std::vector<bool> found(checked.size(), false);
    std::size_t next = 0;
    while (next < checked.size()) {
        // A program that cannot start answers nothing of the files: they stay unread, unremembered.
        if (!run(checked, next, found)) return answers;
    }
    std::lock_guard lock(mutex_);
    if (answers_.size() + unknown.size() > kMostAnswers) answers_.clear();
    for (std::size_t k = 0; k < unknown.size(); ++k) {
        answers[unknown[k]] = found[k];
        answers_[*identities[unknown[k]]] = found[k];
    }
    return answers;
}

bool ParseCheck::run(const std::vector<int>& files, std::size_t& next, std::vector<bool>& answers) {
    std::vector<int> given(files.begin() + static_cast<std::ptrdiff_t>(next),
                           files.begin() + static_cast<std::ptrdiff_t>(std::min(files.size(), next + kMostPerRun)));
    std::vector<std::string> argv{program_.string()};
    for (int fd : given) argv.push_back(std::to_string(fd));
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return false;
    pid_t pid = spawnQuietly(std::move(argv), SpawnSession::callers, nullptr, pipe[1], given);
    ::close(pipe[1]);
    if (pid < 0) {
        ::close(pipe[0]);
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        ++runs_;
    }
    // One byte per file as the program goes: '1' when it parsed. Each file has the time limit.
    std::size_t answered = 0;
    bool hung = false;
    while (answered < given.size()) {
        pollfd ready{pipe[0], POLLIN, 0};
        int polled = ::poll(&ready, 1, static_cast<int>(limit_.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) {
            hung = polled == 0;
            break;
        }
        char bytes[256];
        ssize_t n = ::read(pipe[0], bytes, std::min(sizeof bytes, given.size() - answered));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t k = 0; k < n; ++k) answers[next + answered++] = bytes[k] == '1';
    }
    ::close(pipe[0]);
    // Each answer is given once the file's document is freed again: what ends the program after
    // its last answer is no file's doing.
    waitOrKill(pid, hung ? std::chrono::milliseconds(0) : limit_);
    next += answered;
    // The file the program was on when it crashed, exited or hung is the culprit.
    if (answered < given.size()) answers[next++] = false;
    return true;
}

}  // namespace kivo::platform::calendar
