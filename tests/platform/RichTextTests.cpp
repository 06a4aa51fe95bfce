// Flattened rich text: its plain text, its attachments in text order, and damaged or hostile
// archives.

#include "platform/clipboard/RichText.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

using platform::readFlatRtfd;
using platform::writeFlatRtfd;

const std::string kMark = "\xEF\xBF\xBC";  // U+FFFC

std::string attachmentGroup(const std::string& name, const std::string& placeholder = "\xAC") {
    return "{{\\NeXTGraphic " + name + " \\width640 \\height480 \\appleattachmentpadding0}" + placeholder + "}";
}

// Wraps a body in a header with font and color tables, which the reader must skip as destinations,
// so the body is the only text in each case.
std::string document(const std::string& body) {
    return "{\\rtf1\\ansi\\ansicpg1252\\cocoartf2709\n"
           "{\\fonttbl\\f0\\fswiss\\fcharset0 Helvetica;}\n"
           "{\\colortbl;\\red255\\green255\\blue255;}\n"
           "\\pard\\f0\\fs24 \\cf0 " +
           body + "}";
}

TEST(RichText, AttachmentsComeInTextOrderWithTheirFiles) {
    // The files are listed out of text order, and missing.gif has none, so the attachment list has
    // to follow the RTF and not the archive. The PNG bytes are built with an explicit length of 9
    // so that the embedded NUL is kept.
    auto flat = writeFlatRtfd(document("Before " + attachmentGroup("first.png") + " middle\\\n" +
                                       attachmentGroup("notes.txt", "\\'ac") + attachmentGroup("Pasted Graphic.tiff") +
                                       attachmentGroup("bundle.pkg") + attachmentGroup("missing.gif") + " after."),
                              {{"Pasted Graphic.tiff", "TIFF"},
                               {"notes.txt", "plain"},
                               {"first.png", std::string("PNG\0bytes", 9)},
                               {"bundle.pkg/", ""},
                               {"bundle.pkg/inner", "x"}});
    auto text = readFlatRtfd(flat);
    ASSERT_TRUE(text);
    // Each of the five groups becomes one mark. A backslash before a newline is a paragraph break,
    // so "middle\\\n" reads as "middle\n".
    EXPECT_EQ(text->text, "Before " + kMark + " middle\n" + kMark + kMark + kMark + kMark + " after.");
    struct Expected {
        std::string name;
        std::optional<std::string> contents;
        bool regular;
        bool found;
    };
    // Listed in text order. The folder has no contents and is not regular, and missing.gif keeps
    // its preferred name but gets no fileName.
    const Expected expected[] = {
        {"first.png", std::string("PNG\0bytes", 9), true, true},
        {"notes.txt", "plain", true, true},
        {"Pasted Graphic.tiff", "TIFF", true, true},
        {"bundle.pkg", std::nullopt, false, true},
        {"missing.gif", std::nullopt, false, false},
    };
    // This is an ASSERT so that the indexed loop below cannot read past the attachments.
    ASSERT_EQ(text->attachments.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].name);
        auto& a = text->attachments[i];
        EXPECT_EQ(a.preferredFileName, expected[i].name);
        EXPECT_EQ(a.fileName, expected[i].found ? std::optional(expected[i].name) : std::nullopt);
        EXPECT_EQ(a.contents, expected[i].contents);
        EXPECT_EQ(a.isRegularFile, expected[i].regular);
    }
}

