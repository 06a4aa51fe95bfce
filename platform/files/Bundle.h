#pragma once
// Information of the main bundle: the keys of the host's `Info.json`. A process without one
// reads every key as absent.

#include <boost/json/value.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::platform {

class BundleInfo {
public:
    explicit BundleInfo(boost::json::object keys = {}, std::filesystem::path path = {})
        : keys_(std::move(keys)), path_(std::move(path)) {}

    // The environment variable that names the host's `Info.json` outright: for development
    // builds, and for hosts whose executable is an interpreter.
    static constexpr const char* kInfoVariable = "KIVO_BUNDLE_INFO";

    // The running executable's bundle information (see `loadFor`).
    static std::shared_ptr<BundleInfo> loadMain();
    // The first of these that applies, for `executable`:
    //   1. `explicitFile` when it is given and not empty (the variable above; used even when it
    //      cannot be read, so a mistyped path never picks up another file);
    //   2. `<executable's folder>/Info.json` (self-contained folders, development trees);
    //   3. `<executable's folder>/../share/<executable's name>/Info.json` (installed programs).
    // 2 and 3 count only when they are regular files. A file that cannot be read or is not a JSON
    // object gives no keys. The bundle's folder is the executable's in every case.
    static std::shared_ptr<BundleInfo> loadFor(const std::filesystem::path& executable, const char* explicitFile);
    // Reads `file`; the bundle's folder is `bundle`.
    static std::shared_ptr<BundleInfo> load(const std::filesystem::path& file, std::filesystem::path bundle);

    const boost::json::value* value(std::string_view key) const { return keys_.if_contains(key); }
    // The key's value when it is a text.
    std::optional<std::string> string(std::string_view key) const;
    // The key "BundleIdentifier" when it is a non-empty text.
    std::optional<std::string> identifier() const;

    // The bundle's folder: the folder of the executable (empty when unknown).
    const std::filesystem::path& path() const { return path_; }
    // An app extension lives in a folder named "<name>.appex".
    bool isAppExtension() const;

private:
    boost::json::object keys_;
    std::filesystem::path path_;
};

}  // namespace kivo::platform
