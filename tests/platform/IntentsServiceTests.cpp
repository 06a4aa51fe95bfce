/*
 * Exercises the intents service that makeDbusServices publishes on a private session bus, calling
 * it over D-Bus the way other programs of the session would. call makes each plain call on a fresh
 * connection. Caller sends without reading the answer and can then leave. PipelinedCalls streams
 * many calls over one connection. The fixture hands a StandInIntents provider to the services on
 * the main actor before reading their bus name. The provider's counters of slow runs started and
 * abandoned let the tests see what the host did, and a Slow run waits until releaseSlow, which
 * TearDown calls before the services go.
 */
#include "platform/core/MainActor.h"
#include "platform/dbus/Services.h"
#include "platform/dbus/SessionBus.h"
#include "tests/support/PipelinedCalls.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/StandInIntents.h"
#include "tests/support/TestEnvironment.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace kivo::platform {
namespace {

using test::onMain;

struct Reply {
    std::string error;  // the D-Bus error's name; empty on success
    std::string text;   // the answer, or the error's message
};

// One call on a connection of its own, as another program of the session makes it.
Reply call(const std::string& destination, const char* method, const std::vector<std::string>& arguments) {
    // Each call opens and closes its own connection, so it has a sender of its own.
    Reply reply;
    sd_bus* bus = session_bus::open();
    // A failed open is reported as the error "no bus", which no expected error matches.
    if (!bus) return {"no bus", {}};
    sd_bus_message* message = nullptr;
    sd_bus_message* answer = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message_new_method_call(bus, &message, destination.c_str(), services_bus::intentsPath,
                                   services_bus::intentsInterface, method);
    for (auto& argument : arguments) sd_bus_message_append(message, "s", argument.c_str());
    // A message of tens of megabytes under the sanitizers on a loaded machine takes its time.
    const auto limit = std::chrono::duration_cast<std::chrono::microseconds>(test::patience).count();
    if (sd_bus_call(bus, message, limit, &error, &answer) < 0) {
        // A failed call fills the reply from the D-Bus error, using "failed" when no name was set.
        // text then holds the error's message.
        reply = {error.name ? error.name : "failed", error.message ? error.message : ""};
    } else {
        const char* text = nullptr;
        // A successful answer is read as one string. If none is read, text stays empty.
        sd_bus_message_read(answer, "s", &text);
        reply.text = text ? text : "";
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(answer);
    sd_bus_message_unref(message);
    sd_bus_flush_close_unref(bus);
    return reply;
}

// Replies are parsed so they can be compared as JSON values rather than by their spacing.
boost::json::value json(const std::string& text) { return boost::json::parse(text); }

// A connection of another program, which can start a run and leave without waiting for it.
class Caller {
public:
    // The connection opens at construction, and the unique name the bus assigned is recorded. The
    // name stays empty if either step fails.
    Caller() : bus_(session_bus::open()) {
        const char* unique = nullptr;
        if (bus_ && sd_bus_get_unique_name(bus_, &unique) >= 0) unique_ = unique;
    }
    ~Caller() { leave(); }
    const std::string& uniqueName() const { return unique_; }
    // Sends the call; its answer is never read.
    void send(const std::string& destination, const char* method, const std::vector<std::string>& arguments) {
        sd_bus_message* message = nullptr;
        sd_bus_message_new_method_call(bus_, &message, destination.c_str(), services_bus::intentsPath,
                                       services_bus::intentsInterface, method);
        for (auto& argument : arguments) sd_bus_message_append(message, "s", argument.c_str());
        // Sent without a reply slot, then flushed so the call has left before leave closes the
        // connection.
        sd_bus_send(bus_, message, nullptr);
        sd_bus_message_unref(message);
        sd_bus_flush(bus_);
    }
    // A second call does nothing because bus_ is cleared after closing, which the destructor
    // relies on.
    void leave() {
        if (bus_) sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
    }

private:
    sd_bus* bus_ = nullptr;
    std::string unique_;
};

// Waits until the bus has let `unique` go, which it tells every connection at once; the host has
// then heard of it before it serves a call made afterwards.
void waitUntilGone(const std::string& unique) {
    sd_bus* bus = session_bus::open();
    // Polls every 5 ms up to test::patience, and fails the test if the name never goes.
    EXPECT_TRUE(test::waitUntil(
        [&] {
            sd_bus_error error = SD_BUS_ERROR_NULL;
            sd_bus_message* reply = nullptr;
            // GetNameOwner fails once the bus no longer knows the name, so a negative result means
            // the connection is gone.
            int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "GetNameOwner", &error, &reply, "s", unique.c_str());
            sd_bus_error_free(&error);
            sd_bus_message_unref(reply);
            return r < 0;
        },
        test::patience, std::chrono::milliseconds(5)));
    sd_bus_flush_close_unref(bus);
}

class IntentsOnBus : public ::testing::Test {
protected:
    // The provider is set and the dynamic services are updated on the main actor. Only after that
    // is a bus name required.
    void SetUp() override {
        ASSERT_TRUE(bus.running());
        services = makeDbusServices();
        onMain([&] {
            services->setIntentProvider(&provider);
            services->updateDynamicServices();
        });
        ASSERT_TRUE(services->busName());
        // Every call in the tests is addressed to this name.
        name = *services->busName();
    }
    void TearDown() override {
        // A run still waiting must not outlive the provider.
        provider.releaseSlow();
        // Reset after the release, then drained, so work the services left on the main actor runs
        // while provider and bus still exist.
        services.reset();
        test::drainMain();
    }

