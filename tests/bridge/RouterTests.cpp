// The router through the C functions: drops, args, leases, cancellation, size limit, errors,
// and account changes that wait for the work they cancel.

#include "kivo_native.h"
#include "Lib/KivoSharedDefaults.h"
#include "TauriNativeBridge/NativeApple.h"
#include "TauriNativeBridge/NativeHost.h"
#include "tests/bridge/CaptureFixture.h"
#include "tests/support/ControlledHandler.h"
#include "tests/support/SilentServer.h"
#include "tests/support/StagedDelivery.h"
#include "tests/support/TestEnvironment.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>

namespace kivo {
namespace {

using boost::json::object;
using test::errorValue;
using test::MessageLog;

// Drives the router through kivo_native_request and kivo_native_cancel. Every message goes to the
// shared MessageLog, and every method reaches a ControlledHandler that the tests steer through
// args such as hold, fail and resultBytes. RouterTest installs a fresh handler per test, sends
// serialized id/method/args objects and waits on each id's final message; waitHeld and onRouter
// synchronise with work running on the main actor. The error objects declared first are the exact
// values expected for cancellation, a held lease and an unsendable message. AccountChangeTest
// swaps in a host whose capture methods are real while all others stay controlled.
const object kCancelled = errorValue("cancelled", "Operation cancelled.");
const object kBusy = errorValue("busy", "This native service is already in use. Try again when it finishes.");
const object kSerialization =
    errorValue("serialization_error", "The native operation returned an invalid response.");

class RouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        MessageLog::instance().clear();
        handler = test::installControlledRouter();
    }
    void TearDown() override { MessageLog::instance().clear(); }

    static void send(const std::string& text) { kivo_native_request(text.c_str(), MessageLog::callback); }
    static void send(const std::string& id, const std::string& method, object args = {}) {
        // Requests built this way always carry args as an object.
        send(boost::json::serialize(object{{"id", id}, {"method", method}, {"args", std::move(args)}}));
    }
    // Empty when none came (the test has failed then).
    static object final(const std::string& id) {
        auto messages = MessageLog::instance().waitFinal(id);
        return messages.empty() ? object{} : messages.back();
    }
    // Waits until the handler holds `id`.
    void waitHeld(const std::string& id) {
        // Polls every millisecond, for up to test::patience.
        test::waitUntil([&] { return handler->holding().contains(id); }, test::patience, std::chrono::milliseconds(1));
        // Checked again after the wait, so a timeout fails the test instead of letting it run on.
        ASSERT_TRUE(handler->holding().contains(id)) << id << " never started";
    }
    // Runs one of the router's group operations on the main actor and waits for it.
    static void onRouter(std::function<platform::Awaitable<void>(bridge::NativeHost&)> operation) {
        std::promise<void> done;
        test::onMain([&] {
            // The completion handler runs whether the coroutine returns or throws, so the wait
            // below cannot hang on an exception.
            boost::asio::co_spawn(platform::MainActor::executor(), operation(bridge::NativeHost::shared()),
                                  [&](std::exception_ptr) { done.set_value(); });
        });
        done.get_future().wait();
    }

    std::shared_ptr<test::ControlledHandler> handler;
};

// The text of a result message whose value is a text of n letters.
std::size_t resultMessageSize(const std::string& id, std::size_t n) {
    // Letters need no escaping, so each one adds a single byte. For example, with n = 10 the size
    // is that of the message with an empty value plus 10.
    return boost::json::serialize(object{{"id", id}, {"event", "result"}, {"value", ""}}).size() + n;
}

object result(const boost::json::value& value) { return {{"event", "result"}, {"value", value}}; }

// Leaves out `id` so that expectations can be written once.
object eventOf(object message) {
    // Takes the message by value, so the caller's copy keeps its id.
    message.erase("id");
    return message;
}

