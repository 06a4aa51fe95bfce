// JSON coding of the inbox records: what is written, what reads, and what a rewrite keeps.

#include "Lib/Kivo3HostMirrors.h"
#include "Lib/Kivo3PendingKivo.h"
#include "Lib/Kivo3PendingMutation.h"
#include "Lib/NativeInboxEnvelope.h"
#include "platform/core/PlatformError.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <set>
#include <string>

namespace kivo::lib {
// Failures show records as their JSON.
void PrintTo(const Kivo3PendingKivo& kivo, std::ostream* out) {
    // gtest finds PrintTo by argument-dependent lookup, so these must sit in the records' own
    // namespace; a record toJSON refuses prints a placeholder instead.
    if (auto o = kivo.toJSON()) *out << boost::json::serialize(*o);
    else *out << "(unwritable kivo)";
}
void PrintTo(const NativeInboxEnvelope& envelope, std::ostream* out) {
    if (auto o = envelope.toJSON()) *out << boost::json::serialize(*o);
    else *out << "(unwritable envelope)";
}
}  // namespace kivo::lib

namespace {

using namespace kivo::lib;
using boost::json::object;
using kivo::platform::PlatformError;
namespace file_error = kivo::platform::file_error;

// Non-finite values, used to check that writing refuses them.
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Top-level keys only, as a set so order does not matter.
std::set<std::string> keysOf(const object& o) {
    std::set<std::string> keys;
    for (auto& member : o) keys.emplace(member.key());
    return keys;
}

// Walks objects and arrays recursively, so a null nested at any depth is found.
bool hasNull(const boost::json::value& v) {
    if (v.is_null()) return true;
    if (auto* o = v.if_object())
        for (auto& member : *o)
            if (hasNull(member.value())) return true;
    if (auto* a = v.if_array())
        for (auto& element : *a)
            if (hasNull(element)) return true;
    return false;
}

// Every field set, the optional ones to values that are easy to lose: empty, false, zero.
Kivo3PendingKivo fullKivo() {
    Kivo3PendingKivo k;
    k.id = "kivo-5f0c4b7e-3d1a-4c55-9a43-2b1e7f0a9c11";
    k.entityType = "task";
    // The title mixes a quote, a backslash and non-ASCII UTF-8 bytes so the writer's escaping is
    // exercised.
    k.title = "Call \"Ana\" \xC3\xA9 \\ back";
    k.description = "";
    k.url = "https://example.com/a?b=c/d";
    // The second file has an empty mimeType, which reads back as shown in the reading rules.
    k.files = {{"A-report.pdf", "report.pdf", "application/pdf"}, {"B-shot.png", "shot.png", ""}};
    // A time with many digits checks that the double comes back exactly.
    k.createdAt = 1700483349.8939059;
    k.destinationTarget = "board";
    k.destinationName = "Home";
    k.destinationId = "d1";
    k.destinationParentId = "p1";
    k.priority = "high";
    k.status = "open";
    k.scheduledDateIso = "2024-05-01T09:00:00Z";
    k.scheduledEndIso = "2024-05-01T10:00:00Z";
    k.recurrenceRule = "FREQ=DAILY";
    k.assigneeId = "u7";
    // An empty key with an empty value must survive like any other entry.
    k.formValues = std::map<std::string, std::string>{{"size", "L"}, {"", ""}};
    k.autoRoute = false;
    k.uploadedFiles = std::map<std::string, Kivo3PendingAttachment>{{"0", {"a1", "report.pdf", "https://x/a1", "application/pdf"}}};
    // Zero and a negative time must be written, not dropped as unset.
    k.uploadedFilesConfirmedAt = std::map<std::string, double>{{"0", 0.0}, {"1", -12.5}};
    // An empty attachments list is written as an empty array and kept distinct from absent.
    k.attachments = std::vector<Kivo3PendingAttachment>{};
    k.audioUrl = "file:///tmp/a.m4a";
    k.lastError = "timeout";
    k.persistenceConfirmed = false;
    k.serverPersistenceConfirmed = true;
    // Raw bytes including a NUL and 0xFF; the explicit length 7 keeps the NUL in the string.
    k.localKivoSnapshot = std::string("\x00\xFF\x10snap", 7);
    k.ownerUserId = "u1";
    k.backendUrl = "https://api.example.com";
    return k;
}

// Only the required fields, with an empty title.
Kivo3PendingKivo noteKivo() {
    Kivo3PendingKivo k;
    k.id = "kivo-0a1b2c3d-0000-4000-8000-000000000001";
    k.entityType = "note";
    k.title = "";
    k.createdAt = 1700000000;
    return k;
}

// ---------------------------------------------------------------------------------------------
// Pending kivo

TEST(PendingKivoRecord, NoteWritesOnlyItsFieldsAndNoNulls) {
    auto note = noteKivo();
    auto written = note.toJSON();
    ASSERT_TRUE(written);
    // files is always written, as an empty array when there are none, while every unset optional
    // is left out.
    EXPECT_EQ(keysOf(*written), (std::set<std::string>{"id", "entityType", "title", "files", "createdAt"}));
    EXPECT_TRUE(written->at("files").as_array().empty());

    // Setting two optionals adds exactly those two keys.
    note.description = "body";
    note.url = "https://example.com";
    written = note.toJSON();
    ASSERT_TRUE(written);
    EXPECT_EQ(keysOf(*written),
              (std::set<std::string>{"id", "entityType", "title", "description", "url", "files", "createdAt"}));
    EXPECT_FALSE(hasNull(*written));
}

TEST(PendingKivoRecord, EveryFieldSurvivesTextRoundTrip) {
    NativeInboxEnvelope envelope{"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "u1", true, fullKivo(), std::nullopt, std::nullopt};
    auto written = envelope.capture->toJSON();
    ASSERT_TRUE(written);
    // fullKivo sets 29 fields, so 29 keys means each one is written, the false and empty ones
    // included.
    EXPECT_EQ(written->size(), 29u);
    EXPECT_FALSE(hasNull(*written));
    EXPECT_EQ(written->at("autoRoute"), false);
    EXPECT_EQ(written->at("attachments"), boost::json::array());
    EXPECT_EQ(written->at("description"), "");
    // The snapshot's bytes are written as standard padded base64 text.
    EXPECT_EQ(written->at("localKivoSnapshot"), "AP8Qc25hcA==");

    // Decoding the encoded text gives an equal envelope, and encoding again gives identical text,
    // so the output is deterministic.
    auto decoded = NativeInboxEnvelope::decode(envelope.encode());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, envelope);
    // A rewrite gives the same text again.
    EXPECT_EQ(decoded->encode(), envelope.encode());
}

// The four required members must be present with exact types; an optional member may be null or
// absent, but a wrong type rejects the whole record with no coercion of numbers to booleans.
TEST(PendingKivoRecord, ReadingRules) {
    // The four required members, shared by most rows.
    const std::string base = R"("entityType":"note","title":"t","files":[],"createdAt":1)";
    struct Case {
        const char* name;
        std::string json;
        bool reads;
    };
    const Case cases[] = {
        {"minimal", "{" + base + "}", true},
        {"not an object", "[]", false},
        {"files missing", R"({"entityType":"note","title":"t","createdAt":1})", false},
        {"files null", R"({"entityType":"note","title":"t","files":null,"createdAt":1})", false},
        {"title null", R"({"entityType":"note","title":null,"files":[],"createdAt":1})", false},
        {"entityType missing", R"({"title":"t","files":[],"createdAt":1})", false},
        {"createdAt missing", R"({"entityType":"note","title":"t","files":[]})", false},
        {"createdAt as text", R"({"entityType":"note","title":"t","files":[],"createdAt":"1"})", false},
        {"createdAt as boolean", R"({"entityType":"note","title":"t","files":[],"createdAt":true})", false},
        {"title as number", R"({"entityType":"note","title":1,"files":[],"createdAt":1})", false},
        {"id null", "{" + base + R"(,"id":null})", true},
        {"id as number", "{" + base + R"(,"id":5})", false},
        {"autoRoute as 1", "{" + base + R"(,"autoRoute":1})", false},
        {"autoRoute as text", "{" + base + R"(,"autoRoute":"true"})", false},
        {"persistenceConfirmed as 0", "{" + base + R"(,"persistenceConfirmed":0})", false},
        {"formValues of numbers", "{" + base + R"(,"formValues":{"a":1}})", false},
        {"formValues with a null value", "{" + base + R"(,"formValues":{"a":null}})", false},
        {"formValues as array", "{" + base + R"(,"formValues":["a"]})", false},
        {"staged file without mimeType",
         R"({"entityType":"note","title":"t","files":[{"filename":"f","originalName":"o"}],"createdAt":1})", false},
        {"staged file with empty mimeType",
         R"({"entityType":"note","title":"t","files":[{"filename":"f","originalName":"o","mimeType":""}],"createdAt":1})", true},
        {"staged file null", R"({"entityType":"note","title":"t","files":[null],"createdAt":1})", false},
        {"attachment missing url", "{" + base + R"(,"attachments":[{"id":"a","name":"n","mimeType":"m"}]})", false},
        {"uploadedFiles of texts", "{" + base + R"(,"uploadedFiles":{"0":"a"}})", false},
        {"uploadedFilesConfirmedAt of texts", "{" + base + R"(,"uploadedFilesConfirmedAt":{"0":"1"}})", false},
        {"uploadedFilesConfirmedAt of numbers", "{" + base + R"(,"uploadedFilesConfirmedAt":{"0":1,"1":2.5}})", true},
        {"snapshot valid", "{" + base + R"(,"localKivoSnapshot":"YWJj"})", true},
        {"snapshot length not a multiple of four", "{" + base + R"(,"localKivoSnapshot":"YWJ"})", false},
        {"snapshot without padding", "{" + base + R"(,"localKivoSnapshot":"YQ"})", false},
        {"snapshot url-safe alphabet", "{" + base + R"(,"localKivoSnapshot":"-_-_"})", false},
        {"snapshot with line break", "{" + base + R"(,"localKivoSnapshot":"YWJj\nYWJj"})", false},
        {"snapshot as number", "{" + base + R"(,"localKivoSnapshot":1})", false},
        {"snapshot null", "{" + base + R"(,"localKivoSnapshot":null})", true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only whether fromJSON returns a record is checked; the values read are covered below.
        EXPECT_EQ(Kivo3PendingKivo::fromJSON(boost::json::parse(c.json)).has_value(), c.reads);
    }
}

// Null and missing both read as absent, while false is a value that is kept and written back.
TEST(PendingKivoRecord, NullAndMissingReadAbsentFalseStaysPresent) {
    auto read = Kivo3PendingKivo::fromJSON(boost::json::parse(
        R"({"id":null,"entityType":"note","title":"","files":[],"createdAt":1700000000,"description":null,
            "autoRoute":false,"localKivoSnapshot":"YWJj","attachments":null})"));
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->id);
    EXPECT_FALSE(read->description);
    EXPECT_FALSE(read->attachments);
    // serverPersistenceConfirmed is missing here and reads as absent, not as false.
    EXPECT_FALSE(read->serverPersistenceConfirmed);
    EXPECT_EQ(read->autoRoute, false);
    EXPECT_EQ(read->createdAt, 1700000000.0);
    // The snapshot text is decoded from base64 on reading, to the bytes shown.
    EXPECT_EQ(read->localKivoSnapshot, "abc");

    auto written = read->toJSON();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->at("autoRoute"), false);
    // The null id, description and attachments are not written back, while autoRoute false and the
    // snapshot are.
    EXPECT_EQ(keysOf(*written), (std::set<std::string>{"entityType", "title", "files", "createdAt", "autoRoute",
                                                       "localKivoSnapshot"}));
}

