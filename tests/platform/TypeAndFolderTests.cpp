/*
 * Checks type-identifier lookup, the per-user folders and the bundle's app-extension test.
 * Extensions resolve to a type only when that type conforms to the requested parent, and a found
 * type may have a preferred MIME type. Folder tests run under a TemporaryHome, which supplies both
 * the data home and the bundle that the folder functions read. The last test feeds paths to
 * BundleInfo and checks which of them count as an app extension.
 */
#include "platform/files/Bundle.h"
#include "platform/files/Folders.h"
#include "platform/types/TypeIdentifiers.h"

#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace kivo {
namespace {

namespace types = platform::types;
namespace fs = std::filesystem;

TEST(TypeIdentifiers, ExtensionsConformanceAndMimeTypes) {
    struct Case {
        const char* extension;
        std::string_view parent;
        std::optional<std::string> type;
        std::optional<std::string> mime;
    };
    // Each case pairs an extension with the parent the type must conform to; "pdf" under image
    // yields nothing because its type conforms to data but not to image, and "JPG" shows that
    // extension matching ignores case.
    const Case cases[] = {
        {"png", types::data, "public.png", "image/png"},
        {"JPG", types::data, "public.jpeg", "image/jpeg"},
        {"pdf", types::data, "com.adobe.pdf", "application/pdf"},
        {"txt", types::data, "public.plain-text", "text/plain"},
        {"docx", types::data, "org.openxmlformats.wordprocessingml.document",
         "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"gif", types::image, "com.compuserve.gif", "image/gif"},
        {"pdf", types::image, std::nullopt, std::nullopt},
        {"kivo-unknown", types::data, std::nullopt, std::nullopt},
        {"", types::data, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto type = types::typeForExtension(c.extension, c.parent);
        EXPECT_EQ(type, c.type) << c.extension;
        // The MIME type is checked only when a type was found; no type means no MIME type is
        // expected.
        EXPECT_EQ(type ? types::preferredMimeType(*type) : std::nullopt, c.mime) << c.extension;
    }
    EXPECT_TRUE(types::conformsTo("public.png", types::image));
    EXPECT_TRUE(types::conformsTo("public.png", types::data));
    EXPECT_TRUE(types::conformsTo("public.tiff", types::image));
    EXPECT_FALSE(types::conformsTo("public.plain-text", types::image));
    EXPECT_FALSE(types::conformsTo("com.example.unknown", types::data));
    // Identifiers are matched regardless of case.
    EXPECT_TRUE(types::isKnown("PUBLIC.PNG"));
    // Abstract types such as fileURL and data have no preferred MIME type.
    EXPECT_FALSE(types::preferredMimeType(types::fileURL));
    EXPECT_FALSE(types::preferredMimeType(types::data));
}

TEST(Folders, GroupContainerRefusesIdentifiersThatCannotNameAFolder) {
    test::TemporaryHome home;
    // The last identifier carries an embedded NUL, built with an explicit length of 3 so it is not
    // cut short at the NUL.
    for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                                 std::string_view("a/b"), std::string_view("/"), std::string_view("a\0b", 3)})
        EXPECT_FALSE(platform::folders::groupContainer(bad)) << bad;

    auto root = platform::folders::groupContainer("group.app.kivo.test");
    ASSERT_TRUE(root);
    // An accepted identifier names a folder under dataHome()/group-containers.
    EXPECT_EQ(*root, platform::folders::dataHome() / "group-containers" / "group.app.kivo.test");
    struct stat info {};
    ASSERT_EQ(::stat(root->c_str(), &info), 0);
    // The container is created readable only by its owner.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(Folders, ApplicationSupportIsNamedAfterAUsableBundleIdentifier) {
    test::TemporaryHome home;
    // The default bundle of TemporaryHome has identifier app.kivo.test, which names the folder.
    EXPECT_EQ(platform::folders::applicationSupport(), platform::folders::dataHome() / "app.kivo.test");
    for (const char* id : {"", "..", "a/b"}) {
        // An empty identifier, one that is only dots, or one with a slash cannot name a folder, so
        // KivoDesktop is used instead.
        home.setBundle({{"BundleIdentifier", id}});
        EXPECT_EQ(platform::folders::applicationSupport(), platform::folders::dataHome() / "KivoDesktop") << id;
    }
    // A bundle with no identifier key also falls back.
    home.setBundle({});
    EXPECT_EQ(platform::folders::applicationSupport(), platform::folders::dataHome() / "KivoDesktop");
}

TEST(BundleInfo, AppExtensionIsTheAppexFolderOrInsideOne) {
    // The ".appex" suffix must match case-sensitively on the folder itself or on an ancestor; a
    // folder merely named "appex" does not count.
    const std::pair<const char*, bool> cases[] = {
        {"/opt/Kivo/KivoNativeShare.appex", true},
        {"/opt/Kivo/KivoNativeShare.appex/Contents/bin", true},
        {"/opt/Kivo/KivoNativeShare.APPEX", false},
        {"/opt/Kivo/appex", false},
        {"/opt/Kivo/bin", false},
        {"", false},
    };
    for (auto [path, expected] : cases)
        EXPECT_EQ(platform::BundleInfo({}, path).isAppExtension(), expected) << path;
}

}  // namespace
}  // namespace kivo