TEST_F(RouterTest, MalformedRequestsAreDroppedWithoutAnyMessage) {
    // Each text breaks one rule: not JSON, an array, a numeric or null id, a missing or numeric
    // method, a JSON string holding a request, trailing text, or no text.
    const char* dropped[] = {
        "not json",
        R"([{"id":"d","method":"x.y"}])",
        R"({"id":7,"method":"x.y"})",
        R"({"id":"d"})",
        R"({"id":"d","method":5})",
        R"({"id":null,"method":"x.y"})",
        R"("{\"id\":\"d\",\"method\":\"x.y\"}")",
        R"({"id":"d","method":"x.y"} trailing)",
        "",
    };
    for (auto* text : dropped) send(text);
    // A valid request after the drops. Its answer shows the router still works, and the counts
    // below show that no dropped text produced a message or a handler call.
    send("d", "x.y", {{"n", 1}});
    EXPECT_EQ(eventOf(final("d")), result(object{{"n", 1}}));
    // Draining lets any late message from a dropped text reach the count.
    test::drainMain();
    EXPECT_EQ(MessageLog::instance().count(), 1u);
    EXPECT_EQ(handler->calls().size(), 1u);
}

TEST_F(RouterTest, NullPointersAreIgnored) {
    kivo_native_request(nullptr, MessageLog::callback);
    kivo_native_request(R"({"id":"n","method":"x.y"})", nullptr);
    kivo_native_cancel(nullptr);
    test::drainMain();
    // Each call with a null pointer is ignored: nothing is logged and nothing reaches the handler.
    EXPECT_EQ(MessageLog::instance().count(), 0u);
    EXPECT_TRUE(handler->calls().empty());
}

TEST_F(RouterTest, ArgsThatAreNotAnObjectReachTheHandlerAsAnEmptyObject) {
    // Missing, null, array, string, number and boolean args are all expected to arrive as an empty
    // object.
    const char* requests[] = {
        R"({"id":"a1","method":"x.y"})",          R"({"id":"a2","method":"x.y","args":null})",
        R"({"id":"a3","method":"x.y","args":[1]})", R"({"id":"a4","method":"x.y","args":"s"})",
        R"({"id":"a5","method":"x.y","args":7})",   R"({"id":"a6","method":"x.y","args":true})",
    };
    for (auto* text : requests) {
        send(text);
        // The id is read back from the text itself, so the list holds each request only once.
        auto id = std::string(boost::json::parse(text).at("id").as_string());
        EXPECT_EQ(eventOf(final(id)), result(object{})) << text;
    }
}

TEST_F(RouterTest, EveryIdAndMethodTextIsAccepted) {
    // An empty id is valid and is answered under that same empty id.
    send("", "x.y", {{"k", "empty id"}});
    send("\xC3\xA9\xFF", "odd", {});  // the invalid byte arrives repaired
    EXPECT_EQ(eventOf(final("")), result(object{{"k", "empty id"}}));
    // The valid two-byte sequence is kept, and the trailing invalid byte comes back replaced.
    EXPECT_EQ(final("\xC3\xA9\xEF\xBF\xBD").at("event"), "result");
}

TEST_F(RouterTest, LargeTextsAreReadLikeSmallOnes) {
    // 3 << 20 is 3,145,728 letters, so each request is over 3 MiB.
    const std::string large(3 << 20, 'x');
    // Invalid UTF-8 in a large text arrives repaired as well.
    send(R"({"id":"L1","method":"x.y","args":{"s":")" + large + "\xFF\"}}");
    send(R"({"id":"L2","method":"x.y","args":{"s":")" + large + "\"}");  // not closed: dropped
    // L3's answer shows that L2 has been handled by then, so after the drain its empty log means
    // it was dropped.
    send(R"({"id":"L3","method":"x.y"})");
    EXPECT_EQ(final("L1").at("value"), (object{{"s", large + "\xEF\xBF\xBD"}}));
    final("L3");
    test::drainMain();
    EXPECT_TRUE(MessageLog::instance().messages("L2").empty());
}

