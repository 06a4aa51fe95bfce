// Eight host threads at once through the C functions: a mix of methods (account changes while
// uploads run, lease-taking methods, unknown ones), malformed and duplicate requests, cancels and
// repeated boots. Every accepted request ends exactly once and nothing follows its final message.

#include "kivo_native.h"
#include "tests/bridge/CaptureFixture.h"
#include "tests/support/ControlledHandler.h"
#include "tests/support/SilentServer.h"
#include "tests/support/StagedDelivery.h"
#include "tests/support/TestEnvironment.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <latch>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kivo {
namespace {

using boost::json::object;

// Eight threads of a thousand rounds each give up to 8000 ids, all distinct because each id names
// its thread and round, e.g. "t3-417".
constexpr int kThreads = 8;
constexpr int kRoundsPerThread = 1000;

// Everything the callbacks were handed, numbered in the order the main thread delivered it.
// Callbacks carry no context, so this lives for the process.
class Received {
public:
    // One delivered message; `sequence` comes from a single counter shared by both logs, so the
    // order of a primary message and a duplicate message can be compared.
    struct Message {
        std::uint64_t sequence;
        bool final;
        std::string event;
        std::string code;
    };

    // Allocated with new and never destroyed, so the object stays valid for a callback that
    // arrives late, even during process exit.
    static Received& instance() {
        static auto* received = new Received;
        return *received;
    }
    // `primary` and `duplicate` are plain functions matching the callback type; each hands
    // `record` a pointer-to-member that selects the log to append to.
    static void primary(const char* text) { instance().record(text, &Received::primary_); }
    static void duplicate(const char* text) { instance().record(text, &Received::duplicate_); }
    // The boot callback's messages are only checked, never stored: one counts as readable only if
    // it parses as an object whose "id" equals "host". Anything else, including unparsable text,
    // is kept as unreadable so that the test's empty check fails.
    static void host(const char* text) {
        auto& self = instance();
        boost::system::error_code error;
        auto message = boost::json::parse(text, error);
        std::lock_guard lock(self.mutex_);
        if (error || !message.is_object() || message.as_object().if_contains("id") == nullptr ||
            message.at("id") != "host")
            self.unreadable_.emplace_back(text);
    }

    // Called from SetUp because the singleton outlives every test; the sequence counter and the
    // final count restart at zero.
    void reset() {
        std::lock_guard lock(mutex_);
        sequence_ = 0;
        finals_ = 0;
        primary_.clear();
        duplicate_.clear();
        unreadable_.clear();
    }
    // Waits until `n` final messages have arrived on the primary callback; false after 30 s.
    bool waitFinals(std::size_t n) {
        // The predicate form of wait_for re-checks `finals_` after every notify and every spurious
        // wake-up.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, test::patience, [&] { return finals_ >= n; });
    }
    // Each accessor returns a copy taken under the lock, so the test can inspect it while late
    // callbacks are still appending.
    std::map<std::string, std::vector<Message>> primaries() {
        std::lock_guard lock(mutex_);
        return primary_;
    }
    std::map<std::string, std::vector<Message>> duplicates() {
        std::lock_guard lock(mutex_);
        return duplicate_;
    }
    std::vector<std::string> unreadable() {
        std::lock_guard lock(mutex_);
        return unreadable_;
    }

private:
    Received() = default;

    // Parses before taking the lock, so the lock is held only while the log changes.
    void record(const char* text, std::map<std::string, std::vector<Message>> Received::*log) {
        boost::system::error_code error;
        auto parsed = boost::json::parse(text, error);
        std::lock_guard lock(mutex_);
        auto* message = parsed.if_object();
        auto* id = message ? message->if_contains("id") : nullptr;
        auto* event = message ? message->if_contains("event") : nullptr;
        // A message without a string "id" and a string "event" cannot be filed under a request, so
        // it counts as unreadable.
        if (error || !id || !id->is_string() || !event || !event->is_string()) {
            unreadable_.emplace_back(text);
            return;
        }
        // Pre-increment numbers messages from 1 in delivery order across both logs.
        Message m{++sequence_, false, std::string(event->get_string()), {}};
        // The code is kept as serialized JSON, so a string keeps its quotes: a code of cancelled
        // is stored as "cancelled" in quotes. The comparisons below and the outcome keys are
        // written that way.
        if (auto* value = message->at("value").if_object(); value && value->contains("code"))
            m.code = boost::json::serialize(value->at("code"));
        // A result always ends a request. An error ends it unless its code is serialization_error.
        // Every other event, such as progress, is non-final.
        m.final = m.event == "result" || (m.event == "error" && m.code != R"("serialization_error")");
        // Only primary finals count, because the test waits for one ending per accepted id; finals
        // for duplicates are checked separately.
        if (m.final && log == &Received::primary_) ++finals_;
        (this->*log)[std::string(id->get_string())].push_back(std::move(m));
        // Wakes `waitFinals`, which re-checks its count.
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t sequence_ = 0;
    std::size_t finals_ = 0;
    // Keyed by request id; each vector holds that id's messages in delivery order.
    std::map<std::string, std::vector<Message>> primary_, duplicate_;
    std::vector<std::string> unreadable_;
};

class StressTest : public ::testing::Test {
protected:
    // `delivery` is a staged file of 4096 'b' bytes that every upload sends.
    void SetUp() override {
        test::installProductionRouter();
        test::installFreshCaptureHandlers();
        Received::instance().reset();
        delivery = test::writeStagedDelivery(home, std::string(4096, 'b'));
    }
    void TearDown() override {
        // Silences the host callback before the home goes.
        test::settleNotifications();
        // Fresh handlers, then `drainMain`, let main-thread work that is already queued finish
        // before the fixture's members are destroyed.
        test::installFreshCaptureHandlers();
        test::drainMain();
    }

