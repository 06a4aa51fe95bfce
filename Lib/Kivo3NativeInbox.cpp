#include "Lib/Kivo3NativeInbox.h"

#include "Lib/KivoSharedDefaults.h"
#include "platform/Bundle.h"
#include "platform/FileMove.h"
#include "platform/Folders.h"
#include "platform/NotificationCenter.h"
#include "platform/Platform.h"
#include "platform/PlatformError.h"
#include "platform/Uuid.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::lib::Kivo3NativeInbox {

namespace fs = std::filesystem;
using platform::PlatformError;
namespace file_error = platform::file_error;

namespace {

constexpr std::string_view markerName = ".review-launch";
constexpr std::string_view envelopeExtension = ".json";
constexpr std::string_view acknowledgedExtension = ".acknowledged";
// A marker holds one number; anything longer is not ours and is not read on.
constexpr std::size_t markerLimit = 64;
constexpr double markerLifetime = 60;

[[noreturn]] void refuse(long code) { throw PlatformError::file(code); }

bool isUuid(std::string_view id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? id[i] != '-' : !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
    }
    return true;
}

// Only names whose extension is exactly "json" are envelopes; a name that is all extension
// (".json") has none, as for any hidden file.
bool isEnvelopeName(std::string_view name) {
    return name.size() > envelopeExtension.size() && name.ends_with(envelopeExtension) &&
           name.rfind('.') == name.size() - envelopeExtension.size();
}

// Reads a regular file whole (at most `limit` + 1 bytes). 0, or the errno of the failure.
// Other kinds of file are refused before reading: a FIFO would block, a device might never end.
int readFile(int folder, const char* path, std::string& out, std::size_t limit = SIZE_MAX) {
    platform::files::Fd file{::openat(folder, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) return errno;
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return errno;
    if (S_ISDIR(info.st_mode)) return EISDIR;
    if (!S_ISREG(info.st_mode)) return EINVAL;
    // One byte past the limit tells an oversized file; the size is only a hint (files grow).
    std::size_t cap = limit < SIZE_MAX ? limit + 1 : SIZE_MAX;
    out.clear();
    out.resize(std::min(static_cast<std::size_t>(info.st_size) + 1, cap));
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) {
            if (used >= cap) break;
            out.resize(std::min(cap, std::max<std::size_t>(used * 2, 4096)));
        }
        ssize_t n = ::read(file.fd, out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    out.resize(used);
    return 0;
}

NativeInboxEnvelope readEnvelope(const fs::path& path) {
    std::string bytes;
    if (int error = readFile(AT_FDCWD, path.c_str(), bytes)) {
        if (error == ENOENT) refuse(file_error::readNoSuchFile);
        throw PlatformError::posix(error, "Cannot read " + path.string());
    }
    auto envelope = NativeInboxEnvelope::decode(bytes);
    if (!envelope) refuse(file_error::coderReadCorrupt);
    return std::move(*envelope);
}

void postBoth(std::string_view name) {
    platform::NotificationCenter::defaultCenter().post(platform::Notification{std::string(name), std::nullopt, {}});
    platform::DistributedNotificationCenter::defaultCenter().post(name, KivoSharedDefaults::suiteName());
}

// The staged file `index` of an envelope already read, resolved inside the staging folder.
std::pair<fs::path, Kivo3StagedFile> resolveStaged(const NativeInboxEnvelope& envelope, std::int64_t index) {
    if (envelope.userId && envelope.userId != KivoSharedDefaults::captureUserId())
        refuse(file_error::readNoPermission);
    if (!envelope.capture || index < 0 || static_cast<std::uint64_t>(index) >= envelope.capture->files.size())
        refuse(file_error::noSuchFile);
    auto staging = KivoSharedDefaults::sharedCapturesDirectory();
    if (!staging) refuse(file_error::noSuchFile);

    const auto& staged = envelope.capture->files[static_cast<std::size_t>(index)];
    // A name must be one component: "", "." and ".." would otherwise resolve to the folder
    // itself or above it, and a NUL byte would cut the path short.
    if (!platform::folders::isFolderName(staged.filename)) refuse(file_error::readNoPermission);

    char* root = ::realpath(staging->c_str(), nullptr);
    if (!root) refuse(file_error::noSuchFile);
    fs::path resolvedRoot(root);
    std::free(root);

    fs::path candidate = resolvedRoot / staged.filename;
    fs::path resolved = candidate;
    struct stat info {};
    if (::lstat(candidate.c_str(), &info) == 0) {
        if (S_ISLNK(info.st_mode)) {
            // A link counts by where it leads; one that leads nowhere cannot be shown to stay inside.
            char* target = ::realpath(candidate.c_str(), nullptr);
            if (!target) refuse(file_error::readNoPermission);
            resolved = target;
            std::free(target);
        }
    } else if (errno != ENOENT) {
        refuse(file_error::readNoPermission);
    }
    if (resolved.parent_path().native() != resolvedRoot.native()) refuse(file_error::readNoPermission);
    return {resolved, staged};
}

struct Folder {
    DIR* dir;
    explicit Folder(const fs::path& path) : dir(::opendir(path.c_str())) {
        if (!dir) throw PlatformError::posix(errno, "Cannot list " + path.string());
    }
    ~Folder() { ::closedir(dir); }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
};

// Walks the envelopes in ascending name order and collects those `keep` accepts, up to the
// listing limit. Files that cannot be read or decoded, or whose id is not their name, are passed
// over and left alone: they must not block the envelopes behind them. Names are ordered lazily
// (a heap), so a walk that fills up early reads and orders only what it needs.
std::vector<NativeInboxEnvelope> walk(const std::function<bool(NativeInboxEnvelope&)>& keep) {
    auto path = directory();
    Folder folder(path);
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(folder.dir);
        if (!entry) {
            if (errno != 0) throw PlatformError::posix(errno, "Cannot list " + path.string());
            break;
        }
        std::string_view name(entry->d_name);
        if (isEnvelopeName(name)) names.emplace_back(name);
    }

    auto later = std::greater<>{};
    std::make_heap(names.begin(), names.end(), later);
    std::vector<NativeInboxEnvelope> result;
    std::string bytes;
    int folderFd = ::dirfd(folder.dir);
    while (!names.empty() && result.size() < listingLimit) {
        std::pop_heap(names.begin(), names.end(), later);
        std::string name = std::move(names.back());
        names.pop_back();
        if (readFile(folderFd, name.c_str(), bytes) != 0) continue;
        auto envelope = NativeInboxEnvelope::decode(bytes);
        // An envelope is reached again through its id: one filed under another name would be
        // claimed into a copy and could never be acknowledged.
        if (!envelope || std::string_view(name).substr(0, name.size() - envelopeExtension.size()) != envelope->id)
            continue;
        if (keep(*envelope)) result.push_back(std::move(*envelope));
    }
    return result;
}

}  // namespace