TEST_F(RouterTest, ADuplicateOfARunningIdIsDroppedAndTheIdIsFreeAfterItsFinalMessage) {
    send("a", "x.y", {{"hold", true}});
    waitHeld("a");
    // The duplicate's callback must never run: it gets not even an error.
    kivo_native_request(R"({"id":"a","method":"x.y","args":{"second":true}})", [](const char*) {
        ADD_FAILURE() << "the duplicate's callback was called";
    });
    test::drainMain();
    handler->release("a", "first");
    auto messages = MessageLog::instance().waitFinal("a");
    // Only the first request is answered and only it reached the handler.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(eventOf(messages[0]), result("first"));
    EXPECT_EQ(handler->calls().size(), 1u);

    // Cleared so that waitFinal below sees only the reused id's message.
    MessageLog::instance().clear();
    send("a", "x.y", {{"again", true}});
    EXPECT_EQ(eventOf(final("a")), result(object{{"again", true}}));
}

// speech and language each allow one working request at a time. A second request in the same area
// ends at once with kBusy as its final message.
TEST_F(RouterTest, LeasesAllowOneWorkingRequestPerArea) {
    send("s1", "speech.start", {{"hold", true}});
    waitHeld("s1");
    send("s2", "speech.start", {{"hold", true}});
    EXPECT_EQ(eventOf(final("s2")), (object{{"event", "error"}, {"value", kBusy}}));

    // Exempt methods and the other area run beside the lease holder.
    for (auto* method : {"speech.status", "speech.stop", "speech.cancelDownload"}) {
        // The method name doubles as the id.
        send(method, method, {{"m", method}});
        EXPECT_EQ(final(method).at("event"), "result") << method;
    }
    send("g", "language.generate", {{"hold", true}});
    waitHeld("g");
    // language.download shares the language lease with generate.
    send("ld", "language.download", {});
    EXPECT_EQ(final("ld").at("value"), kBusy);
    for (auto* method : {"language.status", "language.cancelDownload"}) {
        send(method, method, {});
        EXPECT_EQ(final(method).at("event"), "result") << method;
    }
    // Methods of other areas take no lease.
    send("c", "speech", {});
    // Area matching needs the exact name before the dot: neither a bare "speech" nor
    // "speechx.start" is blocked by s1.
    send("c2", "speechx.start", {});
    EXPECT_EQ(final("c").at("event"), "result");
    EXPECT_EQ(final("c2").at("event"), "result");

    handler->release("s1");
    handler->release("g");
    EXPECT_EQ(final("s1").at("event"), "result");
    EXPECT_EQ(final("g").at("event"), "result");
    // With both holders finished, the speech lease is free again.
    send("s3", "speech.start", {});
    EXPECT_EQ(final("s3").at("event"), "result");
}

TEST_F(RouterTest, TheEarlierAcceptedRequestGetsTheLease) {
    // Both requests are sent inside one main-actor task, so they are accepted in sending order.
    // The second is refused even before the first is held.
    test::onMain([] {
        kivo_native_request(R"({"id":"first","method":"language.generate","args":{"hold":true}})", MessageLog::callback);
        kivo_native_request(R"({"id":"second","method":"language.generate","args":{"hold":true}})", MessageLog::callback);
    });
    EXPECT_EQ(final("second").at("value"), kBusy);
    waitHeld("first");
    handler->release("first");
    EXPECT_EQ(final("first").at("event"), "result");
}

TEST_F(RouterTest, ARequestSentFromInsideAFinalCallbackIsAcceptedAfterTheCleanUp) {
    send("r", "speech.start", {{"hold", true}});
    waitHeld("r");
    bool reentered = false;
    MessageLog::instance().onMessage([&](const object& message) {
        // The flag keeps the second "r" message from sending yet another request.
        if (message.at("id") == "r" && !reentered) {
            reentered = true;
            // Same id and same area, from inside the final message's callback.
            kivo_native_request(R"({"id":"r","method":"speech.start","args":{"again":true}})", MessageLog::callback);
        }
    });
    handler->release("r");
    // The reentrant request is not refused as a duplicate or as busy: the first r's id and lease
    // were freed before its callback ran.
    auto messages = MessageLog::instance().waitCount("r", 2);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(eventOf(messages[0]), result("released"));
    EXPECT_EQ(eventOf(messages[1]), result(object{{"again", true}}));
}

