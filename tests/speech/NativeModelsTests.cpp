// The speech methods through the router, on a scripted speech engine: dispatch, status and
// installation, file transcription with its temporary audio, live sessions with stop and cancel,
// the retained recordings (reads, limits, budget, names) and showing their folder.

#include "TauriNativeBridge/NativeApple.h"
#include "TauriNativeBridge/NativeHost.h"
#include "kivo_native.h"
#include "platform/core/Base64.h"
#include "platform/core/MainActor.h"
#include "platform/files/FileManager.h"
#include "platform/files/FileMove.h"
#include "platform/files/Folders.h"
#include "speech/NativeModels.h"
#include "tests/support/Files.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/RunningTask.h"
#include "tests/support/TestEnvironment.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kivo {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using boost::json::object;
using platform::Awaitable;
using platform::OneShot;
using test::MessageLog;
using test::onMain;

// One capture of the scripted engine. Main actor.
class FakeCapture final : public bridge::DesktopSpeechCapture {
public:
    // holdFinish_ picks how finish() resolves: when false, the first finish() resolves at once
    // with "final text", which record() expects; when true, every finish() waits until endFinish()
    // supplies the outcome.
    explicit FakeCapture(bool holdFinish) : holdFinish_(holdFinish) {}

    // Counts cancels only. The cancel tests expect exactly 1 per capture, even when a stop is
    // already finishing.
    Awaitable<void> cancel() override {
        ++cancels;
        co_return;
    }
    // Each call adds to finishes, which the tests poll to learn that a stop has reached the
    // engine. A stored outcome is returned at once. Otherwise the call parks on its own OneShot
    // until endFinish() resumes it. Two stops therefore park two waiters, and both read the same
    // outcome.
    Awaitable<std::string> finish() override {
        ++finishes;
        // This sets the outcome only when none exists, so a later endFinish() still replaces it.
        // Every later finish() returns the same text.
        if (!holdFinish_ && !outcome_) outcome_ = std::string("final text");
        if (outcome_) co_return take();
        // The OneShot is queued before the coroutine suspends, so an endFinish() that runs while
        // it waits finds and resumes it.
        auto wait = OneShot<void>::make();
        finishWaits_.push_back(wait);
        auto waiting = wait->wait();
        co_await std::move(waiting);
        co_return take();
    }
    // The handler is kept for failNow(). When failBeforeWatch is set, the handler fires inside the
    // install itself. This models a capture that failed before anyone watched it, and speech.start
    // must then answer with that error.
    void watchFailure(std::function<void(std::exception_ptr)> handler) override {
        watch_ = std::move(handler);
        if (failBeforeWatch) watch_(failBeforeWatch);
    }

    // Ends every finish, running and later, with `text` or `error`.
    void endFinish(std::variant<std::string, std::exception_ptr> outcome) {
        // The outcome is stored before any waiter resumes, because each resumed finish() reads it
        // through take().
        outcome_ = std::move(outcome);
        for (auto& wait : finishWaits_) wait->resume();
        // Clearing the queue stops a second endFinish(), such as the one in TearDown, from
        // resuming the same waiters twice.
        finishWaits_.clear();
    }
    // This reports a failure through the installed watch. It does nothing if no watch has been
    // installed yet.
    void failNow(std::exception_ptr error) {
        if (watch_) watch_(error);
    }

    // Both counters are read through engine() on the main actor. cancels is expected to be 1 after
    // a cancel, and finishes is 2 when two stops race.
    int cancels = 0;
    int finishes = 0;
    // The service copies this from its own field when it makes a capture, so only captures started
    // after the field is set fail early.
    std::exception_ptr failBeforeWatch;

private:
    // Precondition: outcome_ is set, because the optional is dereferenced unchecked. An exception
    // outcome is rethrown into the awaiting finish(). A text outcome is copied, so it can be taken
    // any number of times.
    std::string take() {
        if (auto* error = std::get_if<std::exception_ptr>(&*outcome_)) std::rethrow_exception(*error);
        return std::get<std::string>(*outcome_);
    }

    bool holdFinish_;
    std::optional<std::variant<std::string, std::exception_ptr>> outcome_;
    std::vector<std::shared_ptr<OneShot<void>>> finishWaits_;
    std::function<void(std::exception_ptr)> watch_;
};

// The scripted engine. Its fields are read and set on the main actor.
class FakeSpeech final : public bridge::DesktopSpeechService {
public:
    // What one transcribe() call saw: the bytes it read from the descriptor, the path that
    // descriptor resolves to, the language and the request id.
    struct Transcription {
        std::string bytes, path, language, id;
    };

    // Records each language it is asked about. Tests check this list both for pass-through
    // ("en_US" stays as sent) and for absence (unknown methods never reach status).
    Awaitable<json::object> status(std::string language) override {
        statusLanguages.push_back(language);
        co_return statusAnswer;
    }
    // Reports every scripted fraction in order before suspending. When installGate is set, the
    // install stays pending until the gate resumes, which gives speech.cancelDownload a running
    // download to end.
    Awaitable<json::object> install(std::string language,
                                    std::function<void(std::optional<double>)> onProgress) override {
        for (auto& fraction : progress) onProgress(fraction);
        if (installGate) {
            auto waiting = installGate->wait();
            co_await std::move(waiting);
        }
        co_return json::object{{"state", "installed"}, {"language", language}};
    }
    // The name is recorded first, so a test that waits for started to be non-empty knows the
    // request reached the engine even while startGate holds it. The file is written before the
    // gate and before startFailure, so a recording exists in the folder even when start is
    // cancelled or fails.
    Awaitable<std::shared_ptr<bridge::DesktopSpeechCapture>> start(
        std::string language, bridge::DesktopRecordingLocation recording,
        std::function<void(std::string)> update) override {
        started.push_back(recording.name);
        onUpdate = std::move(update);
        // The capture writes its file from the start.
        platform::files::Fd file;
        // The file is opened relative to the recording folder's descriptor with mode 0600 and
        // truncated. A leftover file of the same name is overwritten, not appended to.
        EXPECT_EQ(platform::folders::openIn(recording.folder->fd, recording.name.c_str(),
                                            O_WRONLY | O_CREAT | O_TRUNC, file, 0600),
                  0);
        platform::files::writeAll(file.fd, kNewRecording);
        if (startGate) {
            auto waiting = startGate->wait([] {});
            co_await std::move(waiting);
        }
        if (startFailure) std::rethrow_exception(startFailure);
        // Each capture takes holdFinish and failBeforeWatch as they are when start resumes, so a
        // test can change them between sessions.
        auto capture = std::make_shared<FakeCapture>(holdFinish);
        capture->failBeforeWatch = failBeforeWatch;
        captures.push_back(capture);
        co_return capture;
    }
    // Resolves the descriptor's path through /proc/self/fd, so tests can check where the temporary
    // or retained file lives. It then reads from the current offset to end of file. The record is
    // kept before any scripted failure is thrown, so failure tests can still inspect the path.
    Awaitable<std::string> transcribe(platform::files::Fd file, std::string language, std::string id) override {
        Transcription seen{{}, {}, std::move(language), std::move(id)};
        char link[64];
        // "/proc/self/fd/" plus any int fits well within 64 bytes.
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", file.fd);
        seen.path = fs::read_symlink(link).string();
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(file.fd, buffer, sizeof buffer)) > 0) seen.bytes.append(buffer, std::size_t(n));
        transcriptions.push_back(std::move(seen));
        if (transcribeFailure) std::rethrow_exception(transcribeFailure);
        co_return std::string("go forward ten meters");
    }
    // Records the id only. The cancel-during-start test expects "s" here, because the request's
    // transcription id is the request id.
    Awaitable<void> cancelTranscription(std::string id) override {
        cancelledTranscriptions.push_back(std::move(id));
        co_return;
    }

    // The bytes every capture writes (8 bytes). Tests compare retained files and the "bytes" of
    // recordingInfo against this.
    static constexpr std::string_view kNewRecording = "RIFF new";

    // The default state is "available", which speech.transcribe requires before it touches the
    // audio.
    json::object statusAnswer{{"state", "available"}, {"engine", "speech transcriber"}};
    std::vector<std::string> statusLanguages;
    // Each entry becomes one onProgress call; std::nullopt becomes a null fraction in the emitted
    // event.
    std::vector<std::optional<double>> progress;
    std::shared_ptr<OneShot<void>> installGate;
    std::shared_ptr<OneShot<void>> startGate;
    std::exception_ptr startFailure;
    std::exception_ptr failBeforeWatch;
    bool holdFinish = false;
    std::vector<std::string> started;
    // The last session's update callback. Tests call it on the main actor to make the handler emit
    // a "partial" event.
    std::function<void(std::string)> onUpdate;
    std::vector<std::shared_ptr<FakeCapture>> captures;
    std::vector<Transcription> transcriptions;
    std::exception_ptr transcribeFailure;
    std::vector<std::string> cancelledTranscriptions;
};

