/*
 * Keeps the planned and shown records in SQLite through one connection. Triggers are written as
 * JSON objects tagged by "kind", and planned() rebuilds them, skipping rows it cannot read. The
 * Statement helper prepares, binds and steps one query, then finalizes it when it goes out of
 * scope. The constructor opens the file, or an in-memory database if that fails, and creates both
 * tables. Every other method runs one or more statements on that handle.
 */
#include "platform/notifications/NotificationStore.h"

#include "platform/files/Folders.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <sqlite3.h>

#include <cmath>
#include <functional>

namespace kivo::platform::notifications {
namespace {

namespace json = boost::json;
using std::chrono::milliseconds;

// sqlite3_busy_timeout makes a statement that meets a lock held by another connection retry for up
// to this many milliseconds before it gives up.
constexpr int kBusyTimeoutMs = 5000;

// Calendar fields that are unset are left out of the object rather than written as null, so
// decodeTrigger leaves them unset again. For example, hour 9 and minute 30 alone become
// {"kind":"calendar","hour":9,"minute":30,"repeats":...}.
json::object encodeTrigger(const NotificationTrigger& trigger) {
    json::object out;
    if (const auto* calendar = std::get_if<CalendarTrigger>(&trigger)) {
        out["kind"] = "calendar";
        auto put = [&](const char* key, const std::optional<int>& value) {
            if (value) out[key] = *value;
        };
        put("year", calendar->year);
        put("month", calendar->month);
        put("day", calendar->day);
        put("hour", calendar->hour);
        put("minute", calendar->minute);
        put("weekday", calendar->weekday);
        out["repeats"] = calendar->repeats;
    } else {
        // Anything that is not a calendar trigger is read as an interval trigger.
        const auto& interval = std::get<TimeIntervalTrigger>(trigger);
        out["kind"] = "interval";
        out["seconds"] = interval.seconds;
        out["repeats"] = interval.repeats;
    }
    return out;
}

// Returns nullopt when "kind" or "repeats" is missing or of the wrong type, or when the kind is
// unknown. A calendar field that is not an integer does not reject the trigger; it just stays
// unset.
std::optional<NotificationTrigger> decodeTrigger(const json::object& in) {
    const auto* kind = in.if_contains("kind");
    const auto* repeats = in.if_contains("repeats");
    if (!kind || !kind->is_string() || !repeats || !repeats->is_bool()) return std::nullopt;
    if (kind->as_string() == "calendar") {
        CalendarTrigger calendar;
        auto get = [&](const char* key, std::optional<int>& value) {
            // Only values stored as JSON integers count, and each is narrowed to int with a plain
            // cast.
            if (const auto* v = in.if_contains(key); v && v->is_int64()) value = int(v->as_int64());
        };
        get("year", calendar.year);
        get("month", calendar.month);
        get("day", calendar.day);
        get("hour", calendar.hour);
        get("minute", calendar.minute);
        get("weekday", calendar.weekday);
        calendar.repeats = repeats->as_bool();
        return calendar;
    }
    if (kind->as_string() == "interval") {
        const auto* seconds = in.if_contains("seconds");
        // Any JSON number is accepted and read as a double, so both 60 and 60.5 decode.
        if (!seconds || !seconds->is_number()) return std::nullopt;
        return TimeIntervalTrigger{seconds->to_number<double>(), repeats->as_bool()};
    }
    return std::nullopt;
}

// If the handle is null or preparation fails, s stays null. Then every bind and run does nothing
// and step() returns false, so a broken statement behaves like an empty result.
struct Statement {
    sqlite3_stmt* s = nullptr;
    Statement(sqlite3* db, const char* sql) {
        if (db) sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    }
    ~Statement() { sqlite3_finalize(s); }
    Statement& text(int i, const std::string& v) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes at bind time, so a temporary such as the
        // serialized JSON in putPlanned need not outlive the call.
        if (s) sqlite3_bind_text64(s, i, v.data() ? v.data() : "", v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        return *this;
    }
    Statement& integer(int i, std::int64_t v) {
        if (s) sqlite3_bind_int64(s, i, v);
        return *this;
    }
    bool step() { return s && sqlite3_step(s) == SQLITE_ROW; }
    // The result code is dropped, so a failed write is silent to the caller.
    void run() {
        if (s) sqlite3_step(s);
    }
    std::string column(int i) {
        // The length comes from sqlite3_column_bytes, read after the text as SQLite requires, so
        // embedded NUL bytes are kept. A NULL column gives an empty string.
        auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
        return std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
    }
};

}  // namespace

// The store counts as opened only when the path is non-empty, the private folders are made (0
// means success) and the open succeeds. SQLITE_OPEN_NOFOLLOW refuses a path that is a symbolic
// link.
NotificationStore::NotificationStore(const std::filesystem::path& file) {
    bool opened = !file.empty() && folders::createPrivateFolders(file.parent_path()) == 0 &&
                  sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                                  nullptr) == SQLITE_OK;
    if (!opened) {
        // A failed sqlite3_open_v2 can still leave a handle that must be closed. When the path was
        // empty, db_ is still null and the close does nothing.
        sqlite3_close(db_);
        db_ = nullptr;
        sqlite3_open(":memory:", &db_);
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    // IF NOT EXISTS lets every later open reuse the tables already in the file. The position
    // column holds the order that planned() returns.
    sqlite3_exec(db_,
                 "CREATE TABLE IF NOT EXISTS planned (identifier TEXT PRIMARY KEY NOT NULL, request TEXT NOT NULL, "
                 "since INTEGER NOT NULL, position INTEGER NOT NULL);"
                 "CREATE TABLE IF NOT EXISTS shown (identifier TEXT PRIMARY KEY NOT NULL, id INTEGER NOT NULL, "
                 "server TEXT)",
                 nullptr, nullptr, nullptr);
    // Earlier versions kept the id alone; their rows read as shown by an instance that is not
    // there any more (the column is null). Fails harmlessly where the column exists.
    sqlite3_exec(db_, "ALTER TABLE shown ADD COLUMN server TEXT", nullptr, nullptr, nullptr);
}

NotificationStore::~NotificationStore() { sqlite3_close(db_); }

// Returns rows in position order. A row whose JSON does not parse, or that lacks a typed title,
// body, sound or trigger, is skipped but stays in the table.
std::vector<NotificationStore::Planned> NotificationStore::planned() {
    std::vector<Planned> out;
    Statement rows(db_, "SELECT identifier, request, since FROM planned ORDER BY position");
    while (rows.step()) {
        json::error_code error;
        auto value = json::parse(rows.column(1), error);
        if (error || !value.is_object()) continue;  // not a row of ours
        const auto& object = value.as_object();
        const auto* title = object.if_contains("title");
        const auto* body = object.if_contains("body");
        const auto* sound = object.if_contains("sound");
        const auto* trigger = object.if_contains("trigger");
        if (!title || !title->is_string() || !body || !body->is_string() || !sound || !sound->is_bool() || !trigger ||
            !trigger->is_object())
            continue;
        auto decoded = decodeTrigger(trigger->as_object());
        if (!decoded) continue;
        Planned planned;
        planned.request.identifier = rows.column(0);
        planned.request.content = {std::string(title->as_string()), std::string(body->as_string()), sound->as_bool()};
        planned.request.trigger = *decoded;
        // since is stored as whole milliseconds since the epoch, the unit putPlanned writes.
        planned.since = std::chrono::system_clock::time_point(milliseconds(sqlite3_column_int64(rows.s, 2)));
        out.push_back(std::move(planned));
    }
    return out;
}

// This is an upsert. A new identifier gets a position one past the largest (1 in an empty table).
// A conflict updates only the request and since. With positions 1 and 2, planning the first again
// keeps it at 1, and a new identifier gets 3.
void NotificationStore::putPlanned(const Planned& planned) {
    json::object request{{"title", planned.request.content.title},
                         {"body", planned.request.content.body},
                         {"sound", planned.request.content.defaultSound},
                         {"trigger", encodeTrigger(planned.request.trigger)}};
    // Truncates the instant to milliseconds, so finer precision is lost after a round trip.
    auto since = std::chrono::duration_cast<milliseconds>(planned.since.time_since_epoch()).count();
    // A request planned again keeps its place in the list.
    Statement(db_,
              "INSERT INTO planned (identifier, request, since, position) VALUES (?1, ?2, ?3, "
              "(SELECT IFNULL(MAX(position), 0) + 1 FROM planned)) "
              "ON CONFLICT(identifier) DO UPDATE SET request = excluded.request, since = excluded.since")
        .text(1, planned.request.identifier)
        .text(2, json::serialize(request))
        .integer(3, since)
        .run();
}

void NotificationStore::removePlanned(const std::string& identifier) {
    Statement(db_, "DELETE FROM planned WHERE identifier = ?1").text(1, identifier).run();
}

std::optional<NotificationStore::Shown> NotificationStore::shownAs(const std::string& identifier) {
    // The IS NOT NULL filter skips rows written without a server, so such rows never count as
    // shown. identifier is the primary key, so at most one row matches.
    Statement row(db_, "SELECT id, server FROM shown WHERE identifier = ?1 AND server IS NOT NULL");
    row.text(1, identifier);
    if (!row.step()) return std::nullopt;
    // The id is stored as a 64-bit integer and cast back to the 32-bit id.
    return Shown{static_cast<std::uint32_t>(sqlite3_column_int64(row.s, 0)), row.column(1)};
}

std::optional<std::uint32_t> NotificationStore::shownId(const std::string& identifier, const std::string& server) {
    Statement row(db_, "SELECT id FROM shown WHERE identifier = ?1 AND server = ?2");
    row.text(1, identifier).text(2, server);
    if (!row.step()) return std::nullopt;
    return static_cast<std::uint32_t>(sqlite3_column_int64(row.s, 0));
}

std::optional<std::string> NotificationStore::shownIdentifier(std::uint32_t id, const std::string& server) {
    Statement row(db_, "SELECT identifier FROM shown WHERE id = ?1 AND server = ?2");
    row.integer(1, id).text(2, server);
    if (!row.step()) return std::nullopt;
    return row.column(0);
}

std::vector<std::string> NotificationStore::shown(const std::string& server) {
    std::vector<std::string> out;
    // rowid order is insertion order. putShown deletes and reinserts a row, so a request shown
    // again moves to the end.
    Statement rows(db_, "SELECT identifier FROM shown WHERE server = ?1 ORDER BY rowid");
    rows.text(1, server);
    while (rows.step()) out.push_back(rows.column(0));
    return out;
}

void NotificationStore::putShown(const std::string& identifier, std::uint32_t id, const std::string& server) {
    // Dropping every other server's rows first means the id lookups below only ever see one
    // instance. Deleting by identifier as well is what lets the INSERT pass the primary key.
    keepShownOf(server);
    // A number given again no longer shows the request it showed before.
    Statement(db_, "DELETE FROM shown WHERE id = ?1 OR identifier = ?2").integer(1, id).text(2, identifier).run();
    Statement(db_, "INSERT INTO shown (identifier, id, server) VALUES (?1, ?2, ?3)")
        .text(1, identifier)
        .integer(2, id)
        .text(3, server)
        .run();
}

void NotificationStore::removeShown(const std::string& identifier) {
    Statement(db_, "DELETE FROM shown WHERE identifier = ?1").text(1, identifier).run();
}

void NotificationStore::removeShownId(std::uint32_t id, const std::string& server) {
    Statement(db_, "DELETE FROM shown WHERE id = ?1 AND server = ?2").integer(1, id).text(2, server).run();
}

// IS NOT, unlike !=, is true when server is NULL, so rows stored without a server are deleted
// along with the other instances' rows.
void NotificationStore::keepShownOf(const std::optional<std::string>& server) {
    if (server) Statement(db_, "DELETE FROM shown WHERE server IS NOT ?1").text(1, *server).run();
    else Statement(db_, "DELETE FROM shown").run();
}

// Joins the two parts with a slash, so a bus id "b" and a unique name ":1.5" give "b/:1.5".
std::string serverKey(std::string_view busId, std::string_view uniqueName) {
    std::string key(busId);
    key += '/';
    key += uniqueName;
    return key;
}

}  // namespace kivo::platform::notifications
