// The language methods through the C functions: the status, the model download from a loopback
// server, and generation with the local engine (the runtime's stand-in library) and with the
// system model (a stand-in model server).

#include "kivo_native.h"
#include "TauriNativeBridge/NativeApple.h"
#include "TauriNativeBridge/NativeHost.h"
#include "platform/core/Background.h"
#include "platform/core/MainActor.h"
#include "platform/core/PlatformError.h"
#include "platform/files/Folders.h"
#include "platform/language/Language.h"
#include "platform/language/LiteRtLm.h"
#include "platform/language/OllamaModel.h"
#include "speech/Kivo3DownloadableSplitEngine.h"
#include "speech/NativeModels.h"
#include "tests/support/FileSizeCap.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/MemoryCap.h"
#include "tests/support/OllamaServer.h"
#include "tests/support/Redirects.h"
#include "tests/support/RunningTask.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/litert/LiteRtLmStandIn.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace kivo {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
namespace language = platform::language;
using boost::json::object;
using platform::Awaitable;
using platform::OneShot;
using test::MessageLog;
using test::onMain;

// Drives the language methods end to end through the C request functions and compares their JSON
// replies: status, model download, unload and generation. LanguageTest builds a fresh language
// framework and native host for each test. It serves the model from a loopback HTTP server whose
// body can be held or cut, and counts standIn's engines and conversations relative to SetUp.
// GatedRuntime, HeldPool and HeldSpeech pause a send, the background pool or a speech install at a
// chosen point, so that cancels land in the middle of an operation. SystemModelTest replaces the
// system model with one built on a local chat server and checks streamed partial events, their
// pacing and failures.
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
// Path that a download appends to backendUrl. The handlers register it under their own base path
// when one server must answer several ways.
constexpr const char* kModelPath = "/api/static/llm-android/gemma3-1b-it-int4.litertlm";

// Shorthands for the expected final messages; failure(code, message) builds the error form that
// call() results are compared with.
constexpr auto& result = test::resultMessage;
constexpr auto& failure = test::errorMessage;
using test::waitEvent;
using test::withoutId;
// Expected status value for the local engine. Only the too-small-memory case overrides bytes,
// passing 0.
object gemma(const char* state, std::int64_t bytes = 555'745'280) {
    return {{"state", state}, {"engine", "gemma"}, {"bytes", bytes}};
}
// Status when the system model answers available. The status cases show it wins over a placed file
// and over a small memory.
const object kSystemAvailable{{"state", "available"}, {"engine", "apple-intelligence"}, {"bytes", 0}};
// Final errors shared by several tests: a cancelled request, a missing or wrong-sized body, and an
// address that is not allowed for a download.
const object kCancelled = failure("cancelled", "Operation cancelled.");
const object kIncomplete = failure("download_failed", "The model server did not return a complete model.");
const object kNeedsHttps = failure("invalid_request", "Model downloads require an HTTPS backend.");

// A system model that answers what the test sets.
class FixedSystemModel final : public language::SystemModel {
public:
    // available() and refresh() only read isAvailable, so a test switches the system model by
    // storing into it before the next request.
    Awaitable<bool> available() override { co_return isAvailable.load(); }
    Awaitable<bool> refresh() override { co_return isAvailable.load(); }
    // Generation must not reach this model in these tests; a call records a test failure and
    // returns no stream.
    std::unique_ptr<language::ResponseStream> respond(std::string, std::string) override {
        ADD_FAILURE() << "the system model was asked";
        return nullptr;
    }
    std::atomic<bool> isAvailable{false};
};

// A speech engine whose installation waits for the test: a speech download that runs.
class HeldSpeech final : public bridge::DesktopSpeechService {
public:
    // Only install() matters: it suspends on gate until a test or TearDown resumes it on the main
    // actor, which keeps a speech download in flight.
    Awaitable<json::object> status(std::string) override { co_return json::object{{"state", "available"}}; }
    Awaitable<json::object> install(std::string, std::function<void(std::optional<double>)>) override {
        // The waiter is taken from gate before suspending; the install finishes with installed
        // only after gate->resume().
        auto waiting = gate->wait();
        co_await std::move(waiting);
        co_return json::object{{"state", "installed"}};
    }
    Awaitable<std::shared_ptr<bridge::DesktopSpeechCapture>> start(std::string, bridge::DesktopRecordingLocation,
                                                                   std::function<void(std::string)>) override {
        // start and transcribe are not reached by these tests; they throw so that an unexpected
        // call surfaces as an error.
        throw std::logic_error("not used");
    }
    Awaitable<std::string> transcribe(platform::files::Fd, std::string, std::string) override {
        throw std::logic_error("not used");
    }
    Awaitable<void> cancelTranscription(std::string) override { co_return; }

    std::shared_ptr<OneShot<void>> gate = OneShot<void>::make();
};