// "<prefix><n>", appended: g++ 12 warns falsely (-Wrestrict) on a literal plus a string.
std::string numbered(const char* prefix, int n) {
    // For example, numbered("u", 3) returns "u3". This gives each request in a loop its own id, so
    // messages of one case cannot satisfy another.
    std::string text = prefix;
    text += std::to_string(n);
    return text;
}

// Helpers that build the message objects the router emits: a result event with its value, or an
// error with its code and message.
constexpr auto& result = test::resultMessage;
constexpr auto& failure = test::errorMessage;
using test::waitEvent;
using test::withoutId;

// The expected failures are compared whole, so both the code and the wording must match exactly.
const object kCancelled = failure("cancelled", "Operation cancelled.");
const object kSessionEnded = failure("session_ended", "The speech session has ended.");
const object kUnknownRecording = failure("recording_unavailable", "This recording is unavailable.");
const object kInvalidChunk = failure("invalid_recording", "Invalid recording chunk.");
const object kManaged = failure("capacity", "This recording must be managed from retained recordings.");
const object kInvalidAudio = failure("invalid_audio", "The recording is empty or exceeds 24 MB.");

class NativeModelsTest : public ::testing::Test {
protected:
    void SetUp() override {
        home->fileManager = fileManager;
        MessageLog::instance().clear();
        install(std::nullopt);
    }
    // Resolving every capture and gate resumes any coroutine still suspended in the engine.
    // drainMain then runs what they schedule before the log is cleared, so no message leaks into
    // the next test.
    void TearDown() override {
        // Sessions a failed test left running end with it.
        onMain([&] {
            for (auto& capture : speech->captures) capture->endFinish(std::string("teardown"));
            if (speech->startGate) speech->startGate->resume();
            if (speech->installGate) speech->installGate->resume();
        });
        test::drainMain();
        MessageLog::instance().clear();
    }

    // A router whose models handler has the scripted engine and `recordingsRoot`.
    void install(std::optional<fs::path> recordingsRoot) {
        // The handler is built on the main actor. root is read back from it, so with std::nullopt
        // the tests learn the default folder instead of assuming one.
        onMain([&] {
            auto models = std::make_unique<bridge::NativeModels>(speech, recordingsRoot);
            root = models->speechRecordingsRoot();
            bridge::NativeHost::replaceShared(
                std::make_unique<bridge::NativeHost>(std::move(models), std::make_unique<bridge::NativeApple>()));
        });
    }

    // Sends without waiting, for requests that must stay running while the test acts on them.
    static void send(const std::string& id, const std::string& method, object args = {}) {
        test::sendRequest(id, method, args);
    }
    // The final message without its id; empty when none came.
    static object final(const std::string& id) { return test::finalMessage(id); }
    // Sends and waits for the final message. Only one-shot requests should use this, or the test
    // blocks until the final message arrives.
    static object call(const std::string& id, const std::string& method, object args = {}) {
        send(id, method, std::move(args));
        return final(id);
    }
    // Reads the engine on the main actor.
    template <class Read>
    auto engine(Read read) {
        std::invoke_result_t<Read, FakeSpeech&> value;
        onMain([&] { value = read(*speech); });
        return value;
    }
    // Returns nullptr instead of throwing when the session has not made its capture yet.
    std::shared_ptr<FakeCapture> capture(std::size_t index) {
        return engine([&](FakeSpeech& s) { return s.captures.size() > index ? s.captures[index] : nullptr; });
    }

    // Records a session of `id` to its end, so that the handler knows the recording.
    void record(const std::string& id) {
        // Relies on holdFinish being false, so the stop ends with "final text" at once. The handle
        // in the answer is the request id itself.
        send(id, "speech.start", {{"lang", "en-US"}});
        waitEvent(id, "ready");
        EXPECT_EQ(call(id + "-stop", "speech.stop", {{"sessionId", id}}), result(nullptr));
        EXPECT_EQ(final(id), result(object{{"text", "final text"}, {"recordingHandle", id}}));
    }
    // Sets the size of the recording file without writing its bytes.
    void resize(const std::string& name, off_t size) { ASSERT_EQ(::truncate((root / name).c_str(), size), 0) << name; }

    // The temporary home under which tmp, the default recordings root and the test's own folders
    // live.
    test::TemporaryHome home;
    // One engine shared by every router the fixture installs, so its scripted fields survive
    // install().
    std::shared_ptr<FakeSpeech> speech = std::make_shared<FakeSpeech>();
    std::shared_ptr<platform::ModelFileManager> fileManager = std::make_shared<platform::ModelFileManager>();
    // The recordings folder of the installed handler. It is not created until something needs it.
    fs::path root;
};

