#pragma once
// The shared app-group store: its name, the production switch, the container's paths and the
// typed keys of the shared defaults. Nothing is cached: every call reads the bundle information
// and opens the suite anew, and no call ever fails.

#include "Lib/Kivo3CatalogMirror.h"
#include "Lib/Kivo3HostMirrors.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::platform {
class UserDefaults;
}

namespace kivo::lib::KivoSharedDefaults {

using Clock = std::chrono::system_clock;

// The group identifier when the bundle gives none as text.
inline constexpr std::string_view defaultGroupIdentifier = "group.app.kivo.desktop.app.kivo3";
// The production backend, used whenever the production switch is on.
inline constexpr std::string_view productionAPIOrigin = "https://api.kivo.app";
// In-process requests of the open and new-capture intents.
inline constexpr std::string_view openKivoOverlay = "app.kivo.desktop.kivo3.openKivoOverlay";
inline constexpr std::string_view openSpecificKivo = "app.kivo.desktop.kivo3.openSpecificKivo";

bool isProduction();
std::string suiteName();
// `key` as stored: with "production." in front when the switch is on.
std::string storageKey(std::string_view key);
// The suite, or none when it cannot be opened.
std::shared_ptr<platform::UserDefaults> suite();

// The container root, with "Production" below it when the switch is on; none without container.
std::optional<std::filesystem::path> containerBase();
std::optional<std::filesystem::path> sharedCapturesDirectory();
std::optional<std::filesystem::path> sharedTokenURL(const std::optional<std::filesystem::path>& base = std::nullopt);

// The capture user (`tauri.captureUserId`), read afresh.
std::optional<std::string> captureUserId();
void writeCaptureUserId(const std::optional<std::string>& userId);

void writeBackendURL(const std::string& value);
std::optional<std::string> readBackendURL();
bool acceptsBackendURL(const std::optional<std::string>& value);

void writePendingOpenKivo(const std::string& kivoId);
std::optional<std::string> consumePendingOpenKivo();
void writePendingOpen(Clock::time_point now = Clock::now());
std::optional<Clock::time_point> consumePendingOpen();

void writeRecentSnapshot(const std::vector<Kivo3RecentSnapshotItem>& items);
std::vector<Kivo3RecentSnapshotItem> readRecentSnapshot();
void writeDestinationsCache(const std::vector<Kivo3DestinationMirror>& items);
std::vector<Kivo3DestinationMirror> readDestinationsCache();
void writeRoster(const Kivo3RosterMirror& roster);
std::optional<Kivo3RosterMirror> readRoster();
void writeConnectionsMirror(const std::vector<std::string>& ids);
std::optional<std::string> readObjectContractSnapshot();
void clearAppGroupMirrors();
void writeSharedToken(const Kivo3SharedToken& token, const std::optional<std::filesystem::path>& folder = std::nullopt);
void clearSharedToken();

void writeCatalog(const Kivo3CatalogMirror& catalog);
std::optional<Kivo3CatalogMirror> readCatalog();

}  // namespace kivo::lib::KivoSharedDefaults