// A runtime at the seam whose sends wait for the test and whose cancel fails, as the published
// one cannot be made to.
struct GatedRuntime final : language::Runtime {
    // State shared by the engine, every conversation and the test, all guarded by mutex; changed
    // is notified whenever sending or released turns true.
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool sending = false, released = false;
        int cancels = 0, liveConversations = 0;
    };
    struct Conversation final : language::Conversation {
        // The constructor and destructor keep liveConversations equal to the number of
        // Conversation objects alive, so allFreed() can tell when every holder has let go.
        explicit Conversation(std::shared_ptr<Shared> s) : shared(std::move(s)) {
            std::lock_guard lock(shared->mutex);
            ++shared->liveConversations;
        }
        ~Conversation() override {
            std::lock_guard lock(shared->mutex);
            --shared->liveConversations;
        }
        // Marks sending, wakes waitForSend(), then blocks until release(). released never goes
        // back to false, so every later send returns at once; for example, send("next") returns
        // "reply to next".
        std::string send(const std::string& text) override {
            std::unique_lock lock(shared->mutex);
            shared->sending = true;
            shared->changed.notify_all();
            shared->changed.wait(lock, [&] { return shared->released; });
            return "reply to " + text;
        }
        // Counts the call under the lock, then always throws a PlatformError in the runtime's
        // domain. Callers must cope with a cancel that fails while the send keeps blocking.
        void cancel() override {
            {
                std::lock_guard lock(shared->mutex);
                ++shared->cancels;
            }
            throw platform::PlatformError(language::kRuntimeErrorDomain, 99, "the cancel failed");
        }
        std::shared_ptr<Shared> shared;
    };
    struct Engine final : language::Engine {
        std::shared_ptr<Shared> shared;
        // Every conversation shares the runtime's Shared, so one release() unblocks all of them.
        std::shared_ptr<language::Conversation> makeConversation(const language::SamplerSettings&) override {
            return std::make_shared<Conversation>(shared);
        }
    };
    // Ignores the engine settings; each engine gets the same Shared as the runtime.
    std::shared_ptr<language::Engine> createEngine(const language::EngineSettings&) override {
        auto engine = std::make_shared<Engine>();
        engine->shared = shared;
        return engine;
    }

    // Waits up to test::patience for a send to begin; a timeout is recorded as a failed
    // expectation rather than a hang.
    void waitForSend() {
        std::unique_lock lock(shared->mutex);
        EXPECT_TRUE(shared->changed.wait_for(lock, test::patience, [&] { return shared->sending; }));
    }
    // Sets released for good and wakes every blocked send. TearDown calls it as well, so no send
    // stays blocked after a test.
    void release() {
        std::lock_guard lock(shared->mutex);
        shared->released = true;
        shared->changed.notify_all();
    }
    // Runs read on Shared under the mutex, so cancels and liveConversations are read consistently
    // with the conversation threads.
    template <class Read>
    auto read(Read read) {
        std::lock_guard lock(shared->mutex);
        return read(*shared);
    }
    // Waits until no conversation is alive.
    bool allFreed() {
        // Polls every millisecond up to test::patience for liveConversations to reach 0.
        return test::waitUntil([&] { return read([](Shared& s) { return s.liveConversations; }) == 0; },
                               test::patience, std::chrono::milliseconds(1));
    }

    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

