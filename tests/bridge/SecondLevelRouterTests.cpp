// The second-level router through the C functions: clipboard.read, login.status, login.set and
// the names it refuses.

#include "TauriNativeBridge/NativeApple.h"
#include "TauriNativeBridge/NativeHost.h"
#include "platform/clipboard/Pasteboard.h"
#include "platform/core/Base64.h"
#include "platform/core/Platform.h"
#include "platform/desktop/LoginItem.h"
#include "platform/types/Image.h"
#include "speech/NativeModels.h"
#include "tests/support/ControlledHandler.h"
#include "tests/support/TestEnvironment.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace kivo {
namespace {

namespace fs = std::filesystem;
using boost::json::object;
using boost::json::value;
using platform::PasteboardItem;
using test::errorValue;
using test::MessageLog;
namespace type = platform::pasteboard_type;

// The exact error object the router returns for any method name it does not list; tests compare
// whole messages against it, so both its code and its text must match.
const object kUnsupported = errorValue("unsupported", "Unsupported native operation.");
// Every qa.* name gets this refusal under both bundles in QaMethodsAreRefusedInReleaseChannels,
// including malformed ones such as "qa." and "qa.selected ".
const object kQaDisabled = errorValue("unsupported", "QA overrides are disabled in release channels.");

// Gives each test a temporary home with the production router installed and an empty message log,
// and numbers its requests so their final messages can be told apart.
class SecondLevelRouterTest : public ::testing::Test {
protected:
    // The log is cleared before the router is installed because ids restart at r1 in every test; a
    // message left from an earlier test could otherwise satisfy waitFinal for the same id.
    void SetUp() override {
        MessageLog::instance().clear();
        test::installProductionRouter();
    }
    void TearDown() override { MessageLog::instance().clear(); }

    // The final message of one request, without its id.
    object call(const std::string& method, const value& args = object{}) {
        // Ids run r1, r2, … within one fixture because counter_ starts at zero for each test.
        std::string id = "r";
        id += std::to_string(++counter_);
        test::sendRequest(id, method, args);
        auto messages = MessageLog::instance().waitFinal(id);
        // Each request must produce exactly one final message; if there are more, the last one is
        // still returned so the comparison can show it.
        EXPECT_EQ(messages.size(), 1u) << method;
        auto message = messages.back();
        // The id is dropped so callers can compare against result() and error() without knowing
        // which id was used.
        message.erase("id");
        return message;
    }
    static object result(const value& v) { return {{"event", "result"}, {"value", v}}; }
    static object error(const object& e) { return {{"event", "error"}, {"value", e}}; }

    // The desktop entry that login.set is expected to write, named after the bundle identifier;
    // its presence is how the tests tell whether registration happened.
    fs::path autostartEntry() { return home.root() / ".config/autostart/app.kivo.test.desktop"; }

    test::TemporaryHome home;

private:
    int counter_ = 0;
};

// ---- clipboard.read

platform::Bitmap gradient(std::uint32_t width, std::uint32_t height) {
    // Red is x*30 and green is y*30, so pixel (2,1) is 60,30,128,255; for the widths used here (at
    // most 6) every value stays below 256 and each pixel differs from its neighbours.
    platform::Bitmap bitmap{width, height, {}};
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            bitmap.rgba.insert(bitmap.rgba.end(), {std::uint8_t(x * 30), std::uint8_t(y * 30), 128, 255});
    return bitmap;
}

// The sink stb calls with each chunk of encoded bytes; the context is the std::string being
// filled.
void appendBytes(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), size);
}

std::string jpegOf(const platform::Bitmap& bitmap) {
    std::vector<std::uint8_t> rgb;
    // The alpha byte of each pixel is dropped because the JPEG is written with 3 components.
    for (std::size_t i = 0; i < bitmap.rgba.size(); i += 4)
        rgb.insert(rgb.end(), bitmap.rgba.begin() + i, bitmap.rgba.begin() + i + 3);
    std::string out;
    stbi_write_jpg_to_func(appendBytes, &out, int(bitmap.width), int(bitmap.height), 3, rgb.data(), 95);
    return out;
}