fs::path directory() {
    fs::path base;
    if (auto container = KivoSharedDefaults::containerBase()) {
        base = *container;
    } else {
        auto& bundle = platform::Platform::current().bundle;
        if (bundle && bundle->isAppExtension())
            throw PlatformError(std::string(errorDomain), 1,
                                "The Kivo shared container is unavailable. Check the extension's signing and App Group.");
        base = platform::folders::applicationSupport();
        if (KivoSharedDefaults::isProduction()) base /= "Production";
    }
    auto folder = base / "NativeInbox";
    // Folders the inbox makes are private to the user, like the container itself.
    if (int error = platform::folders::createPrivateFolders(folder))
        throw PlatformError::posix(error, "Cannot create " + folder.string());
    return folder;
}

fs::path file(std::string_view id) {
    if (!isUuid(id)) refuse(file_error::readInvalidFileName);
    return directory() / (std::string(id) + std::string(envelopeExtension));
}

void write(const NativeInboxEnvelope& envelope) {
    auto bytes = envelope.encode();
    platform::folders::writeAtomically(file(envelope.id), bytes, 0600);
    postBoth(inboxChanged);
}

void append(Kivo3PendingKivo capture, bool review) {
    if (!capture.id) {
        auto uuid = platform::newUuidString();
        std::transform(uuid.begin(), uuid.end(), uuid.begin(), [](unsigned char c) { return std::tolower(c); });
        capture.id = "kivo-" + uuid;
    }
    NativeInboxEnvelope envelope;
    envelope.id = platform::newUuidString();
    envelope.userId = KivoSharedDefaults::captureUserId();
    envelope.review = review;
    envelope.capture = std::move(capture);
    write(envelope);
    if (review) postBoth(reviewRequested);
}

