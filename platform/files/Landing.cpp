#include "platform/files/Landing.h"

#include "platform/core/PlatformError.h"
#include "platform/files/FileMove.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <set>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>

namespace kivo::platform::files {

namespace {

// A fixed reserve set by tests; -1: the scaled one.
std::atomic<std::int64_t> fixedReserve{-1};
std::atomic<PartialFiles> partialFiles{PartialFiles::unnamed};

// The hidden name: ".kivo-part-", 16 random hex digits, "-" and 8 hex digits that check them. No
// earlier release wrote this shape (theirs was ".kivo-" and twelve letters and digits, unlocked
// in the oldest), and no user or program writes a name whose check holds by chance, so a sweep
// that finds one knows a download of this library made it.
constexpr std::string_view kHiddenPrefix = ".kivo-part-";
constexpr std::size_t kHiddenRandom = 16;
constexpr std::size_t kHiddenCheck = 8;
constexpr std::string_view kHexDigits = "0123456789abcdef";
// Entries a sweep looks at in one folder, at most.
constexpr std::size_t kSweepEntries = 1'000'000;

std::string hiddenCheck(std::string_view random) {
    // FNV-1a, keyed by a text of its own so that the check is not a bare hash of the digits.
    std::uint32_t hash = 2166136261u;
    for (std::string_view part : {std::string_view("kivo partial file "), random})
        for (unsigned char c : part) hash = (hash ^ c) * 16777619u;
    std::string check;
    for (int shift = 28; shift >= 0; shift -= 4) check += kHexDigits[(hash >> shift) & 0xF];
    return check;
}

bool isHiddenName(std::string_view name) {
    if (name.size() != kHiddenPrefix.size() + kHiddenRandom + 1 + kHiddenCheck || !name.starts_with(kHiddenPrefix))
        return false;
    auto random = name.substr(kHiddenPrefix.size(), kHiddenRandom);
    return random.find_first_not_of(kHexDigits) == std::string_view::npos &&
           name[kHiddenPrefix.size() + kHiddenRandom] == '-' &&
           name.substr(kHiddenPrefix.size() + kHiddenRandom + 1) == hiddenCheck(random);
}

std::string newHiddenName() {
    std::array<unsigned char, kHiddenRandom / 2> random{};
    if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size()))
        throw PlatformError::posix(errno, "Cannot prepare the file");
    std::string digits;
    for (unsigned char byte : random) {
        digits += kHexDigits[byte >> 4];
        digits += kHexDigits[byte & 0xF];
    }
    return std::string(kHiddenPrefix) + digits + "-" + hiddenCheck(digits);
}

