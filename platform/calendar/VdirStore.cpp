// The machine's own calendar store: a folder of collections in the vdir layout. Each collection
// is a folder of iCalendar files (ours one per item, named by its UID), a `displayname`
// file with its title, and two small files of ours: `kivo-entity` ("event" or "reminder") and,
// for the default collection of its type, an empty `kivo-default`. Nothing is cached: every call
// reads the folder, so what other programs change is seen at once. Every file is someone else's
// to damage: one is parsed only within the store's bounds, only when a line of it names the UID
// looked for, and only once it has parsed in a process of its own. A lookup reads the UID lines
// of every file a line at a time, so the store's size costs time, never memory.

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
#include <memory>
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

// Calls `take` with each visible name in the folder (hidden ones, like our temporary files, left
// out), in the folder's order, until it returns false.
template <class Take>
void eachName(int folder, Take&& take) {
    folders::eachName(folder, [&](std::string_view name) { return name[0] == '.' || take(std::string(name)); });
}

// Where the last line feed and carriage return of the open file's first `size` bytes lie, read
// back from there to the last line feed. 0, or the errno.
int lineEndsOf(int file, off_t size, ical::LineEnds& ends) {
    ends = {};
    char buffer[65536];
    for (off_t end = size; end > 0;) {
        const off_t start = std::max<off_t>(0, end - static_cast<off_t>(sizeof buffer));
        ssize_t n = ::pread(file, buffer, static_cast<std::size_t>(end - start), start);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // Shorter now: read as far as it goes.
        if (n < end - start) return lineEndsOf(file, start + n, ends);
        const std::string_view piece(buffer, static_cast<std::size_t>(n));
        if (auto at = piece.rfind('\r'); at != std::string_view::npos && ends.lastReturn == std::string_view::npos)
            ends.lastReturn = static_cast<std::size_t>(start) + at;
        if (auto at = piece.rfind('\n'); at != std::string_view::npos) {
            ends.lastFeed = static_cast<std::size_t>(start) + at;
            return 0;
        }
        end = start;
    }
    return 0;
}

