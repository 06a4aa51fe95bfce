#include "Lib/KivoSharedDefaults.h"

#include "Lib/Kivo3NativeInbox.h"
#include "Lib/RecordJson.h"
#include "platform/core/Platform.h"
#include "platform/core/PlatformError.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/files/Bundle.h"
#include "platform/files/Folders.h"

#include <cmath>
#include <fcntl.h>
#include <unistd.h>

namespace kivo::lib::KivoSharedDefaults {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCaptureUserId = "tauri.captureUserId";
constexpr std::string_view kBackendURL = "backendURL";
constexpr std::string_view kRosterCache = "rosterCache";
constexpr std::string_view kRecentSnapshot = "recentKivoesSnapshot";
constexpr std::string_view kConnectionsMirror = "connectionsMirror";
constexpr std::string_view kDestinationsCache = "destinationsCache";
constexpr std::string_view kCatalogCache = "catalogCache";
constexpr std::string_view kObjectContractCache = "objectContractCache";
constexpr std::string_view kPendingOpenKivoId = "pendingOpenKivoId";
constexpr std::string_view kPendingOpenAt = "pendingQuickCaptureRequestAt";

constexpr std::size_t kRecentSnapshotLimit = 25;
constexpr std::string_view kTokenFileName = "shared-token.json";

std::shared_ptr<platform::BundleInfo> bundle() { return platform::Platform::current().bundle; }

// The suite and the key as stored, both chosen at the moment of the call; none without a suite.
struct Slot {
    std::shared_ptr<platform::UserDefaults> defaults;
    std::string key;
};

std::optional<Slot> slot(std::string_view plainKey) {
    auto defaults = suite();
    if (!defaults) return std::nullopt;
    return Slot{std::move(defaults), storageKey(plainKey)};
}

void storeBytes(std::string_view plainKey, std::string data) {
    if (auto s = slot(plainKey)) s->defaults->set(s->key, platform::Bytes{std::move(data)});
}

std::optional<std::string> loadBytes(std::string_view plainKey) {
    auto s = slot(plainKey);
    if (!s) return std::nullopt;
    auto stored = s->defaults->bytes(s->key);
    if (!stored) return std::nullopt;
    return std::move(stored->data);
}

// Seconds since 1970 as a point in time. The clock counts nanoseconds in 64 bits (about 292
// years either way); a value it cannot hold reads as 0 like any other value that is no time.
Clock::time_point timeFromSeconds(double seconds) {
    constexpr double kLimit = 9.2e9;
    if (!std::isfinite(seconds) || std::fabs(seconds) >= kLimit) return Clock::time_point{};
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

// The stored value as a number: numbers as they are, a bool as 0 or 1, anything else as 0.
double numberValue(const platform::DefaultsValue& value) {
    if (auto* d = std::get_if<double>(&value)) return *d;
    if (auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
    if (auto* b = std::get_if<bool>(&value)) return *b ? 1 : 0;
    return 0;
}

}  // namespace

bool isProduction() {
    auto info = bundle();
    if (!info) return false;
    auto environment = info->string("KivoBackendEnvironment");
    return environment && *environment == "production";
}

std::string suiteName() {
    auto info = bundle();
    if (auto group = info ? info->string("KivoAppGroupIdentifier") : std::nullopt) return *group;
    return std::string(defaultGroupIdentifier);
}

std::string storageKey(std::string_view key) {
    return isProduction() ? "production." + std::string(key) : std::string(key);
}

std::shared_ptr<platform::UserDefaults> suite() {
    auto& store = platform::Platform::current().defaults;
    return store ? store->suite(suiteName()) : nullptr;
}

std::optional<std::filesystem::path> containerBase() {
    auto root = platform::folders::groupContainer(suiteName());
    if (!root) return std::nullopt;
    return isProduction() ? *root / "Production" : *root;
}

std::optional<std::filesystem::path> sharedCapturesDirectory() {
    auto base = containerBase();
    if (!base) {
        // The inbox folder already carries "Production" when the switch is on, so the staging
        // folder always sits beside it.
        try {
            base = Kivo3NativeInbox::directory().parent_path();
        } catch (const platform::PlatformError&) {
            return std::nullopt;
        } catch (const std::filesystem::filesystem_error&) {
            return std::nullopt;
        }
    }
    auto folder = *base / "SharedCaptures";
    // A failure shows when the caller opens it.
    platform::files::Fd made;
    platform::folders::openFolder(folder, true, made);
    return folder;
}

std::optional<std::filesystem::path> sharedTokenURL(const std::optional<std::filesystem::path>& base) {
    auto folder = base ? base : platform::folders::groupContainer(suiteName());
    if (!folder) return std::nullopt;
    auto file = isProduction() ? *folder / "Production" : *folder;
    return file / kTokenFileName;
}

std::optional<std::string> captureUserId() {
    auto s = slot(kCaptureUserId);
    return s ? s->defaults->string(s->key) : std::nullopt;
}

void writeCaptureUserId(const std::optional<std::string>& userId) {
    auto s = slot(kCaptureUserId);
    if (!s) return;
    if (userId) s->defaults->set(s->key, *userId);
    else s->defaults->remove(s->key);
}

void writeBackendURL(const std::string& value) {
    auto s = slot(kBackendURL);
    if (!s) return;
    s->defaults->set(s->key, isProduction() ? std::string(productionAPIOrigin) : value);
}

std::optional<std::string> readBackendURL() {
    if (isProduction()) return std::string(productionAPIOrigin);
    auto s = slot(kBackendURL);
    return s ? s->defaults->string(s->key) : std::nullopt;
}

bool acceptsBackendURL(const std::optional<std::string>& value) {
    if (!isProduction()) return true;
    if (!value) return false;
    std::string_view rest = *value;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    return rest == productionAPIOrigin;
}

void writePendingOpenKivo(const std::string& kivoId) {
    if (auto s = slot(kPendingOpenKivoId)) s->defaults->set(s->key, kivoId);
}

std::optional<std::string> consumePendingOpenKivo() {
    auto s = slot(kPendingOpenKivoId);
    if (!s) return std::nullopt;
    // A value that is not text stays where it is; a text is taken in one step, so that an id
    // written meanwhile by another process is returned rather than removed unseen.
    if (!s->defaults->string(s->key)) return std::nullopt;
    auto taken = s->defaults->take(s->key);
    if (!taken) return std::nullopt;
    if (auto* text = std::get_if<std::string>(&*taken)) return std::move(*text);
    return std::nullopt;
}

void writePendingOpen(Clock::time_point now) {
    auto s = slot(kPendingOpenAt);
    if (!s) return;
    s->defaults->set(s->key, std::chrono::duration<double>(now.time_since_epoch()).count());
}

std::optional<Clock::time_point> consumePendingOpen() {
    auto s = slot(kPendingOpenAt);
    if (!s) return std::nullopt;
    // One step: a request written between a read and a removal would be lost.
    auto taken = s->defaults->take(s->key);
    if (!taken) return std::nullopt;
    return timeFromSeconds(numberValue(*taken));
}

void writeRecentSnapshot(const std::vector<Kivo3RecentSnapshotItem>& items) {
    std::optional<std::string> data;
    if (items.size() > kRecentSnapshotLimit)
        data = encodeRecentSnapshot({items.begin(), items.begin() + kRecentSnapshotLimit});
    else
        data = encodeRecentSnapshot(items);
    if (data) storeBytes(kRecentSnapshot, std::move(*data));
}

std::vector<Kivo3RecentSnapshotItem> readRecentSnapshot() {
    auto data = loadBytes(kRecentSnapshot);
    if (!data) return {};
    auto items = decodeRecentSnapshot(*data);
    return items ? std::move(*items) : std::vector<Kivo3RecentSnapshotItem>{};
}

void writeDestinationsCache(const std::vector<Kivo3DestinationMirror>& items) {
    if (auto data = encodeDestinations(items)) storeBytes(kDestinationsCache, std::move(*data));
}

std::vector<Kivo3DestinationMirror> readDestinationsCache() {
    auto data = loadBytes(kDestinationsCache);
    if (!data) return {};
    auto items = decodeDestinations(*data);
    return items ? std::move(*items) : std::vector<Kivo3DestinationMirror>{};
}

void writeRoster(const Kivo3RosterMirror& roster) {
    if (auto data = recordjson::serialize(roster.toJSON())) storeBytes(kRosterCache, std::move(*data));
}

std::optional<Kivo3RosterMirror> readRoster() {
    auto data = loadBytes(kRosterCache);
    if (!data) return std::nullopt;
    auto parsed = recordjson::parse(*data);
    if (!parsed) return std::nullopt;
    return Kivo3RosterMirror::fromJSON(*parsed);
}

void writeConnectionsMirror(const std::vector<std::string>& ids) {
    if (auto s = slot(kConnectionsMirror)) s->defaults->set(s->key, platform::StringList{ids});
}

std::optional<std::string> readObjectContractSnapshot() { return loadBytes(kObjectContractCache); }

void clearAppGroupMirrors() {
    auto defaults = suite();
    if (!defaults) return;
    for (auto key : {kDestinationsCache, kCatalogCache, kRosterCache, kConnectionsMirror})
        defaults->remove(storageKey(key));
}

void writeSharedToken(const Kivo3SharedToken& token, const std::optional<std::filesystem::path>& folder) {
    auto file = sharedTokenURL(folder);
    if (!file) return;
    // A folder that is a link is not written through: the token would leave the container.
    platform::files::Fd parent;
    if (platform::folders::openFolder(file->parent_path(), true, parent) != 0) return;
    auto name = file->filename();
    // A token that cannot be replaced is removed: the one in place may belong to the account
    // that was signed in before, and the intents would deliver under it.
    auto json = token.toJSON();
    auto data = json ? recordjson::serialize(*json) : std::nullopt;
    if (!data) {
        ::unlinkat(parent.fd, name.c_str(), 0);
        return;
    }
    try {
        platform::folders::writeAtomically(parent.fd, *file, *data, 0600);
    } catch (const platform::PlatformError&) {
        ::unlinkat(parent.fd, name.c_str(), 0);
    }
}

void clearSharedToken() {
    auto file = sharedTokenURL();
    if (!file) return;
    platform::files::Fd parent;
    if (platform::folders::openFolder(file->parent_path(), false, parent) == 0)
        ::unlinkat(parent.fd, file->filename().c_str(), 0);
}

}  // namespace kivo::lib::KivoSharedDefaults