// The files directly inside `folder`.
std::vector<std::string> entries(const fs::path& folder) {
    // The error_code form means a folder that does not exist yields an empty list instead of
    // throwing, so an absent temporary folder counts as empty.
    std::vector<std::string> names;
    std::error_code error;
    for (auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
    return names;
}

class LanguageTest : public ::testing::Test {
protected:
    // Clears the messages of earlier tests, builds the framework over the LiteRT runtime and
    // systemModel, then installs a new native host.
    void SetUp() override {
        MessageLog::instance().clear();
        // The lambda reads memory at each call, so a test can change the reported memory between
        // requests.
        home->language = language::composeLanguageFramework(runtime, systemModel, [this] { return memory.load(); });
        install();
        // Hosts of earlier tests are retired, not destroyed: count from here.
        baseEngines = standIn.liveEngines();
        baseConversations = standIn.liveConversations();
    }
    void TearDown() override {
        // What this test's engine holds is let go of, so that later tests count from nothing.
        test::sendRequest("teardown-unload", "language.unload");
        test::finalMessage("teardown-unload");
        // Opens every gate: the gated send, held engine creation, the speech install and a held
        // model body. The main actor is then drained before the log is cleared.
        gated->release();
        standIn.holdEngineCreate(false);
        onMain([&] { speech->gate->resume(); });
        releaseBody();
        test::drainMain();
        MessageLog::instance().clear();
    }

    void install() {
        // Replaces the shared host on the main actor with one whose NativeModels uses speech and
        // the current limits. Tests that change limits must call install() again for the change to
        // apply.
        onMain([&] {
            auto models = std::make_unique<bridge::NativeModels>(speech, std::nullopt, limits);
            bridge::NativeHost::replaceShared(
                std::make_unique<bridge::NativeHost>(std::move(models), std::make_unique<bridge::NativeApple>()));
        });
    }

    // Sends method with args under id through test::callAnew; its answer is compared with result()
    // and failure() values.
    static object call(const std::string& id, const std::string& method, object args = {}) {
        return test::callAnew(id, method, args);
    }
    static object status() { return call("status", "language.status"); }

    // The model server: the model in `pieces` pieces of 1,000 bytes each; with `holdBody` it
    // stops after the first piece until releaseBody().
    void serveModel(int pieces = 4) {
        // Counts each model request, so a test can check that an installed model is not fetched
        // again.
        server.http().Get(kModelPath, [this, pieces](const httplib::Request&, httplib::Response& response) {
            ++modelRequests;
            // Announces pieces * 1000 bytes, for example 4000 for the default, which matches the
            // size in limits.
            response.set_content_provider(
                std::size_t(pieces) * 1000, "application/octet-stream",
                [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    // With holdBody, only the piece at offset 0 is written. The next call waits
                    // for releaseBody(), then returns false, so the connection ends after 1000 of
                    // the announced bytes.
                    if (offset > 0 && holdBody) {
                        std::unique_lock lock(bodyMutex);
                        bodyReleased.wait(lock, [&] { return released; });
                        return false;  // drops the connection: a body cut short
                    }
                    // Piece k is filled with 'a' + k, wrapping after 26; offset 2000 gives a piece
                    // of 'c'. modelBytes() builds the same sequence.
                    std::string piece(1000, char('a' + offset / 1000 % 26));
                    return sink.write(piece.data(), piece.size());
                });
        });
    }
    // Sets released under the lock before notifying, so a waiting provider cannot miss it. Once
    // set, every later held body is cut right after its first piece without waiting.
    void releaseBody() {
        {
            std::lock_guard lock(bodyMutex);
            released = true;
        }
        bodyReleased.notify_all();
    }
    // Expected file content for serveModel(pieces): 1000 of 'a', then 1000 of 'b', and so on.
    std::string modelBytes(int pieces = 4) {
        std::string bytes;
        for (int i = 0; i < pieces; ++i) bytes += std::string(1000, char('a' + i % 26));
        return bytes;
    }
    static fs::path modelFile() { return bridge::NativeModels::gemmaURL(); }
    // The stand-in reads its behaviour from the model file; an empty object is the default one.
    static void placeModel(const std::string& content = "{}") {
        // Creates the model folder, then writes content as the model file, replacing any earlier
        // one.
        fs::create_directories(modelFile().parent_path());
        std::ofstream(modelFile()) << content;
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // The download's scratch folder, checked to be empty after each download; generation also
    // passes it to the engine as cacheDir.
    fs::path temporary() const { return home.root() / "tmp"; }
    // The local engine runs on `runtime` from now on.
    void useRuntime(std::shared_ptr<language::Runtime> runtime) {
        // systemModel and the memory reading stay as in SetUp; only the runtime changes.
        home->language = language::composeLanguageFramework(std::move(runtime), systemModel,
                                                            [this] { return memory.load(); });
    }
    // Waits until `done` holds, polling the stand-in or the runtime.
    static bool eventually(const std::function<bool()>& done) {
        // Polls every millisecond up to test::patience.
        return test::waitUntil(done, test::patience, std::chrono::milliseconds(1));
    }

    // The stand-in's engines and conversations alive that this test made.
    int engines() { return standIn.liveEngines() - baseEngines; }
    int conversations() { return standIn.liveConversations() - baseConversations; }

    test::TemporaryHome home;
    // The model served by serveModel() is 4,000 bytes long.
    bridge::LanguageLimits limits{4000, std::chrono::milliseconds(100)};
    test::StandInLibrary standIn;
    // The counts taken at SetUp; engines() and conversations() subtract them.
    int baseEngines = 0, baseConversations = 0;
    // Reaches the framework only through useRuntime(). TearDown releases it in every test.
    std::shared_ptr<GatedRuntime> gated = std::make_shared<GatedRuntime>();
    std::shared_ptr<HeldSpeech> speech = std::make_shared<HeldSpeech>();
    // Runtime for the local engine in every test that does not call useRuntime().
    std::shared_ptr<language::Runtime> runtime = language::makeLiteRtLmRuntime();
    std::shared_ptr<FixedSystemModel> systemModel = std::make_shared<FixedSystemModel>();
    // Reported memory: 8 GiB by default, above the 6 GiB minimum the status cases check.
    std::atomic<std::uint64_t> memory{8 * kGiB};

    test::LoopbackServer server;
    std::atomic<int> modelRequests{0};
    // Every test that sets holdBody does so before server.start(), so the provider sees it from
    // the first request.
    bool holdBody = false;
    std::mutex bodyMutex;
    std::condition_variable bodyReleased;
    bool released = false;
};

// --- Status ---

TEST_F(LanguageTest, TheStatusFollowsTheSystemModelTheMemoryAndTheModelFile) {
    struct Case {
        const char* name;
        bool systemModel;
        std::uint64_t memory;
        bool file;
        object expected;
    };
    // Equals 6 * kGiB written out, so enough - 1 is exactly one byte below the threshold.
    const std::uint64_t enough = 6'442'450'944;
    const Case cases[] = {
        {"no file", false, enough, false, gemma("downloadable")},
        {"file", false, enough, true, gemma("available")},
        {"system model over the file", true, enough, true, kSystemAvailable},
        {"system model on a small machine", true, 2 * kGiB, false, kSystemAvailable},
        {"a byte under 6 GiB", false, enough - 1, true, gemma("unavailable", 0)},
    };
    // Each case sets systemModel and memory, removes any model file and places one only if asked,
    // so no case depends on the one before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        systemModel->isAvailable = c.systemModel;
        memory = c.memory;
        std::error_code ignored;
        fs::remove(modelFile(), ignored);
        if (c.file) placeModel();
        EXPECT_EQ(status(), result(c.expected));
    }
}

TEST_F(LanguageTest, TheStatusReadsDownloadingWhileTheModelArrives) {
    // The held body stalls the download after its first 1000 bytes, so status is read while it
    // runs. Releasing then cuts the body, the download fails as incomplete, and the status goes
    // back to downloadable.
    holdBody = true;
    serveModel();
    server.start();
    test::sendRequest("d", "language.download", object{{"backendUrl", server.url()}});
    waitEvent("d", "progress");
    EXPECT_EQ(status(), result(gemma("downloading")));
    releaseBody();
    EXPECT_EQ(test::finalMessage("d"), kIncomplete);
    EXPECT_EQ(status(), result(gemma("downloadable")));
}

// --- Download ---

TEST_F(LanguageTest, ADownloadReportsProgressAndPutsTheModelInPlace) {
    serveModel();
    server.start();
    test::sendRequest("d", "language.download", object{{"backendUrl", server.url()}});
    // waitFinal returns every message of d, with the final result last; all earlier messages must
    // be progress events.
    auto messages = MessageLog::instance().waitFinal("d");
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(withoutId(messages.back()), result(gemma("available")));
    std::vector<double> fractions;
    for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
        EXPECT_EQ(messages[i].at("event"), "progress");
        fractions.push_back(messages[i].at("value").at("fraction").to_number<double>());
    }
    ASSERT_FALSE(fractions.empty());
    // Fractions never go backwards, and the last one reaches 1.0 before the result.
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_EQ(fractions.back(), 1.0);
    EXPECT_EQ(read(modelFile()), modelBytes());
    // Once the model is in place, no download files remain in the scratch folder.
    EXPECT_EQ(entries(temporary()), std::vector<std::string>{});

    // Once in place, the model is not asked for again, and the address is not even read.
    EXPECT_EQ(call("again", "language.download"), result(gemma("available")));
    // Still 1 from the first download.
    EXPECT_EQ(modelRequests, 1);
}

TEST_F(LanguageTest, AModelReachedThroughARedirectIsDownloaded) {
    // Redirect routes and the model route share one server, so the redirect target is a URL on the
    // same host.
    test::addRedirects(server.http());
    serveModel();
    server.start();
    // The model path is appended as text, so the base can carry a path of its own.
    std::string base = server.url(test::redirectPath(302, 2, server.url(kModelPath)) + "&rest=");
    // The base ends in "&rest=", so the appended model path becomes part of the query, and the
    // redirects carry the request on to the model.
    EXPECT_EQ(call("d", "language.download", {{"backendUrl", base}}), result(gemma("available")));
    EXPECT_EQ(read(modelFile()), modelBytes());
}

TEST_F(LanguageTest, FailedDownloadsLeaveNothingBehind) {
    // Answers the model path under /empty with a body of no bytes.
    server.http().Get("/empty" + std::string(kModelPath),
                      [](const httplib::Request&, httplib::Response& response) { response.set_content("", "text/plain"); });
    holdBody = true;
    serveModel();
    server.start();
    releaseBody();  // the body is cut after its first piece
    // Three failures: /missing has no route, /empty has no bytes, and the root's body is cut. Each
    // must leave no model, no scratch files and a downloadable status.
    for (const char* base : {"/missing", "/empty", ""}) {
        SCOPED_TRACE(base);
        EXPECT_EQ(call("d", "language.download", {{"backendUrl", server.url(base)}}), kIncomplete);
        EXPECT_FALSE(fs::exists(modelFile()));
        EXPECT_EQ(entries(temporary()), std::vector<std::string>{});
        EXPECT_EQ(status(), result(gemma("downloadable")));
    }
}

