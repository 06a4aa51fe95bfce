// Property lists: both forms read back what the writers wrote, documents of each form, and
// damaged or hostile input.

#include "platform/clipboard/PropertyList.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kivo {
namespace {

namespace plist = platform::plist;
using plist::Array;
using plist::Data;
using plist::Date;
using plist::Dictionary;
using plist::Value;

// The shape of a web archive, with a value of every type the XML form holds.
Value sampleArchive() {
    // Builds one resource dictionary, used for the main resource and for both subresources.
    auto resource = [](std::string mime, std::string bytes, std::string url) {
        return Value(Dictionary{{{"WebResourceMIMEType", Value(std::move(mime))},
                                 {"WebResourceData", Value(Data{std::move(bytes)})},
                                 {"WebResourceURL", Value(std::move(url))}}});
    };
    // The values cover integer extremes, reals, booleans, a date, text holding control, markup and
    // four-byte characters, and empty containers of each kind, so both writers meet every case.
    return Dictionary{{
        {"WebMainResource", resource("text/html", "<p>caf\xC3\xA9 & <b>bold</b></p>", "https://example.com/")},
        {"WebSubresources",
         Array{resource("image/png", std::string("\x89PNG\r\n\x1a\n\0\0\xff", 11), "https://example.com/a.png"),
               resource("text/css", "p{}", "https://example.com/s.css")}},
        {"numbers", Array{std::int64_t{0}, std::int64_t{255}, std::int64_t{65536}, std::int64_t{-1},
                          std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), 0.5,
                          -1e300}},
        {"flags", Array{true, false}},
        {"when", Date{-31622400}},  // 2000-01-01, before the epoch
        {"text", "tab\tline\ncr\r<&>\"' \xF0\x9F\x98\x80 \x01"},
        {"empty", Array{Dictionary{}, Array{}, "", Data{}}},
    }};
}

TEST(PropertyList, BothWritersAreReadBackExactly) {
    auto original = sampleArchive();
    // Each writer's output is parsed back and must equal the original exactly, keys and types
    // included.
    for (auto& [form, bytes] :
         {std::pair{"binary", plist::writeBinary(original)}, std::pair{"xml", plist::writeXml(original)}}) {
        SCOPED_TRACE(form);
        auto parsed = plist::parse(bytes);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(*parsed, original);
    }
    // What only the binary form holds.
    Value binaryOnly = Array{plist::Null{}, plist::Uid{7}, plist::Uid{0x1234567890}, Date{0.25}};
    EXPECT_EQ(plist::parse(plist::writeBinary(binaryOnly)), binaryOnly);
    // Many objects need wider references and offsets, and counts in their own integer.
    Array wide;
    // 70000 values exceed the 65535 indices that two bytes can address, so the writer must pick
    // wider references.
    for (int i = 0; i < 70000; ++i) wide.push_back(std::int64_t{i});
    EXPECT_EQ(plist::parse(plist::writeBinary(Value(wide))), Value(wide));
}

TEST(PropertyList, TheXmlWriterRefusesWhatItsFormCannotHold) {
    // A Null, and a date too large for the XML date form, make the XML writer throw instead of
    // writing.
    EXPECT_THROW(plist::writeXml(Value(Array{plist::Null{}})), std::invalid_argument);
    EXPECT_THROW(plist::writeXml(Value(Date{1e300})), std::invalid_argument);
    // A Uid is written as a dictionary whose CF$UID key holds the number, and it reads back as
    // that dictionary rather than as a Uid.
    auto uid = plist::parse(plist::writeXml(Value(plist::Uid{5})));
    ASSERT_TRUE(uid && uid->dictionary());
    EXPECT_EQ(*uid->dictionary()->find("CF$UID"), Value(std::int64_t{5}));
}

// Wraps body in a prolog, a document type line and the plist root element.
std::string xml(std::string body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//X//DTD PLIST 1.0//EN\" \"http://example.com/p.dtd\">\n"
           "<plist version=\"1.0\">" +
           body + "</plist>\n";
}

