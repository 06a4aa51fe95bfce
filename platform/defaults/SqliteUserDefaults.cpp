#include "platform/core/Platform.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/files/Bundle.h"
#include "platform/files/Folders.h"

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kivo::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFileSuffix = ".sqlite";
constexpr int kBusyTimeoutMs = 5000;
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS defaults (key TEXT PRIMARY KEY NOT NULL, type INTEGER NOT NULL, value)";

// The type column: the storage class alone cannot tell a bool from an integer.
enum ValueType : int { kBool = 1, kInteger = 2, kDouble = 3, kText = 4, kBytes = 5, kStringList = 6 };

// A list of texts as one blob: each text's byte length as 8 little-endian bytes, then its bytes.
std::string packStrings(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        std::uint64_t n = item.size();
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
        out += item;
    }
    return out;
}

std::optional<std::vector<std::string>> unpackStrings(std::string_view blob) {
    std::vector<std::string> items;
    while (!blob.empty()) {
        if (blob.size() < 8) return std::nullopt;
        std::uint64_t n = 0;
        for (int i = 0; i < 8; ++i) n |= std::uint64_t{static_cast<unsigned char>(blob[i])} << (8 * i);
        blob.remove_prefix(8);
        if (n > blob.size()) return std::nullopt;
        items.emplace_back(blob.substr(0, n));
        blob.remove_prefix(n);
    }
    return items;
}

// sqlite3_bind_* binds NULL for a null pointer, which an empty string_view may carry.
const char* nonNull(std::string_view s) { return s.data() ? s.data() : ""; }

// Resets a statement on every way out, so that it holds no read transaction open.
struct ResetOnExit {
    sqlite3_stmt* statement;
    ~ResetOnExit() {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
};

std::optional<DefaultsValue> readValue(sqlite3_stmt* row) {
    const int storage = sqlite3_column_type(row, 1);
    switch (sqlite3_column_int(row, 0)) {
    case kBool:
        if (storage == SQLITE_INTEGER) return DefaultsValue(sqlite3_column_int64(row, 1) != 0);
        break;
    case kInteger:
        if (storage == SQLITE_INTEGER) return DefaultsValue(std::int64_t{sqlite3_column_int64(row, 1)});
        break;
    case kDouble:
        if (storage == SQLITE_FLOAT) return DefaultsValue(sqlite3_column_double(row, 1));
        // SQLite stores a NaN as NULL.
        if (storage == SQLITE_NULL) return DefaultsValue(std::numeric_limits<double>::quiet_NaN());
        break;
    case kText:
        if (storage == SQLITE_TEXT) {
            auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, 1));
            return DefaultsValue(std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(row, 1))));
        }
        break;
    case kBytes:
        if (storage == SQLITE_BLOB) {
            auto* data = static_cast<const char*>(sqlite3_column_blob(row, 1));
            return DefaultsValue(Bytes{std::string(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(row, 1)))});
        }
        break;
    case kStringList:
        if (storage == SQLITE_BLOB) {
            auto* data = static_cast<const char*>(sqlite3_column_blob(row, 1));
            auto size = static_cast<std::size_t>(sqlite3_column_bytes(row, 1));
            if (auto items = unpackStrings(data ? std::string_view(data, size) : std::string_view()))
                return DefaultsValue(StringList{std::move(*items)});
        }
        break;
    }
    // Written by something else: not a value of ours.
    return std::nullopt;
}

