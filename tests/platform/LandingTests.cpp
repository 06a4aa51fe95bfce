// Landing a file in a folder, on the file system of the test's home and on FAT through FUSE.

#include "platform/files/Landing.h"

#include "platform/files/FileMove.h"
#include "tests/support/Eventually.h"
#include "tests/support/Files.h"
#include "tests/support/FuseFat.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace kivo::platform::files {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The names once they are `expected`, or after tens of seconds: FUSE hears of a file's closing
// after the call has returned, and keeps a file removed meanwhile under a hidden name until then.
std::vector<std::string> eventuallyNamesIn(const fs::path& folder, const std::vector<std::string>& expected) {
    std::vector<std::string> names;
    test::waitUntil([&] { return (names = namesIn(folder)) == expected; });
    return names;
}

class UsingPartial {
public:
    explicit UsingPartial(PartialFiles partial) { setPartialFiles(partial); }
    ~UsingPartial() { setPartialFiles(PartialFiles::unnamed); }
    UsingPartial(const UsingPartial&) = delete;
    UsingPartial& operator=(const UsingPartial&) = delete;
};

// Writes `body` into a new landing file of `folder` and lands it as `name`; the name used.
std::string land(const fs::path& folder, const std::string& name, const std::string& body) {
    Fd open(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_GE(open.fd, 0);
    LandingFile file(open.fd);
    EXPECT_EQ(writeAll(file.fd(), body), 0);
    return file.land(name);
}

TEST(LandingNames, ANumberGoesBeforeTheExtensionAndTheNameStaysWithinItsLimit) {
    const std::string longStem(300, 'a');
    // "é" is two bytes: a cut falls between characters.
    std::string accented;
    for (int i = 0; i < 200; ++i) accented += "\xC3\xA9";
    struct Case {
        std::string name;
        unsigned number;
        std::string expected;
    };
    const Case cases[] = {
        {"image.jpg", 2, "image (2).jpg"},
        {"Attachment", 3, "Attachment (3)"},
        {"archive.tar.gz", 2, "archive.tar (2).gz"},
        {".profile", 2, ".profile (2)"},
        {"notes.", 2, "notes. (2)"},
        {"a b.c d", 10000, "a b (10000).c d"},
        {longStem + ".pdf", 2, std::string(255 - 8, 'a') + " (2).pdf"},
        {accented + ".txt", 2, accented.substr(0, 246) + " (2).txt"},
        {"x." + longStem, 2, ("x." + longStem).substr(0, 251) + " (2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto numbered = numberedName(c.name, c.number);
        EXPECT_EQ(numbered, c.expected);
        EXPECT_LE(numbered.size(), kMaxNameBytes);
    }
}

// Every way a body grows lands it under the first free name, never over the user's file, and
// leaves nothing of a file that does not land.
TEST(LandingFile, LandsUnderTheFirstFreeNameAndLeavesNothingOfAFileThatDoesNotLand) {
    for (auto partial : {PartialFiles::unnamed, PartialFiles::unnamedLinkedThroughProc, PartialFiles::hidden}) {
        SCOPED_TRACE(int(partial));
        test::TemporaryHome home;
        fs::path folder = home.root() / "Drop";
        fs::create_directory(folder);
        UsingPartial using_(partial);
        test::writeFile(folder / "a.txt", "the user's own");
        EXPECT_EQ(land(folder, "a.txt", "first"), "a (2).txt");
        EXPECT_EQ(land(folder, "a.txt", "second"), "a (3).txt");
        {
            Fd open(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            LandingFile unfinished(open.fd);
            EXPECT_EQ(writeAll(unfinished.fd(), "never lands"), 0);
        }
        EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"a (2).txt", "a (3).txt", "a.txt"}));
        EXPECT_EQ(test::readFile(folder / "a.txt"), "the user's own");
        EXPECT_EQ(test::readFile(folder / "a (2).txt"), "first");
        EXPECT_EQ(test::readFile(folder / "a (3).txt"), "second");
    }
}

// FAT through FUSE (fusefat): no unnamed files, no hard links, no rename that refuses to replace.
class LandingOnFuseFat : public ::testing::Test {
protected:
    test::TemporaryHome home;
    test::FuseFat fat{home.root() / "fat", std::uint64_t{64} << 20};
    fs::path stick = fat.folder();
};

// A name that a program takes while the file takes its name through a placeholder is that
// program's: made after the refused rename, the placeholder's exclusive creation finds it; put in
// the placeholder's place or written into it, the check before the rename finds it.
TEST_F(LandingOnFuseFat, ANameTakenDuringThePlaceholderStepStaysTheProgramsAndTheFileTakesTheNext) {
    using Step = PlaceholderStep;
    struct Case {
        const char* label;
        Step step;
        // What the other program does with `path` at that step, and what it leaves there.
        std::function<void(const fs::path& path)> take;
        std::string left;
    };
    const Case cases[] = {
        // Empty, as a program's new file is before it writes: only the exclusive creation tells.
        {"an empty file made after the refused rename", Step::before,
         [](const fs::path& path) { test::writeFile(path, ""); }, ""},
        {"the placeholder replaced by a save's rename", Step::made,
         [](const fs::path& path) {
             test::writeFile(path.parent_path() / "saving.tmp", "the program's");
             fs::rename(path.parent_path() / "saving.tmp", path);
         },
         "the program's"},
        {"the placeholder written into", Step::made,
         [](const fs::path& path) {
             Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
             ASSERT_GE(fd.fd, 0);
             ASSERT_EQ(::write(fd.fd, "the program's", 13), 13);
         },
         "the program's"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        for (const auto& entry : fs::directory_iterator(stick)) fs::remove(entry.path());
        bool taken = false;
        setPlaceholderSteps([&](Step step, int, const std::string& name) {
            if (step != c.step || taken) return;
            taken = true;
            c.take(stick / name);
        });
        EXPECT_EQ(land(stick, "file.pdf", "ours"), "file (2).pdf");
        setPlaceholderSteps(nullptr);
        EXPECT_TRUE(taken);
        std::vector<std::string> landed{"file (2).pdf", "file.pdf"};
        EXPECT_EQ(eventuallyNamesIn(stick, landed), landed);
        EXPECT_EQ(test::readFile(stick / "file.pdf"), c.left);
        EXPECT_EQ(test::readFile(stick / "file (2).pdf"), "ours");
    }
}

}  // namespace
}  // namespace kivo::platform::files