TEST_F(RouterTest, CancellationEndsTheRequestWithCancelledAndStopsItsModelWork) {
    send("s", "speech.start", {{"hold", true}});
    waitHeld("s");
    kivo_native_cancel("s");
    // Until its own final message the cancelled request keeps the lease.
    EXPECT_EQ(eventOf(final("s")), (object{{"event", "error"}, {"value", kCancelled}}));
    // The models handler is told of the cancellation.
    EXPECT_EQ(handler->cancels(), std::vector<std::string>{"s"});

    // The lease is free once the cancelled request has sent its final message.
    send("s2", "speech.start", {});
    EXPECT_EQ(final("s2").at("event"), "result");
}

TEST_F(RouterTest, AValueReturnedAfterCancellationIsReportedAsCancelled) {
    send("v", "x.y", {{"holdIgnoringCancel", true}});
    waitHeld("v");
    kivo_native_cancel("v");
    // The cancel sends nothing by itself; the router waits for the handler to return.
    test::drainMain();
    EXPECT_TRUE(MessageLog::instance().messages("v").empty());
    handler->release("v", "late value");
    // The late value is discarded and replaced by kCancelled.
    EXPECT_EQ(final("v").at("value"), kCancelled);
    // The models handler is told of every cancellation, whatever the area.
    EXPECT_EQ(handler->cancels(), std::vector<std::string>{"v"});
}

TEST_F(RouterTest, CancelledBeforeTheLeaseCheckIsCancelledNotBusy) {
    send("holder", "speech.start", {{"hold", true}});
    waitHeld("holder");
    // Both calls are queued behind this main-actor task, so the cancel lands before the task runs.
    test::onMain([] {
        kivo_native_request(R"({"id":"late","method":"speech.start"})", MessageLog::callback);
        kivo_native_cancel("late");
    });
    // The cancel wins over the busy check it would otherwise fail.
    EXPECT_EQ(final("late").at("value"), kCancelled);
    // Releasing the holder ends the test with no held work left behind.
    handler->release("holder");
    final("holder");
}

TEST_F(RouterTest, CancellingAnUnknownOrFinishedIdDoesNothing) {
    send("done", "x.y", {});
    final("done");
    kivo_native_cancel("done");
    kivo_native_cancel("never");
    test::drainMain();
    // Only done's own result was logged, and the handler received no cancellation.
    EXPECT_EQ(MessageLog::instance().count(), 1u);
    EXPECT_TRUE(handler->cancels().empty());
}

TEST_F(RouterTest, AccountChangeCancelsOnlyAccountBoundWorkOfOtherRequests) {
    const std::pair<const char*, const char*> running[] = {
        {"x", "capture.identity"}, {"u", "capture.upload"}, {"d", "speech.download"},
        {"g", "language.generate"}, {"t", "speech.transcribe"},
    };
    // Every request holds, so each stays running until it is released or cancelled.
    for (auto& [id, method] : running) send(id, method, {{"hold", true}});
    waitHeld("x");
    waitHeld("u");
    waitHeld("d");
    waitHeld("g");
    // "t" is busy: the speech lease is held by "d".
    EXPECT_EQ(final("t").at("value"), kBusy);

    // The change is made as request x, so x itself is spared. Upload and generate work is
    // cancelled, while the speech download is not.
    onRouter([](bridge::NativeHost& host) { return host.cancelAccountWork("x"); });
    EXPECT_EQ(final("u").at("value"), kCancelled);
    EXPECT_EQ(final("g").at("value"), kCancelled);
    test::drainMain();
    // x and d keep running until they are released.
    EXPECT_TRUE(MessageLog::instance().messages("x").empty());
    EXPECT_TRUE(MessageLog::instance().messages("d").empty());
    handler->release("x");
    handler->release("d");
    EXPECT_EQ(final("x").at("event"), "result");
    EXPECT_EQ(final("d").at("event"), "result");
}

