// Where the host's Info.json is looked for: the environment, beside the executable, then the
// installed program's share folder.

#include "platform/files/Bundle.h"

#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

namespace kivo {
namespace {

namespace fs = std::filesystem;

// What make leaves at a path: nothing, a JSON object holding the identifier, valid JSON that is
// not an object, or a folder where the file would be.
enum class Entry { absent, file, malformed, folder };

void make(const fs::path& path, Entry entry, const std::string& identifier) {
    fs::create_directories(path.parent_path());
    // The identifier is written into the JSON text as it is given, with no escaping.
    if (entry == Entry::file) std::ofstream(path) << R"({"BundleIdentifier":")" << identifier << R"("})";
    if (entry == Entry::malformed) std::ofstream(path) << R"(["not an object"])";
    if (entry == Entry::folder) fs::create_directories(path);
}

TEST(BundleLookup, EnvironmentThenBesideTheExecutableThenItsShareFolder) {
    struct Case {
        const char* name;
        std::optional<std::string> variable;  // the environment's value; "*" names the explicit file
        Entry explicitFile, beside, share;
        std::optional<std::string> expected;  // identifier read, none when no keys
    };
    const Case cases[] = {
        {"nothing anywhere", std::nullopt, Entry::absent, Entry::absent, Entry::absent, std::nullopt},
        {"installed program", std::nullopt, Entry::absent, Entry::absent, Entry::file, "share"},
        {"beside wins over share", std::nullopt, Entry::absent, Entry::file, Entry::file, "beside"},
        {"environment wins over both", "*", Entry::file, Entry::file, Entry::file, "explicit"},
        {"unreadable explicit file is not replaced", "*", Entry::absent, Entry::file, Entry::file, std::nullopt},
        {"empty variable counts as unset", "", Entry::absent, Entry::file, Entry::file, "beside"},
        {"a folder beside is not a file", std::nullopt, Entry::absent, Entry::folder, Entry::file, "share"},
        {"a malformed file beside gives no keys", std::nullopt, Entry::absent, Entry::malformed, Entry::file,
         std::nullopt},
        {"malformed explicit file gives no keys", "*", Entry::malformed, Entry::file, Entry::file, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh home, so no file from an earlier case is found.
        test::TemporaryHome home;
        auto prefix = home.root() / "prefix";
        auto executable = prefix / "bin" / "kivo-host";
        auto explicitFile = home.root() / "dev" / "Info.json";
        make(explicitFile, c.explicitFile, "explicit");
        make(prefix / "bin" / "Info.json", c.beside, "beside");
        make(prefix / "share" / "kivo-host" / "Info.json", c.share, "share");
        // Another program's installed information is never taken.
        make(prefix / "share" / "other-host" / "Info.json", Entry::file, "other");

        // "*" becomes the explicit file's path. A missing variable passes nullptr, while "" passes
        // an empty string, which the table expects to act like unset.
        std::string variable = c.variable == "*" ? explicitFile.string() : c.variable.value_or("");
        // The variable's value is passed in directly, so the process environment is not touched,
        // and the executable itself never needs to exist.
        auto info = platform::BundleInfo::loadFor(executable, c.variable ? variable.c_str() : nullptr);
        EXPECT_EQ(info->identifier(), c.expected) << c.name;
        // The bundle path is always the executable's folder, whichever file was read and even when
        // no keys were found.
        EXPECT_EQ(info->path(), prefix / "bin") << c.name;
    }
}

TEST(BundleLookup, MainReadsTheEnvironmentVariable) {
    test::TemporaryHome home;
    auto file = home.root() / "Info.json";
    make(file, Entry::file, "from.environment");
    const char* old = std::getenv(platform::BundleInfo::kInfoVariable);
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv(platform::BundleInfo::kInfoVariable, file.c_str(), 1);
    auto info = platform::BundleInfo::loadMain();
    if (saved) ::setenv(platform::BundleInfo::kInfoVariable, saved->c_str(), 1);
    else ::unsetenv(platform::BundleInfo::kInfoVariable);

    EXPECT_EQ(info->identifier(), "from.environment");
    std::error_code error;
    // loadMain looks at the running test binary, so its path is the folder of /proc/self/exe.
    EXPECT_EQ(info->path(), fs::read_symlink("/proc/self/exe", error).parent_path());
}

}  // namespace
}  // namespace kivo