bool bindValue(sqlite3_stmt* statement, const DefaultsValue& value) {
    struct Binder {
        sqlite3_stmt* s;
        bool operator()(bool v) const {
            return sqlite3_bind_int(s, 2, kBool) == SQLITE_OK && sqlite3_bind_int(s, 3, v ? 1 : 0) == SQLITE_OK;
        }
        bool operator()(std::int64_t v) const {
            return sqlite3_bind_int(s, 2, kInteger) == SQLITE_OK && sqlite3_bind_int64(s, 3, v) == SQLITE_OK;
        }
        bool operator()(double v) const {
            return sqlite3_bind_int(s, 2, kDouble) == SQLITE_OK && sqlite3_bind_double(s, 3, v) == SQLITE_OK;
        }
        bool operator()(const std::string& v) const {
            return sqlite3_bind_int(s, 2, kText) == SQLITE_OK &&
                   sqlite3_bind_text64(s, 3, nonNull(v), v.size(), SQLITE_STATIC, SQLITE_UTF8) == SQLITE_OK;
        }
        bool operator()(const Bytes& v) const {
            return sqlite3_bind_int(s, 2, kBytes) == SQLITE_OK &&
                   sqlite3_bind_blob64(s, 3, nonNull(v.data), v.data.size(), SQLITE_STATIC) == SQLITE_OK;
        }
        bool operator()(const StringList& v) const {
            auto packed = packStrings(v.items);
            return sqlite3_bind_int(s, 2, kStringList) == SQLITE_OK &&
                   sqlite3_bind_blob64(s, 3, nonNull(packed), packed.size(), SQLITE_TRANSIENT) == SQLITE_OK;
        }
    };
    return std::visit(Binder{statement}, value);
}

// One domain: one database file, one connection per process, opened on first use. Every key is
// its own row, so a write touches only its key and concurrent writers of other keys lose nothing.
class SqliteDefaults final : public UserDefaults {
public:
    explicit SqliteDefaults(std::string name) : name_(std::move(name)) {}

    ~SqliteDefaults() override {
        // A connection inherited through fork belongs to the parent; closing it here could
        // checkpoint or delete the parent's log under it.
        if (db_ && owner_ == ::getpid()) close();
    }

    std::optional<DefaultsValue> get(std::string_view key) override {
        std::lock_guard lock(mutex_);
        if (!ready()) return std::nullopt;
        ResetOnExit reset{get_};
        if (!bindKey(get_, key) || sqlite3_step(get_) != SQLITE_ROW) return std::nullopt;
        return readValue(get_);
    }

    void set(std::string_view key, const DefaultsValue& value) override {
        std::lock_guard lock(mutex_);
        if (!ready()) return;
        ResetOnExit reset{set_};
        if (bindKey(set_, key) && bindValue(set_, value)) sqlite3_step(set_);
    }

    void remove(std::string_view key) override {
        std::lock_guard lock(mutex_);
        if (!ready()) return;
        ResetOnExit reset{remove_};
        if (bindKey(remove_, key)) sqlite3_step(remove_);
    }

    std::optional<DefaultsValue> take(std::string_view key) override {
        std::lock_guard lock(mutex_);
        if (!ready()) return std::nullopt;
        ResetOnExit reset{take_};
        if (!bindKey(take_, key) || sqlite3_step(take_) != SQLITE_ROW) return std::nullopt;
        auto value = readValue(take_);
        // The deletion commits only when the statement runs to its end; until then the value
        // is not ours.
        if (sqlite3_step(take_) != SQLITE_DONE) return std::nullopt;
        return value;
    }

private:
    static bool bindKey(sqlite3_stmt* statement, std::string_view key) {
        return sqlite3_bind_text64(statement, 1, nonNull(key), key.size(), SQLITE_STATIC, SQLITE_UTF8) == SQLITE_OK;
    }

    // Called with mutex_ held. A failed open is tried again on the next use.
    bool ready() {
        if (db_ && owner_ == ::getpid()) return true;
        if (db_) forget();
        return open();
    }

