#include "Lib/Kivo3NativeInbox.h"

#include "Lib/KivoSharedDefaults.h"
#include "platform/core/Platform.h"
#include "platform/core/PlatformError.h"
#include "platform/core/Uuid.h"
#include "platform/dbus/NotificationCenter.h"
#include "platform/files/Bundle.h"
#include "platform/files/Folders.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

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

// A folder of the container that is a link or another user's would lead outside it: refused as
// a staged name that leads outside is. Other failures as the system words them, in `context`.
[[noreturn]] void refuseFolder(int error, const std::string& context) {
    if (platform::folders::isForeignFolder(error)) refuse(file_error::readNoPermission);
    throw PlatformError::posix(error, context);
}

// The inbox folder held open, and its path for messages.
struct Inbox {
    fs::path path;
    platform::files::Fd folder;
};

fs::path inboxPath() {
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
    return base / "NativeInbox";
}

// Folders the inbox makes are private to the user, like the container itself.
Inbox openInbox() {
    Inbox inbox{inboxPath(), {}};
    if (int error = platform::folders::openFolder(inbox.path, true, inbox.folder))
        refuseFolder(error, "Cannot create " + inbox.path.string());
    return inbox;
}

// The envelope file's name for `id`; only UUIDs name one.
std::string envelopeName(std::string_view id) {
    if (!isUuid(id)) refuse(file_error::readInvalidFileName);
    std::string name(id);
    name += envelopeExtension;
    return name;
}

NativeInboxEnvelope readEnvelope(const Inbox& inbox, const std::string& name) {
    std::string bytes;
    if (int error = platform::folders::readRegularIn(inbox.folder.fd, name.c_str(), bytes, envelopeLimit)) {
        if (error == ENOENT) refuse(file_error::readNoSuchFile);
        if (error == ELOOP) refuse(file_error::readNoPermission);
        throw PlatformError::posix(error, "Cannot read " + (inbox.path / name).string());
    }
    auto envelope = NativeInboxEnvelope::decode(bytes);
    if (!envelope) refuse(file_error::coderReadCorrupt);
    return std::move(*envelope);
}

// `name` is the envelope's own (`envelopeName` of its id).
void writeEnvelope(const Inbox& inbox, const std::string& name, std::string_view text) {
    platform::folders::writeAtomically(inbox.folder.fd, inbox.path / name, text, 0600);
}

void writeEnvelope(const Inbox& inbox, const std::string& name, const NativeInboxEnvelope& envelope) {
    writeEnvelope(inbox, name, envelope.encode());
}

// The text of a new envelope, which a listing must be able to carry to the host.
std::string writableText(const NativeInboxEnvelope& envelope) {
    auto text = envelope.encode();
    if (text.size() > writeLimit) throw PlatformError(std::string(errorDomain), tooLargeCode, std::string(tooLargeText));
    return text;
}

// The envelope append(capture, review) writes.
NativeInboxEnvelope captureEnvelope(Kivo3PendingKivo capture, bool review) {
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
    return envelope;
}

void postBoth(std::string_view name) {
    platform::NotificationCenter::defaultCenter().post(platform::Notification{std::string(name), std::nullopt, {}});
    platform::DistributedNotificationCenter::defaultCenter().post(name, KivoSharedDefaults::suiteName());
}

// The record of staged file `index` of an envelope already read, after the owner and range checks.
const Kivo3StagedFile& stagedRecord(const NativeInboxEnvelope& envelope, std::int64_t index) {
    if (envelope.userId && envelope.userId != KivoSharedDefaults::captureUserId())
        refuse(file_error::readNoPermission);
    if (!envelope.capture || index < 0 || static_cast<std::uint64_t>(index) >= envelope.capture->files.size())
        refuse(file_error::noSuchFile);
    return envelope.capture->files[static_cast<std::size_t>(index)];
}

// The staging folder held open, and its path for messages.
struct Staging {
    fs::path path;
    platform::files::Fd folder;
};