TEST_F(NativeModelsTest, NamesOutsideTheMethodTableAreRefused) {
    // Method names are matched exactly: a different case, a trailing space or an unknown prefix is
    // refused.
    const object unknown = failure("unsupported", "Unsupported model operation.");
    int n = 0;
    for (auto* method : {"speech.nothing", "speech.Status", "speech.status ", "language.Status", "language.other"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(call(numbered("u", ++n), method, {{"lang", "en-US"}}), unknown);
    }
    // None of the refused names reached the engine.
    EXPECT_EQ(engine([](FakeSpeech& s) { return s.statusLanguages.size(); }), 0u);
}

TEST_F(NativeModelsTest, StatusAndUnloadAnswerAtOnce) {
    // The language is passed through untouched; "en_US" is not rewritten to "en-US".
    EXPECT_EQ(call("s", "speech.status", {{"lang", "en_US"}}),
              result(object{{"state", "available"}, {"engine", "speech transcriber"}}));
    EXPECT_EQ(engine([](FakeSpeech& s) { return s.statusLanguages; }), std::vector<std::string>{"en_US"});
    // An empty lang counts as missing.
    EXPECT_EQ(call("s2", "speech.status", {{"lang", ""}}), failure("invalid_request", "Missing lang."));
    // speech.unload takes no arguments and answers null at once.
    EXPECT_EQ(call("u", "speech.unload"), result(nullptr));
}

TEST_F(NativeModelsTest, DownloadReportsProgressAndEndsWithTheStatus) {
    // A null fraction, a quarter and done.
    onMain([&] { speech->progress = {std::nullopt, 0.25, 1.0}; });
    send("d", "speech.download", {{"lang", "en-US"}});
    auto messages = MessageLog::instance().waitFinal("d");
    std::vector<object> seen;
    for (auto& m : messages) seen.push_back(withoutId(m));
    auto progress = [](boost::json::value fraction) {
        return object{{"event", "progress"}, {"value", object{{"fraction", fraction}}}};
    };
    // Two null reports arrive first. The first is the handler's own, sent before it reads the
    // language, as the d2 request shows. The second comes from the engine's std::nullopt.
    EXPECT_EQ(seen, (std::vector<object>{progress(nullptr), progress(nullptr), progress(0.25), progress(1.0),
                                         result(object{{"state", "installed"}, {"language", "en-US"}})}));

    // The first report comes before the language is read.
    send("d2", "speech.download");
    messages = MessageLog::instance().waitFinal("d2");
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(withoutId(messages[0]), progress(nullptr));
    EXPECT_EQ(withoutId(messages[1]), failure("invalid_request", "Missing lang."));
}

TEST_F(NativeModelsTest, CancelDownloadEndsTheRunningDownload) {
    // The gate keeps install pending after its progress reports, so the download is still running
    // when the cancel arrives.
    onMain([&] { speech->installGate = OneShot<void>::make(); });
    send("d", "speech.download", {{"lang", "en-US"}});
    waitEvent("d", "progress");
    // speech.cancelDownload names no request and answers null itself, while the download it ends
    // answers cancelled.
    EXPECT_EQ(call("c", "speech.cancelDownload"), result(nullptr));
    EXPECT_EQ(final("d"), kCancelled);
}

// --- File transcription ---

TEST_F(NativeModelsTest, InlineAudioGoesThroughATemporaryFileNamedByMimeType) {
    // mimeType picks the temporary file's extension by exact, case-sensitive match: "AUDIO/MP4"
    // and a number fall back to "audio". Parameters after ';' are ignored, and both audio/mp4 and
    // video/mp4 map to m4a.
    struct Case {
        std::optional<boost::json::value> mimeType;
        const char* extension;
    };
    const Case cases[] = {
        {"video/mp4", "m4a"},     {"audio/mp4", "m4a"},   {"audio/webm;codecs=opus", "webm"},
        {"audio/x-wav", "wav"},   {"audio/ogg", "audio"}, {std::nullopt, "audio"},
        {"AUDIO/MP4", "audio"},   {7, "audio"},
    };
    // An upper-case version-4 UUID: the third group starts with 4, and the fourth group starts
    // with 8, 9, A or B.
    const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.extension);
        object args{{"lang", "en-US"}, {"audio", "UklGRiQ="}};
        if (c.mimeType) args["mimeType"] = *c.mimeType;
        auto id = numbered("t", ++n);
        // Each case uses a new id, which the engine must see as its transcription id.
        EXPECT_EQ(call(id, "speech.transcribe", args), result(object{{"text", "go forward ten meters"}}));
        auto seen = engine([](FakeSpeech& s) { return s.transcriptions.back(); });
        fs::path path(seen.path);
        // The temporary audio lives in the home's tmp folder. Its stem is a fresh UUID, so
        // requests never share a file.
        EXPECT_EQ(path.parent_path(), home.root() / "tmp");
        EXPECT_TRUE(std::regex_match(path.stem().string(), uuid)) << path;
        EXPECT_EQ(path.extension().string().substr(1), c.extension);
        EXPECT_EQ(seen.bytes, "RIFF$");
        EXPECT_EQ(seen.language, "en-US");
        EXPECT_EQ(seen.id, id);
        // By the time the answer arrives, the temporary file is already removed.
        EXPECT_FALSE(fs::exists(path)) << "the temporary audio outlived its request";
    }
}

TEST_F(NativeModelsTest, TemporaryAudioIsDeletedWhenTranscriptionFails) {
    // An engine error without a code reaches the caller as native_error with the engine's message.
    onMain([&] { speech->transcribeFailure = std::make_exception_ptr(std::runtime_error("The audio is unsupported.")); });
    EXPECT_EQ(call("t", "speech.transcribe", {{"lang", "en-US"}, {"audio", "AAAA"}, {"mimeType", "audio/webm"}}),
              failure("native_error", "The audio is unsupported."));
    auto seen = engine([](FakeSpeech& s) { return s.transcriptions.back(); });
    EXPECT_EQ(fs::path(seen.path).extension(), ".webm");
    EXPECT_FALSE(fs::exists(seen.path));
    // tmp holds nothing afterwards, so the failed request removed the file it made.
    EXPECT_TRUE(fs::is_empty(home.root() / "tmp"));
}

TEST_F(NativeModelsTest, InlineAudioMustBeStrictBase64WithinTheLimit) {
    // Strict decoding refuses any line break, including a trailing one, the URL-safe alphabet and
    // malformed padding. Every refusal shares the invalid_audio failure with the size check.
    const std::size_t limit = bridge::NativeModels::kInlineAudioLimit;
    struct Case {
        const char* what;
        std::string audio;
        object expected;
    };
    // Size cases in 'A's: with a limit of 9, (9+1+2)/3*4 = 16 characters decode to 12 bytes, which
    // is over the limit. 9/3*4 = 12 characters decode to exactly 9 bytes. The engine sees exactly
    // limit bytes, which holds only if the limit is a multiple of 3.
    const Case cases[] = {
        {"line break", "UklG\nRiQ=", kInvalidAudio},
        {"line break at the end", "UklGRiQ=\n", kInvalidAudio},
        {"outside the alphabet", "Ukl-RiQ=", kInvalidAudio},
        {"URL alphabet", "_-__", kInvalidAudio},
        {"bad padding", "U===", kInvalidAudio},
        {"one byte over the limit", std::string((limit + 1 + 2) / 3 * 4, 'A'), kInvalidAudio},
        {"empty", "", failure("invalid_request", "Missing audio.")},
        {"at the limit", std::string(limit / 3 * 4, 'A'), result(object{{"text", "go forward ten meters"}})},
    };
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(call(numbered("t", ++n), "speech.transcribe", {{"lang", "en-US"}, {"audio", c.audio}}),
                  c.expected);
    }
    // Only the at-the-limit case reached the engine; every refused case was stopped before any
    // temporary file was handed over.
    auto sizes = engine([](FakeSpeech& s) {
        std::vector<std::size_t> out;
        for (auto& t : s.transcriptions) out.push_back(t.bytes.size());
        return out;
    });
    EXPECT_EQ(sizes, std::vector<std::size_t>{limit});
    // A non-string audio value counts as missing, not as invalid.
    EXPECT_EQ(call("t-missing", "speech.transcribe", {{"lang", "en-US"}, {"audio", 5}}),
              failure("invalid_request", "Missing audio."));
}

