// The system language model against a stand-in model server on loopback: the address it reads,
// the availability it caches, the reply's pieces and how a reply fails or is abandoned.

#include "platform/core/PlatformError.h"
#include "platform/language/OllamaModel.h"
#include "platform/network/Http.h"
#include "tests/support/OllamaServer.h"
#include "tests/support/RunningTask.h"
#include "tests/support/TestEnvironment.h"

#include <boost/json/parse.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace kivo {
namespace {

namespace json = boost::json;
namespace language = platform::language;
namespace model_error = language::system_model_error;
using namespace std::chrono_literals;
using language::ResponseStream;
using language::SystemModel;
using platform::Awaitable;
using platform::PlatformError;
using test::OllamaServer;

// The results of draining one stream. Failures are kept rather than thrown, so a test can check
// the text that came before them.
struct Reading {
    // The text the stream gave, piece by piece, and all of it.
    std::vector<std::string> pieces;
    std::string text;
    std::exception_ptr error;
};

// Awaits `next()` until it yields an empty optional. Every piece must be non-empty. Any exception,
// cancellation included, is caught and stored in `error`.
Awaitable<Reading> readAll(std::shared_ptr<ResponseStream> stream) {
    Reading reading;
    try {
        while (auto piece = co_await stream->next()) {
            EXPECT_FALSE(piece->empty());
            reading.pieces.push_back(*piece);
            reading.text += *piece;
        }
    } catch (...) {
        reading.error = std::current_exception();
    }
    co_return reading;
}

Reading read(std::unique_ptr<ResponseStream> stream) {
    // Starts the coroutine and waits for its value, so the test reads the whole stream
    // synchronously.
    return test::RunningTask<Reading>::start(readAll(std::move(stream))).value();
}

bool refresh(SystemModel& model) {
    return test::RunningTask<bool>::start(model.refresh()).value();
}

bool available(SystemModel& model) {
    return test::RunningTask<bool>::start(model.available()).value();
}

// Checks the system-model domain and the code. The text is checked only when `description` is
// non-empty, so an empty one accepts any text. A std::exception of another type is a failure;
// anything else propagates.
void expectModelError(std::exception_ptr error, long code, const std::string& description = {}) {
    ASSERT_TRUE(error) << "no failure";
    try {
        std::rethrow_exception(error);
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.domain, language::kSystemModelErrorDomain) << e.what();
        EXPECT_EQ(e.code, code) << e.what();
        if (!description.empty()) {
            EXPECT_EQ(std::string(e.what()), description);
        }
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not a PlatformError: " << e.what();
    }
}

class OllamaModelTest : public ::testing::Test {
protected:
    language::OllamaSettings settings(std::optional<std::string> model = "tiny") {
        language::OllamaSettings s;
        s.host = server.host();
        s.model = std::move(model);
        s.lookTimeout = 10s;
        s.staleAfter = 1h;
        return s;
    }

    OllamaServer server;
};

TEST(OllamaAddressTest, ReadsOllamaHostAsTheServerDoes) {
    // Absent parts fall back to scheme http and port 11434, or 80 and 443 for an explicit scheme.
    // A port outside 0 to 65535, such as 99999, or one that is not a number also falls back to the
    // default. The scheme and localhost are lowercased, a trailing slash is dropped, and IPv6
    // addresses are bracketed and shortened. An IPv4-mapped address becomes plain IPv4.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"", "http://127.0.0.1:11434"},
        {"  ", "http://127.0.0.1:11434"},
        {"127.0.0.1", "http://127.0.0.1:11434"},
        {"127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"\"127.0.0.1:8080\"", "http://127.0.0.1:8080"},
        {"127.1.2.3:9", "http://127.1.2.3:9"},
        {"localhost", "http://localhost:11434"},
        {"LocalHost:1234", "http://localhost:1234"},
        {":5000", "http://127.0.0.1:5000"},
        {"localhost:", "http://localhost:11434"},
        {"localhost:99999", "http://localhost:11434"},
        {"localhost:port", "http://localhost:11434"},
        {"http://127.0.0.1", "http://127.0.0.1:80"},
        {"https://localhost", "https://localhost:443"},
        {"http://127.0.0.1:11435", "http://127.0.0.1:11435"},
        {"HTTP://127.0.0.1:7/", "http://127.0.0.1:7"},
        {"http://localhost:7/ollama/", "http://localhost:7/ollama"},
        {"::1", "http://[::1]:11434"},
        {"[::1]", "http://[::1]:11434"},
        {"[::1]:8080", "http://[::1]:8080"},
        {"http://[0:0::1]:8080", "http://[::1]:8080"},
        {"::ffff:127.0.0.1", "http://127.0.0.1:11434"},
        // This machine on every interface: reached on loopback.
        {"0.0.0.0", "http://127.0.0.1:11434"},
        {"0.0.0.0:8080", "http://127.0.0.1:8080"},
        {"[::]:8080", "http://[::1]:8080"},
        {"::", "http://[::1]:11434"},
        // Anywhere else is refused.
        {"192.168.1.10", std::nullopt},
        {"10.0.0.1:11434", std::nullopt},
        {"http://example.com:11434", std::nullopt},
        {"ollama.local", std::nullopt},
        {"localhost.", std::nullopt},
        {"127.1", std::nullopt},
        {"[2001:db8::1]:11434", std::nullopt},
        {"user@localhost:1", std::nullopt},
        {"ftp://127.0.0.1:21", std::nullopt},
    };
    // A refused address gives nullopt rather than a URL, and the failure message shows the
    // OLLAMA_HOST value.
    for (auto& [host, expected] : cases) EXPECT_EQ(language::ollamaBaseUrl(host), expected) << "OLLAMA_HOST=" << host;
}

