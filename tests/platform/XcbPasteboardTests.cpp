// The desktop's clipboard read through XCB from a private X display, served by xclip for the
// plain cases and by an owner of our own for several targets, INCR and owners that misbehave.

#include "platform/clipboard/Pasteboard.h"
#include "platform/types/Image.h"
#include "tests/support/ClipboardOwner.h"
#include "tests/support/Files.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/VirtualDisplay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

namespace kivo {
namespace {

using namespace std::chrono_literals;
using platform::PasteboardItem;
using test::ClipboardOwner;
using Answer = ClipboardOwner::Answer;
namespace type = platform::pasteboard_type;
using Representations = std::vector<std::pair<std::string, std::string>>;

// Flattens the items into their representation lists, in item order, so one EXPECT_EQ compares
// every type and byte string at once; no items gives an empty vector, which is what the cases that
// expect nothing compare against.
std::vector<Representations> representationsOf(const std::vector<PasteboardItem>& items) {
    std::vector<Representations> all;
    for (auto& item : items) all.push_back(item.representations);
    return all;
}

// Seeded with the size, so a given size always yields the same bytes. Each char keeps only the low
// byte of a 64-bit draw, so NULs and bytes that are not valid UTF-8 occur, and any decoding on the
// way would change them.
std::string randomBytes(std::size_t size) {
    std::mt19937_64 random(size);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    return bytes;
}

// Each test gets its own temporary home and its own virtual display, and every reader made here
// connects to that display by name.
class XcbPasteboardTest : public ::testing::Test {
protected:
    // The defaults are a 20 s time limit for a target and a byte cap of 256 << 20 = 268,435,456
    // bytes. Tests lower them to reach the failure paths; for example, pasteboard(2s, 1 << 20)
    // drops any target longer than 1,048,576 bytes.
    std::shared_ptr<platform::Pasteboard> pasteboard(std::chrono::milliseconds limit = 20s,
                                                     std::size_t maxTargetBytes = std::size_t{256} << 20) {
        platform::XcbPasteboardOptions options;
        options.display = display.name();
        options.targetLimit = limit;
        options.maxTargetBytes = maxTargetBytes;
        return platform::makeXcbPasteboard(options);
    }