    // Declared first, so it is destroyed last, after the services that use it.
    test::PrivateSessionBus bus;
    test::StandInIntents provider;
    std::shared_ptr<Services> services;
    std::string name;
};

TEST_F(IntentsOnBus, ListsIntentsWithTheirParametersAndShortcutsWithTheirPhrases) {
    auto intents = call(name, "Intents", {});
    ASSERT_EQ(intents.error, "") << intents.text;
    auto list = json(intents.text).as_array();
    // Five intents are listed, and only the first two are checked in full.
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0], json(R"({"name":"KivoIntent","title":"Kivo","description":"Capture anything.",
        "openAppWhenRun":false,"parameters":[
        {"name":"title","title":"Title","kind":"text","required":true,"prompt":"What do you want to kivo?",
         "hasOptions":false,"dependsOn":[]},
        {"name":"app","title":"App","kind":"entity","required":false,"typeName":"App","hasOptions":true,
         "dependsOn":[]},
        {"name":"destination","title":"Destination","kind":"entity","required":false,"typeName":"Destination",
         "hasOptions":true,"dependsOn":["app"]},
        {"name":"when","title":"When","kind":"date","required":false,"hasOptions":false,"dependsOn":[]},
        {"name":"attachments","title":"Attachments","kind":"files","required":false,"hasOptions":false,
         "dependsOn":[]}]})"));
    // What an intent lacks is left out.
    EXPECT_EQ(list[1], json(R"({"name":"NewKivoIntent","title":"New Kivo","openAppWhenRun":true,"parameters":[]})"));

    auto shortcuts = call(name, "Shortcuts", {});
    ASSERT_EQ(shortcuts.error, "") << shortcuts.text;
    EXPECT_EQ(json(shortcuts.text), json(R"([
        {"intent":"KivoIntent","phrases":[{"before":"Kivo in ","after":""},{"before":"Search ","after":" for"}],
         "shortTitle":"Kivo","systemImage":"square.and.pencil"},
        {"intent":"NewKivoIntent","phrases":[{"before":"New kivo in ","after":""}],"shortTitle":"New Kivo",
         "systemImage":"plus.circle.fill"}])"));
}

TEST_F(IntentsOnBus, OptionsDependOnTheGivenValues) {
    struct Case {
        const char* parameter;
        const char* given;
        const char* error;
        const char* answer;  // JSON, or a part of the error's message
    };
    const Case cases[] = {
        {"destination", R"({"app":"slack"})", "",
         R"([{"value":"general","title":"#general","subtitle":"Slack"},)"
         R"({"value":"random","title":"#random","image":"number"}])"},
        {"destination", "{}", "", "[]"},
        {"app", R"({"ignored":true})", "",
         R"([{"value":"kivo3","title":"Kivo","image":"tray"},{"value":"slack","title":"Slack"}])"},
        {"notes", "{}", services_bus::unknownIntent, "No parameter “notes” in KivoIntent."},
        {"destination", R"(["slack"])", "org.freedesktop.DBus.Error.InvalidArgs", "not a JSON object"},
        {"destination", "{", "org.freedesktop.DBus.Error.InvalidArgs", "not a JSON object"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.parameter) + " " + c.given);
        auto reply = call(name, "Options", {"KivoIntent", c.parameter, c.given});
        EXPECT_EQ(reply.error, c.error);
        // Successes are compared as JSON. For errors, the expected text need only appear somewhere
        // in the message.
        if (reply.error.empty()) EXPECT_EQ(json(reply.text), json(c.answer));
        else EXPECT_NE(reply.text.find(c.answer), std::string::npos) << reply.text;
    }
    EXPECT_TRUE(provider.allOnMain);
}