TEST(OllamaSettingsTest, ReadsTheEnvironmentAndTheBundle) {
    test::TemporaryHome home;
    ::setenv("OLLAMA_HOST", "localhost:4321", 1);
    // The model name comes from the bundle's kSystemModelKey entry, and the host from OLLAMA_HOST
    // taken verbatim, without normalising it into a URL.
    home.setBundle({{"BundleIdentifier", "app.kivo.test"}, {language::kSystemModelKey, "llama3.2"}});
    auto settings = language::OllamaSettings::fromEnvironment();
    EXPECT_EQ(settings.host, "localhost:4321");
    EXPECT_EQ(settings.model, "llama3.2");

    ::unsetenv("OLLAMA_HOST");
    home.setBundle({{"BundleIdentifier", "app.kivo.test"}, {language::kSystemModelKey, ""}});
    settings = language::OllamaSettings::fromEnvironment();
    // With OLLAMA_HOST unset, the host is empty, and an empty model entry reads as no model at
    // all.
    EXPECT_EQ(settings.host, "");
    EXPECT_EQ(settings.model, std::nullopt);
}

// Without a model, or with an address elsewhere, nothing is asked of any server.
TEST_F(OllamaModelTest, UnusableSettingsSendNothing) {
    server.setModels({"tiny:latest"});
    struct Case {
        std::string host;
        std::optional<std::string> model;
        long code;
    };
    // The third address keeps the server's port (everything after the first colon) but uses a
    // non-loopback host, so only the address makes it unusable.
    const Case cases[] = {
        {server.host(), std::nullopt, model_error::noModel},
        {server.host(), "", model_error::noModel},
        {"192.0.2.1:" + server.host().substr(server.host().find(':') + 1), "tiny", model_error::unusableAddress},
    };
    for (auto& c : cases) {
        auto s = settings(c.model);
        s.host = c.host;
        // A zero staleness means no cached answer could stand in for a request, so the zero counts
        // below show nothing was sent at all.
        s.staleAfter = 0ms;
        auto model = language::makeOllamaModel(s);
        EXPECT_FALSE(available(*model));
        EXPECT_FALSE(refresh(*model));
        auto reading = read(model->respond("Be brief.", "Hi"));
        EXPECT_TRUE(reading.pieces.empty());
        // Each unusable setting yields no pieces and a model error coded for its cause: noModel
        // for a missing or empty name, unusableAddress for the refused host.
        expectModelError(reading.error, c.code);
    }
    EXPECT_EQ(server.tagsRequests(), 0);
    EXPECT_TRUE(server.chatBodies().empty());
}