TEST(RichText, PlainTextOfRtf) {
    struct Case {
        const char* name;
        std::string rtf;
        std::string text;
    };
    const Case cases[] = {
        {"paragraphs, lines and tabs", document("a\\par b\\line c\\tab d\r\ne\\\nf"),
         "a\nb\xE2\x80\xA8" "c\td" "e\nf"},
        {"escaped braces and backslash", document("\\{x\\} \\\\"), "{x} \\"},
        {"control word delimiters", document("\\b bold\\b0  two\\i0\\par x"), "bold two\nx"},
        {"cp1252 hex bytes", document("caf\\'e9 \\'80\\'96\\'81"), "caf\xC3\xA9 \xE2\x82\xAC\xE2\x80\x93\xEF\xBF\xBD"},
        {"raw high bytes in cp1252", document("caf\xE9"), "caf\xC3\xA9"},
        {"unknown code page", "{\\rtf1\\ansi\\ansicpg1251 \\'e9x}", "\xEF\xBF\xBDx"},
        {"unicode with one fallback character", document("\\u8364?x"), "\xE2\x82\xAC" "x"},
        {"negative unicode values", document("\\u-4064?"), "\xEF\x80\xA0"},
        {"surrogate pair", document("\\u-10179?\\u-8704?"), "\xF0\x9F\x98\x80"},
        {"lone surrogate", document("\\u-10179?x"), "\xEF\xBF\xBDx"},
        {"\\uc2 skips two fallbacks, hex bytes counting as one", document("\\uc2\\u233\\'65\\'cc!"), "\xC3\xA9!"},
        {"\\uc0 skips nothing", document("\\uc0\\u233 e"), "\xC3\xA9" "e"},
        {"\\uc is scoped to its group", document("{\\uc3 a}\\u233??"), "a\xC3\xA9?"},
        {"a group ends the fallback", document("{\\u233}x"), "\xC3\xA9x"},
        {"skipped destinations",
         document("{\\stylesheet{\\s1 Normal;}}{\\info{\\title T}}{\\*\\generator W;}"
                  "{\\pict\\pngblip 89504e47}{\\*\\expandedcolortbl;;}text"),
         "text"},
        {"binary data is not parsed", document("{\\*\\blob\\bin2 }}}after"), "after"},
        {"nested groups keep their text", document("{a{b{c}}d}"), "abcd"},
        {"symbols", document("a\\~b\\-c\\_d"), "a\xC2\xA0" "bc\xE2\x80\x91" "d"},
        {"text after the document is ignored", document("x") + "trailing", "x"},
        {"unterminated document keeps its text", "{\\rtf1 open {group", "open group"},
        {"attachment placeholder only swallowed when it is ¬", document(attachmentGroup("a.png", "x")),
         kMark + "x"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Round-trips through the writer with no attachments, so each case exercises only the RTF
        // reader.
        auto text = readFlatRtfd(writeFlatRtfd(c.rtf, {}));
        ASSERT_TRUE(text);
        EXPECT_EQ(text->text, c.text);
    }
}

// Recomputes the checksum of the header block at `at`.
void reseal(std::string& archive, std::size_t at) {
    // The ustar checksum sums all 512 bytes with its own 8-byte field counted as spaces. For
    // example, an all-NUL block sums to 8 × 32 = 256, which is written as "000400".
    archive.replace(at + 148, 8, 8, ' ');
    unsigned sum = 0;
    // Each byte is cast to unsigned char so that high bytes add 128–255 instead of sign-extending.
    for (std::size_t i = at; i < at + 512; ++i) sum += static_cast<unsigned char>(archive[i]);
    char digits[16];
    std::snprintf(digits, sizeof digits, "%06o", sum);
    // Copies 7 bytes, the six octal digits plus the NUL written by snprintf, which leaves the
    // field's last byte a space.
    archive.replace(at + 148, 7, digits, 7);
}

// One ustar header block.
std::string header(const std::string& name, std::uint64_t size, char type, const std::string& prefix = "") {
    // Fields that are not written stay NUL. Name is at 0, mode at 100, size at 124, type at 156,
    // magic and version at 257, and prefix at 345.
    std::string h(512, '\0');
    h.replace(0, name.size(), name);
    h.replace(100, 7, "0000644");
    char digits[16];
    // The size is written as eleven octal digits; for example, 700 becomes "00000001274".
    std::snprintf(digits, sizeof digits, "%011llo", static_cast<unsigned long long>(size));
    h.replace(124, 11, digits);
    h[156] = type;
    // An explicit length of 8 is needed because the literal contains a NUL between the magic and
    // the version.
    h.replace(257, 8, std::string("ustar\0" "00", 8));
    h.replace(345, prefix.size(), prefix);
    reseal(h, 0);
    return h;
}

std::string member(const std::string& name, const std::string& contents, char type = '0',
                   const std::string& prefix = "") {
    // Pads the contents to a multiple of 512. The outer % 512 makes the padding 0 when the size is
    // already a multiple, so 700 bytes get 324 and 0 bytes get none.
    std::string padding((512 - contents.size() % 512) % 512, '\0');
    return header(name, contents.size(), type, prefix) + contents + padding;
}

TEST(RichText, ArchiveMembers) {
    // A name longer than the name field continues from the prefix field.
    const std::string longName = std::string(60, 'f') + "/" + std::string(90, 'n') + ".png";
    const std::string rtf = document(attachmentGroup("a.png") + attachmentGroup("../secret") +
                                     attachmentGroup("/etc/passwd") + attachmentGroup("link.png") +
                                     attachmentGroup(longName));
    // Two zero blocks mark the end of the archive.
    const std::string end(1024, '\0');
    // This covers a leading "./", a.png stored twice, names that climb out or are absolute, a
    // symlink of type '2', and a name split into a 60-byte prefix and a 94-byte name.
    auto archive = member("./TXT.rtf", rtf) + member("a.png", "old") + member("../secret", "s") +
                   member("/etc/passwd", "p") + member("link.png", "", '2') + member("a.png", "new") +
                   member(std::string(90, 'n') + ".png", "long", '0', std::string(60, 'f')) + end;
    auto text = readFlatRtfd(archive);
    ASSERT_TRUE(text);
    ASSERT_EQ(text->attachments.size(), 5u);
    EXPECT_EQ(text->attachments[0].contents, "new");  // the later of two members
    // The escaping names and the symlink give no contents and are not regular files.
    for (int i : {1, 2, 3}) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(text->attachments[i].contents);
        EXPECT_FALSE(text->attachments[i].isRegularFile);
    }
    EXPECT_FALSE(text->attachments[1].fileName);
    EXPECT_FALSE(text->attachments[2].fileName);
    // The prefix and the name, joined by "/", make up the full name.
    EXPECT_EQ(text->attachments[4].fileName, longName);
    EXPECT_EQ(text->attachments[4].contents, "long");

    // The writer splits long names the same way, and refuses what does not fit.
    auto written = readFlatRtfd(writeFlatRtfd(document(attachmentGroup(longName)), {{longName, "deep"}}));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->attachments.at(0).contents, "deep");
    // A 101-character name with no slash cannot be split between prefix and name.
    EXPECT_THROW(writeFlatRtfd("{\\rtf1}", {{std::string(101, 'x'), ""}}), std::invalid_argument);
}

