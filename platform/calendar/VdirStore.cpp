// The machine's own calendar store: a folder of collections in the vdir layout. Each collection
// is a folder holding one iCalendar file per item (named by the item's UID), a `displayname`
// file with its title, and two small files of ours: `kivo-entity` ("event" or "reminder") and,
// for the default collection of its type, an empty `kivo-default`. Nothing is cached: every call
// reads the folder, so what other programs change is seen at once. Every file is someone else's
// to damage: one is parsed only within the store's bounds, only when a line of it names the UID
// looked for, and only once it has parsed in a process of its own; a lookup stops at its limits.

#include "platform/calendar/Calendar.h"

#include "platform/calendar/ICalendar.h"
#include "platform/calendar/ParseCheck.h"
#include "platform/calendar/StoreErrors.h"
#include "platform/core/PlatformError.h"
#include "platform/core/Uuid.h"
#include "platform/files/FileMove.h"
#include "platform/files/Folders.h"

#include <libical/ical.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::platform::calendar {
namespace {

constexpr const char* kDisplayName = "displayname";
constexpr const char* kEntityFile = "kivo-entity";
constexpr const char* kDefaultFile = "kivo-default";
constexpr const char* kItemExtension = ".ics";
constexpr const char* kSourceTitle = "Local";
constexpr std::size_t kMaxMarkerBytes = 4096;
// The entries of a folder that are listed at all.
constexpr std::size_t kMaxFolderEntries = 100'000;

// The rest of the open file, when it has at most `limit` bytes. 0, or the errno.
int readOpen(int file, std::size_t size, std::size_t limit, std::string& out) {
    if (size > limit) return EFBIG;
    out.clear();
    // At once, not by doubling: the file may be as large as the limit.
    out.reserve(size + 1);
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(file, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() > limit) return EFBIG;
    }
}

// The whole regular file `name` in `folder`, when it has at most `limit` bytes. 0, or the errno.
int readSmall(int folder, const char* name, std::size_t limit, std::string& out) {
    files::Fd file;
    struct stat info {};
    if (int error = folders::openRegularIn(folder, name, O_RDONLY, file, info)) return error;
    return readOpen(file.fd, static_cast<std::size_t>(info.st_size), limit, out);
}

// The visible names in the folder (hidden ones, like our temporary files, left out), sorted;
// at most `limit` of them (then the first the folder lists).
std::vector<std::string> namesIn(int folder, std::size_t limit = kMaxFolderEntries) {
    std::vector<std::string> names;
    int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return names;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return names;
    }
    while (names.size() < limit) {
        auto* entry = ::readdir(dir);
        if (!entry) break;
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::string trimmed(std::string text) {
    auto isSpace = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && isSpace(static_cast<unsigned char>(text.back()))) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && isSpace(static_cast<unsigned char>(text[start]))) ++start;
    return text.substr(start);
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The file name of the item with the UID, when the UID can name one.
std::optional<std::string> fileNameFor(const std::string& uid) {
    std::string name = uid + kItemExtension;
    if (!folders::isFolderName(name) || uid.empty() || uid[0] == '.' || name.size() > NAME_MAX) return std::nullopt;
    return name;
}

struct Collection {
    std::string identifier;
    std::string title;
    EntityType type = EntityType::event;
    bool isDefault = false;
    files::Fd folder;

    Calendar calendar() const { return Calendar{identifier, title, type, SourceType::local, kSourceTitle}; }
};

struct Found {
    Collection* collection = nullptr;
    std::string file;
    ical::Document document;
};

// What one lookup has spent: folder entries listed or files opened, bytes read, files parsed.
struct Spent {
    std::size_t files = 0;
    std::size_t bytes = 0;
    std::size_t parses = 0;
};

class VdirStore final : public EventStore {
public:
    VdirStore(std::filesystem::path root, VdirLimits limits, std::shared_ptr<ParseCheck> check)
        : root_(std::move(root)), limits_(limits), maxItemBytes_(limits.itemBytes), check_(std::move(check)) {
        // A malformed file must never end the process.
        icalerror_set_errors_are_fatal(0);
    }

