#pragma once
// User defaults: typed values by key in named domains (the standard domain of the process and
// app-group suites), shared by every process of the user. Real implementation: one SQLite
// database per domain (SqliteUserDefaults.cpp); tests swap in the in-memory store.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kivo::platform {

// Bytes are kept apart from texts so that a value read back has the type it was written with.
struct Bytes {
    std::string data;
    bool operator==(const Bytes&) const = default;
};
// A list of texts, kept as a list (not as JSON text).
struct StringList {
    std::vector<std::string> items;
    bool operator==(const StringList&) const = default;
};
using DefaultsValue = std::variant<bool, std::int64_t, double, std::string, Bytes, StringList>;

class UserDefaults {
public:
    virtual ~UserDefaults() = default;

    virtual std::optional<DefaultsValue> get(std::string_view key) = 0;
    virtual void set(std::string_view key, const DefaultsValue& value) = 0;
    virtual void remove(std::string_view key) = 0;
    // Reads and removes the value in one step: of two processes taking one key, one gets it.
    virtual std::optional<DefaultsValue> take(std::string_view key) = 0;

    // Typed reads: a value of another type reads as none.
    std::optional<std::string> string(std::string_view key);
    std::optional<bool> boolean(std::string_view key);
    std::optional<Bytes> bytes(std::string_view key);
};

// Opens the domains. Reads never fail: a domain that cannot be opened reads every key as none.
class UserDefaultsStore {
public:
    virtual ~UserDefaultsStore() = default;
    // The standard defaults of this process (its bundle identifier, or "KivoDesktop").
    virtual std::shared_ptr<UserDefaults> standard() = 0;
    // An app-group suite; none when the name cannot name a domain.
    virtual std::shared_ptr<UserDefaults> suite(std::string_view name) = 0;
};

// Whether `name` can name a domain: not empty, ".", "..", nor holding "/" or a NUL byte, and short
// enough to name a file with the side files of its database.
bool isDefaultsDomainName(std::string_view name);
// The domain of the standard defaults: the bundle identifier when it can name one, else
// "KivoDesktop".
std::string standardDefaultsDomain();

// SQLite, one database file per domain under $XDG_CONFIG_HOME/kivo-defaults/.
std::shared_ptr<UserDefaultsStore> makeSqliteUserDefaultsStore();
// Kept in memory only: for tests.
std::shared_ptr<UserDefaultsStore> makeMemoryUserDefaultsStore();

}  // namespace kivo::platform