// Whether `name` in `folder` is, itself and not through a link, the file open on `fd`.
bool isOpenFile(int folder, const char* name, int fd) {
    struct stat named {}, open {};
    return ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

std::mutex placeholderStepMutex;

// Never destroyed: a file may still be landing while static destructors run.
PlaceholderStepHook& placeholderStepHook() {
    static auto* hook = new PlaceholderStepHook;
    return *hook;
}

PlaceholderStepHook placeholderStep() {
    std::lock_guard lock(placeholderStepMutex);
    return placeholderStepHook();
}

// Forks this process has gone through: a copy made before a fork belongs to the parent.
std::atomic<unsigned> forks{0};

// Files still being written under a hidden name, removed at a normal exit (or the library's
// unload) so that a host that ends mid-download leaves nothing in the user's folder.
class Unfinished {
public:
    // The files of this process. A child that the host forked finds the parent's copy, whose files
    // are the parent's and whose lock another thread may have held at the fork: it gets its own.
    static Unfinished& shared() {
        Unfinished* current = current_.load();
        if (current && current->ours()) return *current;
        // Never destroyed: a download may still be running while static destructors run, and a
        // parent's copy may hold a lock that nothing will let go.
        auto* fresh = new Unfinished;
        if (current_.compare_exchange_strong(current, fresh)) return *fresh;
        delete fresh;
        return *current;
    }

    // At exit: sweeps the files of this process, never the parent's in a forked child, and
    // without taking the lock of a copy that a fork made.
    static void atExit() {
        Unfinished* current = current_.load();
        if (current && current->ours()) current->sweep();
    }

    // Creates a hidden file in `folder`, locked while it is written; its name is kept here until
    // it is taken back.
    std::string create(int folder, int& fd) {
        std::lock_guard lock(mutex_);
        if (ended_) throw PlatformError::posix(ECANCELED, "Cannot prepare the file");
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string candidate = newHiddenName();
            fd = ::openat(folder, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd < 0) {
                if (errno != EEXIST) throw PlatformError::posix(errno, "Cannot prepare the file");
                continue;
            }
            // The lock tells another host's sweep that the file is alive. A sweep that came
            // between the creation and the lock holds it, or has removed the file already: the
            // file is left to it. Where the file system takes no lock at all, no sweep can
            // take one either, and the file is written unlocked.
            bool contended = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
            if (contended || !isOpenFile(folder, candidate.c_str(), fd)) {
                ::close(std::exchange(fd, -1));
                continue;
            }
            files_.emplace(folder, candidate);
            return candidate;
        }
        throw PlatformError::posix(EEXIST, "Cannot prepare the file");
    }

    // Whether a download of this process writes a hidden file of that name, in any folder.
    bool writes(const std::string& name) {
        std::lock_guard lock(mutex_);
        return std::any_of(files_.begin(), files_.end(), [&](const auto& file) { return file.second == name; });
    }

    // Calls `work` while the file cannot be swept away, and forgets it when `work` returns true.
    // False when it was swept already.
    template <class Work>
    bool settle(int folder, const std::string& name, Work work) {
        std::lock_guard lock(mutex_);
        auto found = files_.find({folder, name});
        if (found == files_.end()) return false;
        if (work()) files_.erase(found);
        return true;
    }

    // At exit: removes every file still being written, and lets no new one begin.
    void sweep() {
        std::lock_guard lock(mutex_);
        ended_ = true;
        for (const auto& [folder, name] : files_) ::unlinkat(folder, name.c_str(), 0);
        files_.clear();
    }

private:
    Unfinished() {
        static const bool counted = [] {
            return ::pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1); }) == 0;
        }();
        (void)counted;
        forks_ = forks.load();
    }

    // Made in this process: the process id alone is not enough, since a child's child may be given
    // the number of a parent that has ended.
    bool ours() const { return pid_ == ::getpid() && forks_ == forks.load(); }

    static inline std::atomic<Unfinished*> current_{nullptr};
    const pid_t pid_ = ::getpid();
    unsigned forks_ = 0;
    std::mutex mutex_;
    std::set<std::pair<int, std::string>> files_;
    bool ended_ = false;
};

struct SweepAtExit {
    ~SweepAtExit() { Unfinished::atExit(); }
} const sweepAtExit;

// An unnamed file of `folder`'s file system, open for writing; -1 where the file system or the
// kernel has none (or the tests choose hidden files); throws any other failure.
int openUnnamed(int folder) {
    if (partialFiles.load() == PartialFiles::hidden) return -1;
    // The mode any program's save gives a new file: what the umask (or the folder's default ACL)
    // leaves of 0666, so that a file dropped into a shared folder is shared.
    int fd = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    // EISDIR: a kernel without unnamed files; EOPNOTSUPP: a file system without them.
    if (errno != EOPNOTSUPP && errno != EISDIR) throw PlatformError::posix(errno, "Cannot prepare the file");
    return -1;
}

// Removes from `folder` the hidden files that downloads of this library made and killed hosts
// left: only where downloads make hidden files, and only a file proved ours: its name has the
// shape and check of ours, it is a regular file of this user with no other name (a hard link's
// other name would lose its data), and its writer's lock can be taken. Anything else stays,
// however like ours it looks. Never fails.
void removeAbandonedHere(int folder) {
    try {
        int probe = openUnnamed(folder);
        if (probe >= 0) {
            ::close(probe);
            return;
        }
    } catch (const PlatformError&) {
        return;
    }
    int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return;
    }
    std::size_t seen = 0;
    while (dirent* entry = ::readdir(dir)) {
        if (++seen > kSweepEntries) break;
        std::string name = entry->d_name;
        if (!isHiddenName(name) || Unfinished::shared().writes(name)) continue;
        Fd file(
            ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat status {};
        if (file.fd < 0 || ::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode) ||
            status.st_uid != ::geteuid() || status.st_nlink != 1)
            continue;
        if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0 || !isOpenFile(folder, name.c_str(), file.fd)) continue;
        // Under the lock, so that a writer that made the file just now and locks it only after
        // this sweep has looked finds it gone and makes another.
        ::unlinkat(folder, name.c_str(), 0);
    }
    ::closedir(dir);
}