// The image a clipboard.read value carries, decoded; fails the test when its shape is wrong.
std::optional<platform::Bitmap> imageOf(const object& clipboard) {
    // A value without an image gives none without failing, so the caller decides whether an image
    // was expected.
    auto* image = clipboard.if_contains("image");
    if (!image) return std::nullopt;
    // The image must hold exactly mimeType and base64, and it is always PNG, even when the
    // pasteboard held a JPEG.
    EXPECT_EQ(image->as_object().size(), 2u);
    EXPECT_EQ(image->at("mimeType"), "image/png");
    auto png = platform::base64Decode(image->at("base64").as_string());
    EXPECT_TRUE(png) << "not standard Base64";
    if (!png) return std::nullopt;
    // The 8-byte PNG signature is checked before decoding, so a different format that happens to
    // decode still fails.
    EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    return platform::decodeImage(*png);
}

TEST_F(SecondLevelRouterTest, ClipboardReadGivesOnlyTheKindsThePasteboardHolds) {
    auto picture = gradient(6, 4);
    auto png = *platform::encodePng(picture);
    auto jpeg = jpegOf(picture);
    struct Case {
        std::string name;
        std::vector<PasteboardItem> items;
        object expectedText;  // the value without its image
        bool image;
    };
    // Only the kinds that are present appear as keys; a 40-byte truncated PNG next to a bare TIFF
    // header gives no image and no error, and an empty string still yields "text": "".
    const Case cases[] = {
        {"empty", {}, {}, false},
        {"png only", {PasteboardItem{{{type::png, png}}}}, {}, true},
        {"jpeg only", {PasteboardItem{{{type::jpeg, jpeg}}}}, {}, true},
        {"plain text only", {PasteboardItem{{{type::string, "plain words"}}}}, {{"text", "plain words"}}, false},
        {"text, html and url",
         {PasteboardItem{{{type::url, "https://example.com/a"},
                          {type::html, "<p>Words</p>"},
                          {type::string, "Words"}}}},
         {{"text", "Words"}, {"html", "<p>Words</p>"}, {"url", "https://example.com/a"}},
         false},
        {"text beside an image", {PasteboardItem{{{type::string, "caption"}, {type::png, png}}}},
         {{"text", "caption"}}, true},
        {"undecodable image", {PasteboardItem{{{type::png, png.substr(0, 40)}, {type::tiff, "II*"}}}}, {}, false},
        {"empty texts are still texts", {PasteboardItem{{{type::string, ""}}}}, {{"text", ""}}, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& pasteboard = *home->pasteboard;
        pasteboard.clearContents();
        pasteboard.writeItems(c.items);
        auto message = call("clipboard.read");
        // Checked first so as_object is never called on an error message.
        ASSERT_EQ(message.at("event"), "result") << message;
        auto clipboard = message.at("value").as_object();
        // Decoded before the contains check, so its shape checks run whenever an image is present.
        auto image = imageOf(clipboard);
        EXPECT_EQ(clipboard.contains("image"), c.image);
        if (c.image) {
            ASSERT_TRUE(image);
            EXPECT_EQ(image->width, picture.width);
            EXPECT_EQ(image->height, picture.height);
        }
        // After the image is removed, the rest must equal expectedText exactly, so any extra key
        // fails the case.
        clipboard.erase("image");
        EXPECT_EQ(clipboard, c.expectedText);

        // Reading leaves the pasteboard as it was.
        auto after = pasteboard.items();
        // Reading must not add, drop or change items or their representations.
        ASSERT_EQ(after.size(), c.items.size());
        for (std::size_t i = 0; i < after.size(); ++i)
            EXPECT_EQ(after[i].representations, c.items[i].representations);
    }
}

TEST_F(SecondLevelRouterTest, ClipboardReadOfAPngGivesItsPixelsBack) {
    auto picture = gradient(5, 3);
    home->pasteboard->writeItems({PasteboardItem{{{type::png, *platform::encodePng(picture)}}}});
    auto image = imageOf(call("clipboard.read").at("value").as_object());
    ASSERT_TRUE(image);
    // PNG is lossless, so the pixels must match byte for byte; the JPEG case only checks
    // dimensions.
    EXPECT_EQ(image->rgba, picture.rgba);
}

// ---- login.status and login.set

TEST_F(SecondLevelRouterTest, LoginSetRegistersOnlyForTheBooleanTrue) {
    const object off{{"enabled", false}, {"requiresApproval", false}};
    const object on{{"enabled", true}, {"requiresApproval", false}};
    EXPECT_EQ(call("login.status"), result(off));

    struct Case {
        std::string name;
        std::optional<value> enabled;  // none: the key is absent
        bool registers;
    };
    // Only JSON true registers; 1, the string "true", false, a missing key and null all leave the
    // item unregistered, even when it was registered before.
    const Case cases[] = {
        {"true", value(true), true},       {"1", value(1), false},         {"\"true\"", value("true"), false},
        {"false", value(false), false},    {"absent", std::nullopt, false}, {"null", value(nullptr), false},
    };
    for (auto& c : cases) {
        // From either starting state, the outcome depends only on the value given.
        for (bool registeredBefore : {false, true}) {
            SCOPED_TRACE(c.name + (registeredBefore ? " when registered" : " when not registered"));
            // The starting state is set with a real boolean and checked before the case's own
            // value is sent.
            ASSERT_EQ(call("login.set", object{{"enabled", registeredBefore}}), result(registeredBefore ? on : off));
            object args;
            // In the absent case, args stays an empty object.
            if (c.enabled) args["enabled"] = *c.enabled;
            EXPECT_EQ(call("login.set", args), result(c.registers ? on : off));
            // The file on disk, the reply and a fresh login.status must all agree.
            EXPECT_EQ(fs::exists(autostartEntry()), c.registers);
            EXPECT_EQ(call("login.status"), result(c.registers ? on : off));
        }
    }
}

TEST_F(SecondLevelRouterTest, TheAutostartEntryStartsThisExecutable) {
    ASSERT_EQ(call("login.set", object{{"enabled", true}}).at("event"), "result");
    std::ifstream file(autostartEntry());
    std::stringstream text;
    text << file.rdbuf();
    // The running test binary, which the Exec line must name as a quoted absolute path.
    auto executable = fs::read_symlink("/proc/self/exe").string();
    // rfind with position 0 only matches at the start, so this checks that the text begins with
    // the group header.
    EXPECT_EQ(text.str().rfind("[Desktop Entry]\n", 0), 0u) << text.str();
    EXPECT_NE(text.str().find("\nType=Application\n"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("\nExec=\"" + executable + "\"\n"), std::string::npos) << text.str();
}

TEST_F(SecondLevelRouterTest, TheExecKeyQuotesThePathAndRefusesWhatItCannotHold) {
    auto entryText = [&] {
        std::ifstream file(autostartEntry());
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    };
    struct Case {
        std::string name, path;
        std::optional<std::string> exec;  // none: refused
    };
    // Quoting doubles % and puts a backslash before ", `, $ and \, then doubles every backslash;
    // for example a"b is written as a\\"b. Control characters, DEL and invalid UTF-8 are refused,
    // and the line-feed case would otherwise inject a second Exec key.
    const Case cases[] = {
        {"a space", "/opt/Kivo App/kivo", R"("/opt/Kivo App/kivo")"},
        {"a field code", "/opt/100%U/kivo", R"("/opt/100%%U/kivo")"},
        {"the quoting's reserved characters", R"(/opt/a"b`c$d\e/kivo)", R"("/opt/a\\"b\\`c\\$d\\\\e/kivo")"},
        {"UTF-8", "/opt/Caf\xC3\xA9/kivo", "\"/opt/Caf\xC3\xA9/kivo\""},
        {"a line feed", "/opt/a%U\nExec=/bin/sh\n/kivo", std::nullopt},
        {"a carriage return", "/opt/a\rb/kivo", std::nullopt},
        {"a tab", "/opt/a\tb/kivo", std::nullopt},
        {"delete", "/opt/a\x7F/kivo", std::nullopt},
        {"not UTF-8", "/opt/\xFF/kivo", std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the login item with one built for this case's path, so the entry names c.path
        // instead of the test binary.
        home->loginItem = platform::makeAutostartLoginItem(c.path);
        auto message = call("login.set", object{{"enabled", true}});
        if (!c.exec) {
            ASSERT_EQ(message.at("event"), "error") << message;
            EXPECT_EQ(message.at("value").at("code"), "native_error");
            EXPECT_FALSE(fs::exists(autostartEntry()));
            continue;
        }
        ASSERT_EQ(message.at("event"), "result") << message;
        // The whole entry is compared, which fixes the key order and the Name taken from the
        // bundle identifier.
        EXPECT_EQ(entryText(), "[Desktop Entry]\nType=Application\nName=app.kivo.test\nExec=" + *c.exec +
                                   "\nX-GNOME-Autostart-enabled=true\n");
        // Removed so the next refused case can check that no file exists.
        fs::remove(autostartEntry());
    }
}

TEST_F(SecondLevelRouterTest, ALoginItemThatCannotBeWrittenIsANativeError) {
    // A file where the autostart folder should be.
    fs::create_directories(home.root() / ".config");
    // A regular file at the folder's path makes creating the autostart folder fail.
    std::ofstream(home.root() / ".config/autostart") << "in the way";
    auto message = call("login.set", object{{"enabled", true}});
    ASSERT_EQ(message.at("event"), "error");
    EXPECT_EQ(message.at("value").at("code"), "native_error");
    EXPECT_FALSE(message.at("value").at("message").as_string().empty());
    // A failed write leaves the item reported as off.
    EXPECT_EQ(call("login.status"), result(object{{"enabled", false}, {"requiresApproval", false}}));
}

// ---- dispatch

TEST_F(SecondLevelRouterTest, NamesAreMatchedExactly) {
    // Case changes, surrounding spaces, a newline, bare area names, the empty name and unknown
    // names all get the router's own refusal.
    for (const char* method : {"Clipboard.read", "clipboard.Read", "CLIPBOARD.READ", "clipboard.read ",
                               " clipboard.read", "clipboard.read\n", "login.Status", "login.status ",
                               "Login.set", "login.set ", "login.SET", "login", "clipboard", "", "qa", "QA.selected",
                               "Qa.selected", "notifications", "Notifications.sync", "nonsense.method"}) {
        EXPECT_EQ(call(method), error(kUnsupported)) << '"' << method << '"';
    }
    // Nothing was registered by the near-misses of login.set.
    EXPECT_FALSE(fs::exists(autostartEntry()));
}

TEST_F(SecondLevelRouterTest, QaMethodsAreRefusedInReleaseChannels) {
    // One bundle has no channel key and the other names appstore; both must refuse qa methods.
    const object bundles[] = {
        {{"BundleIdentifier", "app.kivo.test"}},
        {{"BundleIdentifier", "app.kivo.test"}, {"KivoDistributionChannel", "appstore"}},
    };
    for (auto& bundle : bundles) {
        home.setBundle(bundle);
        for (const char* method : {"qa.selected", "qa.select", "qa.clear", "qa.", "qa.unknown", "qa.selected "})
            EXPECT_EQ(call(method, object{{"url", "https://example.com/qa.json"}}), error(kQaDisabled))
                << method << " with " << boost::json::serialize(bundle);
    }
}

TEST_F(SecondLevelRouterTest, NamesOfKnownAreasThatNoRowListsAreRefused) {
    // Names under known prefixes still get the router's refusal when the part after the dot
    // differs in case, spacing or wording, or is empty.
    for (const char* method : {"auth.signInWithApple ", "auth.signin", "drag.Start", "drag.", "capture.",
                               "capture.unknown", "capture.Pending", "capture.pending ", "apple.Permission",
                               "apple.unknown"}) {
        EXPECT_EQ(call(method), error(kUnsupported)) << method;
    }
}

TEST_F(SecondLevelRouterTest, UnknownNotificationNamesAreTheHandlersToRefuse) {
    for (const char* method : {"notifications.status", "notifications.nothing", "notifications."})
        EXPECT_EQ(call(method), error(errorValue("unsupported", "Unknown notification operation."))) << method;
}

}  // namespace
}  // namespace kivo