TEST_F(OllamaModelTest, FindsTheModelByNameWithLatestForAMissingTag) {
    struct Case {
        std::vector<std::string> listed;
        std::string key;
        std::string wanted;
        bool available;
    };
    // A bare name matches only its ":latest" entry, compared case-insensitively. "tiny" matches
    // neither "tiny:q4" nor "tinyllama:latest", and "qwen" does not find "qwen:7b". In a registry
    // path the port's colon is not taken for a tag. The key chooses the field the server lists
    // names under.
    const Case cases[] = {
        {{"qwen:7b", "tiny:latest"}, "", "tiny", true},
        {{"tiny:latest"}, "", "tiny:latest", true},
        {{"tiny:latest"}, "", "TINY", true},
        {{"tiny:latest"}, "model", "tiny", true},
        {{"tiny:latest"}, "name", "tiny", true},
        {{"qwen:7b"}, "", "qwen", false},
        {{"qwen:7b"}, "", "qwen:7b", true},
        {{"tiny:q4"}, "", "tiny", false},
        {{"tinyllama:latest"}, "", "tiny", false},
        {{"registry.local:5000/team/tiny:latest"}, "", "registry.local:5000/team/tiny", true},
        {{}, "", "tiny", false},
    };
    for (auto& c : cases) {
        // Each case gets a new model with an empty cache, so refresh and available both reflect
        // this listing.
        server.setModels(c.listed, c.key);
        auto model = language::makeOllamaModel(settings(c.wanted));
        EXPECT_EQ(refresh(*model), c.available) << c.wanted;
        EXPECT_EQ(available(*model), c.available) << c.wanted;
    }
}

TEST_F(OllamaModelTest, ReadersAwaitOneSharedLookAndThenReadTheFreshAnswer) {
    server.setModels({"tiny:latest"});
    server.holdTags(true);
    auto model = language::makeOllamaModel(settings());
    // Never looked: every reader waits for the one look.
    std::vector<test::RunningTask<bool>> readers;
    // Three readers start while the first look is held at the server; all must await that one
    // request rather than each sending their own.
    for (int i = 0; i < 3; ++i) readers.push_back(test::RunningTask<bool>::start(model->available()));
    ASSERT_TRUE(server.waitTagsRequests(1));
    server.release();
    for (auto& reader : readers) EXPECT_TRUE(reader.value());
    EXPECT_EQ(server.tagsRequests(), 1);

    // Fresh: read from the cache, however the server has changed.
    server.setModels({});
    // The empty listing is not seen, because the cached true is within its hour, and no new
    // request is made.
    EXPECT_TRUE(available(*model));
    EXPECT_EQ(server.tagsRequests(), 1);
    // refresh looks now, and available reads its answer.
    EXPECT_FALSE(refresh(*model));
    EXPECT_FALSE(available(*model));
    EXPECT_EQ(server.tagsRequests(), 2);
}

TEST_F(OllamaModelTest, AStaleAnswerIsNeverServed) {
    server.setModels({"tiny:latest"});
    auto s = settings();
    s.staleAfter = 0ms;
    auto model = language::makeOllamaModel(s);
    EXPECT_TRUE(refresh(*model));
    server.setModels({});
    EXPECT_FALSE(available(*model));
    server.setModels({"tiny:latest"});
    EXPECT_TRUE(available(*model));
    // With zero staleness, each of the three calls sends its own request, and `available` reflects
    // the listing at that moment each time.
    EXPECT_EQ(server.tagsRequests(), 3);
}

TEST_F(OllamaModelTest, ALookThatFailsCountsAsUnavailable) {
    server.setModels({"tiny:latest"});
    server.holdTags(true);
    auto s = settings();
    // The held listing never answers, so the 100 ms look times out and refresh reports false
    // instead of throwing.
    s.lookTimeout = 100ms;
    EXPECT_FALSE(refresh(*language::makeOllamaModel(s)));

    OllamaServer gone;
    gone.setModels({"tiny:latest"});
    s = settings();
    s.host = gone.host();
    auto model = language::makeOllamaModel(s);
    EXPECT_TRUE(refresh(*model));
    gone.stop();
    // Once the server is gone, a look that cannot connect also counts as unavailable, and
    // `available` returns that cached false.
    EXPECT_FALSE(refresh(*model));
    EXPECT_FALSE(available(*model));
}

TEST_F(OllamaModelTest, ThePiecesMakeTheWholeTextAndTheRequestAsksPlainly) {
    // The empty piece is not passed on: readAll rejects empty pieces, and the joined text has no
    // gap.
    server.setChat(OllamaServer::answer({"Hel", "lo", "", ", wörld", "!"}));
    auto model = language::makeOllamaModel(settings("tiny"));
    auto stream = model->respond("Return only JSON.", "Say \"hi\"\n");
    // The stream needs nothing of its model.
    model.reset();
    auto reading = read(std::move(stream));
    EXPECT_FALSE(reading.error);
    EXPECT_EQ(reading.text, "Hello, wörld!");

    auto bodies = server.chatBodies();
    ASSERT_EQ(bodies.size(), 1u);
    auto request = json::parse(bodies[0]);
    // The request body is compared as parsed JSON: the system prompt comes first, the user's text
    // keeps its quotes and newline, and streaming is on.
    auto expected = json::parse(R"({"model":"tiny","messages":[
        {"role":"system","content":"Return only JSON."},
        {"role":"user","content":"Say \"hi\"\n"}],"stream":true})");
    EXPECT_EQ(request, expected) << bodies[0];
}