TEST_F(NativeModelsTest, TranscriptionNeedsAnAvailableModel) {
    // A state of "downloadable", no state at all and a non-string state all mean the model is not
    // available.
    for (auto& answer : {object{{"state", "downloadable"}}, object{}, object{{"state", 1}}}) {
        onMain([&] { speech->statusAnswer = answer; });
        EXPECT_EQ(call("t", "speech.transcribe", {{"lang", "de-DE"}, {"audio", "AAAA"}}),
                  failure("model_required", "Download the speech model in Settings first."));
        // The id "t" is reused in each loop, so the log is cleared to keep the previous final
        // message from answering the next wait.
        MessageLog::instance().clear();
    }
    EXPECT_EQ(engine([](FakeSpeech& s) { return s.transcriptions.size(); }), 0u);
}

TEST_F(NativeModelsTest, ATextHandleNamesARecordingAndAnyOtherHandleIsIgnored) {
    // Makes r1.wav a retained recording the handler knows by the handle "r1".
    record("r1");
    // An unknown text handle is refused even with audio beside it.
    EXPECT_EQ(call("t1", "speech.transcribe", {{"lang", "en-US"}, {"recordingHandle", "r2"}, {"audio", "AAAA"}}),
              failure("recording_unavailable", "The recording is unavailable."));
    EXPECT_EQ(engine([](FakeSpeech& s) { return s.transcriptions.size(); }), 0u);

    // A known handle wins over the inline audio. The engine reads the retained file in place under
    // root, not a temporary copy.
    EXPECT_EQ(call("t2", "speech.transcribe", {{"lang", "en-US"}, {"recordingHandle", "r1"}, {"audio", "AAAA"}}),
              result(object{{"text", "go forward ten meters"}}));
    auto seen = engine([](FakeSpeech& s) { return s.transcriptions.back(); });
    EXPECT_EQ(seen.bytes, FakeSpeech::kNewRecording);
    EXPECT_EQ(fs::path(seen.path), root / "r1.wav");
    EXPECT_TRUE(fs::exists(root / "r1.wav")) << "a retained recording stays";

    // A non-string handle is ignored, and the inline audio is transcribed through a temporary file
    // instead.
    EXPECT_EQ(call("t3", "speech.transcribe", {{"lang", "en-US"}, {"recordingHandle", 1}, {"audio", "UklGRiQ="}}),
              result(object{{"text", "go forward ten meters"}}));
    EXPECT_EQ(engine([](FakeSpeech& s) { return s.transcriptions.back().bytes; }), "RIFF$");
}

// --- Retained recordings ---

