// Folders held open by descriptor: which links are followed, and writes inside them.

#include "platform/files/Folders.h"

#include "tests/support/Files.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>

namespace kivo {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::modeOf;
namespace folders = platform::folders;

TEST(OpenFolder, BelowTheDataHomeNoLinkIsFollowedWhileTheDataHomeMayBeOne) {
    test::TemporaryHome home;
    // The user keeps the data home elsewhere, through a link: that is the user's own choice.
    auto real = home.root() / "data";
    fs::create_directories(real);
    fs::create_directories(folders::dataHome().parent_path());
    // The data home itself becomes a link to real; openFolder follows that link, so the folders it
    // creates land under real.
    fs::create_symlink(real, folders::dataHome());
    auto inbox = folders::dataHome() / "group-containers" / "g" / "NativeInbox";
    platform::files::Fd folder;
    // openFolder returns 0 on success or an errno value. With true it creates missing folders, as
    // the check on the real tree shows.
    ASSERT_EQ(folders::openFolder(inbox, true, folder), 0);
    EXPECT_TRUE(fs::is_directory(real / "group-containers" / "g" / "NativeInbox"));
    // Folders created on the way are made with mode 0700.
    EXPECT_EQ(modeOf(real / "group-containers" / "g"), 0700u);

    auto elsewhere = home.root() / "elsewhere";
    fs::create_directories(elsewhere);
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> put;
        int error;
    } cases[] = {
        {"a link to a folder", [&](const fs::path& p) { fs::create_symlink(elsewhere, p); }, ELOOP},
        {"a link to nothing", [&](const fs::path& p) { fs::create_symlink(home.root() / "none", p); }, ELOOP},
        {"a file", [](const fs::path& p) { std::ofstream(p) << "x"; }, ENOTDIR},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case is placed once at the group folder g and once at the inbox itself, so both a
        // parent name and the final name are checked.
        for (auto at : {inbox.parent_path(), inbox}) {
            // The tree is rebuilt in each round so that one case's leftovers cannot affect the
            // next.
            fs::remove_all(real / "group-containers");
            fs::create_directories(real / "group-containers");
            // Placing the case at the inbox needs g to exist as a real folder first.
            if (at == inbox) fs::create_directories(real / "group-containers" / "g");
            c.put(at);
            platform::files::Fd refused;
            // Links are refused with ELOOP and a plain file with ENOTDIR, whichever position they
            // take.
            EXPECT_EQ(folders::openFolder(inbox, true, refused), c.error) << at;
            // Nothing may have been created through a link into elsewhere.
            EXPECT_TRUE(fs::is_empty(elsewhere));
        }
    }

    // A folder a caller chose elsewhere: its parents are the caller's, only its own name is held.
    fs::create_directories(elsewhere / "chosen");
    fs::create_symlink(elsewhere, home.root() / "via");
    // With false, the link via in the parent path is followed and the existing folder opens.
    EXPECT_EQ(folders::openFolder(home.root() / "via" / "chosen", false, folder), 0);
    fs::create_symlink(elsewhere / "chosen", home.root() / "chosen-link");
    // A link as the last name is still refused, even with false.
    EXPECT_EQ(folders::openFolder(home.root() / "chosen-link", false, folder), ELOOP);
}

TEST(OpenFolder, AnAtomicWriteReplacesALinkAtItsNameRatherThanWritingThroughIt) {
    test::TemporaryHome home;
    auto folderPath = folders::dataHome() / "app";
    platform::files::Fd folder;
    ASSERT_EQ(folders::openFolder(folderPath, true, folder), 0);
    auto target = home.root() / "target";
    std::ofstream(target) << "untouched";
    fs::create_symlink(target, folderPath / "file");

    // The write goes through the held descriptor; the link named file must end up replaced by a
    // regular file with mode 0600.
    folders::writeAtomically(folder.fd, folderPath / "file", "written", 0600);
    EXPECT_FALSE(fs::is_symlink(folderPath / "file"));
    EXPECT_EQ(readFile(folderPath / "file"), "written");
    EXPECT_EQ(modeOf(folderPath / "file"), 0600u);
    // The link's target keeps its old contents, so nothing was written through the link.
    EXPECT_EQ(readFile(target), "untouched");
    // Nothing but the file is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(folderPath), fs::directory_iterator{}), 1);
}

}  // namespace
}  // namespace kivo