// Each time reads to its nearest double and survives a rewrite; an integer past 64 bits still
// reads, and 1e-400 underflows to zero rather than failing.
TEST(PendingKivoRecord, TimesKeepTheirValue) {
    struct Case {
        const char* json;
        double seconds;
    };
    const Case cases[] = {
        {"1700000000", 1700000000.0},
        {"1700000000.25", 1700000000.25},
        {"-3", -3.0},
        {"18446744073709551615", 18446744073709551615.0},
        {"1e-400", 0.0},
        // The nearest double, which a rougher conversion misses by one unit.
        {"1700483349.8939059", 1700483349.8939059},
        {"1702003407.2902505", 1702003407.2902505},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.json);
        // Wrapped in an envelope so the text decoder, not fromJSON on a parsed value, does the
        // reading.
        std::string text = std::string(R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","review":false,)") +
                           R"("capture":{"entityType":"note","title":"","files":[],"createdAt":)" + c.json + "}}";
        auto envelope = NativeInboxEnvelope::decode(text);
        ASSERT_TRUE(envelope);
        EXPECT_EQ(envelope->capture->createdAt, c.seconds);
        // Decoding the rewritten text gives the same value, so the writer emits enough digits.
        auto again = NativeInboxEnvelope::decode(envelope->encode());
        ASSERT_TRUE(again);
        EXPECT_EQ(again->capture->createdAt, c.seconds);
    }
}