TEST_F(LanguageTest, OnlyABodyOfTheModelsSizeIsInstalled) {
    // The endless body must end at the model's size, far below this.
    test::FileSizeCap cap(64 << 20);
    auto& h = server.http();
    // Bodies without a length, `total` bytes long, or endless.
    auto unannounced = [&](const std::string& base, std::optional<std::size_t> total) {
        h.Get(base + kModelPath, [total](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider("application/octet-stream",
                                                  [total](std::size_t offset, httplib::DataSink& sink) {
                                                      // With a total, the provider ends the chunked body
                                                      // once offset reaches it. Without one, it never
                                                      // calls done, and the download has to stop on its
                                                      // own.
                                                      if (total && offset >= *total) {
                                                          sink.done();
                                                          return true;
                                                      }
                                                      // The last chunk is shortened; for example, a total
                                                      // of 4001 sends four chunks of 1000 and then one of
                                                      // 1.
                                                      std::size_t n = total ? std::min<std::size_t>(1000, *total - offset) : 1000;
                                                      std::string piece(n, 'z');
                                                      return sink.write(piece.data(), piece.size());
                                                  });
        });
    };
    unannounced("/endless", std::nullopt);
    unannounced("/over", 4001);
    unannounced("/short", 3999);
    unannounced("/exact", 4000);
    // This route sends a length header of 4001, one byte over the model's size.
    h.Get("/announced-over" + std::string(kModelPath), [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(4001, 'z'), "application/octet-stream");
    });
    server.start();
    // Every length other than exactly 4000 bytes fails as incomplete, whether or not a length
    // header announced it.
    for (const char* base : {"/endless", "/over", "/short", "/announced-over"}) {
        SCOPED_TRACE(base);
        EXPECT_EQ(call("d", "language.download", {{"backendUrl", server.url(base)}}), kIncomplete);
        EXPECT_FALSE(fs::exists(modelFile()));
        EXPECT_EQ(entries(temporary()), std::vector<std::string>{});
        EXPECT_EQ(status(), result(gemma("downloadable")));
    }
    // A body of exactly the model's size is installed even without a length header.
    EXPECT_EQ(call("d", "language.download", {{"backendUrl", server.url("/exact")}}), result(gemma("available")));
    EXPECT_EQ(read(modelFile()), std::string(4000, 'z'));
}

// Holds every thread of the background pool until released, so that work given to it waits.
class HeldPool {
public:
    // Posts threads blocking tasks to the background pool and waits until all of them run, so work
    // posted later queues behind them. If fewer tasks start, the wait times out and the
    // expectation fails.
    explicit HeldPool(int threads) {
        for (int i = 0; i < threads; ++i) {
            boost::asio::post(platform::backgroundPool(), [this] {
                std::unique_lock lock(mutex_);
                ++holding_;
                changed_.notify_all();
                changed_.wait(lock, [&] { return released_; });
                --holding_;
                changed_.notify_all();
            });
        }
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(changed_.wait_for(lock, test::patience, [&] { return holding_ == threads; }));
    }
    // Releases, then waits until every held task has returned, so no task still uses the mutex
    // when the object goes away.
    ~HeldPool() {
        release();
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return holding_ == 0; });
    }
    // Repeating it is harmless; the destructor calls it after any earlier release().
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int holding_ = 0;
    bool released_ = false;
};

TEST_F(LanguageTest, ACancelDuringTheModelsMoveAnswersTheModelInPlace) {
    serveModel();
    server.start();
    // The pool is held before the request, so the move of the finished download into place has to
    // wait for it.
    HeldPool pool(4);
    test::sendRequest("d", "language.download", object{{"backendUrl", server.url()}});
    // The download is over once its private folder has gone and the body waits under its own
    // name; the move into place is then given to the held pool.
    ASSERT_TRUE(eventually([&] {
        auto names = entries(temporary());
        return names.size() == 1 && !names[0].starts_with("kivo-download-");
    }));
    // The cancel comes after the main actor has handled the download's messages, while the move
    // still waits on the pool. Once the pool is released, the move completes and the answer is
    // available, not cancelled.
    test::drainMain();
    kivo_native_cancel("d");
    test::drainMain();
    pool.release();
    EXPECT_EQ(test::finalMessage("d"), result(gemma("available")));
    EXPECT_EQ(read(modelFile()), modelBytes());
    EXPECT_EQ(entries(temporary()), std::vector<std::string>{});
}

TEST_F(LanguageTest, CancelDownloadEndsOnlyTheLanguageDownload) {
    holdBody = true;
    serveModel();
    server.start();
    // The speech install stays blocked on speech->gate, so both downloads are in flight when the
    // language one is cancelled.
    test::sendRequest("speech", "speech.download", object{{"lang", "en-US"}});
    test::sendRequest("d", "language.download", object{{"backendUrl", server.url()}});
    waitEvent("d", "progress");
    // cancelDownload answers null at once; the download's own request then ends as cancelled.
    EXPECT_EQ(call("c", "language.cancelDownload"), result(nullptr));
    EXPECT_EQ(test::finalMessage("d"), kCancelled);
    EXPECT_EQ(status(), result(gemma("downloadable")));
    EXPECT_FALSE(fs::exists(modelFile()));

    // The speech download still runs.
    EXPECT_EQ(MessageLog::instance().messages("speech").size(), 1u);  // its first progress
    // Resuming the gate lets the speech install finish as installed, which shows that the cancel
    // did not reach it.
    onMain([&] { speech->gate->resume(); });
    EXPECT_EQ(test::finalMessage("speech"), result(object{{"state", "installed"}}));
    // Frees the server thread that holds the cut body before checking that no scratch files
    // remain.
    releaseBody();
    test::drainMain();
    EXPECT_EQ(entries(temporary()), std::vector<std::string>{});
}