    test::TemporaryHome home;
    test::SilentServer server;
    std::string delivery;
};

// What one host thread sent.
struct Sent {
    // `accepted` holds ids sent with the primary callback, each of which must end exactly once.
    // `duplicated` holds ids that also got a second request on the duplicate callback.
    std::vector<std::string> accepted;
    std::vector<std::string> duplicated;
};

// Builds the request text; `args` defaults to an empty object.
std::string request(const std::string& id, const std::string& method, object args = {}) {
    return boost::json::serialize(object{{"id", id}, {"method", method}, {"args", std::move(args)}});
}

TEST_F(StressTest, EveryAcceptedRequestEndsExactlyOnceWhateverTheHostThreadsDo) {
    const std::string uploadUrl = server.url("/asset");
    auto uploadArgs = [&] {
        return object{{"deliveryId", delivery}, {"index", 0}, {"uploadUrl", uploadUrl}, {"contentType", "a/b"}};
    };
    // The null entry makes `user()` send no userId, on one pick in three.
    const char* users[] = {"u1", "u2", nullptr};
    // 600 levels of nested brackets, used only as the args of one malformed request below.
    const std::string nested = std::string(600, '[') + std::string(600, ']');

    auto host = [&](int thread, Sent& sent) {
        // Seeding with 9000 plus the thread number makes each thread's choices repeat from run to
        // run while differing between threads; the interleaving of the threads still varies.
        std::mt19937 random(9000 + thread);
        auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
        for (int round = 0; round < kRoundsPerThread; ++round) {
            std::string id = "t";
            id += std::to_string(thread);
            id += '-';
            id += std::to_string(round);
            // Picks "u1", "u2" or an empty args object.
            auto user = [&]() -> object {
                auto* name = users[pick(3)];
                return name ? object{{"userId", name}} : object{};
            };
            // The id is recorded as accepted only after the request call returns.
            auto send = [&](const std::string& method, object args = {}) {
                kivo_native_request(request(id, method, std::move(args)).c_str(), Received::primary);
                sent.accepted.push_back(id);
            };
            // There are twenty slots: uploads take 3, identity 2, the duplicate pair 2, cancels 4,
            // boot 1, and case 19 falls to default.
            switch (pick(20)) {
                case 0: send("login.status"); break;
                case 1: send("clipboard.read"); break;
                case 2: send("capture.pending", user()); break;
                case 3:
                case 4: send("capture.identity", user()); break;
                case 5:
                case 6:
                case 7: send("capture.upload", uploadArgs()); break;
                case 8: send("no.such.method"); break;
                case 9: send(pick(2) ? "speech.start" : "speech.download"); break;
                case 10: send(pick(2) ? "language.generate" : "speech.status"); break;
                case 11: {
                    // Malformed: no message may ever carry this id.
                    const std::string texts[] = {
                        R"({"id":")" + id + R"("})",
                        R"({"id":")" + id + R"(","method":7})",
                        R"({"id":")" + id + R"(","method":"login.status")",
                        R"([{"id":")" + id + R"(","method":"login.status"}])",
                        R"({"id":")" + id + R"(","method":"login.status","args":)" + nested + "}",
                        R"({"id":7,"method":"login.status"})",
                        "not json " + id,
                    };
                    // The malformed text and the valid request after it, which has a null
                    // callback, share an id that never enters `accepted`. The check below fails if
                    // either brings a primary message.
                    kivo_native_request(texts[pick(std::size(texts))].c_str(), Received::primary);
                    kivo_native_request(request(id, "login.status").c_str(), nullptr);
                    break;
                }
                case 12:
                case 13: {
                    // The second request of a running id is dropped.
                    send("capture.upload", uploadArgs());
                    kivo_native_request(request(id, "login.status").c_str(), Received::duplicate);
                    sent.duplicated.push_back(id);
                    break;
                }
                case 14:
                case 15:
                case 16:
                case 17:
                    // Cancels a random earlier id of this thread, which may have ended already.
                    // With none sent yet, it cancels the current id, which was never sent.
                    if (!sent.accepted.empty()) kivo_native_cancel(sent.accepted[pick(sent.accepted.size())].c_str());
                    else kivo_native_cancel(id.c_str());
                    break;
                // Boot is repeated while other requests run; its callback output is checked by
                // `Received::host`.
                case 18: kivo_native_boot(Received::host); break;
                // Case 19: a cancel of a null id and a cancel of an unknown one, neither of which
                // may produce a message.
                default: kivo_native_cancel(nullptr); kivo_native_cancel("never sent"); break;
            }
            // A host waits now and then, so that requests run while others arrive rather than
            // queue up behind all of them.
            if (pick(4) == 0) test::onMain([] {});
        }
    };

    // Each thread writes only its own `Sent`, and the vector is read only after every join, so it
    // needs no lock.
    std::vector<Sent> sent(kThreads);
    {
        // The latch holds every thread until all eight have arrived, so their loops overlap from
        // the first round.
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                host(t, sent[t]);
            });
        for (auto& thread : threads) thread.join();
    }
    std::set<std::string> accepted, duplicated;
    for (auto& s : sent) {
        accepted.insert(s.accepted.begin(), s.accepted.end());
        duplicated.insert(s.duplicated.begin(), s.duplicated.end());
    }
    // The set is as large as the total of all pushes only if no id was accepted twice.
    ASSERT_EQ(accepted.size(), std::accumulate(sent.begin(), sent.end(), std::size_t{0},
                                               [](std::size_t n, const Sent& s) { return n + s.accepted.size(); }))
        << "ids must be unique";