TEST_F(NativeModelsTest, RecordingChunksAtTheirBoundaries) {
    // The retained file is replaced with 1000 random bytes (seed 7), so each chunk can be checked
    // against a known slice.
    record("r");
    const std::string bytes = test::randomBytes(1000, 7);
    test::writeFile(root / "r.wav", bytes);
    // Offset and length must both be present and numeric. Integral doubles count as integers.
    auto chunk = [](const boost::json::value& offset, const boost::json::value& length) {
        return object{{"sessionId", "r"}, {"offset", offset}, {"length", length}};
    };
    auto audio = [](std::string_view b) { return result(object{{"audio", platform::base64Encode(b)}}); };
    struct Case {
        const char* what;
        object args;
        object expected;
    };
    // Rules the cases pin down: length runs from 1 to 524288. Offset runs from 0 to the file size
    // inclusive, and offset equal to the size gives empty audio. A read past the end is cut to the
    // bytes that exist: offset 990 with length 100 returns the last 10.
    const Case cases[] = {
        {"middle", chunk(10, 5), audio(bytes.substr(10, 5))},
        {"largest length", chunk(0, 524'288), audio(bytes)},
        {"past the end", chunk(990, 100), audio(bytes.substr(990))},
        {"offset at the size", chunk(1000, 1), audio("")},
        {"integral double", chunk(10.0, 5.0), audio(bytes.substr(10, 5))},
        {"length over the largest", chunk(0, 524'289), kInvalidChunk},
        {"length 0", chunk(0, 0), kInvalidChunk},
        {"negative offset", chunk(-1, 5), kInvalidChunk},
        {"offset beyond the size", chunk(1001, 1), kInvalidChunk},
        {"fractional offset", chunk(1.5, 5), kInvalidChunk},
        {"text length", chunk(0, "5"), kInvalidChunk},
        {"no offset", object{{"sessionId", "r"}, {"length", 5}}, kInvalidChunk},
        {"unknown session", object{{"sessionId", "x"}, {"offset", 0}, {"length", 5}}, kUnknownRecording},
        {"no session", object{{"offset", 0}, {"length", 5}}, failure("invalid_request", "Missing sessionId.")},
    };
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(call(numbered("c", ++n), "speech.recordingChunk", c.args), c.expected);
    }
}

TEST_F(NativeModelsTest, RecordingSizesDecideHowARecordingIsRead) {
    // Three limits apply. Whole reads through speech.recording allow up to kWholeRecordingLimit.
    // Info and chunks allow up to kChunkedRecordingLimit. Anything larger, or a file of size 0,
    // must be managed from the retained recordings.
    record("r");
    const std::int64_t whole = bridge::NativeModels::kWholeRecordingLimit;
    const std::int64_t chunked = bridge::NativeModels::kChunkedRecordingLimit;
    auto info = [](std::int64_t bytes) { return result(object{{"bytes", bytes}, {"mimeType", "audio/wav"}}); };
    const object tooLarge = failure("input_too_large", "The recording exceeds 24 MB; it remains saved locally.");
    const object args{{"sessionId", "r"}};
    int n = 0;
    auto next = [&] { return numbered("q", ++n); };

    // truncate grows the file with zero bytes. A file of exactly the chunked limit is still served
    // by info and by chunks.
    resize("r.wav", chunked);
    EXPECT_EQ(call(next(), "speech.recordingInfo", args), info(chunked));
    // Offset size−3 with length 10 returns the 3 bytes left. Three zero bytes encode as "AAAA".
    EXPECT_EQ(call(next(), "speech.recordingChunk", {{"sessionId", "r"}, {"offset", chunked - 3}, {"length", 10}}),
              result(object{{"audio", "AAAA"}}));
    // At the chunked limit, speech.recording already refuses, so the whole-read limit lies below
    // the chunked one.
    EXPECT_EQ(call(next(), "speech.recording", args), tooLarge);
    resize("r.wav", chunked + 1);
    // One byte past the chunked limit, info and chunks are both refused.
    EXPECT_EQ(call(next(), "speech.recordingInfo", args), kManaged);
    EXPECT_EQ(call(next(), "speech.recordingChunk", {{"sessionId", "r"}, {"offset", 0}, {"length", 1}}), kManaged);

    resize("r.wav", whole + 1);
    EXPECT_EQ(call(next(), "speech.recording", args), tooLarge);
    // A refused read leaves the file in place, as its message promises.
    EXPECT_TRUE(fs::exists(root / "r.wav"));
    resize("r.wav", 0);
    resize("r.wav", whole);
    // At exactly the whole-read limit the read succeeds. The zeros encode to whole/3*4 'A's, which
    // the comparison below expects.
    auto answer = call(next(), "speech.recording", args);
    ASSERT_EQ(answer.at("event"), "result");
    EXPECT_EQ(answer.at("value").at("mimeType"), "audio/wav");
    // Compared without printing 32 MiB on failure.
    EXPECT_TRUE(answer.at("value").at("audio").as_string() == std::string(std::size_t(whole) / 3 * 4, 'A'));

    resize("r.wav", 0);
    // An empty file has no info, yet speech.recording answers it with empty audio.
    EXPECT_EQ(call(next(), "speech.recordingInfo", args), kManaged);
    EXPECT_EQ(call(next(), "speech.recording", args), result(object{{"audio", ""}, {"mimeType", "audio/wav"}}));

    // Both reads refuse a handle the handler never recorded.
    for (auto* method : {"speech.recording", "speech.recordingInfo"})
        EXPECT_EQ(call(next(), method, {{"sessionId", "unknown"}}), kUnknownRecording);
}

// A recording far too large to hold in memory is refused by its size, not after reading it.
TEST_F(NativeModelsTest, ASizeIsCheckedBeforeTheRecordingIsRead) {
    record("r");
    // A sparse file of 1 TiB: answering quickly with too-large is only possible if the size is
    // checked before the read.
    resize("r.wav", off_t(1) << 40);
    EXPECT_EQ(call("q", "speech.recording", {{"sessionId", "r"}}),
              failure("input_too_large", "The recording exceeds 24 MB; it remains saved locally."));
}

TEST_F(NativeModelsTest, ARecordingThatIsGoneFailsAsAFileError) {
    record("r");
    fs::remove(root / "r.wav");
    auto answer = call("q", "speech.recordingInfo", {{"sessionId", "r"}});
    // A missing file surfaces as native_error carrying the open failure's message, not as an
    // unknown recording.
    EXPECT_EQ(answer, failure("native_error", "The file couldn't be opened because there is no such file."));
}

TEST_F(NativeModelsTest, RetainedRecordingsHaveABudget) {
    // Entries directly inside count, hidden ones too; folders and links count nothing.
    fs::create_directories(root / "kept");
    test::writeFile(root / "kept" / "inside.wav", "");
    ::truncate((root / "kept" / "inside.wav").c_str(), 1 << 30);
    test::writeFile(home.root() / "elsewhere.wav", "");
    ::truncate((home.root() / "elsewhere.wav").c_str(), 1 << 30);
    fs::create_symlink(home.root() / "elsewhere.wav", root / "link.wav");
    test::writeFile(root / "old.wav", "");
    test::writeFile(root / ".hidden", "");
    // old.wav plus .hidden come to exactly kRecordingBudget, which is refused, so the budget must
    // stay strictly below the limit.
    resize("old.wav", bridge::NativeModels::kRecordingBudget - 2);
    resize(".hidden", 2);

    EXPECT_EQ(call("over", "speech.start", {{"lang", "en-US"}}),
              failure("capacity", "Save or remove retained recordings before recording more audio."));
    // The refusal happens before the engine is asked to start, so no recording file is made.
    EXPECT_TRUE(engine([](FakeSpeech& s) { return s.started; }).empty());

    // At budget−1 bytes a session may start, whatever it records later.
    resize(".hidden", 1);
    send("under", "speech.start", {{"lang", "en-US"}});
    waitEvent("under", "ready");
    EXPECT_EQ(call("stop", "speech.stop", {{"sessionId", "under"}}), result(nullptr));
    EXPECT_EQ(final("under").at("event"), "result");
}

TEST_F(NativeModelsTest, AnIdThatCannotNameTheRecordingIsRefusedBeforeAnythingIsMade) {
    const object invalid = failure("invalid_request", "The request id is not a valid recording name.");
    // An id with an embedded NUL; the length 3 keeps the bytes after it.
    const std::string nul("a\0b", 3);
    // Each of these ids is refused: empty, ".", "..", anything with a slash, and NUL. NAME_MAX−3
    // characters plus ".wav" would be one byte longer than a file name may be.
    for (const std::string& id : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                  std::string("/"), nul, std::string(NAME_MAX - 3, 'a')}) {
        SCOPED_TRACE(boost::json::serialize(boost::json::value(id)));
        EXPECT_EQ(call(id, "speech.start", {{"lang", "en-US"}}), invalid);
        // The refusal comes before the recordings folder is even created.
        EXPECT_FALSE(fs::exists(root));
    }
    EXPECT_TRUE(engine([](FakeSpeech& s) { return s.started; }).empty());

    // The longest id that leaves room for the extension records.
    const std::string longest(NAME_MAX - 4, 'a');
    record(longest);
    EXPECT_TRUE(fs::exists(root / (longest + ".wav")));
}

TEST_F(NativeModelsTest, AReusedIdMovesTheEarlierRecordingAside) {
    // Files left from earlier runs with the same name.
    fs::create_directories(root);
    test::writeFile(root / "take.wav", "yesterday");
    test::writeFile(root / "take 2.wav", "the day before");
    record("take");
    EXPECT_EQ(test::readFile(root / "take.wav"), FakeSpeech::kNewRecording);
    EXPECT_EQ(test::readFile(root / "take 2.wav"), "the day before");
    // The earlier take.wav moves to the first free "take N.wav". "take 2.wav" is taken, so it
    // becomes "take 3.wav", and the new capture gets the plain name.
    EXPECT_EQ(test::readFile(root / "take 3.wav"), "yesterday");

    // Within the process too; the handle then reads the new recording.
    MessageLog::instance().clear();
    test::writeFile(root / "take.wav", "first take");
    record("take");
    // The same move happens for a name recorded earlier in this process: 2 and 3 are taken, so it
    // goes to 4.
    EXPECT_EQ(test::readFile(root / "take 4.wav"), "first take");
    // The handle "take" now reads the newest recording, not the one that was moved aside.
    EXPECT_EQ(call("q", "speech.recording", {{"sessionId", "take"}}),
              result(object{{"audio", platform::base64Encode(FakeSpeech::kNewRecording)}, {"mimeType", "audio/wav"}}));
}

TEST_F(NativeModelsTest, OpenRecordingsMakesTheFolderAndShowsIt) {
    // Opening creates the folder when it is missing, readable by the owner alone (mode 0700), and
    // hands exactly that path to the file manager.
    EXPECT_EQ(call("o", "speech.openRecordings"), result(nullptr));
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_EQ(test::modeOf(root), 0700u);
    EXPECT_EQ(fileManager->shown(), std::vector<fs::path>{root});

    // A file manager that reports failure turns into recording_unavailable.
    fileManager->setAnswer(false);
    EXPECT_EQ(call("o2", "speech.openRecordings"),
              failure("recording_unavailable", "Could not open retained recordings."));
}

// --- Live sessions ---

TEST_F(NativeModelsTest, ALiveSessionStreamsItsTextAndEndsWithTheStop) {
    // Holding the finish keeps the stop pending, so the test can check that it does not answer
    // before the capture ends.
    onMain([&] { speech->holdFinish = true; });
    send("s", "speech.start", {{"lang", "en-US"}});
    EXPECT_EQ(waitEvent("s", "ready"), (object{{"event", "ready"}, {"value", object{{"recordingHandle", "s"}}}}));
    // The recording file is named after the request id with ".wav".
    EXPECT_EQ(engine([](FakeSpeech& s) { return s.started; }), std::vector<std::string>{"s.wav"});
    onMain([&] { speech->onUpdate("go for"); });
    EXPECT_EQ(waitEvent("s", "partial"), (object{{"event", "partial"}, {"value", object{{"text", "go for"}}}}));

    // The stop answers once the capture has finished; the text reaches the start.
    send("stop", "speech.stop", {{"sessionId", "s"}});
    auto session = capture(0);
    // The stop has reached finish() but has no answer yet.
    test::waitUntil([&] { return engine([&](FakeSpeech&) { return session->finishes; }) != 0; });
    EXPECT_TRUE(MessageLog::instance().messages("stop").empty());
    onMain([&] { session->endFinish(std::string("go forward")); });
    EXPECT_EQ(final("stop"), result(nullptr));
    EXPECT_EQ(final("s"), result(object{{"text", "go forward"}, {"recordingHandle", "s"}}));
    EXPECT_EQ(test::readFile(root / "s.wav"), FakeSpeech::kNewRecording);

    // After the end, the same handle is no longer a session, and an id that never started answers
    // the same way.
    EXPECT_EQ(call("stop2", "speech.stop", {{"sessionId", "s"}}), kSessionEnded);
    EXPECT_EQ(call("stop3", "speech.stop", {{"sessionId", "never"}}), kSessionEnded);
    EXPECT_EQ(call("stop4", "speech.stop"), failure("invalid_request", "Missing sessionId."));
}

TEST_F(NativeModelsTest, TwoStopsFinishTwiceAndTheStartAnswersOnce) {
    // Both stops call finish() on the one capture, and a single endFinish() resolves both.
    onMain([&] { speech->holdFinish = true; });
    send("s", "speech.start", {{"lang", "en-US"}});
    waitEvent("s", "ready");
    send("stop1", "speech.stop", {{"sessionId", "s"}});
    send("stop2", "speech.stop", {{"sessionId", "s"}});
    auto session = capture(0);
    test::waitUntil([&] { return engine([&](FakeSpeech&) { return session->finishes; }) >= 2; });
    // A failure reported while finishing is not the session's end.
    onMain([&] {
        // The failure comes before the outcome, inside the same main-actor turn. The session still
        // ends with "done", not with "late".
        session->failNow(std::make_exception_ptr(std::runtime_error("late")));
        session->endFinish(std::string("done"));
    });
    EXPECT_EQ(final("stop1"), result(nullptr));
    EXPECT_EQ(final("stop2"), result(nullptr));
    EXPECT_EQ(final("s"), result(object{{"text", "done"}, {"recordingHandle", "s"}}));
    // Lets any late work run, so a second final message would show up in the count.
    test::drainMain();
    EXPECT_EQ(MessageLog::instance().messages("s").size(), 2u) << "ready and one final message";
    EXPECT_EQ(engine([&](FakeSpeech&) { return session->finishes; }), 2);
}

TEST_F(NativeModelsTest, SessionFailuresReachTheStart) {
    // While recording.
    send("a", "speech.start", {{"lang", "en-US"}});
    waitEvent("a", "ready");
    auto live = capture(0);
    onMain([&] { live->failNow(std::make_exception_ptr(std::runtime_error("The microphone went away."))); });
    EXPECT_EQ(final("a"), failure("native_error", "The microphone went away."));
    EXPECT_EQ(call("a-stop", "speech.stop", {{"sessionId", "a"}}), kSessionEnded);

    // While finishing: the stop still answers null.
    onMain([&] { speech->holdFinish = true; });
    send("b", "speech.start", {{"lang", "en-US"}});
    waitEvent("b", "ready");
    send("b-stop", "speech.stop", {{"sessionId", "b"}});
    auto session = capture(1);
    test::waitUntil([&] { return engine([&](FakeSpeech&) { return session->finishes; }) != 0; });
    // A NativeFailure keeps its own code. The stop still answers null because the session did end.
    onMain([&] { session->endFinish(std::make_exception_ptr(bridge::NativeFailure("speech_overloaded", "Too much."))); });
    EXPECT_EQ(final("b-stop"), result(nullptr));
    EXPECT_EQ(final("b"), failure("speech_overloaded", "Too much."));

    // Before the watch was installed.
    onMain([&] { speech->failBeforeWatch = std::make_exception_ptr(std::runtime_error("Already failed.")); });
    // The capture failed as its watch was installed. The start fails directly, with no ready
    // event.
    EXPECT_EQ(call("c", "speech.start", {{"lang", "en-US"}}), failure("native_error", "Already failed."));

    // The engine's own failure to start.
    onMain([&] {
        speech->failBeforeWatch = nullptr;
        speech->startFailure = std::make_exception_ptr(bridge::NativeFailure("no_microphone", "No microphone."));
    });
    // When the engine cannot start, the partly written recording is not registered, so its handle
    // is unknown.
    EXPECT_EQ(call("d", "speech.start", {{"lang", "en-US"}}), failure("no_microphone", "No microphone."));
    EXPECT_EQ(call("d-info", "speech.recordingInfo", {{"sessionId", "d"}}), kUnknownRecording);
}

TEST_F(NativeModelsTest, CancelDuringStartStopsTheCaptureAndKeepsTheRecording) {
    // The gate holds the engine after the file is written but before a capture exists, so the
    // cancel arrives mid-start.
    onMain([&] { speech->startGate = OneShot<void>::make(); });
    send("s", "speech.start", {{"lang", "en-US"}});
    test::waitUntil([&] { return engine([](FakeSpeech& s) { return s.started.size(); }) != 0; });
    kivo_native_cancel("s");
    // Runs the cancel's main-actor work before the gate opens.
    test::drainMain();
    onMain([&] { speech->startGate->resume(); });
    EXPECT_EQ(final("s"), kCancelled);
    // The capture made after the cancel is cancelled once. The request's transcription is
    // cancelled under its own id as well.
    EXPECT_EQ(engine([](FakeSpeech& s) { return s.captures.size() == 1 ? s.captures[0]->cancels : -1; }), 1);
    EXPECT_EQ(engine([](FakeSpeech& s) { return s.cancelledTranscriptions; }), std::vector<std::string>{"s"});
    EXPECT_EQ(test::readFile(root / "s.wav"), FakeSpeech::kNewRecording);
    // The recording made so far is kept and known by its handle: 8 bytes.
    EXPECT_EQ(call("i", "speech.recordingInfo", {{"sessionId", "s"}}),
              result(object{{"bytes", FakeSpeech::kNewRecording.size()}, {"mimeType", "audio/wav"}}));
    EXPECT_EQ(call("stop", "speech.stop", {{"sessionId", "s"}}), kSessionEnded);
}

TEST_F(NativeModelsTest, CancelEndsARecordingOrFinishingSession) {
    onMain([&] { speech->holdFinish = true; });
    send("a", "speech.start", {{"lang", "en-US"}});
    waitEvent("a", "ready");
    // A cancel while recording cancels the capture once and ends the start with cancelled.
    kivo_native_cancel("a");
    EXPECT_EQ(final("a"), kCancelled);
    EXPECT_EQ(engine([](FakeSpeech& s) { return s.captures.at(0)->cancels; }), 1);
    EXPECT_EQ(call("a-stop", "speech.stop", {{"sessionId", "a"}}), kSessionEnded);

    send("b", "speech.start", {{"lang", "en-US"}});
    waitEvent("b", "ready");
    send("b-stop", "speech.stop", {{"sessionId", "b"}});
    auto session = capture(1);
    test::waitUntil([&] { return engine([&](FakeSpeech&) { return session->finishes; }) != 0; });
    // A cancel while a stop is finishing ends the start at once.
    kivo_native_cancel("b");
    EXPECT_EQ(final("b"), kCancelled);
    // The finish that completes later changes nothing.
    onMain([&] { session->endFinish(std::string("too late")); });
    // The pending stop still answers null once the late finish completes, but the start gets no
    // second final message.
    EXPECT_EQ(final("b-stop"), result(nullptr));
    test::drainMain();
    EXPECT_EQ(MessageLog::instance().messages("b").size(), 2u);
    EXPECT_EQ(engine([&](FakeSpeech&) { return session->cancels; }), 1);

    // A stop sent while recording, with the cancel right behind it: the stop came first, so it
    // waits for the end like any stop of a finishing session.
    send("c", "speech.start", {{"lang", "en-US"}});
    waitEvent("c", "ready");
    // Both messages are sent back to back. The stop is queued first, so it waits for the finish
    // like any stop of a finishing session.
    send("c-stop", "speech.stop", {{"sessionId", "c"}});
    kivo_native_cancel("c");
    EXPECT_EQ(final("c"), kCancelled);
    auto third = capture(2);
    onMain([&] { third->endFinish(std::string("too late")); });
    EXPECT_EQ(final("c-stop"), result(nullptr));
    EXPECT_EQ(engine([&](FakeSpeech&) { return third->cancels; }), 1);
    // Cancelled sessions keep their recordings.
    EXPECT_TRUE(fs::exists(root / "a.wav"));
    EXPECT_TRUE(fs::exists(root / "b.wav"));
}

// The router's lease keeps a second start away while a session runs; the handler guards its
// sessions by itself for any other caller.
TEST_F(NativeModelsTest, OneSessionAtATimeWhileRecordingOrFinishing) {
    // A host that only notes which ids became ready. The mutex guards that list between emit() and
    // the test thread's isReady() polling.
    class Host final : public bridge::NativeModelHost {
    public:
        void emit(const std::string& id, std::string_view event, const json::value&) override {
            std::lock_guard lock(mutex);
            if (event == "ready") ready.push_back(id);
        }
        Awaitable<void> cancelDownload(std::string) override { co_return; }
        void settle(const std::string&) override {}
        bool isReady(const std::string& id) {
            std::lock_guard lock(mutex);
            return std::find(ready.begin(), ready.end(), id) != ready.end();
        }
        std::mutex mutex;
        std::vector<std::string> ready;
    };
    auto host = std::make_shared<Host>();
    onMain([&] { speech->holdFinish = true; });
    // The handler is called directly in its own folder, with no router and therefore no lease.
    auto models = std::make_shared<bridge::NativeModels>(speech, home.root() / "direct");
    auto perform = [&](const char* method, object args, const char* id) {
        return test::RunningTask<json::value>::start(models->perform(method, std::move(args), id, *host), false,
                                                     models);
    };
    // Turns a task's exception into "code message". Other exceptions give "other", and no
    // exception gives "none".
    auto code = [](std::exception_ptr error) -> std::string {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const bridge::NativeFailure& f) {
            return f.code + " " + f.message;
        } catch (...) {
            return "other";
        }
        return "none";
    };
    auto first = perform("speech.start", {{"lang", "en-US"}}, "a");
    test::waitUntil([&] { return host->isReady("a"); });
    // A second start while the first is recording is refused as busy.
    EXPECT_EQ(code(perform("speech.start", {{"lang", "en-US"}}, "b").failure()),
              "busy The microphone is already in use.");
    auto stopping = perform("speech.stop", {{"sessionId", "a"}}, "stop");
    test::waitUntil([&] { return engine([](FakeSpeech& s) { return s.captures.at(0)->finishes; }) != 0; });
    // It is still refused while the first session is finishing.
    EXPECT_EQ(code(perform("speech.start", {{"lang", "en-US"}}, "c").failure()),
              "busy The microphone is already in use.");
    auto session = capture(0);
    onMain([&] { session->endFinish(std::string("text")); });
    EXPECT_EQ(stopping.value(), json::value(nullptr));
    EXPECT_EQ(first.value(), json::value(object{{"text", "text"}, {"recordingHandle", "a"}}));
    // Only the first start ever reached the engine.
    EXPECT_EQ(engine([](FakeSpeech& s) { return s.started; }), std::vector<std::string>{"a.wav"});
}

// --- The desktop's file manager ---

// A session bus of the test's own, and the environment the desktop file manager reads.
class PrivateBus : public test::PrivateSessionBus {
public:
    // Stops the dbusmock child, if one was started, and reaps it, so no process outlives the test.
    ~PrivateBus() {
        if (mock_ > 0) {
            ::kill(mock_, SIGTERM);
            ::waitpid(mock_, nullptr, 0);
        }
    }

    // Serves org.freedesktop.FileManager1 with a ShowFolders whose body is `code` (Python).
    void serveFileManager(const std::string& code) {
        // The child sends its output to /dev/null and becomes a dbusmock serving kName at kPath
        // with the interface of that name. Exit code 127 marks a failed exec.
        mock_ = ::fork();
        if (mock_ == 0) {
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl("/usr/bin/python3", "python3", "-m", "dbusmock", "--session", kName, kPath, kName, nullptr);
            ::_exit(127);
        }
        bool owned = false;
        // Polls every 5 ms until dbusmock owns the name, so calls made afterwards reach it.
        test::waitUntil([&] { return (owned = hasOwner(kName)); }, test::patience, std::chrono::milliseconds(5));
        ASSERT_TRUE(owned) << "dbusmock did not take " << kName;
        sd_bus* bus = nullptr;
        ASSERT_GE(sd_bus_open_user(&bus), 0);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        // Adds ShowFolders to the default interface (the empty string), taking an array of strings
        // and a string, returning nothing, with `code` as its Python body.
        int r = sd_bus_call_method(bus, kName, kPath, "org.freedesktop.DBus.Mock", "AddMethod", &error, nullptr,
                                   "sssss", "", "ShowFolders", "ass", "", code.c_str());
        EXPECT_GE(r, 0) << (error.message ? error.message : "");
        sd_bus_error_free(&error);
        sd_bus_flush_close_unref(bus);
    }

    // The arguments of every ShowFolders call: the URIs and the startup id.
    std::vector<std::pair<std::vector<std::string>, std::string>> showFoldersCalls() {
        std::vector<std::pair<std::vector<std::string>, std::string>> calls;
        sd_bus* bus = nullptr;
        if (sd_bus_open_user(&bus) < 0) return calls;
        sd_bus_message* reply = nullptr;
        if (sd_bus_call_method(bus, kName, kPath, "org.freedesktop.DBus.Mock", "GetMethodCalls", nullptr, &reply, "s",
                               "ShowFolders") >= 0) {
            sd_bus_message_enter_container(reply, 'a', "(tav)");
            while (sd_bus_message_enter_container(reply, 'r', "tav") > 0) {
                uint64_t time;
                sd_bus_message_read(reply, "t", &time);
                sd_bus_message_enter_container(reply, 'a', "v");
                std::pair<std::vector<std::string>, std::string> call;
                char** uris = nullptr;
                sd_bus_message_enter_container(reply, 'v', "as");
                // The string array is allocated for the caller, so each string and then the array
                // are freed after copying.
                sd_bus_message_read_strv(reply, &uris);
                sd_bus_message_exit_container(reply);
                for (char** u = uris; u && *u; ++u) {
                    call.first.emplace_back(*u);
                    std::free(*u);
                }
                std::free(uris);
                const char* startup = nullptr;
                sd_bus_message_read(reply, "v", "s", &startup);
                call.second = startup ? startup : "";
                sd_bus_message_exit_container(reply);
                sd_bus_message_exit_container(reply);
                calls.push_back(std::move(call));
            }
        }
        sd_bus_message_unref(reply);
        sd_bus_flush_close_unref(bus);
        return calls;
    }

    static constexpr const char* kName = "org.freedesktop.FileManager1";
    static constexpr const char* kPath = "/org/freedesktop/FileManager1";

private:
    // -1 means no child was started; the destructor acts only on a positive pid.
    pid_t mock_ = -1;
};

// An `xdg-open` first on PATH that writes its arguments to a file and exits with `status`.
class StandInOpener {
public:
    // The script appends each argument on its own line to folder/opened and exits with `status`.
    // Its folder goes first on PATH until the object is destroyed.
    StandInOpener(const fs::path& folder, int status) : log_(folder / "opened") {
        fs::create_directories(folder / "bin");
        auto script = folder / "bin" / "xdg-open";
        test::writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + log_.string() + "'\nexit " +
                                    std::to_string(status) + "\n");
        fs::permissions(script, fs::perms::owner_all);
        saved_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", ((folder / "bin").string() + ":" + saved_).c_str(), 1);
    }
    ~StandInOpener() { ::setenv("PATH", saved_.c_str(), 1); }
    // "(not run)" distinguishes an opener never invoked from one invoked with no arguments.
    std::string opened() const { return fs::exists(log_) ? test::readFile(log_) : std::string("(not run)"); }

private:
    fs::path log_;
    std::string saved_;
};