TEST_F(RouterTest, CancelDownloadCancelsTheDownloadsOfOneAreaOnly) {
    send("sd", "speech.download", {{"hold", true}});
    send("ld", "language.download", {{"hold", true}});
    send("cd", "speech.cancelDownload", {{"hold", true}});
    waitHeld("sd");
    waitHeld("ld");
    waitHeld("cd");
    // Only downloads of the speech area are cancelled; speech.cancelDownload itself is not a
    // download.
    onRouter([](bridge::NativeHost& host) { return host.cancelDownload("speech"); });
    EXPECT_EQ(final("sd").at("value"), kCancelled);
    test::drainMain();
    EXPECT_TRUE(MessageLog::instance().messages("ld").empty());
    EXPECT_TRUE(MessageLog::instance().messages("cd").empty());
    handler->release("ld");
    handler->release("cd");
    final("ld");
    final("cd");
}

// A handler failure keeps its own code and message. A platform error becomes native_error carrying
// the platform's text.
TEST_F(RouterTest, FailuresBecomeErrorValues) {
    send("nf", "x.y", {{"fail", object{{"code", "invalid_request"}, {"message", "Missing lang."}}}});
    send("pe", "x.y", {{"platformError", "The file couldn’t be opened."}});
    EXPECT_EQ(final("nf").at("value"), errorValue("invalid_request", "Missing lang."));
    EXPECT_EQ(final("pe").at("value"), errorValue("native_error", "The file couldn’t be opened."));
}

TEST_F(RouterTest, AMessageOfExactlyTheLimitIsDeliveredAndOneByteMoreIsReplaced) {
    const std::size_t limit = bridge::NativeHost::kMessageLimit;
    // 34,603,008 is 33 × 1,048,576.
    ASSERT_EQ(limit, 34'603'008u);
    // The callbacks capture nothing, so their state lives in statics.
    static std::atomic<std::size_t> deliveredSize{0};
    // Records the size and logs a stand-in: the log need not hold 33 MiB.
    auto sizeOnly = [](const char* text) {
        deliveredSize = std::strlen(text);
        // Anything over 1000 bytes is logged as a short result under "big", so the log stays
        // small.
        MessageLog::callback(deliveredSize > 1000 ? R"({"id":"big","event":"result","value":"large"})" : text);
    };
    auto request = [](const std::string& id, std::size_t messageSize) {
        return boost::json::serialize(
            object{{"id", id}, {"method", "x.y"}, {"args", {{"resultBytes", messageSize - resultMessageSize(id, 0)}}}});
    };

    kivo_native_request(request("big", limit).c_str(), sizeOnly);
    EXPECT_EQ(final("big").at("value"), "large");
    // The delivered text is exactly the limit, so a message of that size is sent unchanged.
    EXPECT_EQ(deliveredSize, limit);

    send(request("big2", limit + 1));
    // After the wait and a drain, big2 has exactly one message: the replacement error. Its result
    // never arrives.
    MessageLog::instance().waitCount("big2", 1);
    test::drainMain();
    auto messages = MessageLog::instance().messages("big2");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(eventOf(messages[0]), (object{{"event", "error"}, {"value", kSerialization}}));
}

TEST_F(RouterTest, ATooLargeIntermediateMessageIsReplacedAndCancelsARunningRequest) {
    const std::size_t tooLarge = bridge::NativeHost::kMessageLimit;
    // emitBytes equal to the limit makes the intermediate message larger than the limit once the
    // envelope is added.
    send("p", "speech.start", {{"emitBytes", tooLarge}, {"hold", true}});
    auto messages = MessageLog::instance().waitFinal("p");
    // The replaced intermediate message also cancels the held work, so a second message,
    // kCancelled, ends the request.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].at("value"), kSerialization);
    EXPECT_EQ(messages[1].at("value"), kCancelled);
    EXPECT_EQ(handler->cancels(), std::vector<std::string>{"p"});

    // A handler that returns at once: its own result follows the replacement.
    send("q", "x.y", {{"emitBytes", tooLarge}, {"k", 1}});
    messages = MessageLog::instance().waitFinal("q");
    test::drainMain();
    messages = MessageLog::instance().messages("q");
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].at("value"), kSerialization);
    EXPECT_EQ(messages[1].at("event"), "result");
}