TEST_F(LanguageTest, TheAddressMustBeAllowedAndIsNeededOnlyForADownload) {
    struct Case {
        boost::json::value backendUrl;
        object expected;
    };
    const Case cases[] = {
        {nullptr, failure("invalid_request", "Missing backendUrl.")},
        {"", failure("invalid_request", "Missing backendUrl.")},
        {7, failure("invalid_request", "Missing backendUrl.")},
        {"http://localhost:1", kNeedsHttps},
        {"http://10.0.0.1", kNeedsHttps},
        {"ftp://127.0.0.1", kNeedsHttps},
        {"not an address", kNeedsHttps},
        // curl would take "api" from the model's path as the host.
        {"https://", kNeedsHttps},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(boost::json::serialize(c.backendUrl));
        object args;
        // A null backendUrl case leaves the field out of the request instead of sending null.
        if (!c.backendUrl.is_null()) args["backendUrl"] = c.backendUrl;
        EXPECT_EQ(call("d", "language.download", args), c.expected);
    }
    // Outside the development channel even 127.0.0.1 needs https.
    home.setBundle({{"BundleIdentifier", "app.kivo.test"}, {"KivoDistributionChannel", "appstore"}});
    EXPECT_EQ(call("d", "language.download", {{"backendUrl", "http://127.0.0.1:1"}}), kNeedsHttps);
    // In production the address is required all the same, though the built-in one is used.
    home.setBundle({{"BundleIdentifier", "app.kivo.test"}, {"KivoBackendEnvironment", "production"}});
    EXPECT_EQ(call("d", "language.download"), failure("invalid_request", "Missing backendUrl."));

    // What is available needs no address; a machine too small is told so first.
    systemModel->isAvailable = true;
    EXPECT_EQ(call("d", "language.download"), result(kSystemAvailable));
    systemModel->isAvailable = false;
    // 4 GiB is below the 6 GiB minimum, so the unsupported error comes before the missing address
    // is noticed.
    memory = 4 * kGiB;
    EXPECT_EQ(call("d", "language.download"),
              failure("unsupported", "This device cannot run the local language model."));
}

TEST_F(LanguageTest, TheModelMovesAcrossFileSystems) {
    // The temporary folder in memory, the model on disk.
    struct MemoryFolder {
        // Created on construction and removed with its contents when the test ends.
        explicit MemoryFolder(fs::path p) : path(std::move(p)) { fs::create_directories(path); }
        ~MemoryFolder() { fs::remove_all(path); }
        fs::path path;
    } memoryFolder("/dev/shm/" + home.root().filename().string());
    ::setenv("TMPDIR", memoryFolder.path.c_str(), 1);
    struct stat a {}, b {};
    fs::create_directories(modelFile().parent_path());
    ASSERT_EQ(::stat(memoryFolder.path.c_str(), &a), 0);
    ASSERT_EQ(::stat(modelFile().parent_path().c_str(), &b), 0);
    ASSERT_NE(a.st_dev, b.st_dev);

    serveModel();
    server.start();
    EXPECT_EQ(call("d", "language.download", {{"backendUrl", server.url()}}), result(gemma("available")));
    EXPECT_EQ(read(modelFile()), modelBytes());
    // No download files are left on the other device.
    EXPECT_EQ(entries(memoryFolder.path), std::vector<std::string>{});
}

// --- Generation with the local model ---

object reply(const std::string& text) { return result(object{{"text", text}}); }