class DesktopFileManagerTest : public NativeModelsTest {
protected:
    void SetUp() override {
        NativeModelsTest::SetUp();
        // The desktop's own, and a folder name that needs escaping in a URI.
        home->fileManager = nullptr;
        install(home.root() / "Aufnahmen ü%");
    }
};

TEST_F(DesktopFileManagerTest, ShowFoldersOnTheSessionBusGetsTheFolderURI) {
    PrivateBus bus;
    ASSERT_TRUE(bus.running());
    // An empty body means ShowFolders succeeds and does nothing.
    bus.serveFileManager("");
    StandInOpener opener(home.root(), 0);
    EXPECT_EQ(call("o", "speech.openRecordings"), result(nullptr));
    auto calls = bus.showFoldersCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, std::vector<std::string>{"file://" + home.root().string() + "/Aufnahmen%20%C3%BC%25"});
    // The startup id sent is empty.
    EXPECT_EQ(calls[0].second, "");
    EXPECT_TRUE(fs::is_directory(root));
    // A successful ShowFolders leaves the opener unused.
    EXPECT_EQ(opener.opened(), "(not run)");
}

TEST_F(DesktopFileManagerTest, AFileManagerThatRefusesIsAFailure) {
    PrivateBus bus;
    ASSERT_TRUE(bus.running());
    // A D-Bus error reply counts as a failure, and the opener is not tried after it.
    bus.serveFileManager("raise dbus.exceptions.DBusException('No window.', name='org.example.Failed')");
    StandInOpener opener(home.root(), 0);
    EXPECT_EQ(call("o", "speech.openRecordings"),
              failure("recording_unavailable", "Could not open retained recordings."));
    EXPECT_EQ(opener.opened(), "(not run)");
}

