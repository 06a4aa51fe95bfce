/*
 * Holds the domain-name check and the standard-domain choice used by every store, the typed reads
 * that each UserDefaults builds on its virtual get, and a store kept only in memory. A typed read
 * calls get and keeps the value only when the variant holds the asked type, so nothing is
 * converted. The memory store hands out one MemoryDefaults per domain name, made on first request
 * and shared with every later caller. Each one keeps its values in a map under its own mutex, so
 * take finds, moves out and erases a value under one lock.
 */
#include "platform/defaults/UserDefaults.h"

#include "platform/core/Platform.h"
#include "platform/files/Bundle.h"

#include <map>
#include <mutex>

namespace kivo::platform {

bool isDefaultsDomainName(std::string_view name) {
    // The longest side file SQLite may put beside a database is "<name>.sqlite-journal"; it has
    // to fit in one path component (NAME_MAX).
    constexpr std::size_t kLongest = 255 - std::string_view(".sqlite-journal").size();
    // ".sqlite-journal" is 15 bytes, so kLongest is 240: a 240-byte name passes and a 241-byte one
    // fails.
    return !name.empty() && name.size() <= kLongest && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string standardDefaultsDomain() {
    std::optional<std::string> id;
    if (auto& bundle = Platform::current().bundle) id = bundle->identifier();
    // The fallback covers three cases: no bundle, no identifier, or an identifier the check
    // refuses, such as one holding "/".
    return id && isDefaultsDomainName(*id) ? *id : "KivoDesktop";
}

std::optional<std::string> UserDefaults::string(std::string_view key) {
    // A key written as Bytes reads as none here, though its bytes could form a text.
    if (auto v = get(key); v && std::holds_alternative<std::string>(*v)) return std::get<std::string>(*v);
    return std::nullopt;
}

std::optional<bool> UserDefaults::boolean(std::string_view key) {
    if (auto v = get(key); v && std::holds_alternative<bool>(*v)) return std::get<bool>(*v);
    return std::nullopt;
}

std::optional<Bytes> UserDefaults::bytes(std::string_view key) {
    if (auto v = get(key); v && std::holds_alternative<Bytes>(*v)) return std::get<Bytes>(*v);
    return std::nullopt;
}

namespace {

class MemoryDefaults final : public UserDefaults {
public:
    std::optional<DefaultsValue> get(std::string_view key) override {
        std::lock_guard lock(mutex_);
        auto found = values_.find(key);
        if (found == values_.end()) return std::nullopt;
        return found->second;
    }
    void set(std::string_view key, const DefaultsValue& value) override {
        std::lock_guard lock(mutex_);
        // Replaces both the value and its type, so a later typed read of the old type reads none.
        values_.insert_or_assign(std::string(key), value);
    }
    void remove(std::string_view key) override {
        std::lock_guard lock(mutex_);
        // Removing a key that is absent does nothing.
        if (auto found = values_.find(key); found != values_.end()) values_.erase(found);
    }
    std::optional<DefaultsValue> take(std::string_view key) override {
        std::lock_guard lock(mutex_);
        auto found = values_.find(key);
        if (found == values_.end()) return std::nullopt;
        // Moved out before the erase, so the returned value is not copied.
        auto value = std::move(found->second);
        values_.erase(found);
        return value;
    }

private:
    std::mutex mutex_;
    std::map<std::string, DefaultsValue, std::less<>> values_;
};

class MemoryStore final : public UserDefaultsStore {
public:
    std::shared_ptr<UserDefaults> standard() override { return domain(standardDefaultsDomain()); }
    std::shared_ptr<UserDefaults> suite(std::string_view name) override {
        // A refused name gives null rather than a domain, as in the SQLite store.
        return isDefaultsDomainName(name) ? domain(name) : nullptr;
    }

private:
    std::shared_ptr<UserDefaults> domain(std::string_view name) {
        std::lock_guard lock(mutex_);
        // The lookup inserts an empty pointer for a new name, and the next line fills it.
        auto& domain = domains_[std::string(name)];
        if (!domain) domain = std::make_shared<MemoryDefaults>();
        return domain;
    }

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<UserDefaults>> domains_;
};

}  // namespace

std::shared_ptr<UserDefaultsStore> makeMemoryUserDefaultsStore() { return std::make_shared<MemoryStore>(); }

}  // namespace kivo::platform