    test::TemporaryHome home;
    test::VirtualDisplay display;
};

TEST_F(XcbPasteboardTest, ReadsWhatXclipServes) {
    // 24 bytes: four for each of the 3 × 2 pixels.
    platform::Bitmap picture{3, 2, std::vector<std::uint8_t>(24, 0x7F)};
    // Dereferenced unchecked, so the test relies on encoding succeeding. The png case expects
    // these exact bytes back, so the reader passes PNG data through unchanged.
    auto png = *platform::encodePng(picture);
    // Not decoded on the way: any bytes pass, a NUL among them.
    std::string tiff("II*\0\x08\0\0\0\xFF\x01", 10);
    struct Case {
        std::string name, target, served;
        std::vector<Representations> expected;
    };
    // In the first case the stray 0xFF and the lead byte 0xC3, cut off by a space, each become one
    // U+FFFD. In the uri-list case the # line and the blank line are dropped, the spaces around a
    // URI are trimmed, an upper-case FILE scheme still counts as a file and is kept as written,
    // and each URI is its own item.
    const Case cases[] = {
        {"text with invalid UTF-8 repaired", "UTF8_STRING", "caf\xC3\xA9 \xFF\xC3 end",
         {{{type::string, "caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD end"}}}},
        {"text as text/plain;charset=utf-8", "text/plain;charset=utf-8", "plain", {{{type::string, "plain"}}}},
        {"an empty text is a text", "UTF8_STRING", "", {{{type::string, ""}}}},
        {"html", "text/html", "<p>Hi &amp; bye</p>", {{{type::html, "<p>Hi &amp; bye</p>"}}}},
        {"a uri-list: one item a URI, files and links in order", "text/uri-list",
         "# copied\r\nfile:///tmp/a%20b.txt\r\nhttps://example.com/x?y=1\r\n\r\n  FILE:///srv/c \r\n",
         {{{type::fileUrl, "file:///tmp/a%20b.txt"}},
          {{type::url, "https://example.com/x?y=1"}},
          {{type::fileUrl, "FILE:///srv/c"}}}},
        {"png", "image/png", png, {{{type::png, png}}}},
        {"tiff", "image/tiff", tiff, {{{type::tiff, tiff}}}},
        {"only a target it cannot use", "application/octet-stream", "bytes", {}},
    };
    // One reader serves every case, so each items() call must ask the current owner afresh rather
    // than reuse an earlier answer.
    auto reader = pasteboard();
    EXPECT_TRUE(reader->items().empty()) << "a clipboard nobody owns is empty";
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same file is overwritten for each case. The owner is destroyed at the end of the
        // iteration, so each case reads only its own target.
        auto file = home.root() / "served";
        test::writeFile(file, c.served);
        test::XclipOwner owner(display.name(), c.target, file);
        EXPECT_EQ(representationsOf(reader->items()), c.expected);
    }
}

// UTF8_STRING wins over text/plain;charset=utf-8 even though it is listed later. The first URI
// joins the first item as a url, while the file URL becomes a second item.
TEST_F(XcbPasteboardTest, SeveralTargetsFetchesOnlyWhatItUses) {
    // UTF-16 with a byte order mark, as some browsers write HTML: a euro sign and an emoji (a
    // surrogate pair).
    const char kHtml16[] = "\xFF\xFE<\0b\0>\0\xAC\x20 \0\x3D\xD8\x00\xDE<\0/\0b\0>\0";
    // Subtracting 1 drops only the array's terminating NUL. Building the string from the pointer
    // alone would stop at the first embedded NUL.
    std::string html16(kHtml16, sizeof kHtml16 - 1);
    // 16 bytes: four for each of the 2 × 2 pixels.
    auto png = *platform::encodePng(platform::Bitmap{2, 2, std::vector<std::uint8_t>(16, 0x40)});
    ClipboardOwner owner(display.name(), {
                                             {"application/x-private", "ignored"},
                                             {"text/plain;charset=utf-8", "second text"},
                                             {"UTF8_STRING", "first text"},
                                             {"text/html", html16},
                                             {"text/uri-list", "https://a.example/\nfile:///x/y\n"},
                                             {"image/jpeg", "jpeg bytes"},
                                             {"image/png", png},
                                         });
    EXPECT_EQ(representationsOf(pasteboard()->items()),
              (std::vector<Representations>{
                  {{type::string, "first text"},
                   {type::html, "<b>\xE2\x82\xAC \xF0\x9F\x98\x80</b>"},
                   {type::url, "https://a.example/"},
                   {type::png, png}},
                  {{type::fileUrl, "file:///x/y"}},
              }));
    // The private target, the second text type and image/jpeg never appear here. Sorting lets this
    // test ignore the order of the requests.
    auto requested = owner.requested();
    std::sort(requested.begin(), requested.end());
    EXPECT_EQ(requested,
              (std::vector<std::string>{"TARGETS", "UTF8_STRING", "image/png", "text/html", "text/uri-list"}));
}

TEST_F(XcbPasteboardTest, TwentyMebibyteImageOverIncr) {
    // 20 << 20 = 20,971,520 bytes. The incrTransfers() check below shows that the owner sent them
    // as one INCR transfer.
    auto image = randomBytes(std::size_t{20} << 20);
    ClipboardOwner owner(display.name(), {{"image/png", image}});
    auto items = pasteboard()->items();
    ASSERT_EQ(items.size(), 1u);
    ASSERT_EQ(items[0].representations.size(), 1u);
    EXPECT_EQ(items[0].representations[0].first, type::png);
    // Compared with == rather than EXPECT_EQ, so that a mismatch prints a short message instead of
    // two 20 MiB strings.
    EXPECT_TRUE(items[0].representations[0].second == image) << "the bytes differ";
    EXPECT_EQ(owner.incrTransfers(), 1);
}

TEST_F(XcbPasteboardTest, WhatTheOwnerDoesNotDeliverIsLeftOut) {
    const ClipboardOwner::Target text{"UTF8_STRING", "kept"};
    const Representations keptText{{type::string, "kept"}};
    struct Case {
        std::string name;
        std::vector<ClipboardOwner::Target> targets;
        Answer targetsAnswer;
        std::vector<Representations> expected;
    };
    // When TARGETS fails, nothing is read, not even the offered text. When one target fails or
    // does not decode, the others are still read, and images fall back from png to tiff. The size
    // cases pit the owner's 2 MiB pieces against the reader's 1 MiB cap: 3 << 20 bytes exceed a
    // piece and go over INCR, while 1,048,577 bytes go in one piece but are one byte over the cap.
    const Case cases[] = {
        {"targets never answered", {text}, Answer::never, {}},
        {"targets refused", {text}, Answer::refuse, {}},
        {"html never answered", {text, {"text/html", "<p>", Answer::never}}, Answer::data, {keptText}},
        {"the first text type refused, the second is read",
         {{"UTF8_STRING", "lost", Answer::refuse}, {"text/plain;charset=utf-8", "kept"}}, Answer::data, {keptText}},
        {"png refused, tiff is read",
         {{"image/png", "png", Answer::refuse}, {"image/tiff", "tiff"}}, Answer::data, {{{type::tiff, "tiff"}}}},
        {"a png that does not decode gives way to the tiff",
         {{"image/png", "\x89PNG\r\n\x1a\n broken"}, {"image/tiff", "tiff"}}, Answer::data,
         {{{type::tiff, "tiff"}}}},
        {"an INCR transfer that stalls", {text, {"image/png", randomBytes(300'000), Answer::stallIncr}}, Answer::data,
         {keptText}},
        {"more than the limit over INCR", {text, {"image/png", randomBytes(3 << 20)}}, Answer::data, {keptText}},
        {"more than the limit at once", {text, {"text/html", randomBytes((1 << 20) + 1)}}, Answer::data, {keptText}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh owner and a fresh reader for each case, with a 2 s limit so that a stall ends
        // the target quickly.
        ClipboardOwner owner(display.name(), c.targets, c.targetsAnswer, std::size_t{2} << 20);
        // Long enough for a loaded machine to read what is delivered.
        EXPECT_EQ(representationsOf(pasteboard(2s, 1 << 20)->items()), c.expected);
    }
}

TEST_F(XcbPasteboardTest, AnOwnerThatMissesADeadlineIsAskedNothingMore) {
    using namespace std::string_literals;
    const std::vector<ClipboardOwner::Target> rest{
        {"text/uri-list", "https://example.com/\n"}, {"image/png", "png"}, {"image/tiff", "tiff"}};
    // Appends the same three later targets to each case's leading ones. Every case therefore
    // offers a URL and two images that a reader which has stopped asking must never request.
    auto with = [&](std::vector<ClipboardOwner::Target> first) {
        first.insert(first.end(), rest.begin(), rest.end());
        return first;
    };
    struct Case {
        std::string name;
        std::vector<ClipboardOwner::Target> targets;
        std::vector<Representations> expected;
        std::vector<std::string> requested;
    };
    // Ten parts, each sent well within the limit, the whole well past it.
    const ClipboardOwner::Target trickle{"text/html", std::string(10 * 1024, 'h'), Answer::data, 600ms};
    // In the first two cases the reader stops after UTF8_STRING times out: text/html and
    // text/plain;charset=utf-8 are never asked for. After a stalled or too slow html target, only
    // the text read before it is kept.
    const Case cases[] = {
        {"nothing answered", with({{"UTF8_STRING", "lost", Answer::never}, {"text/html", "<p>", Answer::never}}), {},
         {"TARGETS", "UTF8_STRING"}},
        {"the first text type never answered",
         with({{"UTF8_STRING", "lost", Answer::never}, {"text/plain;charset=utf-8", "unasked"}}), {},
         {"TARGETS", "UTF8_STRING"}},
        {"an INCR transfer that stalls",
         with({{"UTF8_STRING", "kept"}, {"text/html", "<p>"s + std::string(2048, 'x'), Answer::stallIncr}}),
         {{{type::string, "kept"}}}, {"TARGETS", "UTF8_STRING", "text/html"}},
        {"an INCR transfer slower than the limit as a whole", with({{"UTF8_STRING", "kept"}, trickle}),
         {{{type::string, "kept"}}}, {"TARGETS", "UTF8_STRING", "text/html"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClipboardOwner owner(display.name(), c.targets, Answer::data, 1024);
        // Long enough for a loaded machine to read what is delivered.
        EXPECT_EQ(representationsOf(pasteboard(3s)->items()), c.expected);
        // Not sorted, unlike the earlier test, so the order of the requests is checked as well.
        EXPECT_EQ(owner.requested(), c.requested);
    }
}

TEST_F(XcbPasteboardTest, WithoutADisplayTheClipboardIsEmpty) {
    ClipboardOwner owner(display.name(), {{"UTF8_STRING", "on the display"}});
    // Copied at once, because setenv in the loop may overwrite the storage that getenv's pointer
    // refers to.
    const char* saved = std::getenv("DISPLAY");
    std::string savedDisplay = saved ? saved : "";
    // The loop uses only EXPECT checks, so it always reaches the restore of DISPLAY after it.
    struct Case {
        std::string name;
        const char* environment;  // DISPLAY, or null for none
        std::optional<std::string> option;
        bool reads;
    };
    const Case cases[] = {
        {"DISPLAY names the display", display.name().c_str(), std::nullopt, true},
        {"no DISPLAY", nullptr, std::nullopt, false},
        {"an empty DISPLAY", "", std::nullopt, false},
        // Xvfb -displayfd takes the lowest free number, so no test's server is found there.
        {"a display nobody serves", nullptr, ":65000", false},
        {"a screen the display lacks", nullptr, display.name() + ".7", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.environment) ::setenv("DISPLAY", c.environment, 1);
        else ::unsetenv("DISPLAY");
        platform::XcbPasteboardOptions options;
        // Left as nullopt in the first three cases, so the reader falls back to DISPLAY. An unset
        // or empty DISPLAY, like a display or screen that does not exist, gives an empty clipboard
        // rather than an error.
        options.display = c.option;
        std::vector<Representations> expected;
        if (c.reads) expected = {{{type::string, "on the display"}}};
        EXPECT_EQ(representationsOf(platform::makeXcbPasteboard(options)->items()), expected);
    }
    if (saved) ::setenv("DISPLAY", savedDisplay.c_str(), 1);
    else ::unsetenv("DISPLAY");
}

}  // namespace
}  // namespace kivo