TEST_F(OllamaModelTest, LinesSplitAnywhereAreJoined) {
    auto one = OllamaServer::line("é1"), two = OllamaServer::line("2"), done = OllamaServer::doneLine();
    // The second line ends in CRLF and a blank line follows; the last line has no newline.
    std::string all = one + two.substr(0, two.size() - 1) + "\r\n\n" + done.substr(0, done.size() - 1);
    // Cut inside a key, inside the two-byte letter, before and after a newline; the last chunk
    // holds two lines.
    auto letter = one.find("é");
    // Offsets in `all`: 5 falls inside a key, letter+1 between the two bytes of é, and
    // one.size()-1 and one.size() just before and after the first newline.
    std::size_t cuts[] = {5, letter + 1, one.size() - 1, one.size(), one.size() + 10, all.size()};
    OllamaServer::Chat chat;
    chat.gap = 20ms;
    std::size_t from = 0;
    // Each chunk runs from the previous cut to this one, so the chunks together are exactly `all`;
    // the last cut is all.size().
    for (auto cut : cuts) {
        chat.chunks.push_back(all.substr(from, cut - from));
        from = cut;
    }
    server.setChat(chat);
    auto model = language::makeOllamaModel(settings());
    auto reading = read(model->respond("", "go"));
    EXPECT_FALSE(reading.error);
    // The CR and the blank line add nothing, and the unterminated done line still ends the reply
    // without error.
    EXPECT_EQ(reading.text, "é12");
}

TEST_F(OllamaModelTest, FailuresEndTheStreamAfterTheTextSoFar) {
    using Chat = OllamaServer::Chat;
    auto piece = OllamaServer::line("partial");
    const std::string megabyte(1'000'000, 'm');
    struct Case {
        const char* name;
        Chat chat;
        std::string text;
        long code;
        std::string description;
    };
    // A 404 or 500 passes its HTTP status as the code, with the server's error text when it sent
    // one. An error line or broken JSON after a piece keeps "partial" and then fails. "ends before
    // done" closes without a done line.
    const Case cases[] = {
        {"error line", Chat{200, {piece, R"({"error":"out of memory"})" "\n"}}, "partial", model_error::reported,
         "out of memory"},
        {"not found", Chat{404, {R"({"error":"model \"tiny\" not found, try pulling it first"})"}}, "", 404,
         "model \"tiny\" not found, try pulling it first"},
        {"status without body", Chat{500, {}}, "", 500, ""},
        {"malformed line", Chat{200, {piece, "{\"message\":{\"content\":\"x\"}\n"}}, "partial", model_error::malformed, ""},
        {"not an object", Chat{200, {"[1,2]\n"}}, "", model_error::malformed, ""},
        {"content not text", Chat{200, {R"({"message":{"content":7},"done":false})" "\n"}}, "", model_error::malformed,
         ""},
        {"ends before done", Chat{200, {piece}}, "partial", model_error::endedEarly, ""},
        // Whole lines of valid JSON: only their length is wrong.
        {"a line past its limit", Chat{200, {OllamaServer::line(std::string(language::kSystemModelLineLimit, 'x')),
                                             OllamaServer::doneLine()}},
         "", model_error::malformed, ""},
        {"a reply past its limit", Chat{200, {OllamaServer::line(megabyte), OllamaServer::line(megabyte),
                                              OllamaServer::line(megabyte), OllamaServer::line(megabyte),
                                              OllamaServer::line(megabyte), OllamaServer::doneLine()}},
         std::string(4'000'000, 'm'), model_error::tooLong, "The language model's reply is longer than 4 MiB."},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.setChat(c.chat);
        auto model = language::makeOllamaModel(settings());
        auto reading = read(model->respond("", "go"));
        // Comparing sizes first, and then whole strings without printing them, keeps a
        // multi-megabyte mismatch from flooding the output; at most 100 characters are shown.
        EXPECT_EQ(reading.text.size(), c.text.size());
        EXPECT_TRUE(reading.text == c.text) << reading.text.substr(0, 100);
        expectModelError(reading.error, c.code, c.description);
    }
}