TEST_F(DesktopFileManagerTest, WithoutAFileManagerOnTheBusTheOpenerShowsTheFolder) {
    // Falling back to the opener happens when the name has no owner, or when the session bus
    // cannot be reached. The opener's exit status then decides the answer.
    struct Case {
        const char* what;
        bool bus;
        int status;
        object expected;
    };
    const Case cases[] = {
        {"name not on the bus", true, 0, result(nullptr)},
        {"no session bus", false, 0, result(nullptr)},
        {"the opener fails", true, 3, failure("recording_unavailable", "Could not open retained recordings.")},
    };
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto folder = home.root() / numbered("opener", ++n);
        std::optional<PrivateBus> bus;
        if (c.bus) bus.emplace();
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        std::optional<std::string> saved = address ? std::optional<std::string>(address) : std::nullopt;
        // An address that cannot connect stands for a session without a bus. The previous value is
        // restored after the case.
        if (!c.bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kivo-bus", 1);
        StandInOpener opener(folder, c.status);
        EXPECT_EQ(call(numbered("o", n), "speech.openRecordings"), c.expected);
        // The opener gets the plain folder path, not a URI, as its only argument.
        EXPECT_EQ(opener.opened(), root.string() + "\n");
        if (!c.bus) {
            if (saved) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
            else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
    }
}

}  // namespace
}  // namespace kivo