TEST_F(RouterTest, TheFollowUpOfAReplacedFinalMessageSparesALaterRequestOfTheSameId) {
    // The replaced final message frees the id; the host reuses it at once.
    std::atomic<bool> reused{false};
    MessageLog::instance().onMessage([&](const object& message) {
        // exchange lets only the first "q" message send the reused request.
        if (message.at("id") == "q" && !reused.exchange(true))
            kivo_native_request(R"({"id":"q","method":"x.y","args":{"hold":true}})", MessageLog::callback);
    });
    // resultBytes equal to the limit puts the result message past the limit, so it is replaced.
    send("q", "x.y", {{"resultBytes", bridge::NativeHost::kMessageLimit}});
    waitHeld("q");
    // Only the replacement is logged: the first q's follow-up did not end the second q, which is
    // still held.
    test::drainMain();
    auto messages = MessageLog::instance().messages("q");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].at("value"), kSerialization);

    handler->release("q", "second");
    messages = MessageLog::instance().waitCount("q", 2);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(eventOf(messages[1]), result("second"));
    // No cancellation reached the second q.
    EXPECT_TRUE(handler->cancels().empty());
}

TEST_F(RouterTest, AnIdTooLongForEvenTheReplacementMessageIsDropped) {
    const std::size_t limit = bridge::NativeHost::kMessageLimit;
    auto replacementSize = [](const std::string& id) {
        return boost::json::serialize(object{{"id", id}, {"event", "error"}, {"value", kSerialization}}).size();
    };
    // The bytes left for the id text once the rest of the replacement message is counted.
    const std::size_t room = limit - replacementSize("");
    // Ids whose replacement message is exactly the limit, or one byte more; a control byte is
    // written as six.
    const std::string letters(room, 'i');
    // A control byte is written as six bytes, so room / 6 of them plus room % 6 letters serialize
    // to exactly room bytes; for example, room 20 gives 3 control bytes (18 bytes) plus 2 letters.
    const std::string escaped = std::string(room / 6, '\x01') + std::string(room % 6, 'i');
    struct Case {
        const char* name;
        std::string id;
        bool accepted;
    } cases[] = {
        {"letters at the limit", letters, true},
        {"letters past the limit", letters + "i", false},
        {"escapes at the limit", escaped, true},
        {"escapes past the limit", escaped + "i", false},
    };
    static std::mutex mutex;
    static std::vector<std::size_t> delivered;
    // Records the size and logs a stand-in: the log need not hold 33 MiB.
    auto sizeOnly = [](const char* text) {
        std::lock_guard lock(mutex);
        delivered.push_back(std::strlen(text));
    };
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Pins each case's replacement size to the limit or the limit plus one byte.
        ASSERT_EQ(replacementSize(c.id), c.accepted ? limit : limit + 1);
        delivered.clear();
        auto calls = handler->calls().size();
        kivo_native_request(boost::json::serialize(object{{"id", c.id}, {"method", "x.y"}}).c_str(), sizeOnly);
        // A marker request after each case; its final message shows that the case has been
        // handled.
        auto marker = "after" + std::to_string(n++);
        send(marker, "x.y");
        final(marker);
        test::drainMain();
        std::lock_guard lock(mutex);
        ASSERT_EQ(delivered.size(), c.accepted ? 1u : 0u);
        // An accepted id adds its own call and the marker's. A dropped id never reaches the
        // handler, so only the marker's call is added.
        EXPECT_EQ(handler->calls().size(), calls + (c.accepted ? 2u : 1u));
        if (c.accepted) {
            // The message delivered is the ordinary result, which is shorter than the replacement
            // whose size was pinned above.
            EXPECT_LT(delivered[0], limit);
        }
    }
}