// Unknown keys at the top level and inside file entries are read past but not written; "Title"
// differs in case, so keys are case-sensitive.
TEST(PendingKivoRecord, UnknownKeysAreDroppedOnRewrite) {
    auto read = Kivo3PendingKivo::fromJSON(boost::json::parse(
        R"({"entityType":"note","title":"","files":[{"filename":"f","originalName":"o","mimeType":"m","size":3}],
            "createdAt":1,"futureField":{"deep":[1,2,3]},"Title":"x"})"));
    ASSERT_TRUE(read);
    auto written = read->toJSON();
    ASSERT_TRUE(written);
    EXPECT_EQ(keysOf(*written), (std::set<std::string>{"entityType", "title", "files", "createdAt"}));
    EXPECT_EQ(keysOf(written->at("files").at(0).as_object()),
              (std::set<std::string>{"filename", "originalName", "mimeType"}));
}

// A non-finite time makes toJSON return nothing, whether in createdAt or in one entry of the
// confirmed-times map.
TEST(PendingKivoRecord, NonFiniteTimesCannotBeWritten) {
    for (double bad : {kNaN, kInfinity, -kInfinity}) {
        auto kivo = noteKivo();
        kivo.createdAt = bad;
        EXPECT_FALSE(kivo.toJSON());
        kivo = noteKivo();
        kivo.uploadedFilesConfirmedAt = std::map<std::string, double>{{"0", 1}, {"1", bad}};
        EXPECT_FALSE(kivo.toJSON());
    }
}