TEST_F(IntentsOnBus, RunAnswersTheDialogAndValueOrTheIntentsError) {
    const std::string capture =
        R"({"title":"Buy milk","when":"2026-12-10T05:30:00Z",)"
        R"("attachments":[{"path":"/tmp/a b.txt","name":"a b.txt","contentType":"text/plain"}]})";
    struct Case {
        const char* intent;
        std::string values;
        const char* error;
        std::string answer;  // JSON, or the error's whole message
    };
    const Case cases[] = {
        {"KivoIntent", capture, "", R"({"dialog":"Caught “Buy milk”.","value":)" + capture + "}"},
        {"NewKivoIntent", "{}", "", R"({"dialog":null,"value":null})"},
        {"KivoIntent", R"({"notes":"n"})", services_bus::missingParameter, "title: What do you want to kivo?"},
        {"KivoIntent", R"({"title":"t","when":"soon"})", services_bus::invalidValue, "That is not a date."},
        {"SyncAppleQueueIntent", "{}", services_bus::intentFailed, "Sign in to Kivo first."},
        {"Throw", "{}", services_bus::intentFailed, "The disk is full."},
        {"Nope", "{}", services_bus::unknownIntent, "No intent “Nope”."},
        {"KivoIntent", "[]", "org.freedesktop.DBus.Error.InvalidArgs", "The values are not a JSON object."},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.intent) + " " + c.values);
        auto reply = call(name, "Run", {c.intent, c.values});
        EXPECT_EQ(reply.error, c.error);
        // Here an error's message must match in full, unlike in the options test.
        if (reply.error.empty()) EXPECT_EQ(json(reply.text), json(c.answer));
        else EXPECT_EQ(reply.text, c.answer);
    }
    EXPECT_TRUE(provider.allOnMain);
}

TEST_F(IntentsOnBus, ASlowRunHoldsUpNoOtherCall) {
    // The slow run is called from another thread, because call blocks until its answer arrives.
    auto slow = std::async(std::launch::async, [&] { return call(name, "Run", {"Slow", "{}"}); });
    test::waitUntil([&] { return provider.slowRuns != 0; }, test::patience, std::chrono::milliseconds(5));
    // Asserting the count also catches a waitUntil that timed out, since its result is not
    // checked.
    ASSERT_EQ(provider.slowRuns, 1);

    EXPECT_EQ(call(name, "Intents", {}).error, "");
    EXPECT_EQ(call(name, "Run", {"KivoIntent", R"({"title":"t"})"}).error, "");
    // A zero wait that times out shows the slow run is still unanswered after both other calls
    // were answered.
    EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    provider.releaseSlow();
    auto reply = slow.get();
    EXPECT_EQ(reply.error, "");
    EXPECT_EQ(json(reply.text), json(R"({"dialog":"Slow and done.","value":42})"));
}