TEST_F(RouterTest, ANonFiniteNumberIsReplacedLikeAnOversizedMessage) {
    send("inf", "x.y", {{"nonFinite", true}});
    test::drainMain();
    // Waits for the first message, then drains, so the count below would also show a second
    // message.
    auto messages = MessageLog::instance().waitCount("inf", 1);
    test::drainMain();
    messages = MessageLog::instance().messages("inf");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].at("value"), kSerialization);
}

TEST_F(RouterTest, EmitForAFinishedRequestDoesNothingAndAMissingValueIsNull) {
    send("e", "x.y", {{"hold", true}});
    waitHeld("e");
    // Emitted while the request is running, so it is delivered.
    test::onMain([] { bridge::NativeHost::shared().emit("e", "ready"); });
    handler->release("e");
    final("e");
    // Emitted after the final message, so it is ignored.
    test::onMain([] { bridge::NativeHost::shared().emit("e", "partial", "late"); });
    test::drainMain();
    auto messages = MessageLog::instance().messages("e");
    ASSERT_EQ(messages.size(), 2u);
    // An emit without a value carries null.
    EXPECT_EQ(eventOf(messages[0]), (object{{"event", "ready"}, {"value", nullptr}}));
}

// ---- account changes

// The real capture methods beside controlled work of every other method, so that account work
// can outlive its cancellation.
class CaptureBesideControlled final : public bridge::AppleHandler {
public:
    explicit CaptureBesideControlled(std::shared_ptr<test::ControlledHandler> handler) : handler_(std::move(handler)) {}
    // Capture methods go to the real NativeApple; every other method goes to the controlled
    // handler.
    platform::Awaitable<boost::json::value> perform(std::string method, object args, std::string id,
                                                    bridge::NativeHost& host) override {
        // Made before the await: g++ 12 mishandles class temporaries alive across a suspension.
        auto work = method.starts_with("capture.")
                        ? real_.perform(std::move(method), std::move(args), std::move(id), host)
                        : handler_->perform(std::move(method), std::move(args), std::move(id), host);
        co_return co_await std::move(work);
    }

private:
    bridge::NativeApple real_;
    std::shared_ptr<test::ControlledHandler> handler_;
};

// Passes every models method to the controlled handler and records each cancellation, so cancels()
// shows what the router asked of the models handler.
class ControlledModels final : public bridge::ModelsHandler {
public:
    explicit ControlledModels(std::shared_ptr<test::ControlledHandler> handler) : handler_(std::move(handler)) {}
    platform::Awaitable<boost::json::value> perform(std::string method, object args, std::string id,
                                                    bridge::NativeModelHost& host) override {
        auto work = handler_->perform(std::move(method), std::move(args), std::move(id), host);
        co_return co_await std::move(work);
    }
    platform::Awaitable<void> cancel(std::string id) override {
        handler_->recordCancel(id);
        co_return;
    }

private:
    std::shared_ptr<test::ControlledHandler> handler_;
};

class AccountChangeTest : public RouterTest {
protected:
    void SetUp() override {
        // Fresh capture handlers are installed before the host that uses them is built.
        test::installFreshCaptureHandlers();
        handler = std::make_shared<test::ControlledHandler>();
        // The shared host is replaced on the main actor, with both handlers sharing one
        // ControlledHandler.
        test::onMain([this] {
            bridge::NativeHost::replaceShared(std::make_unique<bridge::NativeHost>(
                std::make_unique<ControlledModels>(handler), std::make_unique<CaptureBesideControlled>(handler)));
        });
    }
    void TearDown() override {
        // The message hook is removed before the drain, so leftover messages cannot send more
        // requests.
        MessageLog::instance().onMessage(nullptr);
        test::drainMain();
        MessageLog::instance().clear();
    }