// Whether the UID lines of the open file, of `size` bytes, may give the UID: read a piece at a
// time from its start. 0, or the errno.
int scanUids(int file, off_t size, const std::string& uid, bool& may) {
    ical::LineEnds ends;
    if (int error = lineEndsOf(file, size, ends)) return error;
    ical::UidScan scan(uid, ends);
    char buffer[65536];
    for (off_t offset = 0; offset < size;) {
        ssize_t n = ::pread(file, buffer, static_cast<std::size_t>(std::min<off_t>(sizeof buffer, size - offset)), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) break;
        scan.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
        offset += n;
    }
    may = scan.mayName();
    return 0;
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

// A collection as listed; its folder is opened again by name when it is used, so that no number
// of collections holds descriptors open.
struct Collection {
    std::string identifier;
    std::string title;
    EntityType type = EntityType::event;
    bool isDefault = false;

    Calendar calendar() const { return Calendar{identifier, title, type, SourceType::local, kSourceTitle}; }
};

// A collection's folder, when it is a folder of ours reached without a link. 0, or the errno.
int openCollection(int root, const std::string& name, files::Fd& folder) {
    if (int error = folders::openIn(root, name.c_str(), O_RDONLY | O_DIRECTORY, folder)) return error;
    struct stat info {};
    if (::fstat(folder.fd, &info) != 0) return errno;
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return EPERM;
    return 0;
}

struct Found {
    const Collection* collection = nullptr;
    files::Fd folder;
    std::string file;
    ical::Document document;
};

// What one lookup has met: the files parsed, and the first file that may hold the item but lies
// beyond the bounds of what is read.
struct Lookup {
    std::size_t parses = 0;
    std::optional<std::string> beyondBounds;
    // A file that may hold the item and that its check could not answer for in time.
    std::optional<std::string> unchecked;
};

class VdirStore final : public EventStore {
public:
    VdirStore(std::filesystem::path root, VdirLimits limits, std::shared_ptr<ParseCheck> check)
        : root_(std::move(root)), maxItemBytes_(limits.itemBytes), check_(std::move(check)) {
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
        auto found = find(root->fd, all, identifier);
        return found ? std::optional(found->document.kind()) : std::nullopt;
    }

    std::optional<Event> event(const std::string& identifier) override {
        auto root = openRoot(false);
        if (!root) return std::nullopt;
        auto all = collections(root->fd);
        auto found = find(root->fd, all, identifier);
        if (!found) return std::nullopt;
        auto event = found->document.event();
        if (event) event->calendarIdentifier = found->collection->identifier;
        return event;
    }

    std::optional<Reminder> reminder(const std::string& identifier) override {
        auto root = openRoot(false);
        if (!root) return std::nullopt;
        auto all = collections(root->fd);
        auto found = find(root->fd, all, identifier);
        if (!found) return std::nullopt;
        auto reminder = found->document.reminder();
        if (reminder) reminder->calendarIdentifier = found->collection->identifier;
        return reminder;
    }

    void removeReminder(const std::string& identifier) override {
        auto root = openRoot(true);
        auto all = collections(root->fd);
        auto found = find(root->fd, all, identifier);
        if (!found || found->document.kind() != EntityType::reminder) throw errors::noSuch(EntityType::reminder);
        replaceFile(*found, textAfter(*found, found->document.removeItem(), EntityType::reminder));
    }

    void removeEvent(const std::string& identifier) override {
        auto root = openRoot(true);
        auto all = collections(root->fd);
        auto found = find(root->fd, all, identifier);
        if (!found || found->document.kind() != EntityType::event) throw errors::noSuch(EntityType::event);
        replaceFile(*found, textAfter(*found, found->document.removeFirstOccurrence(), EntityType::event));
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
    // that file (one another program made) holds events. A root of more entries than are listed
    // throws the store's error: no collection is ever left out.
    std::vector<Collection> collections(int root) {
        std::vector<std::string> names;
        eachName(root, [&](std::string name) {
            names.push_back(std::move(name));
            return names.size() <= kMaxStoreEntries;
        });
        if (names.size() > kMaxStoreEntries) throw errors::tooManyEntries(root_);
        std::sort(names.begin(), names.end());
        std::vector<Collection> out;
        for (auto& name : names) {
            Collection c;
            files::Fd folder;
            if (openCollection(root, name, folder) != 0) continue;
            std::string text;
            int error = readSmall(folder.fd, kEntityFile, kMaxMarkerBytes, text);
            if (error == 0) {
                text = trimmed(text);
                if (text == "event") c.type = EntityType::event;
                else if (text == "reminder") c.type = EntityType::reminder;
                else continue;
            } else if (error != ENOENT) {
                continue;
            }
            c.title = readSmall(folder.fd, kDisplayName, kMaxMarkerBytes, text) == 0 ? trimmed(text) : name;
            files::Fd marker;
            struct stat markerInfo {};
            c.isDefault = folders::openRegularIn(folder.fd, kDefaultFile, O_PATH, marker, markerInfo) == 0;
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

    // The item of the UID in the file, when the file is within the store's bounds, a line of it
    // names the UID and it parses in the check's process; no other file is parsed. A file that
    // may hold the item but lies beyond the bounds is noted in `lookup`, unread, so none is ever
    // written.
    std::optional<ical::Document> readItem(int folder, const std::string& collection, const std::string& name,
                                           const std::string& uid, Lookup& lookup) const {
        std::string text;
        files::Fd file;
        struct stat info {};
        if (folders::openRegularIn(folder, name.c_str(), O_RDONLY, file, info) != 0) return std::nullopt;
        bool may = false;
        if (scanUids(file.fd, info.st_size, uid, may) != 0 || !may) return std::nullopt;
        auto beyond = [&] {
            if (!lookup.beyondBounds) lookup.beyondBounds = (root_ / collection / name).string();
            return std::nullopt;
        };
        if (int error = readOpen(file.fd, static_cast<std::size_t>(info.st_size), maxItemBytes_, text))
            return error == EFBIG ? beyond() : std::nullopt;
        auto outline = ical::outline(text);
        if (outline.beyondBounds) return beyond();
        if (!outline.parseable || !outline.mayName(uid)) return std::nullopt;
        if (++lookup.parses > kMaxLookupParses) throw errors::lookupTooLarge(uid, root_);
        auto proven = check_->parses({text}).front();
        if (!proven && !lookup.unchecked) lookup.unchecked = (root_ / collection / name).string();
        if (!proven.value_or(false)) return std::nullopt;
        auto document = ical::Document::parse(text, uid);
        if (!document) return std::nullopt;
        return document;
    }

    // The item with the UID in any collection: first under the file name its UID gives, then in
    // any file, since other programs name their files as they like. Not found while a file that
    // may hold it lies beyond the bounds: the store's error, never "no such item".
    std::optional<Found> find(int root, const std::vector<Collection>& all, const std::string& uid) const {
        if (uid.empty()) return std::nullopt;
        Lookup lookup;
        auto direct = fileNameFor(uid);
        if (direct) {
            for (const auto& c : all) {
                files::Fd folder;
                if (openCollection(root, c.identifier, folder) != 0) continue;
                if (auto document = readItem(folder.fd, c.identifier, *direct, uid, lookup))
                    return Found{&c, std::move(folder), *direct, std::move(*document)};
            }
        }
        for (const auto& c : all) {
            files::Fd folder;
            if (openCollection(root, c.identifier, folder) != 0) continue;
            std::optional<Found> found;
            eachName(folder.fd, [&](std::string name) {
                if (!endsWith(name, kItemExtension) || name == direct) return true;
                if (auto document = readItem(folder.fd, c.identifier, name, uid, lookup))
                    found = Found{&c, files::Fd{}, std::move(name), std::move(*document)};
                return !found;
            });
            if (found) {
                found->folder = std::move(folder);
                return found;
            }
        }
        if (lookup.beyondBounds) throw errors::unreadableItem(*lookup.beyondBounds, maxItemBytes_);
        if (lookup.unchecked) throw errors::uncheckedItem(*lookup.unchecked, check_->timeLimit());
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
        files::Fd folder;
        if (int error = openCollection(root->fd, target->identifier, folder))
            throw PlatformError::posix(error, "Cannot open " + (root_ / target->identifier).string());

        // A saved item keeps its UID and replaces its file, also when it moves to another
        // collection.
        std::optional<Found> existing;
        if (!identifier.empty()) {
            existing = find(root->fd, all, identifier);
            if (existing && existing->document.kind() != type) throw errors::noSuch(type);
        }
        const std::string uid = identifier.empty() ? newUuidString() : identifier;
        auto text = write(uid);
        requireReadable(text, type);

        // A file that holds other items too keeps them: the item moves to a file of its own.
        std::optional<std::string> leftBehind;
        if (existing) leftBehind = textAfter(*existing, existing->document.removeItem(), type);
        const bool inPlace = existing && existing->collection == &*target && !leftBehind;
        std::string file;
        if (inPlace) {
            file = existing->file;
        } else {
            // Never over another item's file.
            auto unused = [&](const std::string& name) {
                struct stat info {};
                return ::fstatat(folder.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
            };
            auto named = fileNameFor(uid);
            file = named && unused(*named) ? *named : newUuidString() + kItemExtension;
        }
        folders::writeAtomically(folder.fd, root_ / target->identifier / file, text, 0600);
        if (existing && !inPlace) replaceFile(*existing, leftBehind);
        return uid;
    }

    std::filesystem::path pathOf(const Found& found) const { return root_ / found.collection->identifier / found.file; }

    // The file's text once the removal is made, known to read as it must: the rest of another
    // program's file stays as it was. None: nothing is left of it.
    std::optional<std::string> textAfter(const Found& found, ical::Removal removal, EntityType type) const {
        if (!removal.text) return std::nullopt;
        const auto path = pathOf(found).string();
        if (removal.text->empty()) throw errors::unchangeable(path, type);
        requireReadable(*removal.text, type);
        auto proven = check_->parses({*removal.text}).front();
        if (!proven) throw errors::uncheckedItem(path, check_->timeLimit());
        if (!*proven || !ical::readsAs(*removal.text, removal.expected)) throw errors::unchangeable(path, type);
        return std::move(removal.text);
    }

    void replaceFile(const Found& found, const std::optional<std::string>& text) {
        if (!text) return removeFile(found);
        folders::writeAtomically(found.folder.fd, pathOf(found), *text, 0600);
    }

    void removeFile(const Found& found) {
        if (::unlinkat(found.folder.fd, found.file.c_str(), 0) != 0 && errno != ENOENT)
            throw PlatformError::posix(errno, "Cannot remove " + pathOf(found).string());
    }

    std::filesystem::path root_;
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