TEST(RichText, DamagedArchivesAreRefused) {
    // With 700 bytes, the contents span two blocks. The cases below rely on TXT.rtf's header being
    // in block 0, its text in block 1, and a.png's header in block 2.
    auto valid = writeFlatRtfd(document("x" + attachmentGroup("a.png")), {{"a.png", std::string(700, 'p')}});
    auto badChecksum = valid;
    // Changes a name byte without resealing, so the stored checksum no longer matches.
    badChecksum[0] = 'X';
    auto hugeSize = valid;
    // Eleven octal sevens claim 8,589,934,591 bytes. The block is resealed so that only the size
    // is wrong.
    hugeSize.replace(512 * 2 + 124, 11, "77777777777");
    reseal(hugeSize, 512 * 2);
    auto base256 = valid;
    // A set high bit in the size field's first byte marks the tar base-256 size form.
    base256[124] = '\x80';
    reseal(base256, 0);
    std::string deep = "{\\rtf1 ";
    // Opens 5,000 groups and closes none, to test the reader's nesting limit.
    for (int i = 0; i < 5000; ++i) deep += "{";
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"empty", ""},
        {"plain RTF, not archived", document("x")},
        {"bad header checksum", badChecksum},
        {"member size beyond the data", hugeSize},
        {"attachment cut short", valid.substr(0, 512 * 3 + 100)},
        {"no TXT.rtf", member("other.rtf", document("x")) + std::string(1024, '\0')},
        {"TXT.rtf is a folder", member("TXT.rtf/", "", '5') + std::string(1024, '\0')},
        {"TXT.rtf is not RTF", writeFlatRtfd("plain text", {})},
        {"groups nested too deeply", writeFlatRtfd(deep, {})},
        {"base-256 size", base256},
    };
    for (auto& c : cases) EXPECT_FALSE(readFlatRtfd(c.bytes)) << c.name;

    // Cut anywhere, or with any one byte changed, nothing breaks.
    for (std::size_t n = 0; n < valid.size(); n += 7) (void)readFlatRtfd(valid.substr(0, n));
    // Flips each byte of the first three blocks (3 × 512 = 1536), covering both headers and the
    // text. XOR with 0x5A always changes the byte. The result is ignored, so the loop only
    // requires that reading returns.
    for (std::size_t i = 0; i < 1536; ++i) {
        auto copy = valid;
        copy[i] = char(copy[i] ^ 0x5A);
        (void)readFlatRtfd(copy);
    }
}

}  // namespace
}  // namespace kivo