    // Uploads to the silent server run until cancelled.
    for (auto& id : accepted) kivo_native_cancel(id.c_str());
    // A matching count alone could hide one id with two finals and another with none; the loops
    // below catch both.
    EXPECT_TRUE(Received::instance().waitFinals(accepted.size())) << "not every accepted request ended";
    // Anything late arrives now.
    test::settleNotifications();

    auto& received = Received::instance();
    EXPECT_EQ(received.unreadable(), std::vector<std::string>{});
    auto primaries = received.primaries();
    std::map<std::string, int> outcomes;
    for (auto& [id, messages] : primaries) {
        // This also catches any message under a malformed or null-callback id, since those ids are
        // never accepted.
        ASSERT_TRUE(accepted.contains(id)) << "a message for a request never accepted: " << id;
        ASSERT_FALSE(messages.empty());
        EXPECT_TRUE(messages.back().final) << id << " has messages after its final one";
        auto finals = std::count_if(messages.begin(), messages.end(), [](auto& m) { return m.final; });
        EXPECT_EQ(finals, 1) << id;
        // The key is the event plus the serialized code, e.g. "result " with a trailing space when
        // there is no code, or error "cancelled".
        ++outcomes[messages.back().event + " " + messages.back().code];
    }
    std::vector<std::string> neverEnded;
    for (auto& id : accepted)
        if (!primaries.contains(id) || !primaries[id].back().final) neverEnded.push_back(id);
    EXPECT_EQ(neverEnded, std::vector<std::string>{});

    // A duplicate's request may run only after the first one has ended (then its id was free).
    for (auto& [id, messages] : received.duplicates()) {
        ASSERT_TRUE(duplicated.contains(id)) << id;
        // Indexing the copy inserts an empty entry for an unknown id, which the next assertion
        // rejects.
        auto& first = primaries[id];
        ASSERT_FALSE(first.empty());
        // The duplicate's first message must come after the original's last, so the two never
        // overlapped.
        EXPECT_GT(messages.front().sequence, first.back().sequence) << id << " ran beside its duplicate";
        EXPECT_EQ(messages.size(), 1u) << id;
        EXPECT_TRUE(messages.back().final) << id;
    }

    // The mix did what it is for: uploads reached the server, requests ran to their results, and
    // others were cut short.
    EXPECT_GT(server.accepted(), 0);
    // The key has a trailing space because a result carries no code.
    EXPECT_GT(outcomes["result "], 0);
    EXPECT_GT(outcomes[R"(error "cancelled")"], 0);
}

}  // namespace
}  // namespace kivo