TEST(PropertyList, XmlDocuments) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::string document;
        std::optional<Value> expected;
    };
    // A case with no expected value must be refused. The accepted cases show the reader's rules:
    // references decode to UTF-8, comments vanish while CDATA stays literal, whitespace around
    // data and integer text is skipped, 1e999 becomes infinity, and a repeated key keeps the later
    // value at the first key's place.
    const Case cases[] = {
        {"entities", xml("<string>&amp;&lt;&gt;&quot;&apos; &#65;&#x42;&#xe9;&#x1F600;</string>"),
         Value("&<>\"' AB\xC3\xA9\xF0\x9F\x98\x80")},
        {"cdata and comments", xml("<string>a<![CDATA[<b>&amp;]]><!-- gone -->z</string>"), Value("a<b>&amp;z")},
        {"base64 spread over lines", xml("<data>\n\tAAEC\n\t/w==\n</data>"), Value(Data{std::string("\0\1\2\xff", 4)})},
        {"empty elements", xml("<array><string/><data/><dict/><array/><true/><false></false></array>"),
         Value(Array{"", Data{}, Dictionary{}, Array{}, true, false})},
        {"integers", xml("<array><integer> -42 </integer><integer>+7</integer>"
                         "<integer>9223372036854775807</integer></array>"),
         Value(Array{std::int64_t{-42}, std::int64_t{7}, std::numeric_limits<std::int64_t>::max()})},
        {"reals", xml("<array><real>1.5e3</real><real>-.25</real><real>+infinity</real><real>-inf</real>"
                      "<real>1e999</real></array>"),
         Value(Array{1500.0, -0.25, inf, -inf, inf})},
        {"dates", xml("<array><date>2001-01-01T00:00:00Z</date><date>2024-02-29T12:30:05Z</date></array>"),
         Value(Array{Date{0}, Date{730902605}})},
        {"duplicate key: the later value, in the first place",
         xml("<dict><key>a</key><integer>1</integer><key>b</key><true/><key>a</key><integer>2</integer></dict>"),
         Value(Dictionary{{{"a", std::int64_t{2}}, {"b", true}}})},
        {"byte order mark and no prolog", "\xEF\xBB\xBF<plist><string>x</string></plist>", Value("x")},

        {"unknown entity", xml("<string>&nbsp;</string>"), std::nullopt},
        {"NUL character reference", xml("<string>&#0;</string>"), std::nullopt},
        {"surrogate reference", xml("<string>&#xD800;</string>"), std::nullopt},
        {"unterminated entity", xml("<string>&amp</string>"), std::nullopt},
        {"mismatched end tag", xml("<string>x</data>"), std::nullopt},
        {"element inside a string", xml("<string>a<b/>c</string>"), std::nullopt},
        {"key without value", xml("<dict><key>a</key></dict>"), std::nullopt},
        {"value without key", xml("<dict><string>a</string></dict>"), std::nullopt},
        {"text between elements", xml("<array>x<true/></array>"), std::nullopt},
        {"bad base64", xml("<data>AAE*</data>"), std::nullopt},
        {"integer overflow", xml("<integer>9223372036854775808</integer>"), std::nullopt},
        {"integer with text", xml("<integer>12abc</integer>"), std::nullopt},
        {"real that is a word", xml("<real>infinite</real>"), std::nullopt},
        {"impossible date", xml("<date>2023-02-29T00:00:00Z</date>"), std::nullopt},
        {"date without zone", xml("<date>2023-02-28T00:00:00</date>"), std::nullopt},
        {"unknown element", xml("<set/>"), std::nullopt},
        {"two root values", xml("<true/><false/>"), std::nullopt},
        {"empty plist", xml(""), std::nullopt},
        {"no plist element", "<?xml version=\"1.0\"?><string>x</string>", std::nullopt},
        {"content after the document", xml("<true/>") + "<true/>", std::nullopt},
        {"cut short", xml("<dict><key>a</key><string>abc").substr(0, 90), std::nullopt},
        {"invalid UTF-8", xml("<string>\xC3\x28</string>"), std::nullopt},
        {"empty input", "", std::nullopt},
        {"not a property list", "{\"json\": true}", std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // parse returns an optional Value, so a refused document compares equal only to nullopt.
        EXPECT_EQ(plist::parse(c.document), c.expected);
    }
}

TEST(PropertyList, XmlNestingIsLimited) {
    // Builds depth empty arrays nested inside the plist element.
    auto nested = [](int depth) {
        std::string open, close;
        for (int i = 0; i < depth; ++i) open += "<array>", close += "</array>";
        return xml(open + close);
    };
    // One level below the limit parses and one above it fails. The 200000-level case must also
    // come back refused rather than end the run.
    EXPECT_TRUE(plist::parse(nested(plist::maxDepth - 1)));
    EXPECT_FALSE(plist::parse(nested(plist::maxDepth + 1)));
    EXPECT_FALSE(plist::parse(nested(200000)));
}

