/*
 * Builds a BundleInfo from a JSON file that is named by an environment variable or found near the
 * running executable. loadMain resolves the executable through /proc/self/exe and passes it to
 * loadFor, which picks the file and hands it to load. A file that cannot be read or is not a JSON
 * object still yields a BundleInfo, with no keys but with the folder kept.
 */
#include "platform/files/Bundle.h"

#include <boost/json/parse.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace kivo::platform {

std::shared_ptr<BundleInfo> BundleInfo::load(const std::filesystem::path& file, std::filesystem::path folder) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::make_shared<BundleInfo>(boost::json::object{}, std::move(folder));
    std::ostringstream text;
    text << in.rdbuf();
    boost::system::error_code error;
    auto parsed = boost::json::parse(text.str(), error);
    if (error || !parsed.is_object()) return std::make_shared<BundleInfo>(boost::json::object{}, std::move(folder));
    return std::make_shared<BundleInfo>(std::move(parsed.get_object()), std::move(folder));
}

std::shared_ptr<BundleInfo> BundleInfo::loadMain() {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    // With no resolvable executable, the folder is empty and only the variable can supply keys.
    if (error) executable.clear();
    // A set-user-id host must not take its identity from whoever started it.
    return loadFor(executable, ::secure_getenv(kInfoVariable));
}

std::shared_ptr<BundleInfo> BundleInfo::loadFor(const std::filesystem::path& executable, const char* explicitFile) {
    auto folder = executable.parent_path();
    // A variable that is set but empty falls through to the searched locations.
    if (explicitFile && *explicitFile) return load(explicitFile, folder);
    if (executable.empty()) return std::make_shared<BundleInfo>();
    for (const auto& file : {folder / "Info.json", folder / ".." / "share" / executable.filename() / "Info.json"}) {
        std::error_code error;
        if (std::filesystem::is_regular_file(file, error)) return load(file, folder);
    }
    return std::make_shared<BundleInfo>(boost::json::object{}, folder);
}

std::optional<std::string> BundleInfo::string(std::string_view key) const {
    if (auto* v = value(key); v && v->is_string()) return std::string(v->get_string());
    return std::nullopt;
}

std::optional<std::string> BundleInfo::identifier() const {
    auto id = string("BundleIdentifier");
    // An empty identifier reads as absent, like a missing or non-text key.
    if (id && id->empty()) return std::nullopt;
    return id;
}

bool BundleInfo::isAppExtension() const {
    if (path_.extension() == ".appex") return true;
    // Also matches folders nested inside an extension, e.g. "/a/X.appex/Contents" contains
    // ".appex/".
    return path_.string().find(".appex/") != std::string::npos;
}

}  // namespace kivo::platform