TEST_F(IntentsOnBus, ARunWhoseCallerLeavesIsAbandoned) {
    auto waitRuns = [&](int count) {
        // Waits for at least count slow runs, then returns how many have begun.
        test::waitUntil([&] { return provider.slowRuns >= count; }, test::patience, std::chrono::milliseconds(5));
        return provider.slowRuns.load();
    };
    {
        Caller leaving;
        leaving.send(name, "Run", {"Slow", "{}"});
        ASSERT_EQ(waitRuns(1), 1);
        EXPECT_EQ(provider.slowAbandoned, 0);
        leaving.leave();
        // The name must be gone and another call answered before slowAbandoned is read, so the
        // host has seen the departure by then.
        waitUntilGone(leaving.uniqueName());
        EXPECT_EQ(call(name, "Intents", {}).error, "");
        EXPECT_EQ(provider.slowAbandoned, 1);
    }
    provider.releaseSlow();
    // Releases the abandoned run and lets its end pass through the main actor before the second
    // half begins.
    test::drainMain();

    // Another program that leaves is not the caller: the run goes on and is answered.
    provider.holdSlow();
    auto staying = std::async(std::launch::async, [&] { return call(name, "Run", {"Slow", "{}"}); });
    ASSERT_EQ(waitRuns(2), 2);
    {
        Caller other;
        other.leave();
        waitUntilGone(other.uniqueName());
    }
    EXPECT_EQ(call(name, "Intents", {}).error, "");
    EXPECT_EQ(provider.slowAbandoned, 1);
    provider.releaseSlow();
    // Once released, the run whose caller stayed is answered without error.
    EXPECT_EQ(staying.get().error, "");
}

TEST_F(IntentsOnBus, CallsPastTheirBoundsAreRefusedUnread) {
    const char* limits = "org.freedesktop.DBus.Error.LimitsExceeded";
    // The values of one run: at most the largest message.
    std::string values = R"({"notes":")";
    // The bound covers the intent's name and values together. `{"notes":"` is 10 characters and
    // `"}` is 2, so the x's number maxCallBytes − 25, and the 13-character name plus values come
    // to exactly maxCallBytes.
    values += std::string(services_bus::maxCallBytes - values.size() - 2 - std::strlen("NewKivoIntent"), 'x') + "\"}";
    EXPECT_EQ(call(name, "Run", {"NewKivoIntent", values}).error, "");
    // One more x before the closing `"}` puts the call a byte past the bound.
    values.insert(values.size() - 2, "x");
    auto refused = call(name, "Run", {"NewKivoIntent", values});
    EXPECT_EQ(refused.error, limits);
    // The refusal names the bound in its message.
    EXPECT_NE(refused.text.find("at most 34,603,008 bytes"), std::string::npos) << refused.text;
}

TEST_F(IntentsOnBus, ABatchPastTheCallsServedWaitsItsTurnUpToItsBound) {
    const auto served = services_bus::maxIntentCallsInFlight;
    const auto waiting = services_bus::maxCallsWaiting;
    ASSERT_EQ(waiting, 1'000u);
    // As many runs as are served and as wait, sent in one stream, then one call more: the bus
    // hands them on in order, so its answer comes once all have arrived.
    test::PipelinedCalls calls;
    // Every run goes over one connection without waiting: the served ones start, and the rest
    // queue up to the waiting bound.
    for (std::size_t i = 0; i < served + waiting; ++i) calls.send(calls.intentsCall(name, "Run", {"Slow", "{}"}));
    // This call's index is served + waiting, one past the last run.
    auto past = calls.send(calls.intentsCall(name, "Intents", {}));
    ASSERT_TRUE(calls.waitFor(past));
    EXPECT_EQ(calls.answer(past).error, "org.freedesktop.DBus.Error.LimitsExceeded");
    EXPECT_EQ(calls.answer(past).text, "Kivo is busy with other calls. Try again once they are answered.");
    // Only as many runs as are served start while the others wait.
    test::waitUntil([&] { return provider.slowRuns >= int(served); }, test::patience, std::chrono::milliseconds(5));
    EXPECT_EQ(provider.slowRuns, int(served));

    // Each answered call lets one waiting in; in the end every run of the batch is answered.
    provider.releaseSlow();
    ASSERT_TRUE(calls.waitForAll());
    EXPECT_EQ(provider.slowRuns, int(served + waiting));
    for (std::size_t i = 0; i < served + waiting; ++i) {
        ASSERT_EQ(calls.answer(i).error, "") << i << ": " << calls.answer(i).text;
        EXPECT_EQ(json(calls.answer(i).text), json(R"({"dialog":"Slow and done.","value":42})"));
    }
    // Once the whole batch is answered, a new call is served again.
    EXPECT_EQ(call(name, "Intents", {}).error, "");
}

TEST_F(IntentsOnBus, CallsWaitingAreBoundedByTheirBytes) {
    const auto served = services_bus::maxIntentCallsInFlight;
    test::PipelinedCalls calls;
    for (std::size_t i = 0; i < served; ++i) calls.send(calls.intentsCall(name, "Run", {"Slow", "{}"}));
    // Two runs of nearly the largest values wait; a small one more finds their bytes full.
    std::string values = R"({"notes":")" + std::string(services_bus::maxCallBytes - 1000, 'x') + "\"}";
    auto first = calls.send(calls.intentsCall(name, "Run", {"NewKivoIntent", values}));
    calls.send(calls.intentsCall(name, "Run", {"NewKivoIntent", values}));
    auto past = calls.send(calls.intentsCall(name, "Run", {"NewKivoIntent", std::string(3000, ' ') + "{}"}));
    ASSERT_TRUE(calls.waitFor(past));
    EXPECT_EQ(calls.answer(past).error, "org.freedesktop.DBus.Error.LimitsExceeded");
    EXPECT_EQ(calls.answer(past).text, services_bus::busy);
    // The first waiting large run is still unanswered while the served runs hold.
    EXPECT_FALSE(calls.answer(first).arrived);
    provider.releaseSlow();
    ASSERT_TRUE(calls.waitForAll());
    // past is the index of the refused call, so every call sent before it must be answered without
    // error.
    for (std::size_t i = 0; i < past; ++i) EXPECT_EQ(calls.answer(i).error, "") << calls.answer(i).text;
}