void append(const Kivo3PendingMutation& mutation) {
    NativeInboxEnvelope envelope;
    envelope.id = platform::newUuidString();
    envelope.userId = KivoSharedDefaults::captureUserId();
    envelope.review = false;
    envelope.mutation = mutation;
    write(envelope);
}

std::vector<NativeInboxEnvelope> pending() {
    return walk([](NativeInboxEnvelope&) { return true; });
}

std::vector<NativeInboxEnvelope> pending(std::string_view userId) {
    return walk([&](NativeInboxEnvelope& envelope) {
        if (!envelope.userId) {
            envelope.userId = std::string(userId);
            write(envelope);
            return true;
        }
        return *envelope.userId == userId;
    });
}

std::pair<fs::path, Kivo3StagedFile> stagedFile(std::string_view deliveryId, std::int64_t index) {
    return resolveStaged(readEnvelope(file(deliveryId)), index);
}

void recordAsset(std::string_view deliveryId, std::int64_t index, const std::map<std::string, std::string>& asset) {
    auto envelope = readEnvelope(file(deliveryId));
    if (!envelope.uploadedAssets) envelope.uploadedAssets.emplace();
    (*envelope.uploadedAssets)[std::to_string(index)] = asset;
    write(envelope);
}

void acknowledge(std::string_view deliveryId) {
    auto path = file(deliveryId);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) return;
    auto envelope = readEnvelope(path);
    if (envelope.userId != KivoSharedDefaults::captureUserId()) refuse(file_error::readNoPermission);

    std::vector<fs::path> staged;
    if (envelope.capture) {
        for (std::size_t i = 0; i < envelope.capture->files.size(); ++i) {
            try {
                staged.push_back(resolveStaged(envelope, static_cast<std::int64_t>(i)).first);
            } catch (const PlatformError&) {
                // A staged file that cannot be resolved is not ours to delete.
            }
        }
    }

    auto moved = path;
    moved += acknowledgedExtension;
    try {
        platform::files::moveFile(path, moved);
    } catch (const PlatformError& error) {
        if (error.domain != "POSIX" || error.code != EEXIST) throw;
        // Left by an acknowledgement that was interrupted after its move: that envelope is gone
        // already, and keeping its remains would block this one for good.
        ::unlink(moved.c_str());
        platform::files::moveFile(path, moved);
    }
    for (const auto& stagedPath : staged) ::unlink(stagedPath.c_str());
    ::unlink(moved.c_str());
}

bool takeReviewLaunch(const std::optional<fs::path>& folder, Clock::time_point now) {
    fs::path marker;
    try {
        marker = (folder ? *folder : directory()) / markerName;
    } catch (...) {
        return false;
    }
    std::string text;
    if (readFile(AT_FDCWD, marker.c_str(), text, markerLimit) != 0) return false;
    ::unlink(marker.c_str());
    if (text.size() > markerLimit) return false;

    // The C library's reading in the C locale, which also takes a leading plus sign;
    // from_chars does not depend on the locale in force.
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (begin != end && *begin == '+' && end - begin > 1 && begin[1] != '+' && begin[1] != '-') ++begin;
    double value = 0;
    auto [stop, error] = std::from_chars(begin, end, value, std::chars_format::general);
    if (error != std::errc() || stop != end) return false;

    double seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
    double age = seconds - value;
    return age >= 0 && age < markerLifetime;
}

void markReviewLaunch(const std::optional<fs::path>& folder, Clock::time_point now) {
    auto target = (folder ? *folder : directory()) / markerName;
    double seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
    // Fixed notation: the shortest digits that read back exactly, never an exponent.
    char buffer[400];
    auto [stop, error] = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
    if (error != std::errc()) refuse(file_error::coderInvalidValue);
    std::string text(buffer, stop);
    if (text.find_first_of(".en") == std::string::npos) text += ".0";
    platform::folders::writeAtomically(target, text, 0600);
}

}  // namespace kivo::lib::Kivo3NativeInbox