    // Linux asks no permission of a desktop program for its own calendar files.
    AuthorizationStatus authorizationStatus(EntityType) override { return AuthorizationStatus::fullAccess; }
    Awaitable<bool> requestFullAccessToEvents() override { co_return true; }
    void reset() override {}

    std::vector<Calendar> calendars(EntityType type) override {
        std::vector<Calendar> out;
        auto root = openRoot(false);
        if (!root) return out;
        for (const auto& c : collections(root->fd))
            if (c.type == type) out.push_back(c.calendar());
        return out;
    }

    std::optional<Calendar> calendar(const std::string& identifier) override {
        auto root = openRoot(false);
        if (!root) return std::nullopt;
        for (const auto& c : collections(root->fd))
            if (c.identifier == identifier) return c.calendar();
        return std::nullopt;
    }

    std::optional<Calendar> defaultCalendarForNewEvents() override { return defaultFor(EntityType::event); }
    std::optional<Calendar> defaultCalendarForNewReminders() override { return defaultFor(EntityType::reminder); }

    std::optional<std::string> saveReminder(const Reminder& reminder) override {
        return save(reminder.identifier, reminder.calendarIdentifier, EntityType::reminder,
                    [&](const std::string& uid) { return ical::writeReminder(reminder, uid); });
    }

    std::optional<std::string> saveEvent(const Event& event) override {
        return save(event.identifier, event.calendarIdentifier, EntityType::event,
                    [&](const std::string& uid) { return ical::writeEvent(event, uid); });
    }

    std::optional<EntityType> itemKind(const std::string& identifier) override {
        auto root = openRoot(false);
        if (!root) return std::nullopt;
        auto all = collections(root->fd);
        auto found = find(all, identifier);
        return found ? std::optional(found->document.kind()) : std::nullopt;
    }

    std::optional<Event> event(const std::string& identifier) override {
        auto root = openRoot(false);
        if (!root) return std::nullopt;
        auto all = collections(root->fd);
        auto found = find(all, identifier);
        if (!found) return std::nullopt;
        auto event = found->document.event();
        if (event) event->calendarIdentifier = found->collection->identifier;
        return event;
    }

    std::optional<Reminder> reminder(const std::string& identifier) override {
        auto root = openRoot(false);
        if (!root) return std::nullopt;
        auto all = collections(root->fd);
        auto found = find(all, identifier);
        if (!found) return std::nullopt;
        auto reminder = found->document.reminder();
        if (reminder) reminder->calendarIdentifier = found->collection->identifier;
        return reminder;
    }

    void removeReminder(const std::string& identifier) override {
        auto root = openRoot(true);
        auto all = collections(root->fd);
        auto found = find(all, identifier);
        if (!found || found->document.kind() != EntityType::reminder) throw errors::noSuch(EntityType::reminder);
        removeFile(*found);
    }

    void removeEvent(const std::string& identifier) override {
        auto root = openRoot(true);
        auto all = collections(root->fd);
        auto found = find(all, identifier);
        if (!found || found->document.kind() != EntityType::event) throw errors::noSuch(EntityType::event);
        auto& document = found->document;
        // A repeating event loses the occurrence it stands for now; the file goes with the last.
        if (document.repeats() && document.excludeFirstOccurrence() && document.hasOccurrence()) {
            auto text = document.text();
            requireReadable(text, EntityType::event);
            folders::writeAtomically(found->collection->folder.fd, pathOf(*found), text, 0600);
            return;
        }
        removeFile(*found);
    }

private:
    // The root folder, made (0700) when missing, with the first two collections when it holds
    // none. None when it cannot be opened and `throwing` is false.
    std::optional<files::Fd> openRoot(bool throwing) {
        files::Fd root;
        if (int error = folders::openFolder(root_, true, root)) {
            if (!throwing) return std::nullopt;
            if (folders::isForeignFolder(error)) throw PlatformError::file(file_error::writeNoPermission);
            throw PlatformError::posix(error, "Cannot open the calendars in " + root_.string());
        }
        if (collections(root.fd).empty()) {
            try {
                makeCollection(root.fd, "calendar", "Calendar", EntityType::event);
                makeCollection(root.fd, "reminders", "Reminders", EntityType::reminder);
            } catch (const PlatformError&) {
                if (throwing) throw;
            }
        }
        return root;
    }