// Tries `place` with the file's name, then with the numbered names derived from it, until one is
// free (EEXIST: taken). Returns the name used; throws the first other failure, or when every
// name is taken.
template <class Place>
std::string placeUnderFreeName(const std::string& name, Place place) {
    for (unsigned number = 1; number <= kMaxNameNumber; ++number) {
        std::string candidate = number == 1 ? name : numberedName(name, number);
        int error = place(candidate);
        if (error == 0) return candidate;
        if (error != EEXIST) throw PlatformError::posix(error, "Cannot move the file into place");
    }
    throw PlatformError::posix(EEXIST, "Every name from \"" + name + "\" to \"" +
                                           numberedName(name, kMaxNameNumber) +
                                           "\" is taken");
}

}  // namespace

// The room every download of the process may still write, counted against one reserve per file
// system. A download holds a grant; written bytes show in the free space, so a grant is settled
// (what was written given back) only when its holder asks again, and until then counts twice,
// which errs on the side of the reserve.
class SpaceShare::Impl {
public:
    // A grant is asked for at most this often per download.
    static constexpr std::uint64_t kGrant = std::uint64_t{4} << 20;

    explicit Impl(int fd) : fd_(fd) {
        struct stat status {};
        if (::fstat(fd, &status) != 0) throw PlatformError::posix(errno, "Cannot write the file");
        device_ = status.st_dev;
    }
    ~Impl() {
        std::lock_guard lock(mutex());
        auto found = granted().find(device_);
        if (found == granted().end()) return;
        if ((found->second -= held_) == 0) granted().erase(found);
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Whether `bytes` more may be written; the transfer thread asks before each piece, with the
    // body's length where the answer announced one: a grant never goes beyond what that length
    // still needs, so that a small file leaves the rest to the files beside it.
    bool admit(std::size_t bytes, std::optional<std::uint64_t> announced) {
        std::uint64_t wanted = kGrant;
        if (announced) wanted = *announced > admitted_ ? *announced - admitted_ : 0;
        if (bytes > left_ && !claim(bytes, wanted)) return false;
        left_ -= bytes;
        admitted_ += bytes;
        return true;
    }

    // Before the request: nothing when not one byte is free beyond the reserve, else the most a
    // body could take now (what an announced length is judged against). Takes no share yet.
    std::optional<std::uint64_t> begin() {
        std::lock_guard lock(mutex());
        if (!measure() || left_ + free_ == 0) return std::nullopt;
        return left_ + free_;
    }

private:
    static std::mutex& mutex() {
        static auto* m = new std::mutex;
        return *m;
    }
    // Grants not yet settled, by file system.
    static std::map<dev_t, std::uint64_t>& granted() {
        static auto* map = new std::map<dev_t, std::uint64_t>;
        return *map;
    }

    // Under mutex(): settles what was admitted and finds what is free for all beyond the reserve
    // and every grant; false when the file system cannot say.
    bool measure() {
        auto& total = granted()[device_];
        // What was admitted before has been written and shows in the free space.
        total -= held_ - left_;
        held_ = left_;
        struct statvfs space {};
        if (::fstatvfs(fd_, &space) != 0) return false;
        std::uint64_t available = std::uint64_t(space.f_bavail) * space.f_frsize;
        std::uint64_t size = std::uint64_t(space.f_blocks) * space.f_frsize;
        std::uint64_t keep = freeSpaceReserve(size) + total;
        free_ = available > keep ? available - keep : 0;
        return true;
    }

    // A grant for `bytes` more, of up to `wanted` (at least what they need, at most kGrant).
    bool claim(std::size_t bytes, std::uint64_t wanted) {
        std::lock_guard lock(mutex());
        if (!measure()) return false;
        std::uint64_t need = bytes - left_;
        if (free_ < need) return false;
        std::uint64_t grant = std::max(need, std::min({kGrant, free_, wanted}));
        free_ -= grant;
        granted()[device_] += grant;
        held_ += grant;
        left_ += grant;
        return true;
    }

    int fd_;
    dev_t device_ = 0;
    // Counted in granted(): what this download was granted and has not settled.
    std::uint64_t held_ = 0;
    // Of that, what it has not yet admitted.
    std::uint64_t left_ = 0;
    // Beyond its grant, what was free for all at its last claim.
    std::uint64_t free_ = 0;
    // What it has admitted in all.
    std::uint64_t admitted_ = 0;
};

// The body grows in a file of its own in the folder it is meant for, so that putting it in place
// is a link within one file system: an unnamed file, which vanishes with the process however it
// ends, or where the file system has none, a hidden file removed unless it was put in place.
class LandingFile::Impl {
public:
    explicit Impl(int folder) : folder_(folder) {
        if (int fd = openUnnamed(folder_); fd >= 0) {
            fd_ = Fd(fd);
            return;
        }
        int fd = -1;
        name_ = Unfinished::shared().create(folder_, fd);
        fd_ = Fd(fd);
    }
    ~Impl() {
        if (name_.empty()) return;
        // Closed first: FUSE keeps a removed file that is still open under a name of its own.
        fd_ = Fd();
        Unfinished::shared().settle(folder_, name_, [&] {
            ::unlinkat(folder_, name_.c_str(), 0);
            return true;
        });
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    int fd() const { return fd_.fd; }

    // Puts the complete file in place under `name`, or the first free name derived from it, never
    // replacing anything; returns the name used.
    std::string land(const std::string& name) {
        if (name_.empty()) return landUnnamed(name);
        std::string landed;
        bool present = Unfinished::shared().settle(folder_, name_, [&] {
            landed = placeUnderFreeName(name, [&](const std::string& candidate) { return moveTo(candidate); });
            name_.clear();
            return true;
        });
        if (!present) throw PlatformError::posix(ECANCELED, "Cannot move the file into place");
        // Closed, and its lock let go, only once in place: until then a sweep must leave it.
        if (::close(std::exchange(fd_.fd, -1)) != 0) {
            int error = errno;
            ::unlinkat(folder_, landed.c_str(), 0);
            throw PlatformError::posix(error, "Cannot write the file");
        }
        return landed;
    }

private:
    // Gives the hidden file the name `candidate` unless that is taken (EEXIST).
    int moveTo(const std::string& candidate) {
        if (!placeholders_) {
            int error = renameNoReplace(folder_, name_.c_str(), folder_, candidate.c_str());
            // FAT through FUSE refuses RENAME_NOREPLACE (EINVAL) and hard links (EPERM).
            if (error != EPERM && error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) return error;
            placeholders_ = true;
        }
        if (auto hook = placeholderStep()) hook(PlaceholderStep::before, folder_, candidate);
        return moveOverPlaceholder(candidate);
    }

    // Takes the name by creating it, exclusively, and renames the file over that placeholder of
    // its own; a file that someone put in the placeholder's place meanwhile is left alone.
    int moveOverPlaceholder(const std::string& candidate) {
        const char* target = candidate.c_str();
        Fd placeholder(
            ::openat(folder_, target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (placeholder.fd < 0) return errno;
        struct stat made {};
        if (::fstat(placeholder.fd, &made) != 0) {
            int error = errno;
            ::unlinkat(folder_, target, 0);
            return error;
        }
        // Closed before it is replaced: FUSE would keep it under a hidden name while it is open.
        placeholder = Fd();
        if (auto hook = placeholderStep()) hook(PlaceholderStep::made, folder_, candidate);
        // Still the empty file made above: one that a program saving the same name put in its
        // place, or wrote into, is that program's and stays. Checked last thing before the rename:
        // these file systems offer no call that would make the check and the rename one.
        auto stillMine = [&] {
            struct stat now {};
            return ::fstatat(folder_, target, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == made.st_dev &&
                   now.st_ino == made.st_ino && now.st_size == 0;
        };
        if (!stillMine()) return EEXIST;
        if (::renameat(folder_, name_.c_str(), folder_, target) == 0) return 0;
        int error = errno;
        if (stillMine()) ::unlinkat(folder_, target, 0);
        return error;
    }

    std::string landUnnamed(const std::string& name) {
        auto proc = "/proc/self/fd/" + std::to_string(fd_.fd);
        // Linking by the descriptor itself needs, before Linux 6.10, a capability that a host
        // seldom has; its name under /proc needs none.
        bool byDescriptor = partialFiles.load() == PartialFiles::unnamed;
        std::string landed = placeUnderFreeName(name, [&](const std::string& candidate) {
            if (byDescriptor) {
                if (::linkat(fd_.fd, "", folder_, candidate.c_str(), AT_EMPTY_PATH) == 0) return 0;
                if (errno != ENOENT) return errno;
                byDescriptor = false;
            }
            return ::linkat(AT_FDCWD, proc.c_str(), folder_, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
        });
        if (::close(std::exchange(fd_.fd, -1)) != 0) {
            int error = errno;
            ::unlinkat(folder_, landed.c_str(), 0);
            throw PlatformError::posix(error, "Cannot write the file");
        }
        return landed;
    }

    int folder_;
    Fd fd_;
    // The hidden name, while there is one.
    std::string name_;
    // The file system takes names only through placeholders.
    bool placeholders_ = false;
};

SpaceShare::SpaceShare(int fd) : impl_(std::make_unique<Impl>(fd)) {}
SpaceShare::~SpaceShare() = default;
bool SpaceShare::admit(std::size_t bytes, std::optional<std::uint64_t> announced) {
    return impl_->admit(bytes, announced);
}
std::optional<std::uint64_t> SpaceShare::begin() { return impl_->begin(); }

LandingFile::LandingFile(int folder) : impl_(std::make_unique<Impl>(folder)) {}
LandingFile::~LandingFile() = default;
int LandingFile::fd() const { return impl_->fd(); }
std::string LandingFile::land(const std::string& name) { return impl_->land(name); }

void removeAbandonedPartialFiles(int folder) { removeAbandonedHere(folder); }

std::uint64_t freeSpaceReserve(std::uint64_t fileSystemBytes) {
    if (auto fixed = fixedReserve.load(); fixed >= 0) return std::uint64_t(fixed);
    return std::min(kFreeSpaceReserve, fileSystemBytes / kReserveShare);
}

void setFreeSpaceReserve(std::optional<std::uint64_t> bytes) {
    fixedReserve.store(bytes ? std::int64_t(std::min<std::uint64_t>(*bytes, INT64_MAX)) : -1);
}

void setPartialFiles(PartialFiles chosen) { partialFiles.store(chosen); }

void setPlaceholderSteps(PlaceholderStepHook hook) {
    std::lock_guard lock(placeholderStepMutex);
    placeholderStepHook() = std::move(hook);
}

std::string numberedName(std::string_view name, unsigned number) {
    // The number goes before the extension: after the last dot, unless that dot begins or ends
    // the name.
    auto dot = name.rfind('.');
    bool extension = dot != std::string_view::npos && dot != 0 && dot + 1 < name.size();
    std::string_view stem = extension ? name.substr(0, dot) : name;
    std::string suffix = " (" + std::to_string(number) + ")";
    std::string_view tail = extension ? name.substr(dot) : std::string_view();
    if (suffix.size() + tail.size() >= kMaxNameBytes) {
        // An extension too long to keep leaves its place to the number.
        stem = name;
        tail = {};
    }
    std::size_t room = kMaxNameBytes - suffix.size() - tail.size();
    if (stem.size() > room) {
        // Cut on a character's first byte, never inside one.
        std::size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
        stem = stem.substr(0, cut);
    }
    return std::string(stem) + suffix + std::string(tail);
}

}  // namespace kivo::platform::files