TEST_F(LanguageTest, APromptIsMeasuredInUtf8BytesAndSentAsTheUsersText) {
    // No model file exists yet, so generation asks for the download first.
    EXPECT_EQ(call("g", "language.generate", {{"prompt", "hello"}}),
              failure("model_required", "Download the language model in Settings first."));
    // With this file, standIn's reply repeats the prompt, as the cases below expect.
    placeModel(R"({"reply": "echo", "chunks": 3})");
    const std::string tooLarge = "Text exceeds the local model input limit.";
    // 131,071 ASCII bytes plus one two-byte character make 131,073 bytes in 131,072 characters:
    // one byte over the limit, though the character count meets it.
    std::string twoByteTail(131'071, 'a');
    twoByteTail += "\xC3\xA9";
    std::string twoByte;
    // 65,537 two-byte characters make 131,074 bytes, over the byte limit with far fewer
    // characters.
    for (int i = 0; i < 65'537; ++i) twoByte += "\xC3\xA9";
    struct Case {
        const char* name;
        boost::json::value prompt;
        object expected;
    };
    const Case cases[] = {
        {"absent", nullptr, failure("invalid_request", "Missing prompt.")},
        {"empty", "", failure("invalid_request", "Missing prompt.")},
        {"131,073 bytes ending in a two-byte character", boost::json::string(twoByteTail),
         failure("input_too_large", tooLarge)},
        {"65,537 two-byte characters", boost::json::string(twoByte), failure("input_too_large", tooLarge)},
        {"quotes and lines", "say \"hi\"\n\tthen stop", reply("say \"hi\"\n\tthen stop")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        object args;
        if (!c.prompt.is_null()) args["prompt"] = c.prompt;
        EXPECT_EQ(call("g", "language.generate", args), c.expected);
    }

    // Exactly 131,072 bytes is accepted, so the limit is inclusive.
    std::string limit(131'072, 'a');
    // Compared without printing: a failure would show the whole prompt.
    EXPECT_TRUE(call("g", "language.generate", {{"prompt", limit}}) == reply(limit));
    // The prompt reaches the model unchanged, as one user message with a single text part.
    EXPECT_EQ(boost::json::parse(standIn.lastMessage()),
              boost::json::parse(R"({"role":"user","content":[{"type":"text","text":")" + limit + R"("}]})"));
    // Engine settings as the library received them: GPU first, no vision or audio backend, a token
    // limit, and the scratch folder as cache.
    auto settings = standIn.lastSettings().as_object();
    EXPECT_EQ(settings.at("modelPath"), modelFile().c_str());
    EXPECT_EQ(settings.at("backend"), "gpu");
    EXPECT_EQ(settings.at("visionBackend"), nullptr);
    EXPECT_EQ(settings.at("audioBackend"), nullptr);
    EXPECT_EQ(settings.at("maxNumTokens"), 1536);
    EXPECT_EQ(settings.at("cacheDir"), temporary().c_str());
    // Sampler settings passed to the conversation, with topK 1 and a seed of 0.
    EXPECT_EQ(standIn.lastSampler(),
              boost::json::parse(R"({"type":2,"topK":1,"topP":1.0,"temperature":0.20000000298023224,"seed":0})"));
    // No partial events come from the local model, and every conversation is new.
    for (auto& m : MessageLog::instance().messages("g")) EXPECT_NE(m.at("event"), "partial");
    EXPECT_EQ(conversations(), 1);
    EXPECT_EQ(engines(), 1);
}

TEST_F(LanguageTest, TheCpuIsTriedWhenTheGpuFailsAndEngineErrorsPassOn) {
    // With this file the engine fails on the GPU only, and the framework builds it again on the
    // CPU.
    placeModel(R"({"create": "fail-on-gpu"})");
    EXPECT_EQ(call("g", "language.generate", {{"prompt", "on the cpu"}}), reply("on the cpu"));
    EXPECT_EQ(standIn.lastSettings().at("backend"), "cpu");

    // Creation failing on every backend, and a failing send, both come back as native_error
    // carrying the library's message.
    placeModel(R"({"create": "fail"})");
    EXPECT_EQ(call("g", "language.generate", {{"prompt", "x"}}),
              failure("native_error", "stand-in: engine creation failed"));
    placeModel(R"({"send": "fail"})");
    EXPECT_EQ(call("g", "language.generate", {{"prompt", "x"}}),
              failure("native_error", "stand-in: the message could not be sent"));
}

TEST_F(LanguageTest, AMissingRuntimeFailsLikeAnEngineThatCannotBeCreated) {
    placeModel();
    ::setenv("KIVO_LITERT_LM_LIBRARY", (temporary() / "nothing-here.so").c_str(), 1);
    useRuntime(language::makeLiteRtLmRuntime());
    auto answer = call("g", "language.generate", {{"prompt", "x"}});
    ASSERT_EQ(answer.at("event"), "error");
    EXPECT_EQ(answer.at("value").at("code"), "native_error");
    // The error message names the library that could not be loaded.
    EXPECT_NE(std::string(answer.at("value").at("message").as_string()).find("nothing-here.so"), std::string::npos);
}

TEST_F(LanguageTest, ACancelWhileTheModelLoadsKeepsNothing) {
    placeModel();
    // Engine creation is held, so the cancel lands while the model loads.
    standIn.holdEngineCreate(true);
    test::sendRequest("g", "language.generate", object{{"prompt", "first"}});
    ASSERT_TRUE(standIn.waitForHeldCreate());
    kivo_native_cancel("g");
    // Creation is let go only after the cancel; whatever it then builds must be released, leaving
    // no engine or conversation.
    standIn.holdEngineCreate(false);
    EXPECT_EQ(test::finalMessage("g"), kCancelled);
    EXPECT_TRUE(eventually([&] { return engines() == 0 && conversations() == 0; }));

    // The next generation builds its own engine and conversation.
    EXPECT_EQ(call("g2", "language.generate", {{"prompt", "second"}}), reply("second"));
    EXPECT_EQ(engines(), 1);
}

TEST_F(LanguageTest, ACancelDuringTheReplyStopsTheConversation) {
    // A blocked send keeps the generation running, so the language service stays leased.
    placeModel(R"({"send": "block"})");
    test::sendRequest("g", "language.generate", object{{"prompt", "long"}});
    ASSERT_TRUE(standIn.waitForBlockedSend());
    // Another generation meanwhile meets the lease.
    EXPECT_EQ(call("g2", "language.generate", {{"prompt", "x"}}),
              failure("busy", "This native service is already in use. Try again when it finishes."));
    // Unload is refused the same way while the lease is held.
    EXPECT_EQ(call("u", "language.unload"),
              failure("busy", "This native service is already in use. Try again when it finishes."));
    kivo_native_cancel("g");
    EXPECT_EQ(test::finalMessage("g"), kCancelled);
    EXPECT_TRUE(eventually([&] { return engines() == 0 && conversations() == 0; }));
    EXPECT_EQ(standIn.cancelCalls(), 1);  // the send ends only at the runtime's cancel

    // A default model file replaces the blocking one, so the next generation completes.
    placeModel();
    EXPECT_EQ(call("g3", "language.generate", {{"prompt", "again"}}), reply("again"));
}

TEST_F(LanguageTest, ACancelAnswersAtOnceAndTheConversationOutlivesItsSend) {
    // The gated runtime's cancel always throws and its send keeps blocking, so this checks that
    // the request ends without waiting for the send.
    useRuntime(gated);
    placeModel();
    test::sendRequest("g", "language.generate", object{{"prompt", "long"}});
    gated->waitForSend();
    // The runtime's cancel fails and the send goes on: the request still ends at once.
    kivo_native_cancel("g");
    EXPECT_EQ(test::finalMessage("g"), kCancelled);
    EXPECT_TRUE(eventually([&] { return gated->read([](auto& s) { return s.cancels; }) == 1; }));
    // The conversation is still alive after the request has ended, because its send is still
    // blocked.
    EXPECT_EQ(gated->read([](auto& s) { return s.liveConversations; }), 1);
    gated->release();
    // Releasing the send lets the last holder let go of the conversation.
    EXPECT_TRUE(gated->allFreed());
    // Nothing of it stays: the next generation answers.
    EXPECT_EQ(call("g2", "language.generate", {{"prompt", "next"}}), reply("reply to next"));
}

TEST_F(LanguageTest, TheEngineDropsItsConversationWhileASendRuns) {
    useRuntime(gated);
    placeModel();
    // Uses the engine directly, taking the model path from the lambda; generate runs as a task
    // while the test goes on.
    auto engine = std::make_shared<bridge::Kivo3DownloadableSplitEngine>([] { return modelFile().string(); });
    auto generating = test::RunningTask<std::string>::start(engine->generate("kept?", true));
    gated->waitForSend();
    auto drop = [](std::shared_ptr<bridge::Kivo3DownloadableSplitEngine> e) -> Awaitable<int> {
        co_await e->dropConversation();
        co_return 0;
    };
    // The drop returns while the send is still blocked, and the conversation stays alive because
    // the send holds it.
    EXPECT_EQ(test::RunningTask<int>::start(drop(engine)).value(), 0);
    EXPECT_EQ(gated->read([](auto& s) { return s.liveConversations; }), 1);
    gated->release();
    // The blocked send still completes with its reply after the drop.
    EXPECT_EQ(generating.value(), "reply to kept?");
    EXPECT_TRUE(gated->allFreed());
    // Without a conversation, a cancel has nothing to stop.
    auto cancel = [](std::shared_ptr<bridge::Kivo3DownloadableSplitEngine> e) -> Awaitable<int> {
        co_await e->cancel();
        co_return 0;
    };
    // After the drop, cancel does not reach the runtime: cancels stays 0.
    EXPECT_EQ(test::RunningTask<int>::start(cancel(engine)).value(), 0);
    EXPECT_EQ(gated->read([](auto& s) { return s.cancels; }), 0);
}

TEST_F(LanguageTest, AFailedRuntimeCancelStillDropsTheConversation) {
    useRuntime(gated);
    placeModel();
    // Released first, so generate returns at once and leaves one conversation alive.
    gated->release();
    auto engine = std::make_shared<bridge::Kivo3DownloadableSplitEngine>([] { return modelFile().string(); });
    EXPECT_EQ(test::RunningTask<std::string>::start(engine->generate("a", true)).value(), "reply to a");
    EXPECT_EQ(gated->read([](auto& s) { return s.liveConversations; }), 1);
    auto cancel = [](std::shared_ptr<bridge::Kivo3DownloadableSplitEngine> e) -> Awaitable<int> {
        co_await e->cancel();
        co_return 0;
    };
    // cancel passes on the runtime's PlatformError, yet allFreed() shows that the conversation was
    // dropped all the same.
    auto failure = test::RunningTask<int>::start(cancel(engine)).failure();
    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), platform::PlatformError);
    EXPECT_TRUE(gated->allFreed());
}

TEST_F(LanguageTest, UnloadLetsGoOfTheConversation) {
    placeModel();
    // Unload with nothing loaded still answers null.
    EXPECT_EQ(call("u", "language.unload"), result(nullptr));
    EXPECT_EQ(call("g", "language.generate", {{"prompt", "x"}}), reply("x"));
    // The conversation stays alive between generations until unload.
    EXPECT_EQ(conversations(), 1);
    EXPECT_EQ(call("u", "language.unload"), result(nullptr));
    // After the second unload, both the engine and the conversation go away.
    EXPECT_TRUE(eventually([&] { return engines() == 0 && conversations() == 0; }));
}

// --- Generation with the system model ---

class SystemModelTest : public LanguageTest {
protected:
    // After the base SetUp, replaces the system model with one over the local chat server. The
    // server lists writer:latest, and the model is refreshed once so it starts available.
    void SetUp() override {
        LanguageTest::SetUp();
        ollama.setModels({"writer:latest"});
        language::OllamaSettings settings;
        settings.host = ollama.host();
        settings.model = "writer";
        // A loaded machine's look at the stand-in may take longer than a real server's.
        settings.lookTimeout = test::patience;
        model = language::makeOllamaModel(settings);
        home->language = language::composeLanguageFramework(runtime, model, [this] { return memory.load(); });
        EXPECT_TRUE(test::RunningTask<bool>::start(model->refresh()).value());
    }
    // The messages of `id` after the request, without ids.
    static std::vector<object> messagesOf(const std::string& id) {
        // Waits for the final message of id, then strips the ids from every message.
        std::vector<object> seen;
        for (auto& m : MessageLog::instance().waitFinal(id)) seen.push_back(withoutId(m));
        return seen;
    }
    static object partial(const std::string& text) {
        return {{"event", "partial"}, {"value", object{{"text", text}}}};
    }

    test::OllamaServer ollama;
    std::shared_ptr<language::SystemModel> model;
};

TEST_F(SystemModelTest, PartialsGrowToTheWholeReplyBeforeTheResult) {
    EXPECT_EQ(status(), result(kSystemAvailable));
    // The reply comes in three pieces, the last holding a two-byte character.
    ollama.setChat(test::OllamaServer::answer({"{\"a\"", ": ", "\"é\"}"}));
    test::sendRequest("g", "language.generate", object{{"prompt", "Write JSON."}});
    auto seen = messagesOf("g");
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.back(), reply("{\"a\": \"é\"}"));
    std::string previous;
    // Each partial must extend the one before it, and the last one equals the full reply.
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
        ASSERT_EQ(seen[i].at("event"), "partial");
        std::string text(seen[i].at("value").at("text").as_string());
        EXPECT_TRUE(text.size() > previous.size() && text.starts_with(previous)) << text;
        previous = text;
    }
    EXPECT_EQ(previous, "{\"a\": \"é\"}");
    auto bodies = ollama.chatBodies();
    ASSERT_EQ(bodies.size(), 1u);
    // The request carries a fixed system instruction, the prompt as the user message, and asks for
    // a stream.
    EXPECT_EQ(boost::json::parse(bodies[0]), boost::json::parse(R"({"model":"writer","messages":[
        {"role":"system","content":"Follow the requested JSON schema. Return only JSON, with no Markdown fences."},
        {"role":"user","content":"Write JSON."}],"stream":true})"));

    // An answer without text is an empty reply; the local engine is never asked.
    ollama.setChat(test::OllamaServer::answer({}));
    test::sendRequest("g2", "language.generate", object{{"prompt", "Nothing."}});
    // The only message is the empty final reply, and no local engine was made.
    EXPECT_EQ(messagesOf("g2"), std::vector<object>{reply("")});
    EXPECT_EQ(engines(), 0);
}