// A binary property list laid out by hand: objects in order, one-byte references, the root first.
std::string bplist(const std::vector<std::string>& objects, std::uint64_t top = 0) {
    std::string out = "bplist00";
    std::vector<std::size_t> offsets;
    for (auto& object : objects) {
        offsets.push_back(out.size());
        out += object;
    }
    std::uint64_t table = out.size();
    // Offsets take one byte unless the offset table starts beyond 0xFF, and then two.
    unsigned width = table > 0xFF ? 2 : 1;
    for (auto offset : offsets)
        for (unsigned i = width; i-- > 0;) out += char(offset >> (8 * i));
    // The 32-byte trailer holds six zero bytes, the offset width and a reference width of one.
    // Then come the object count, the top index and the table offset as big-endian 64-bit fields.
    out += std::string(6, '\0') + char(width) + '\x01';
    for (std::uint64_t v : {std::uint64_t(objects.size()), top, table})
        for (int i = 7; i >= 0; --i) out += char(v >> (8 * i));
    // For simple, two 2-byte objects sit at offsets 8 and 10 and the table at 12, so the whole is
    // 12 + 2 + 32 = 46 bytes.
    return out;
}

// Overwrites one big-endian field of the trailer, counted from its start.
std::string patchTrailer(std::string bytes, std::size_t at, std::size_t width, std::uint64_t value) {
    // Positions follow bplist's trailer: 6 is the offset width, 7 the reference width, 8 the
    // object count, 16 the top index and 24 the table offset.
    std::size_t base = bytes.size() - 32 + at;
    for (std::size_t i = 0; i < width; ++i) bytes[base + i] = char(value >> (8 * (width - 1 - i)));
    return bytes;
}

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    // Each value keeps only its low byte.
    for (int v : values) out += char(v);
    return out;
}

TEST(PropertyList, BinaryDocuments) {
    const std::string a = bytes({0x51, 'a'}), b = bytes({0x51, 'b'});
    const std::string one = bytes({0x10, 1}), two = bytes({0x10, 2});
    // An array referring to object 1, the integer one. It parses to [1], as the last check shows,
    // and is the base that the trailer patches damage.
    auto simple = bplist({bytes({0xA1, 1}), one});
    struct Case {
        const char* name;
        std::string document;
        std::optional<Value> expected;
    };
    // The 16-byte integers are accepted only when the high eight bytes extend the sign of the low
    // eight. All 0xFF over 0x80 and zeros gives the minimum, while all zeros over the same low
    // half gives 2^63, which is refused. The patches set a top index of 2 with two objects, a
    // count of 2^40, a table offset near the 64-bit maximum, and an offset of 3 inside the 8-byte
    // header.
    const Case cases[] = {
        {"integers of every width",
         bplist({bytes({0xA5, 1, 2, 3, 4, 5}), bytes({0x10, 0xFF}), bytes({0x11, 0xFF, 0xFE}),
                 bytes({0x12, 0xFF, 0xFF, 0xFF, 0xFF}), bytes({0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}),
                 bytes({0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0})}),
         Value(Array{std::int64_t{255}, std::int64_t{65534}, std::int64_t{4294967295}, std::int64_t{-2},
                     std::numeric_limits<std::int64_t>::min()})},
        {"128-bit integer beyond 64 bits",
         bplist({bytes({0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0})}), std::nullopt},
        {"single-precision real", bplist({bytes({0x22, 0x3F, 0xC0, 0, 0})}), Value(1.5)},
        {"UTF-16 with a surrogate pair",
         bplist({bytes({0x64, 0, 'h', 0, 0xE9, 0xD8, 0x3D, 0xDE, 0x00})}), Value("h\xC3\xA9\xF0\x9F\x98\x80")},
        {"UTF-16 with a lone surrogate", bplist({bytes({0x62, 0xD8, 0x3D, 0, 'x'})}), Value("\xEF\xBF\xBDx")},
        {"ASCII string with a high byte", bplist({bytes({0x52, 'a', 0xE9})}), std::nullopt},
        {"long data with its count in an integer",
         bplist({bytes({0x4F, 0x10, 20}) + std::string(20, 'z')}), Value(Data{std::string(20, 'z')})},
        {"a shared string is read at each use", bplist({bytes({0xA3, 1, 1, 1}), a}), Value(Array{"a", "a", "a"})},
        {"duplicate key", bplist({bytes({0xD3, 1, 2, 1, 3, 4, 5}), a, b, one, two, two}),
         Value(Dictionary{{{"a", std::int64_t{2}}, {"b", std::int64_t{2}}}})},
        {"key that is not text", bplist({bytes({0xD1, 1, 1}), one}), std::nullopt},
        {"unknown marker (set)", bplist({bytes({0xC1, 1}), one}), std::nullopt},
        {"fill byte", bplist({bytes({0x0F})}), std::nullopt},
        {"array contains itself", bplist({bytes({0xA1, 0})}), std::nullopt},
        {"dictionary contains its ancestor", bplist({bytes({0xA1, 1}), bytes({0xD1, 2, 0}), a}), std::nullopt},
        {"reference past the objects", bplist({bytes({0xA1, 5}), one}), std::nullopt},
        {"count larger than the data", bplist({bytes({0xAF, 0x13, 0, 0, 1, 0, 0, 0, 0, 0}), one}), std::nullopt},
        {"data longer than the file", bplist({bytes({0x4F, 0x11, 0x10, 0x00, 'x'})}), std::nullopt},
        {"string running into the offset table", bplist({bytes({0x5E, 'x'})}), std::nullopt},
        {"top object out of range", patchTrailer(simple, 16, 8, 2), std::nullopt},
        {"object count beyond the offset table", patchTrailer(simple, 8, 8, 1ULL << 40), std::nullopt},
        {"offset table past the end", patchTrailer(simple, 24, 8, ~0ULL - 10), std::nullopt},
        {"offset table inside the header", patchTrailer(simple, 24, 8, 3), std::nullopt},
        {"zero-width offsets", patchTrailer(simple, 6, 1, 0), std::nullopt},
        {"nine-byte references", patchTrailer(simple, 7, 1, 9), std::nullopt},
        {"header only", "bplist00", std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plist::parse(c.document), c.expected);
    }
    EXPECT_EQ(plist::parse(simple), Value(Array{std::int64_t{1}}));
}