Staging openStaging() {
    auto path = KivoSharedDefaults::sharedCapturesDirectory();
    if (!path) refuse(file_error::noSuchFile);
    Staging staging{*path, {}};
    if (int error = platform::folders::openFolder(staging.path, false, staging.folder)) {
        if (platform::folders::isForeignFolder(error)) refuse(file_error::readNoPermission);
        throw PlatformError::fileRead(error, staging.path);
    }
    return staging;
}

// Opens a staged file by the one rule of what a staged file is (see `stagedFile`); `flags`
// O_RDONLY to read it, O_PATH only to know that it is one.
platform::files::Fd openStaged(const Staging& staging, const Kivo3StagedFile& staged, int flags) {
    // A name must be one component: "", "." and ".." would otherwise reach the folder itself or
    // the one above it, and a NUL byte would cut the name short.
    if (!platform::folders::isFolderName(staged.filename)) refuse(file_error::readNoPermission);
    platform::files::Fd file;
    struct stat info {};
    int error = platform::folders::openRegularIn(staging.folder.fd, staged.filename.c_str(), flags, file, info);
    if (error == 0) return file;
    // Checked on what was opened: a link is never followed, wherever it leads, so a staged file
    // swapped for one between any check and the open cannot reach a file outside.
    if (error == ELOOP) refuse(file_error::readNoPermission);
    if (error == EISDIR || error == EINVAL) refuse(file_error::readUnsupportedScheme);
    throw PlatformError::fileRead(error, staging.path / staged.filename);
}

struct Folder {
    DIR* dir;
    Folder(platform::files::Fd folder, const fs::path& path) : dir(::fdopendir(folder.fd)) {
        if (!dir) throw PlatformError::posix(errno, "Cannot list " + path.string());
        // The listing owns the descriptor now.
        folder.fd = -1;
    }
    ~Folder() { ::closedir(dir); }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
};

// What a walk makes of an envelope it has read.
enum class Verdict {
    keep,
    // Not for this walk, nor for any walk of the same viewer until the file changes.
    passOver,
    // Not for this walk.
    skip,
};

// The identity of a file as a status query tells it: any write, rename over it or new file under
// its name changes it.
struct FileIdentity {
    dev_t device;
    ino_t inode;
    off_t size;
    std::int64_t modified, changed;
    bool operator==(const FileIdentity&) const = default;
};