TEST_F(SystemModelTest, PartialsComeAtMostOncePerIntervalAndTheLastBeforeTheResult) {
    // With an hour-long interval only the first partial goes out right away. The rest of the text
    // must come as one partial just before the result.
    limits.partialInterval = std::chrono::hours(1);
    install();
    auto chat = test::OllamaServer::answer({"a", "b", "c"});
    // kHold after the first chunk pauses the server until release(), so partial "a" is seen before
    // more text arrives.
    chat.chunks.insert(chat.chunks.begin() + 1, test::OllamaServer::kHold);
    ollama.setChat(chat);
    test::sendRequest("g", "language.generate", object{{"prompt", "p"}});
    EXPECT_EQ(waitEvent("g", "partial"), partial("a"));
    ollama.release();
    // "ab" never goes out as a partial of its own; "abc" follows as one partial, then the result.
    EXPECT_EQ(messagesOf("g"), (std::vector<object>{partial("a"), partial("abc"), reply("abc")}));
}

TEST_F(SystemModelTest, TheLatestTextFollowsWithinTheIntervalWhileTheModelPauses) {
    // A 300 ms interval while the server holds after "a" and "b": the partial "ab" must appear
    // during the pause instead of waiting for the next piece.
    limits.partialInterval = std::chrono::milliseconds(300);
    install();
    auto chat = test::OllamaServer::answer({"a", "b", "c"});
    chat.chunks.insert(chat.chunks.begin() + 2, test::OllamaServer::kHold);
    ollama.setChat(chat);
    test::sendRequest("g", "language.generate", object{{"prompt", "p"}});
    EXPECT_TRUE(eventually([] {
        auto messages = MessageLog::instance().messages("g");
        return !messages.empty() && withoutId(messages.back()) == partial("ab");
    }));
    ollama.release();
    auto seen = messagesOf("g");
    ASSERT_GE(seen.size(), 2u);
    // The full text still goes out as a partial right before the result.
    EXPECT_EQ(seen[seen.size() - 2], partial("abc"));
    EXPECT_EQ(seen.back(), reply("abc"));
}

