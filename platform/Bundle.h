#pragma once
// Information of the main bundle: the keys of `Info.json` beside the process's executable.
// A process without one reads every key as absent.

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

    // Reads `Info.json` in the folder of the running executable; absent or unreadable gives none.
    static std::shared_ptr<BundleInfo> loadMain();
    static std::shared_ptr<BundleInfo> load(const std::filesystem::path& file);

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