TEST(PropertyList, BinaryNestingAndSharingAreLimited) {
    Value deep = Array{};
    // maxDepth + 5 levels must be refused while maxDepth - 5 reads back unchanged.
    for (int i = 0; i < plist::maxDepth + 5; ++i) deep = Array{deep};
    EXPECT_FALSE(plist::parse(plist::writeBinary(deep)));
    Value shallow = Array{};
    for (int i = 0; i < plist::maxDepth - 5; ++i) shallow = Array{shallow};
    EXPECT_EQ(plist::parse(plist::writeBinary(shallow)), shallow);

    // Sixty arrays, each referring twice to the next: 2^60 values from under 300 bytes.
    std::vector<std::string> objects;
    // Array i holds two references to array i + 1; the last object is the integer they all lead
    // to.
    for (int i = 0; i < 60; ++i) objects.push_back(bytes({0xA2, i + 1, i + 1}));
    objects.push_back(bytes({0x10, 1}));
    // Reading every reference in full would produce 2^60 values, so parse must refuse this
    // document.
    EXPECT_FALSE(plist::parse(bplist(objects)));
}

TEST(PropertyList, DamagedCopiesOfAValidDocumentNeverCrash) {
    for (auto& document : {plist::writeBinary(sampleArchive()), plist::writeXml(sampleArchive())}) {
        // Every cut before the end of the document's last element (the XML form ends in a line feed).
        std::size_t complete = document.find("</plist>") == std::string::npos ? document.size() : document.size() - 1;
        // Every prefix shorter than that must be refused.
        for (std::size_t n = 0; n < complete; ++n) EXPECT_FALSE(plist::parse(document.substr(0, n))) << n;
        // Each byte is replaced in turn by five values. The result is ignored, since a change can
        // still leave a valid document, so only that parse returns is tested.
        for (std::size_t i = 0; i < document.size(); ++i)
            for (int v : {0x00, 0x0F, 0x7F, 0x80, 0xFF}) {
                auto copy = document;
                copy[i] = char(v);
                (void)plist::parse(copy);
            }
    }
}

}  // namespace
}  // namespace kivo