// ---------------------------------------------------------------------------------------------
// Pending mutation

TEST(PendingMutationRecord, WritesOnlyTheFieldsItHas) {
    // The remove kind is written as the raw text "delete", and the unset optionals are left out.
    Kivo3PendingMutation remove{"k1", Kivo3PendingMutation::Kind::remove, {}, {}, {}, {}, 1700000000.5};
    auto written = remove.toJSON();
    ASSERT_TRUE(written);
    EXPECT_EQ(keysOf(*written), (std::set<std::string>{"kivoId", "kind", "createdAt"}));
    EXPECT_EQ(written->at("kind"), "delete");

    Kivo3PendingMutation route{"k1", Kivo3PendingMutation::Kind::route, "board", "d1", {}, "Home", 1};
    written = route.toJSON();
    ASSERT_TRUE(written);
    EXPECT_EQ(keysOf(*written),
              (std::set<std::string>{"kivoId", "kind", "value", "destinationId", "destinationName", "createdAt"}));
    // A written route reads back equal to itself.
    EXPECT_EQ(Kivo3PendingMutation::fromJSON(*written), route);

    route.createdAt = kNaN;
    EXPECT_FALSE(route.toJSON());
}

// Exactly these seven texts read, each written back unchanged; case, trailing spaces and the
// enum's own name "remove" are all refused.
TEST(PendingMutationRecord, KindsAreTheSevenRawTextsExactly) {
    for (const char* raw : {"setStatus", "setScheduledDate", "updateEntityType", "updateTitle", "updateDescription",
                            "delete", "route"}) {
        SCOPED_TRACE(raw);
        auto read = Kivo3PendingMutation::fromJSON(
            boost::json::parse(std::string(R"({"kivoId":"k","kind":")") + raw + R"(","createdAt":1})"));
        ASSERT_TRUE(read);
        EXPECT_EQ(read->toJSON()->at("kind"), raw);
    }
    EXPECT_EQ(Kivo3PendingMutation::kindFromRawValue("delete"), Kivo3PendingMutation::Kind::remove);
    for (const char* other : {"Delete", "remove", "ROUTE", "route ", ""}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(Kivo3PendingMutation::fromJSON(
            boost::json::parse(std::string(R"({"kivoId":"k","kind":")") + other + R"(","createdAt":1})")));
    }
}

// Required kivoId, kind and createdAt must have exact types; optionals may be null; extra keys are
// allowed.
TEST(PendingMutationRecord, ReadingRules) {
    struct Case {
        const char* name;
        const char* json;
        bool reads;
    };
    const Case cases[] = {
        {"retype", R"({"kivoId":"k","kind":"updateEntityType","value":"task","createdAt":1})", true},
        {"optional nulls", R"({"kivoId":"k","kind":"route","value":null,"destinationId":null,"createdAt":1})", true},
        {"extra key", R"({"kivoId":"k","kind":"delete","createdAt":1,"undo":true})", true},
        {"kivoId missing", R"({"kind":"delete","createdAt":1})", false},
        {"kivoId as number", R"({"kivoId":1,"kind":"delete","createdAt":1})", false},
        {"kind as number", R"({"kivoId":"k","kind":5,"createdAt":1})", false},
        {"value as boolean", R"({"kivoId":"k","kind":"route","value":false,"createdAt":1})", false},
        {"createdAt null", R"({"kivoId":"k","kind":"delete","createdAt":null})", false},
        {"createdAt as text", R"({"kivoId":"k","kind":"delete","createdAt":"1"})", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = Kivo3PendingMutation::fromJSON(boost::json::parse(c.json));
        ASSERT_EQ(read.has_value(), c.reads);
        // An extra key reads without error but is not written back.
        if (read) { EXPECT_FALSE(read->toJSON()->contains("undo")); }
    }
}

// ---------------------------------------------------------------------------------------------
// Inbox envelope

TEST(InboxEnvelopeRecord, DecodingRules) {
    struct Case {
        const char* name;
        std::string text;
        bool decodes;
    };
    // An id and a capture shared by most rows; the capture alone must also read as a pending kivo.
    const std::string id = R"("id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F")";
    const std::string capture = R"("capture":{"entityType":"note","title":"","files":[],"createdAt":1})";
    // Nested records are read by their own rules, so one bad member of a capture or an unknown
    // mutation kind fails the whole envelope.
    const Case cases[] = {
        {"capture", "{" + id + R"(,"review":true,)" + capture + "}", true},
        {"neither capture nor mutation", "{" + id + R"(,"review":false})", true},
        {"surrounding white space", " \n{" + id + R"(,"review":false} )", true},
        {"optional nulls", "{" + id + R"(,"review":false,"userId":null,"capture":null,"mutation":null,"uploadedAssets":null})", true},
        {"unknown members, nested", "{" + id + R"(,"review":false,"v":[[[{"a":[1e300,-0.0,null]}]]]})", true},
        {"assets", "{" + id + R"(,"review":false,"uploadedAssets":{"0":{"id":"a"},"7":{}}})", true},
        {"id missing", R"({"review":false})", false},
        {"review missing", "{" + id + "}", false},
        {"review null", "{" + id + R"(,"review":null})", false},
        {"review as 1", "{" + id + R"(,"review":1})", false},
        {"review as text", "{" + id + R"(,"review":"false"})", false},
        {"id as number", R"({"id":1,"review":false})", false},
        {"userId as number", "{" + id + R"(,"review":false,"userId":7})", false},
        {"capture of the wrong type", "{" + id + R"(,"review":false,"capture":"x"})", false},
        {"capture with a wrong nested type",
         "{" + id + R"(,"review":false,"capture":{"entityType":"note","title":"","files":[],"createdAt":1,"autoRoute":0}})", false},
        {"mutation with an unknown kind",
         "{" + id + R"(,"review":false,"mutation":{"kivoId":"k","kind":"archive","createdAt":1}})", false},
        {"asset value of numbers", "{" + id + R"(,"review":false,"uploadedAssets":{"0":{"size":3}}})", false},
        {"asset null", "{" + id + R"(,"review":false,"uploadedAssets":{"0":null}})", false},
        {"assets as array", "{" + id + R"(,"review":false,"uploadedAssets":[{}]})", false},
        {"not an object", "[]", false},
        {"empty text", "", false},
        {"JSON null", "null", false},
        {"two documents", "{" + id + R"(,"review":false}{})", false},
        {"trailing garbage", "{" + id + R"(,"review":false}x)", false},
        {"comment", "{" + id + R"(,"review":false}//)", false},
        {"trailing comma", "{" + id + R"(,"review":false,})", false},
        {"invalid UTF-8 in a text", "{" + id + ",\"review\":false,\"userId\":\"\xC3\x28\"}", false},
        {"invalid UTF-8 in an unknown key", "{" + id + ",\"review\":false,\"\xFF\":1}", false},
        {"number beyond a double", "{" + id + R"(,"review":false,"x":1e400})", false},
        {"negative number beyond a double", "{" + id + R"(,"review":false,"x":-2e308})", false},
        {"nested past the depth limit", "{" + id + R"(,"review":false,"x":)" + std::string(600, '[') +
                                            std::string(600, ']') + "}", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NativeInboxEnvelope::decode(c.text).has_value(), c.decodes);
    }
}

// review is written even when false, absent optionals are left out, and the id keeps the case it
// was given.
TEST(InboxEnvelopeRecord, EncodedTextLeavesAbsentFieldsOutAndRoundTrips) {
    NativeInboxEnvelope envelope;
    envelope.id = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";
    envelope.mutation = Kivo3PendingMutation{"k", Kivo3PendingMutation::Kind::updateEntityType, "task", {}, {}, {}, 2};
    std::string text = envelope.encode();
    auto parsed = boost::json::parse(text).as_object();
    EXPECT_EQ(keysOf(parsed), (std::set<std::string>{"id", "review", "mutation"}));
    EXPECT_EQ(parsed.at("review"), false);
    EXPECT_EQ(NativeInboxEnvelope::decode(text), envelope);

    envelope.userId = "u1";
    envelope.review = true;
    envelope.capture = fullKivo();
    // An asset with an empty map must round-trip like a filled one.
    envelope.uploadedAssets = std::map<std::string, std::map<std::string, std::string>>{
        {"0", {{"id", "asset-1"}, {"url", "https://x/1"}}}, {"2", {}}};
    auto decoded = NativeInboxEnvelope::decode(envelope.encode());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, envelope);
}

// Where toJSON returns nothing, encode throws a PlatformError in the file error domain with
// coderInvalidValue.
TEST(InboxEnvelopeRecord, UnwritableValuesAreRefused) {
    auto expectRefused = [](const NativeInboxEnvelope& envelope) {
        try {
            envelope.encode();
            ADD_FAILURE() << "encoded";
        } catch (const PlatformError& error) {
            EXPECT_EQ(error.domain, file_error::domain);
            EXPECT_EQ(error.code, file_error::coderInvalidValue);
        }
    };
    NativeInboxEnvelope envelope{"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", {}, false, noteKivo(), {}, {}};
    envelope.capture->createdAt = kInfinity;
    EXPECT_FALSE(envelope.toJSON());
    expectRefused(envelope);

    envelope.capture = std::nullopt;
    // A NaN inside the mutation is refused the same way as one in the capture.
    envelope.mutation = Kivo3PendingMutation{"k", Kivo3PendingMutation::Kind::remove, {}, {}, {}, {}, kNaN};
    expectRefused(envelope);

    // A name that is not UTF-8 would make a file no reader can decode.
    envelope.mutation = std::nullopt;
    envelope.capture = noteKivo();
    envelope.capture->files = {{"A-\xFF.txt", "\xFF.txt", "text/plain"}};
    expectRefused(envelope);
    envelope.capture = std::nullopt;
    // A key that is not UTF-8 inside uploaded assets is refused as well.
    envelope.uploadedAssets = std::map<std::string, std::map<std::string, std::string>>{{"0", {{"\xC0", "x"}}}};
    expectRefused(envelope);
}

// ---------------------------------------------------------------------------------------------
// Host mirrors

TEST(HostMirrorRecords, RecentItemOptionalsAreLeftOutAndReadAbsent) {
    // The five trailing optionals are unset, so only the five required keys are written.
    Kivo3RecentSnapshotItem bare{"k1", "Title", "task", "open", 1700000000123.0, {}, {}, {}, {}, {}};
    auto written = bare.toJSON();
    ASSERT_TRUE(written);
    EXPECT_EQ(keysOf(*written), (std::set<std::string>{"id", "title", "entityType", "status", "createdAt"}));

    Kivo3RecentSnapshotItem full{"k2", "", "note", "done", 0.5, "body", "2024-01-01", "jira", "https://j/1", "board"};
    auto text = encodeRecentSnapshot({bare, full});
    ASSERT_TRUE(text);
    // Both items, with and without optionals, read back equal and in the same order.
    EXPECT_EQ(decodeRecentSnapshot(*text), (std::vector<Kivo3RecentSnapshotItem>{bare, full}));

    // Null optionals read as absent, as with pending kivos.
    auto nulls = decodeRecentSnapshot(
        R"([{"id":"k","title":"t","entityType":"e","status":"s","createdAt":1,"bodySnippet":null,"remoteUrl":null}])");
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->front().bodySnippet);
    EXPECT_FALSE(nulls->front().remoteUrl);
}

// One bad element fails the whole list, for both recent snapshots and destinations.
TEST(HostMirrorRecords, ListsDecodeAllOrNothing) {
    const std::string good = R"({"id":"k","title":"t","entityType":"e","status":"s","createdAt":1})";
    struct Case {
        const char* name;
        std::string text;
        bool decodes;
    };
    const Case snapshots[] = {
        {"empty", "[]", true},
        {"two", "[" + good + "," + good + "]", true},
        {"one lacking status", "[" + good + R"(,{"id":"k","title":"t","entityType":"e","createdAt":1}])", false},
        {"one with a text time", "[" + good + R"(,{"id":"k","title":"t","entityType":"e","status":"s","createdAt":"1"}])", false},
        {"a null element", "[" + good + ",null]", false},
        {"an object, not a list", good, false},
        {"not JSON", "[" + good, false},
    };
    for (auto& c : snapshots) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeRecentSnapshot(c.text).has_value(), c.decodes);
    }
    const Case destinations[] = {
        {"with and without parent", R"([{"target":"t","id":"1","name":"A"},{"target":"t","id":"2","name":"B","parentId":"1"}])", true},
        {"null parent", R"([{"target":"t","id":"1","name":"A","parentId":null}])", true},
        {"one lacking its name", R"([{"target":"t","id":"1","name":"A"},{"target":"t","id":"2"}])", false},
        {"parent as number", R"([{"target":"t","id":"1","name":"A","parentId":1}])", false},
    };
    for (auto& c : destinations) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeDestinations(c.text).has_value(), c.decodes);
    }

    // An empty list encodes to "[]".
    EXPECT_EQ(encodeRecentSnapshot({}), "[]");
    std::vector<Kivo3DestinationMirror> list{{"t", "1", "A", {}}, {"t", "2", "B", "1"}};
    auto text = encodeDestinations(list);
    ASSERT_TRUE(text);
    // The first destination has no parentId, so it writes three keys.
    EXPECT_EQ(boost::json::parse(*text).as_array().at(0).as_object().size(), 3u);
    EXPECT_EQ(decodeDestinations(*text), list);

    // One non-finite time makes encoding the whole list fail.
    Kivo3RecentSnapshotItem unwritable{"k", "t", "e", "s", kNaN, {}, {}, {}, {}, {}};
    EXPECT_FALSE(encodeRecentSnapshot({unwritable}));
}

