// The desktop file that makes the share program a target of "Open With".

#include "platform/desktop/HostLauncher.h"
#include "tests/support/Files.h"

#include <gtest/gtest.h>

namespace kivo::test {
namespace {

TEST(ShareDesktopFile, OpensFilesImagesAndTextsButNoWebLinks) {
    auto contents = readFile(KIVO_SHARE_DESKTOP_FILE);
    // The opened files or URIs follow the program, which the session finds on PATH.
    EXPECT_EQ(platform::host_launcher::desktopEntryCommand(contents, KIVO_SHARE_DESKTOP_FILE),
              std::vector<std::string>{"KivoNativeShare"});
    EXPECT_NE(contents.find("\nExec=KivoNativeShare %U\n"), std::string::npos);
    auto start = contents.find("\nMimeType=");
    ASSERT_NE(start, std::string::npos);
    auto types = contents.substr(start + 10, contents.find('\n', start + 1) - start - 10);
    for (const char* type : {"text/plain;", "image/png;", "image/jpeg;", "application/pdf;"})
        EXPECT_NE(types.find(type), std::string::npos) << type;
    // Opening a web link must never start it.
    EXPECT_EQ(types.find("x-scheme-handler"), std::string::npos);
    for (const char* line : {"\nNoDisplay=true\n", "\nTerminal=false\n", "\nType=Application\n"})
        EXPECT_NE(contents.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace kivo::test