// A long reply that comes slowly: its partial events end with the whole of it and together carry
// a fixed multiple of its text, however many pieces and intervals it spans.
TEST_F(SystemModelTest, ASlowLongReplyCostsItsPartialsAFixedMultipleOfItsLength) {
    // 500 pieces of 200 bytes, 1 ms apart, make 100,000 bytes; with a 1 ms interval, many partials
    // fall due.
    limits.partialInterval = std::chrono::milliseconds(1);
    install();
    auto chat = test::OllamaServer::answer(std::vector<std::string>(500, std::string(200, 'w')));
    chat.gap = std::chrono::milliseconds(1);
    ollama.setChat(chat);
    test::sendRequest("g", "language.generate", object{{"prompt", "p"}});
    auto seen = messagesOf("g");
    const std::string whole(100'000, 'w');
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.back() == reply(whole));
    std::size_t partials = 0, bytes = 0;
    std::string previous;
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
        ASSERT_EQ(seen[i].at("event"), "partial");
        std::string text(seen[i].at("value").at("text").as_string());
        EXPECT_TRUE(text.size() > previous.size() && text.starts_with(previous));
        bytes += text.size();
        ++partials;
        previous = std::move(text);
    }
    EXPECT_TRUE(previous == whole);
    EXPECT_GT(partials, 1u);
    // The sizes of all partials added together must stay within kPartialBudget times the reply's
    // length.
    EXPECT_LE(bytes, bridge::NativeModels::kPartialBudget * whole.size()) << partials << " partial events";
}

// A server that streams text without end: the reply fails at its limit and the transfer ends,
// while a cheap request of the host is answered at once.
TEST_F(SystemModelTest, AReplyWithoutEndFailsAtItsLimitWhileOtherRequestsAreAnswered) {
    // Runs under a 1 GiB test::MemoryCap while the reply streams.
    test::MemoryCap cap(std::size_t(1) << 30);
    test::OllamaServer::Chat endless;
    // Each line carries 256 KiB of text, and the reply never ends.
    endless.flood = test::OllamaServer::line(std::string(256 << 10, 'x'));
    ollama.setChat(endless);
    test::sendRequest("g", "language.generate", object{{"prompt", "p"}});
    EXPECT_EQ(waitEvent("g", "partial").at("event"), "partial");
    // Far above a loaded machine's answer, far below a reply read on the main actor.
    auto asked = std::chrono::steady_clock::now();
    // The host answers login.status within a second while the endless reply still streams.
    EXPECT_EQ(call("s", "login.status").at("event"), "result");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
    // The reply fails once it passes 4 MiB, and the server sees the connection closed.
    EXPECT_EQ(test::finalMessage("g"), failure("native_error", "The language model's reply is longer than 4 MiB."));
    EXPECT_TRUE(ollama.waitHungUp(1));
}

TEST_F(SystemModelTest, TheFirstRequestsAwaitTheFirstLookTogether) {
    // Tag requests are held, so the first look at the server stays pending while both requests
    // arrive.
    ollama.holdTags(true);
    language::OllamaSettings settings;
    settings.host = ollama.host();
    settings.model = "writer";
    settings.lookTimeout = test::patience;
    model = language::makeOllamaModel(settings);
    home->language = language::composeLanguageFramework(runtime, model, [this] { return memory.load(); });
    // A new host over the framework just built, so nothing from SetUp's look carries over.
    install();
    int looks = ollama.tagsRequests();
    ollama.setChat(test::OllamaServer::answer({"{}"}));
    test::sendRequest("s", "language.status");
    test::sendRequest("g", "language.generate", object{{"prompt", "p"}});
    ASSERT_TRUE(ollama.waitTagsRequests(looks + 1));
    ollama.release();
    EXPECT_EQ(test::finalMessage("s"), result(kSystemAvailable));
    EXPECT_EQ(test::finalMessage("g"), reply("{}"));
    // Status and generation share one look: exactly one tags request beyond those counted before.
    EXPECT_EQ(ollama.tagsRequests(), looks + 1);
}

TEST_F(SystemModelTest, ACancelClosesTheTransferAtOnce) {
    test::OllamaServer::Chat held = test::OllamaServer::answer({"first"});
    held.chunks.insert(held.chunks.begin() + 1, test::OllamaServer::kHold);
    ollama.setChat(held);
    test::sendRequest("g", "language.generate", object{{"prompt", "p"}});
    EXPECT_EQ(waitEvent("g", "partial"), partial("first"));
    kivo_native_cancel("g");
    EXPECT_EQ(test::finalMessage("g"), kCancelled);
    EXPECT_TRUE(ollama.waitHungUp(1));
}

TEST_F(SystemModelTest, AFailedGenerationFailsAndLooksAgain) {
    struct Case {
        const char* name;
        test::OllamaServer::Chat chat;
        std::string message;
    };
    // reported streams one line, then an error line; dropped sends one line and closes the
    // connection; refused answers 404 with an error body.
    test::OllamaServer::Chat reported{200, {test::OllamaServer::line("part"), R"({"error":"model ran out of memory"})" "\n"}};
    test::OllamaServer::Chat dropped{200, {test::OllamaServer::line("part")}, true};
    test::OllamaServer::Chat refused{404, {R"({"error":"model 'writer' not found"})"}};
    const Case cases[] = {
        {"an error line", reported, "model ran out of memory"},
        {"the connection dropped before the end", dropped, "transfer closed with outstanding read data remaining"},
        {"an answer that is not 2xx", refused, "model 'writer' not found"},
    };
    int looks = ollama.tagsRequests();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ollama.setChat(c.chat);
        EXPECT_EQ(call("g", "language.generate", {{"prompt", "p"}}), failure("native_error", c.message));
        // Each failed generation makes the model look at the server again, one tags request per
        // failure.
        EXPECT_TRUE(ollama.waitTagsRequests(++looks));
    }

    // A server that has gone makes the system model unavailable at the next look.
    ollama.stop();
    EXPECT_FALSE(test::RunningTask<bool>::start(model->refresh()).value());
    EXPECT_EQ(status(), result(gemma("downloadable")));
}

}  // namespace
}  // namespace kivo