    bool open() {
        auto folder = folders::configHome() / "kivo-defaults";
        if (folders::createPrivateFolders(folder) != 0) return false;
        auto file = folder / (name_ + std::string(kFileSuffix));
        if (::access(file.c_str(), F_OK) != 0 && errno == ENOENT) create(folder, file);

        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
            close();
            return false;
        }
        owner_ = ::getpid();
        sqlite3_busy_timeout(db_, kBusyTimeoutMs);
        // The table and the journal mode again, for a file that some other hand created empty. A
        // file system without shared memory keeps the rollback journal; the busy timeout still
        // serialises the writers then.
        if (!setUp(kCreateTable) || !setUp("PRAGMA journal_mode = WAL") || !setUp("PRAGMA synchronous = NORMAL") ||
            !setUp("PRAGMA journal_size_limit = 4194304") ||
            !prepare(&get_, "SELECT type, value FROM defaults WHERE key = ?1") ||
            !prepare(&set_,
                     "INSERT INTO defaults (key, type, value) VALUES (?1, ?2, ?3) "
                     "ON CONFLICT (key) DO UPDATE SET type = excluded.type, value = excluded.value") ||
            !prepare(&remove_, "DELETE FROM defaults WHERE key = ?1") ||
            !prepare(&take_, "DELETE FROM defaults WHERE key = ?1 RETURNING type, value")) {
            close();
            return false;
        }
        return true;
    }

    // Builds the database aside and moves it in whole, private from the start (SQLite gives its
    // side files the database's mode). Processes racing to set up one empty file lose writes:
    // SQLite takes a WAL beside an empty database for stale and deletes it under the writer.
    static void create(const fs::path& folder, const fs::path& file) {
        std::string temp = (folder / ".new.XXXXXX").string();
        int fd = ::mkostemp(temp.data(), O_CLOEXEC);
        if (fd < 0) return;
        ::close(fd);
        sqlite3* db = nullptr;
        // The table first, while the journal is still the rollback one, so that everything is in
        // the file itself when it moves.
        bool built = sqlite3_open_v2(temp.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK &&
                     sqlite3_exec(db, kCreateTable, nullptr, nullptr, nullptr) == SQLITE_OK &&
                     sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr) == SQLITE_OK;
        built = sqlite3_close(db) == SQLITE_OK && built;
        // Whoever moves first wins; the others open that one.
        if (!built || ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) != 0)
            ::unlink(temp.c_str());
    }

    // SQLite answers busy at once, without the busy handler, where waiting could deadlock, as
    // when a connection would have to turn its read into a write; the setup waits for its turn.
    bool setUp(const char* sql) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
        for (;;) {
            int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK) return true;
            if ((rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED) return false;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    bool prepare(sqlite3_stmt** statement, const char* sql) {
        return sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr) == SQLITE_OK;
    }

    void close() {
        for (auto* statement : {get_, set_, remove_, take_}) sqlite3_finalize(statement);
        sqlite3_close_v2(db_);
        forget();
    }

    void forget() {
        db_ = nullptr;
        get_ = set_ = remove_ = take_ = nullptr;
        owner_ = 0;
    }

    const std::string name_;
    std::mutex mutex_;
    sqlite3* db_ = nullptr;
    pid_t owner_ = 0;
    sqlite3_stmt* get_ = nullptr;
    sqlite3_stmt* set_ = nullptr;
    sqlite3_stmt* remove_ = nullptr;
    sqlite3_stmt* take_ = nullptr;
};

class SqliteStore final : public UserDefaultsStore {
public:
    std::shared_ptr<UserDefaults> standard() override { return domain(standardDefaultsDomain()); }

    std::shared_ptr<UserDefaults> suite(std::string_view name) override {
        if (!isDefaultsDomainName(name)) return nullptr;
        return domain(name);
    }

private:
    std::shared_ptr<UserDefaults> domain(std::string_view name) {
        std::lock_guard lock(mutex_);
        auto found = domains_.find(name);
        if (found == domains_.end())
            found = domains_.emplace(std::string(name), std::make_shared<SqliteDefaults>(std::string(name))).first;
        return found->second;
    }

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<SqliteDefaults>, std::less<>> domains_;
};

}  // namespace

std::shared_ptr<UserDefaultsStore> makeSqliteUserDefaultsStore() { return std::make_shared<SqliteStore>(); }

}  // namespace kivo::platform