FileIdentity identityOf(const struct stat& info) {
    auto nanoseconds = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
    return {info.st_dev, info.st_ino, info.st_size, nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
}

// An envelope file a walk passed over, remembered for the walks after it.
struct PassedOver {
    FileIdentity identity;
    // The user it belongs to, who would be shown it; none: it cannot be read as an envelope.
    std::optional<std::string> owner;
    std::uint64_t seen = 0;
};

// What the walks of this process remember, for one inbox folder at a time. Bounded: a folder of
// more unreadable files than this is read again past it.
struct Memory {
    std::optional<std::pair<dev_t, ino_t>> folder;
    std::unordered_map<std::string, PassedOver> passed;
    std::uint64_t walks = 0;
};
constexpr std::size_t memoryLimit = 100'000;

std::mutex& walkMutex() {
    static std::mutex mutex;
    return mutex;
}

Memory& memory() {
    static Memory* remembered = new Memory;
    return *remembered;
}

// Reads at most `size` bytes of an opened envelope into `bytes`, counting them in `read`; false as
// soon as they cannot be an envelope. A NUL byte is never part of JSON text: a sparse or binary
// file ends at its first piece, not at its end.
bool readEnvelopeBytes(int fd, std::size_t size, std::string& bytes, std::uint64_t& read) {
    constexpr std::size_t piece = 64 * 1024;
    bytes.resize(size);
    std::size_t used = 0;
    while (used < size) {
        ssize_t n = ::read(fd, bytes.data() + used, std::min(piece, size - used));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        read += static_cast<std::uint64_t>(n);
        if (std::memchr(bytes.data() + used, 0, static_cast<std::size_t>(n))) return false;
        used += static_cast<std::size_t>(n);
    }
    bytes.resize(used);
    return true;
}

// Walks the envelopes in ascending name order and collects those `judge` keeps, up to `keepLimit`
// and within `bounds`. Files that cannot be read or decoded, or whose id is not their name, are
// passed over and left alone: they must not block the envelopes behind them.
Listing walk(const std::optional<std::string>& viewer, std::string_view after, std::size_t keepLimit,
             const ListingBounds& bounds, const std::function<Verdict(const Inbox&, NativeInboxEnvelope&)>& judge) {
    std::lock_guard lock(walkMutex());
    auto inbox = openInbox();
    auto& remembered = memory();
    struct stat folderInfo {};
    if (::fstat(inbox.folder.fd, &folderInfo) != 0) throw PlatformError::posix(errno, "Cannot list " + inbox.path.string());
    if (remembered.folder != std::pair{folderInfo.st_dev, folderInfo.st_ino}) {
        remembered.passed.clear();
        remembered.folder = std::pair{folderInfo.st_dev, folderInfo.st_ino};
    }
    const auto walkNumber = ++remembered.walks;

    platform::files::Fd listed{::dup(inbox.folder.fd)};
    if (listed.fd < 0) throw PlatformError::posix(errno, "Cannot list " + inbox.path.string());
    Folder folder(std::move(listed), inbox.path);
    // The smallest names the walk may look at, largest on top; more than it may look at tells a
    // walk that cannot reach them all.
    std::vector<std::string> names;
    bool moreNames = false;
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(folder.dir);
        if (!entry) {
            if (errno != 0) throw PlatformError::posix(errno, "Cannot list " + inbox.path.string());
            break;
        }
        std::string_view name(entry->d_name);
        if (!isEnvelopeName(name)) continue;
        if (auto found = remembered.passed.find(std::string(name)); found != remembered.passed.end()) {
            auto& passed = found->second;
            passed.seen = walkNumber;
            bool hidden = !passed.owner || (viewer && *passed.owner != *viewer);
            struct stat info {};
            if (hidden && ::fstatat(inbox.folder.fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                identityOf(info) == passed.identity)
                continue;
            if (hidden) remembered.passed.erase(found);
        }
        if (!after.empty() && name <= after) continue;
        if (names.size() == bounds.files) {
            moreNames = true;
            if (bounds.files == 0 || name >= names.front()) continue;
            std::pop_heap(names.begin(), names.end());
            names.back() = name;
        } else {
            names.emplace_back(name);
        }
        std::push_heap(names.begin(), names.end());
    }
    // What is no longer in the folder is forgotten.
    std::erase_if(remembered.passed, [&](const auto& entry) { return entry.second.seen != walkNumber; });
    std::sort_heap(names.begin(), names.end());

    Listing listing;
    auto remember = [&](const std::string& name, const FileIdentity& identity, std::optional<std::string> owner) {
        if (remembered.passed.size() >= memoryLimit) return;
        remembered.passed[name] = PassedOver{identity, std::move(owner), walkNumber};
        ++listing.passedOver;
    };
    auto rememberUnreadable = [&](const std::string& name) {
        struct stat info {};
        if (::fstatat(inbox.folder.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
            remember(name, identityOf(info), std::nullopt);
    };

    std::string bytes;
    std::size_t next = 0;
    for (; next < names.size() && listing.envelopes.size() < keepLimit; ++next) {
        const auto& name = names[next];
        platform::files::Fd file;
        struct stat info {};
        int error = platform::folders::openRegularIn(inbox.folder.fd, name.c_str(), O_RDONLY, file, info);
        if (error == ENOENT) continue;
        ++listing.filesRead;
        if (error != 0) {
            rememberUnreadable(name);
            continue;
        }
        // The size is checked on the opened file before anything of it is read.
        const auto identity = identityOf(info);
        if (static_cast<std::uint64_t>(info.st_size) > envelopeLimit) {
            remember(name, identity, std::nullopt);
            continue;
        }
        if (listing.filesRead > 1 && listing.bytesRead + static_cast<std::uint64_t>(info.st_size) > bounds.bytes) {
            --listing.filesRead;
            break;
        }
        listing.last = name;
        if (!readEnvelopeBytes(file.fd, static_cast<std::size_t>(info.st_size), bytes, listing.bytesRead)) {
            remember(name, identity, std::nullopt);
            continue;
        }
        auto envelope = NativeInboxEnvelope::decode(bytes);
        // An envelope is reached again through its id: one filed under another name would be
        // claimed into a copy and could never be acknowledged.
        if (!envelope || std::string_view(name).substr(0, name.size() - envelopeExtension.size()) != envelope->id) {
            remember(name, identity, std::nullopt);
            continue;
        }
        switch (judge(inbox, *envelope)) {
        case Verdict::keep: listing.envelopes.push_back(std::move(*envelope)); break;
        case Verdict::passOver: remember(name, identity, envelope->userId); break;
        case Verdict::skip: break;
        }
    }
    listing.cut = listing.envelopes.size() < keepLimit && (next < names.size() || moreNames);
    return listing;
}

}  // namespace

fs::path directory() { return openInbox().path; }

fs::path file(std::string_view id) {
    auto name = envelopeName(id);
    return directory() / name;
}

namespace {

// Writes a new envelope of `text` and signals it.
void writeNew(const NativeInboxEnvelope& envelope, std::string_view text) {
    // Checked before the inbox is made.
    auto name = envelopeName(envelope.id);
    writeEnvelope(openInbox(), name, text);
    postBoth(inboxChanged);
}

}  // namespace

void write(const NativeInboxEnvelope& envelope) { writeNew(envelope, envelope.encode()); }

void checkCapture(const Kivo3PendingKivo& capture, bool review) { writableText(captureEnvelope(capture, review)); }

void append(Kivo3PendingKivo capture, bool review) {
    auto envelope = captureEnvelope(std::move(capture), review);
    writeNew(envelope, writableText(envelope));
    if (review) postBoth(reviewRequested);
}

void append(const Kivo3PendingMutation& mutation) {
    NativeInboxEnvelope envelope;
    envelope.id = platform::newUuidString();
    envelope.userId = KivoSharedDefaults::captureUserId();
    envelope.review = false;
    envelope.mutation = mutation;
    writeNew(envelope, writableText(envelope));
}

Listing listPending(const std::optional<std::string>& userId, const ListingBounds& bounds) {
    std::size_t claimed = 0;
    // The claims are the listing's own change, made for the process that lists: they are told to
    // it once, whatever their number, and not sent round the session to come back as others'.
    auto announce = [&] {
        if (claimed > 0)
            platform::NotificationCenter::defaultCenter().post(platform::Notification{std::string(inboxChanged), std::nullopt, {}});
    };
    Listing listing;
    try {
        listing = walk(userId, {}, listingLimit, bounds, [&](const Inbox& inbox, NativeInboxEnvelope& envelope) {
            if (!userId) return Verdict::keep;
            if (!envelope.userId) {
                envelope.userId = *userId;
                writeEnvelope(inbox, envelopeName(envelope.id), envelope);
                ++claimed;
                return Verdict::keep;
            }
            return *envelope.userId == *userId ? Verdict::keep : Verdict::passOver;
        });
    } catch (...) {
        // The claims made before the failure stay on disk.
        announce();
        throw;
    }
    listing.claimed = claimed;
    announce();
    return listing;
}

std::vector<NativeInboxEnvelope> pending() { return listPending(std::nullopt).envelopes; }

std::vector<NativeInboxEnvelope> pending(std::string_view userId) {
    return listPending(std::string(userId)).envelopes;
}

Listing findWaitingReview(const std::optional<std::string>& captureUser, std::string_view after,
                          const ListingBounds& bounds) {
    return walk(captureUser, after, 1, bounds, [&](const Inbox&, const NativeInboxEnvelope& envelope) {
        if (envelope.userId && envelope.userId != captureUser) return captureUser ? Verdict::passOver : Verdict::skip;
        return envelope.review && envelope.capture ? Verdict::keep : Verdict::skip;
    });
}

StagedFile stagedFile(std::string_view deliveryId, std::int64_t index) {
    auto name = envelopeName(deliveryId);
    auto envelope = readEnvelope(openInbox(), name);
    const auto& record = stagedRecord(envelope, index);
    auto staging = openStaging();
    return {openStaged(staging, record, O_RDONLY), record};
}

void recordAsset(std::string_view deliveryId, std::int64_t index, const std::map<std::string, std::string>& asset) {
    auto name = envelopeName(deliveryId);
    auto inbox = openInbox();
    auto envelope = readEnvelope(inbox, name);
    if (!envelope.uploadedAssets) envelope.uploadedAssets.emplace();
    (*envelope.uploadedAssets)[std::to_string(index)] = asset;
    writeEnvelope(inbox, name, envelope);
    postBoth(inboxChanged);
}

void acknowledge(std::string_view deliveryId) {
    auto name = envelopeName(deliveryId);
    auto inbox = openInbox();
    struct stat info {};
    if (::fstatat(inbox.folder.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return;
    auto envelope = readEnvelope(inbox, name);
    if (envelope.userId != KivoSharedDefaults::captureUserId()) refuse(file_error::readNoPermission);

    // Only what passes as a staged file is deleted, by its name in the staging folder held open:
    // removing a name never touches what a link there leads to.
    std::optional<Staging> staging;
    std::vector<std::string> staged;
    if (envelope.capture && !envelope.capture->files.empty()) {
        try {
            staging = openStaging();
        } catch (const PlatformError& error) {
            // A staging folder that leads outside fails the acknowledgement, as the inbox would:
            // the envelope stays until its files can be removed. One that is missing holds none.
            if (error.domain == file_error::domain && error.code == file_error::readNoPermission) throw;
        }
        for (std::size_t i = 0; staging && i < envelope.capture->files.size(); ++i) {
            try {
                const auto& record = stagedRecord(envelope, static_cast<std::int64_t>(i));
                openStaged(*staging, record, O_PATH);
                staged.push_back(record.filename);
            } catch (const PlatformError&) {
                // A staged file that does not pass is not ours to delete.
            }
        }
    }

    std::string moved = name;
    moved += acknowledgedExtension;
    const int folder = inbox.folder.fd;
    int error = platform::files::renameNoReplace(folder, name.c_str(), folder, moved.c_str());
    if (error == EEXIST) {
        // Left by an acknowledgement that was interrupted after its move: that envelope is gone
        // already, and keeping its remains would block this one for good.
        ::unlinkat(folder, moved.c_str(), 0);
        error = platform::files::renameNoReplace(folder, name.c_str(), folder, moved.c_str());
    }
    if (error) throw PlatformError::posix(error, "Cannot move the file to " + (inbox.path / moved).string());
    for (const auto& stagedName : staged) ::unlinkat(staging->folder.fd, stagedName.c_str(), 0);
    ::unlinkat(folder, moved.c_str(), 0);
}

bool takeReviewLaunch(const std::optional<fs::path>& folder, Clock::time_point now) {
    platform::files::Fd opened;
    try {
        // A folder the caller names must exist; the inbox's own is made.
        if (platform::folders::openFolder(folder ? *folder : inboxPath(), !folder, opened) != 0) return false;
    } catch (...) {
        return false;
    }
    std::string text;
    int read = platform::folders::readRegularIn(opened.fd, std::string(markerName).c_str(), text, markerLimit);
    if (read != 0 && read != EFBIG) return false;
    ::unlinkat(opened.fd, std::string(markerName).c_str(), 0);
    if (read == EFBIG) return false;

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
    auto path = folder ? *folder : inboxPath();
    platform::files::Fd opened;
    if (int error = platform::folders::openFolder(path, !folder, opened))
        refuseFolder(error, "Cannot write " + (path / markerName).string());
    double seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
    // Fixed notation: the shortest digits that read back exactly, never an exponent.
    char buffer[400];
    auto [stop, error] = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
    if (error != std::errc()) refuse(file_error::coderInvalidValue);
    std::string text(buffer, stop);
    if (text.find_first_of(".en") == std::string::npos) text += ".0";
    platform::folders::writeAtomically(opened.fd, path / markerName, text, 0600);
}

}  // namespace kivo::lib::Kivo3NativeInbox
