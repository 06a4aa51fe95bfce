/*
 * Builds BundleInfo objects from a JSON file and answers typed lookups on its keys. Every failure
 * to find, read or parse the file gives an empty key set rather than an error, so callers only
 * ever see absent keys. The folder of the file is kept as the bundle's path even when the file
 * yields nothing.
 */
#include "platform/Bundle.h"

#include <boost/json/parse.hpp>

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace kivo::platform {

std::shared_ptr<BundleInfo> BundleInfo::load(const std::filesystem::path& file) {
    auto folder = file.parent_path();
    std::ifstream in(file, std::ios::binary);
    // A missing or unreadable file still keeps the folder, so path() and isAppExtension() work
    // without keys.
    if (!in) return std::make_shared<BundleInfo>(boost::json::object{}, folder);
    std::ostringstream text;
    text << in.rdbuf();
    boost::system::error_code error;
    auto parsed = boost::json::parse(text.str(), error);
    // A top level that is not a JSON object, such as an array, counts the same as a parse error.
    if (error || !parsed.is_object()) return std::make_shared<BundleInfo>(boost::json::object{}, folder);
    return std::make_shared<BundleInfo>(std::move(parsed.get_object()), folder);
}

std::shared_ptr<BundleInfo> BundleInfo::loadMain() {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    // Without the link the folder is unknown too, so path() stays empty.
    if (error) return std::make_shared<BundleInfo>();
    return load(executable.parent_path() / "Info.json");
}

std::optional<std::string> BundleInfo::string(std::string_view key) const {
    if (auto* v = value(key); v && v->is_string()) return std::string(v->get_string());
    return std::nullopt;
}

std::optional<std::string> BundleInfo::identifier() const {
    auto id = string("BundleIdentifier");
    if (id && id->empty()) return std::nullopt;
    return id;
}

bool BundleInfo::isAppExtension() const {
    // Matches the ".appex" folder itself and any folder inside one, e.g. "/apps/Share.appex/bin".
    if (path_.extension() == ".appex") return true;
    return path_.string().find(".appex/") != std::string::npos;
}

}  // namespace kivo::platform