TEST_F(IntentsOnBus, AWaitingRunWhoseCallerLeavesIsNeverServed) {
    const auto served = int(services_bus::maxIntentCallsInFlight);
    {
        test::PipelinedCalls leaving;
        // Five more runs than are served, all from one connection that then leaves.
        for (int i = 0; i < served + 5; ++i) leaving.send(leaving.intentsCall(name, "Run", {"Slow", "{}"}));
        test::waitUntil([&] { return provider.slowRuns >= served; }, test::patience, std::chrono::milliseconds(5));
        ASSERT_EQ(provider.slowRuns, served);
        // The bus tells the host that the caller has gone after handing on all it sent.
        auto unique = leaving.uniqueName();
        leaving.leave();
        waitUntilGone(unique);
    }
    // The served runs are told; the five waiting are dropped then, unserved.
    test::waitUntil([&] { return provider.slowAbandoned >= served; }, test::patience, std::chrono::milliseconds(5));
    EXPECT_EQ(provider.slowAbandoned, served);
    provider.releaseSlow();
    test::drainMain();
    EXPECT_EQ(call(name, "Intents", {}).error, "");
    // slowRuns stays at served, so none of the five waiting runs was started after the release.
    EXPECT_EQ(provider.slowRuns, served);
}

TEST_F(IntentsOnBus, WithoutAProviderEveryMethodFails) {
    // The provider is removed on the main actor, just as it was set.
    onMain([&] { services->setIntentProvider(nullptr); });
    EXPECT_EQ(services->intentProvider(), nullptr);
    const std::vector<std::pair<const char*, std::vector<std::string>>> calls = {
        {"Intents", {}}, {"Shortcuts", {}}, {"Options", {"KivoIntent", "app", "{}"}}, {"Run", {"KivoIntent", "{}"}}};
    for (auto& [method, arguments] : calls) {
        SCOPED_TRACE(method);
        auto reply = call(name, method, arguments);
        EXPECT_EQ(reply.error, services_bus::intentFailed);
        EXPECT_EQ(reply.text, "The application's intents are not available.");
    }
}

TEST_F(IntentsOnBus, ARunOutlivingThePublicationEndsQuietly) {
    auto slow = std::async(std::launch::async, [&] { return call(name, "Run", {"Slow", "{}"}); });
    test::waitUntil([&] { return provider.slowRuns != 0; }, test::patience, std::chrono::milliseconds(5));
    ASSERT_EQ(provider.slowRuns, 1);
    // Drops the services while the slow run is still waiting for release.
    services.reset();
    // The caller learns that no answer will come.
    EXPECT_NE(slow.get().error, "");
    // The run ends after the bus thread has gone: its answer is dropped, its call released.
    provider.releaseSlow();
    test::drainMain();
    test::drainMain();
}

}  // namespace
}  // namespace kivo::platform