TEST(HostMirrorRecords, RosterAndToken) {
    Kivo3RosterMirror roster;
    // A member list is written in its given order and an empty list is kept, both needed for the
    // equal round trip.
    roster.membersByTarget["board"] = {{"u2", "Zoe"}, {"u1", "Al"}};
    roster.membersByTarget["empty"] = {};
    EXPECT_EQ(Kivo3RosterMirror::fromJSON(boost::json::parse(boost::json::serialize(roster.toJSON()))), roster);

    // Refused: no map, a null map, a null list, a member lacking its name, and an id given as a
    // number.
    for (const char* bad : {R"({})", R"({"membersByTarget":null})", R"({"membersByTarget":{"t":null}})",
                            R"({"membersByTarget":{"t":[{"id":"u"}]}})", R"({"membersByTarget":{"t":[{"id":1,"name":"n"}]}})"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Kivo3RosterMirror::fromJSON(boost::json::parse(bad)));
    }

    // The token round-trips, an integer expiry reads as a number, a text expiry or a missing token
    // is refused, and an infinite expiry cannot be written.
    Kivo3SharedToken token{"abc.def", 1700003600.5};
    auto written = token.toJSON();
    ASSERT_TRUE(written);
    EXPECT_EQ(keysOf(*written), (std::set<std::string>{"accessToken", "expiresAt"}));
    EXPECT_EQ(Kivo3SharedToken::fromJSON(*written), token);
    EXPECT_EQ(Kivo3SharedToken::fromJSON(boost::json::parse(R"({"accessToken":"a","expiresAt":1700003600})")),
              (Kivo3SharedToken{"a", 1700003600}));
    EXPECT_FALSE(Kivo3SharedToken::fromJSON(boost::json::parse(R"({"accessToken":"a","expiresAt":"1"})")));
    EXPECT_FALSE(Kivo3SharedToken::fromJSON(boost::json::parse(R"({"expiresAt":1})")));
    token.expiresAt = kInfinity;
    EXPECT_FALSE(token.toJSON());
}

}  // namespace