    void makeCollection(int root, const char* name, const char* title, EntityType type) {
        if (::mkdirat(root, name, 0700) != 0 && errno != EEXIST)
            throw PlatformError::posix(errno, "Cannot make " + (root_ / name).string());
        files::Fd folder;
        if (int error = folders::openIn(root, name, O_RDONLY | O_DIRECTORY, folder))
            throw PlatformError::posix(error, "Cannot open " + (root_ / name).string());
        // The type first: a folder without it would be read as a calendar of events.
        folders::writeAtomically(folder.fd, root_ / name / kEntityFile,
                                 type == EntityType::event ? "event" : "reminder", 0600);
        folders::writeAtomically(folder.fd, root_ / name / kDefaultFile, "", 0600);
        folders::writeAtomically(folder.fd, root_ / name / kDisplayName, title, 0600);
    }

    // Every collection, by folder name. A folder reached through a link, another user's folder
    // and a folder whose `kivo-entity` names no type of ours are passed over; a folder without
    // that file (one another program made) holds events.
    std::vector<Collection> collections(int root) {
        std::vector<Collection> out;
        for (auto& name : namesIn(root)) {
            if (out.size() == kMaxCollections) break;
            Collection c;
            if (folders::openIn(root, name.c_str(), O_RDONLY | O_DIRECTORY, c.folder) != 0) continue;
            struct stat info {};
            if (::fstat(c.folder.fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
            std::string text;
            int error = readSmall(c.folder.fd, kEntityFile, kMaxMarkerBytes, text);
            if (error == 0) {
                text = trimmed(text);
                if (text == "event") c.type = EntityType::event;
                else if (text == "reminder") c.type = EntityType::reminder;
                else continue;
            } else if (error != ENOENT) {
                continue;
            }
            c.title = readSmall(c.folder.fd, kDisplayName, kMaxMarkerBytes, text) == 0 ? trimmed(text) : name;
            files::Fd marker;
            struct stat markerInfo {};
            c.isDefault = folders::openRegularIn(c.folder.fd, kDefaultFile, O_PATH, marker, markerInfo) == 0;
            c.identifier = std::move(name);
            out.push_back(std::move(c));
        }
        return out;
    }

    std::optional<Calendar> defaultFor(EntityType type) {
        auto root = openRoot(false);
        if (!root) return std::nullopt;
        for (const auto& c : collections(root->fd))
            if (c.type == type && c.isDefault) return c.calendar();
        return std::nullopt;
    }

    [[noreturn]] void lookupTooLarge() const {
        throw PlatformError(kErrorDomain, errors::unreadableStore,
                            "The calendars are too large to look the item up in: one lookup reads at most " +
                                std::to_string(limits_.lookupFiles) + " files and " + std::to_string(limits_.lookupBytes) +
                                " bytes and parses at most " + std::to_string(limits_.lookupParses) + " of them.");
    }

    void spend(Spent& spent, std::size_t files, std::size_t bytes, std::size_t parses = 0) const {
        spent.files += files;
        spent.bytes += bytes;
        spent.parses += parses;
        if (spent.files > limits_.lookupFiles || spent.bytes > limits_.lookupBytes || spent.parses > limits_.lookupParses)
            lookupTooLarge();
    }

    // The item of the UID in the file, when the file is within the store's bounds, a line of it
    // names the UID and it parses in the check's process; no other file is parsed. Larger item
    // files are passed over unread, so none is ever written.
    std::optional<ical::Document> readItem(int folder, const std::string& name, const std::string& uid,
                                           Spent& spent) const {
        std::string text;
        files::Fd file;
        struct stat info {};
        int error = folders::openRegularIn(folder, name.c_str(), O_RDONLY, file, info);
        if (error == 0) error = readOpen(file.fd, static_cast<std::size_t>(info.st_size), maxItemBytes_, text);
        spend(spent, 0, text.size());
        if (error != 0) return std::nullopt;
        auto outline = ical::outline(text);
        if (!outline.parseable || !outline.mayName(uid)) return std::nullopt;
        spend(spent, 0, 0, 1);
        if (!check_->parses({text}).front()) return std::nullopt;
        auto document = ical::Document::parse(text);
        if (!document || document->uid() != uid) return std::nullopt;
        return document;
    }

    // The item with the UID in any collection: first under the file name its UID gives, then in
    // any file, since other programs name their files as they like.
    std::optional<Found> find(std::vector<Collection>& all, const std::string& uid) const {
        if (uid.empty()) return std::nullopt;
        Spent spent;
        auto direct = fileNameFor(uid);
        if (direct) {
            for (auto& c : all) {
                spend(spent, 1, 0);
                if (auto document = readItem(c.folder.fd, *direct, uid, spent))
                    return Found{&c, *direct, std::move(*document)};
            }
        }
        for (auto& c : all) {
            // One entry more than is left tells a folder beyond the limit.
            auto names = namesIn(c.folder.fd, limits_.lookupFiles - spent.files + 1);
            spend(spent, names.size(), 0);
            for (const auto& name : names) {
                if (!endsWith(name, kItemExtension) || name == direct) continue;
                if (auto document = readItem(c.folder.fd, name, uid, spent)) return Found{&c, name, std::move(*document)};
            }
        }
        return std::nullopt;
    }

    // A file is written only when the store reads it back.
    void requireReadable(const std::string& text, EntityType type) const {
        if (text.size() > maxItemBytes_) throw errors::tooLarge(type, maxItemBytes_);
        if (!ical::outline(text).parseable) throw errors::tooManyLines(type);
    }

    template <class Write>
    std::optional<std::string> save(const std::string& identifier, const std::string& calendarIdentifier,
                                    EntityType type, const Write& write) {
        auto root = openRoot(true);
        auto all = collections(root->fd);
        if (calendarIdentifier.empty()) throw errors::calendarNotSet();
        auto target = std::find_if(all.begin(), all.end(), [&](const auto& c) { return c.identifier == calendarIdentifier; });
        if (target == all.end()) throw errors::unknownCalendar(calendarIdentifier);
        if (target->type != type) throw errors::calendarOfOtherType(target->calendar(), type);

        // A saved item keeps its UID and replaces its file, also when it moves to another
        // collection.
        std::optional<Found> existing;
        if (!identifier.empty()) {
            existing = find(all, identifier);
            if (existing && existing->document.kind() != type) throw errors::noSuch(type);
        }
        const std::string uid = identifier.empty() ? newUuidString() : identifier;
        auto text = write(uid);
        requireReadable(text, type);

        std::string file;
        if (existing && existing->collection == &*target) {
            file = existing->file;
        } else {
            // Never over another item's file.
            auto unused = [&](const std::string& name) {
                struct stat info {};
                return ::fstatat(target->folder.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
            };
            auto named = fileNameFor(uid);
            file = named && unused(*named) ? *named : newUuidString() + kItemExtension;
        }
        folders::writeAtomically(target->folder.fd, root_ / target->identifier / file, text, 0600);
        if (existing && existing->collection != &*target) removeFile(*existing);
        return uid;
    }

    std::filesystem::path pathOf(const Found& found) const { return root_ / found.collection->identifier / found.file; }

    void removeFile(const Found& found) {
        if (::unlinkat(found.collection->folder.fd, found.file.c_str(), 0) != 0 && errno != ENOENT)
            throw PlatformError::posix(errno, "Cannot remove " + pathOf(found).string());
    }

    std::filesystem::path root_;
    VdirLimits limits_;
    std::size_t maxItemBytes_;
    std::shared_ptr<ParseCheck> check_;
};

}  // namespace

std::shared_ptr<EventStore> makeVdirStore(const std::filesystem::path& root, VdirLimits limits) {
    return makeVdirStore(root, limits, ParseCheck::shared());
}

std::shared_ptr<EventStore> makeVdirStore(const std::filesystem::path& root, VdirLimits limits,
                                          std::shared_ptr<ParseCheck> check) {
    return std::make_shared<VdirStore>(root, limits, std::move(check));
}

}  // namespace kivo::platform::calendar