// Lines without text that never end are bounded by what is read, not by the text they add.
TEST_F(OllamaModelTest, AnAnswerPastItsLimitEndsTheTransfer) {
    OllamaServer::Chat chat{200, {OllamaServer::line("some")}};
    // After the one real line, the server keeps sending lines with empty content. They add no
    // text, so only the 1 MiB (1,048,576-byte) answerLimit on bytes read can stop them.
    chat.flood = OllamaServer::line("");
    server.setChat(chat);
    auto limited = settings();
    limited.answerLimit = 1 << 20;
    auto model = language::makeOllamaModel(limited);
    auto reading = read(model->respond("", "go"));
    EXPECT_EQ(reading.text, "some");
    expectModelError(reading.error, model_error::answerTooLong, "The language model server's answer is longer than 1 MiB.");
    // The limit also closes the connection: the server sees its client hang up.
    EXPECT_TRUE(server.waitHungUp(1));
}

TEST_F(OllamaModelTest, TransportErrorsPassOnAsTheyCome) {
    auto chat = OllamaServer::answer({"partial"});
    // Without its last chunk and with the connection dropped, the reply breaks after "partial".
    // The failure keeps the HTTP layer's domain rather than becoming a model error.
    chat.chunks.pop_back();
    chat.drop = true;
    server.setChat(chat);
    auto model = language::makeOllamaModel(settings());
    auto reading = read(model->respond("", "go"));
    EXPECT_EQ(reading.text, "partial");
    ASSERT_TRUE(reading.error);
    try {
        std::rethrow_exception(reading.error);
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.domain, platform::http::kErrorDomain) << e.what();
    }

    server.stop();
    reading = read(model->respond("", "go"));
    ASSERT_TRUE(reading.error);
    try {
        std::rethrow_exception(reading.error);
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.domain, platform::http::kErrorDomain) << e.what();
        // With the server stopped, the connection itself fails, and curl's code is passed on
        // unchanged.
        EXPECT_EQ(e.code, CURLE_COULDNT_CONNECT) << e.what();
    }
}

TEST_F(OllamaModelTest, AFailedReplyPutsTheAnswerInDoubt) {
    server.setModels({"tiny:latest"});
    server.setChat(OllamaServer::Chat{404, {R"({"error":"model \"tiny\" not found"})"}});
    auto model = language::makeOllamaModel(settings());
    EXPECT_TRUE(refresh(*model));
    server.setModels({});
    EXPECT_TRUE(available(*model));
    // The 404 reply fails even though the cached answer said the model was there.
    EXPECT_TRUE(read(model->respond("", "go")).error);
    // The answer was fresh, but the failure put it in doubt: the next reader awaits a look.
    EXPECT_FALSE(available(*model));
    // Only one new look followed the failure, bringing the total to 2.
    EXPECT_EQ(server.tagsRequests(), 2);
}

// Cancelling the reader's task, or dropping the stream, ends the transfer at once: the server
// holding the answer sees its client go.
TEST_F(OllamaModelTest, AnAbandonedReplyClosesTheConnection) {
    auto chat = OllamaServer::answer({"first", "never"});
    // kHold after the first piece keeps the server from sending "never", so the second `next()` is
    // pending when it is cancelled or the stream is dropped.
    chat.chunks.insert(chat.chunks.begin() + 1, OllamaServer::kHold);
    server.setChat(chat);
    server.setModels({"tiny:latest"});
    auto model = language::makeOllamaModel(settings());
    EXPECT_TRUE(refresh(*model));
    for (bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancelled" : "dropped");
        std::shared_ptr<ResponseStream> stream = model->respond("", "go");
        // The first piece is read in full before either way of giving up is tried.
        auto first = test::RunningTask<std::optional<std::string>>::start(stream->next()).value();
        EXPECT_EQ(first, "first");
        if (cancel) {
            auto second = test::RunningTask<std::optional<std::string>>::start(stream->next());
            second.cancel();
            auto failure = second.failure();
            EXPECT_TRUE(failure && platform::isCancellation(failure));
        } else {
            // The stream is released on the main actor's thread rather than the test's.
            test::onMain([&] { stream.reset(); });
        }
        // The hang-up count accumulates over the loop: 1 after the cancel case and 2 after the
        // drop case.
        ASSERT_TRUE(server.waitHungUp(cancel ? 1 : 2));
    }
    // Giving up is no failure of the model.
    test::drainMain();
    // Unlike a failed reply, abandoning one does not put the cached answer in doubt: after pending
    // main-thread work is drained, no second look has been sent.
    EXPECT_EQ(server.tagsRequests(), 1);
}

}  // namespace
}  // namespace kivo