    static std::string identityRequest(const std::string& id, const std::string& userId) {
        return boost::json::serialize(
            object{{"id", id}, {"method", "capture.identity"}, {"args", object{{"userId", userId}}}});
    }
    // The final messages of `ids`, waited for together.
    static std::map<std::string, object> finals(const std::vector<std::string>& ids) {
        // One deadline is shared by all ids, so together they wait at most test::patience.
        auto deadline = std::chrono::steady_clock::now() + test::patience;
        std::map<std::string, object> out;
        for (auto& id : ids) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // At least 1 ms, so even a passed deadline still checks once.
            auto messages = MessageLog::instance().waitFinal(id, std::max(left, std::chrono::milliseconds(1)));
            EXPECT_EQ(messages.size(), 1u) << id;
            if (!messages.empty()) out[id] = eventOf(messages.back());
        }
        return out;
    }

    test::TemporaryHome home;
};

TEST_F(AccountChangeTest, OverlappingIdentityChangesAllEnd) {
    struct Case {
        int changes;
        bool upload;
    } cases[] = {{2, false}, {10, false}, {2, true}, {10, true}};
    // The server and the staged delivery last for all cases; uploads counts the uploads it has
    // accepted so far.
    test::SilentServer server;
    auto delivery = test::writeStagedDelivery(home, "body");
    int round = 0, uploads = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.changes) + (c.upload ? " changes during an upload" : " changes"));
        MessageLog::instance().clear();
        // round makes user ids differ between cases.
        ++round;
        if (c.upload) {
            send("u", "capture.upload",
                 {{"deliveryId", delivery}, {"index", 0}, {"uploadUrl", server.url()}, {"contentType", "a/b"}});
            server.waitAccepted(++uploads);
        }
        // As a host sends them: all are accepted before the first begins.
        std::vector<std::string> ids;
        std::string lastUser;
        // The ids are single letters: a, b, and so on, up to j for ten changes.
        for (int i = 0; i < c.changes; ++i) ids.push_back(std::string(1, char('a' + i)));
        test::onMain([&] {
            for (auto& id : ids) {
                lastUser = "user-" + std::to_string(round) + id;
                send(identityRequest(id, lastUser));
            }
            // Held speech work sent after the changes; it is expected to end cancelled.
            send("s", "speech.start", {{"hold", true}});
        });

        auto ended = finals(ids);
        // Each change ends with a null result, even when later changes overlap it.
        for (auto& id : ids) EXPECT_EQ(ended[id], result(nullptr)) << id;
        EXPECT_EQ(final("s").at("value"), kCancelled);
        if (c.upload) {
            EXPECT_EQ(final("u").at("value"), kCancelled);
        }
        // Each change was stored in turn, so the last one sent holds.
        EXPECT_EQ(lib::KivoSharedDefaults::captureUserId(), lastUser);
        test::drainMain();
        // After the drain, each id still has exactly one message.
        for (auto& id : ids) EXPECT_EQ(MessageLog::instance().messages(id).size(), 1u) << id;
    }
}

TEST_F(AccountChangeTest, ACancelledIdentityChangeEndsCancelledAndTheOthersStillEnd) {
    // This work ignores cancellation, so the identity changes must wait for it to return.
    send("s", "speech.start", {{"holdIgnoringCancel", true}});
    waitHeld("s");
    for (auto* id : {"a", "b", "c"}) send(identityRequest(id, std::string("user-") + id));
    // None of the changes ends while s is still running.
    test::drainMain();
    EXPECT_EQ(MessageLog::instance().count(), 0u);

    // Cancelling one waiting change ends it at once; the other two keep waiting.
    kivo_native_cancel("b");
    EXPECT_EQ(final("b").at("value"), kCancelled);
    test::drainMain();
    EXPECT_TRUE(MessageLog::instance().messages("a").empty());
    EXPECT_TRUE(MessageLog::instance().messages("c").empty());

    // Once s returns, a and c end. s reports kCancelled even though it returned a value.
    handler->release("s");
    auto ended = finals({"a", "c"});
    EXPECT_EQ(ended["a"], result(nullptr));
    EXPECT_EQ(ended["c"], result(nullptr));
    EXPECT_EQ(final("s").at("value"), kCancelled);
    // c, sent last, holds.
    EXPECT_EQ(lib::KivoSharedDefaults::captureUserId(), "user-c");
}

}  // namespace
}  // namespace kivo
