// Answers kept across starts: each is served only for the very identity it was kept for.

#include "platform/files/VerdictStore.h"

#include "tests/support/Files.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace kivo {
namespace {

namespace fs = std::filesystem;
namespace verdicts = platform::verdicts;

constexpr const char* kKind = "checks";

fs::path keptFolder() { return fs::path(std::getenv("XDG_CACHE_HOME")) / "KivoNativeBridge" / "verdicts" / kKind; }

// The files of the answers kept.
std::vector<fs::path> filesOf() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(keptFolder())) files.push_back(entry.path());
    return files;
}

TEST(VerdictStore, AnAnswerIsServedOnlyForTheIdentityItWasKeptFor) {
    test::TemporaryHome home;
    // Of one length, so that only the comparison of the whole tells them apart.
    const std::string mine = "4:/a/m 1 100 4096 7 0 7 0\n4:/a/l 1 101 900 7 0 7 0\n";
    const std::string other = "4:/a/m 1 100 4096 7 0 8 0\n4:/a/l 1 101 900 7 0 7 0\n";
    ASSERT_EQ(mine.size(), other.size());

    verdicts::write(kKind, other, false);
    const auto otherFile = filesOf();
    ASSERT_EQ(otherFile.size(), 1u);
    verdicts::write(kKind, mine, true);
    EXPECT_EQ(verdicts::read(kKind, mine), true);
    EXPECT_EQ(verdicts::read(kKind, other), false);
    EXPECT_EQ(verdicts::read(kKind, mine.substr(0, mine.size() - 1)), std::nullopt);
    EXPECT_EQ(verdicts::read(kKind, mine + "4:/a/d 1 102 10 7 0 7 0\n"), std::nullopt);

    // Two identities that share a file (their names' hash) overwrite each other; the file holding
    // one never answers for the other.
    fs::path mineFile;
    for (const auto& file : filesOf())
        if (file != otherFile.front()) mineFile = file;
    ASSERT_FALSE(mineFile.empty());
    fs::copy_file(mineFile, otherFile.front(), fs::copy_options::overwrite_existing);
    EXPECT_EQ(verdicts::read(kKind, other), std::nullopt);
    EXPECT_EQ(verdicts::read(kKind, mine), true);
    // A damaged file answers for nothing.
    const auto kept = test::readFile(mineFile);
    test::writeFile(mineFile, kept.substr(0, kept.size() - 2) + "2\n");
    EXPECT_EQ(verdicts::read(kKind, mine), std::nullopt);
}

}  // namespace
}  // namespace kivo
