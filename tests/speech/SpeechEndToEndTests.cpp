// The speech methods through the C functions on the machine's own pieces: PocketSphinx with the
// packaged en-US model, FFmpeg, libsndfile, PulseAudio (a private server fed with real speech) and
// PackageKit (a stand-in on a private system bus).

#include "kivo_native.h"
#include "platform/audio/AudioModel.h"
#include "platform/core/Base64.h"
#include "platform/core/MainActor.h"
#include "platform/files/FileMove.h"
#include "platform/files/Folders.h"
#include "platform/speech/DesktopSpeechFramework.h"
#include "platform/speech/ModelCheck.h"
#include "platform/speech/SpeechModel.h"
#include "speech/DesktopSpeechService.h"
#include "tests/support/ControlledHandler.h"
#include "tests/support/Files.h"
#include "tests/support/PackageKitMock.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/PulseServer.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/TestEnvironment.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using boost::json::object;
using boost::json::value;
namespace json = platform::json;

const fs::path kTestData = "/usr/share/pocketsphinx/test/data";
const std::string kGoForward = "go forward ten meters";

// Runs a shell command; fails the test when it fails.
void shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Overwrites the bytes of `file` that follow the first `marker` with `bytes`.
void patchAfter(const fs::path& file, std::string_view marker, const std::string& bytes) {
    auto content = readFile(file);
    auto at = content.find(marker);
    ASSERT_NE(at, std::string::npos) << file;
    content.replace(at + marker.size(), bytes.size(), bytes);
    writeFile(file, content);
}

const fs::path kDebianModel = "/usr/share/pocketsphinx/model/en-us";

// Debian's model as a model folder of the user's: its acoustic model copied, the rest linked.
void copyDebianModel(const fs::path& folder) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::copy(kDebianModel / "en-us", folder / "en-us");
    fs::create_symlink(kDebianModel / "en-us.lm.bin", folder / "en-us.lm.bin");
    fs::create_symlink(kDebianModel / "cmudict-en-us.dict", folder / "cmudict-en-us.dict");
}

// Built by appending: g++ 12 warns falsely (-Wrestrict) on a literal followed by a string.
std::string quoted(const fs::path& path) {
    std::string text = "'";
    text += path.string();
    text += "'";
    return text;
}

class SpeechEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        installProductionRouter();
        MessageLog::instance().clear();
    }
    void TearDown() override {
        drainMain();
        MessageLog::instance().clear();
    }

    std::string send(const std::string& method, const object& args, std::string id = {}) {
        if (id.empty()) {
            id = "s";
            id += std::to_string(++counter_);
        }
        sendRequest(id, method, args);
        return id;
    }
    object finalOf(const std::string& id) { return finalMessage(id, std::chrono::seconds(60)); }
    object call(const std::string& method, const object& args) { return finalOf(send(method, args)); }
    value resultOf(const std::string& method, const object& args) {
        auto message = call(method, args);
        EXPECT_EQ(message.at("event"), "result") << method << ": " << boost::json::serialize(message);
        return message.at("value");
    }

    // The recording of `raw` (16 kHz mono s16le) in another container, made by the ffmpeg command.
    fs::path convert(const fs::path& raw, const std::string& name, const std::string& options) {
        auto out = home.root() / name;
        shell(std::string("ffmpeg -nostdin -loglevel error -y -f s16le -ar 16000 -ac 1 -i ") + quoted(raw) + " " + options + " " +
              quoted(out));
        return out;
    }
    value transcribe(const fs::path& file, const std::string& mimeType) {
        return resultOf("speech.transcribe", {{"lang", "en-US"},
                                              {"audio", platform::base64Encode(readFile(file))},
                                              {"mimeType", mimeType}});
    }
    bool temporaryFolderEmpty() const { return fs::is_empty(platform::folders::temporary()); }

    TemporaryHome home;
    int counter_ = 0;
};

TEST_F(SpeechEndToEndTest, StatusOfTheInstalledModel) {
    struct Case {
        std::string lang;
        object expected;
    };
    auto available = [](const std::string& requested) {
        return object{{"state", "available"},          {"engine", "apple-speech-transcriber"},
                      {"requestedLocale", requested},  {"resolvedLocale", "en-US"},
                      {"supportedLocales", {"en-US"}}, {"bytes", nullptr},
                      {"setupOwner", "system"},        {"live", true},
                      {"recordedAudio", true}};
    };
    const Case cases[] = {
        {"en-US", available("en-US")},
        {"en_US", available("en_US")},
        {"xx-XX",
         {{"state", "unavailable"},
          {"engine", "apple-speech"},
          {"requestedLocale", "xx-XX"},
          {"resolvedLocale", nullptr},
          {"supportedLocales", boost::json::array{}},
          {"bytes", nullptr},
          {"setupOwner", "system"},
          {"live", false},
          {"recordedAudio", false},
          {"reason", "unsupported-device-or-language"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(resultOf("speech.status", {{"lang", c.lang}}), value(c.expected)) << c.lang;
    // An empty tag never reaches the engine through the method (the argument is required); the
    // engine itself answers it without asking the recogniser.
    EXPECT_EQ(call("speech.status", {{"lang", ""}}),
              (object{{"event", "error"}, {"value", errorValue("invalid_request", "Missing lang.")}}));
    auto engine = bridge::makeDesktopSpeech();
    std::promise<json::object> empty;
    boost::asio::co_spawn(platform::MainActor::executor(), engine->status(""),
                          [&empty](std::exception_ptr, json::object status) { empty.set_value(std::move(status)); });
    EXPECT_EQ(empty.get_future().get(), (object{{"state", "unavailable"},
                                                {"engine", "apple-speech"},
                                                {"requestedLocale", ""},
                                                {"resolvedLocale", nullptr},
                                                {"supportedLocales", boost::json::array{}},
                                                {"bytes", nullptr},
                                                {"setupOwner", "system"},
                                                {"live", false},
                                                {"recordedAudio", false},
                                                {"reason", "unsupported-language"}}));
}

TEST_F(SpeechEndToEndTest, AHiddenModelFolderIsDownloadable) {
    auto empty = home.root() / "no-models";
    fs::create_directories(empty);
    platform::speech::DesktopSpeechOptions options;
    options.systemModels = empty;
    home->speech = platform::speech::makeDesktopSpeechFramework(options);
    auto status = resultOf("speech.status", {{"lang", "en-US"}}).as_object();
    EXPECT_EQ(status.at("state"), "downloadable");
    EXPECT_EQ(status.at("engine"), "apple-speech-transcriber");
    EXPECT_EQ(status.at("resolvedLocale"), "en-US");
}

// A model of the user's that the recogniser cannot load is not installed, and the host lives on:
// Debian's model copied in under another language, one of its files cut short.
TEST_F(SpeechEndToEndTest, AModelThatCannotBeLoadedIsNotInstalled) {
    home->speech = platform::speech::makeDesktopSpeechFramework(platform::speech::DesktopSpeechOptions{});
    const auto folder = platform::folders::applicationSupport() / "speech-models" / "fr-FR";
    auto audio = platform::base64Encode(readFile(convert(kTestData / "goforward.raw", "goforward.wav", "-f wav")));
    struct Case {
        const char* file;
        std::size_t bytes;
    };
    for (const auto& c : {Case{"mdef", 20'000}, Case{"mdef", 2}, Case{"sendump", 100'000}}) {
        SCOPED_TRACE(std::string(c.file) + " of " + std::to_string(c.bytes) + " bytes");
        copyDebianModel(folder);
        writeFile(folder / "en-us" / c.file, readFile(kDebianModel / "en-us" / c.file).substr(0, c.bytes));

        auto status = resultOf("speech.status", {{"lang", "fr-FR"}}).as_object();
        EXPECT_EQ(status.at("state"), "unavailable");
        EXPECT_EQ(call("speech.transcribe", {{"lang", "fr-FR"}, {"audio", audio}, {"mimeType", "audio/wav"}}),
                  (object{{"event", "error"},
                          {"value", errorValue("model_required", "Download the speech model in Settings first.")}}));
        EXPECT_TRUE(temporaryFolderEmpty());
    }
}

// The model is known by every file the recogniser reads, whatever else its folders hold: one cut
// short among many other files is checked again and set aside, and the host lives on. An entry
// that is not a regular file under a name the recogniser reads makes the model not installed
// without a check, which could only hang on it or prove a model the recogniser reads otherwise.
TEST_F(SpeechEndToEndTest, EveryFileTheRecogniserReadsIsChecked) {
    home->speech = platform::speech::makeDesktopSpeechFramework(platform::speech::DesktopSpeechOptions{});
    const auto folder = platform::folders::applicationSupport() / "speech-models" / "fr-FR";
    const auto acoustic = folder / "en-us";
    auto state = [this] { return resultOf("speech.status", {{"lang", "fr-FR"}}).as_object().at("state"); };

    copyDebianModel(folder);
    // Named to come first in the folder.
    for (int i = 100; i < 165; ++i) writeFile(acoustic / std::to_string(i), "");
    EXPECT_EQ(state(), "available");
    writeFile(acoustic / "mdef", readFile(kDebianModel / "en-us" / "mdef").substr(0, 1'000'000));
    EXPECT_EQ(state(), "unavailable");
    auto audio = platform::base64Encode(readFile(convert(kTestData / "goforward.raw", "goforward.wav", "-f wav")));
    EXPECT_EQ(call("speech.transcribe", {{"lang", "fr-FR"}, {"audio", audio}, {"mimeType", "audio/wav"}}),
              (object{{"event", "error"},
                      {"value", errorValue("model_required", "Download the speech model in Settings first.")}}));

    struct Case {
        const char* file;
        const char* entry;
    };
    for (const auto& c : {Case{"noisedict", "fifo"}, Case{"feat.params", "fifo"}, Case{"mixture_weights", "socket"},
                          Case{"feature_transform", "folder"}, Case{"means", "dangling link"}}) {
        SCOPED_TRACE(std::string(c.file) + " as a " + c.entry);
        copyDebianModel(folder);
        const auto path = acoustic / c.file;
        fs::remove(path);
        const std::string_view entry = c.entry;
        int made = 0;
        if (entry == "fifo") made = ::mkfifo(path.c_str(), 0600);
        if (entry == "socket") made = ::mknod(path.c_str(), S_IFSOCK | 0600, 0);
        if (entry == "folder") fs::create_directory(path);
        if (entry == "dangling link") fs::create_symlink(acoustic / "no-such-file", path);
        ASSERT_EQ(made, 0);
        const auto checks = platform::speech::ModelCheck::shared()->checksRun();
        EXPECT_EQ(state(), "unavailable");
        EXPECT_EQ(platform::speech::ModelCheck::shared()->checksRun(), checks);
    }
}

// A model check holds no worker: while four status requests await a slow one, a request that
// needs a worker is answered at once, and the four share that one check.
TEST_F(SpeechEndToEndTest, RequestsAreAnsweredWhileAModelIsChecked) {
    ScopedVariable slow("KIVO_MODEL_CHECK_DELAY_MS", "4000");
    auto check = std::make_shared<platform::speech::ModelCheck>(KIVO_MODEL_CHECK_HOOKED);
    home->speech = platform::speech::makeDesktopSpeechFramework(platform::speech::DesktopSpeechOptions{}, check);
    std::vector<std::string> statuses;
    for (int i = 0; i < 4; ++i) statuses.push_back(send("speech.status", {{"lang", "en-US"}}));
    // The four wait for the one check once it has begun.
    ASSERT_TRUE(test::waitUntil([&] { return check->checksRun() > 0; }));
    ASSERT_EQ(check->checksRun(), 1u);
    // It reads the calendars on a worker, and is answered while the check still runs.
    auto capabilities = call("apple.capabilities", {});
    for (const auto& id : statuses) EXPECT_TRUE(MessageLog::instance().messages(id).empty()) << id;
    EXPECT_EQ(capabilities.at("event"), "result") << boost::json::serialize(capabilities);
    for (const auto& id : statuses) EXPECT_EQ(finalOf(id).at("value").as_object().at("state"), "available");
    EXPECT_EQ(check->checksRun(), 1u);
}

// Without its check program the library cannot tell whether a model loads: status and
// transcription say that the installation is broken, never that the model is missing.
TEST_F(SpeechEndToEndTest, WithoutTheCheckProgramTheInstallationIsBroken) {
    const auto program = home.root() / "KivoNativeBridge" / "kivo-speech-model-check";
    home->speech = platform::speech::makeDesktopSpeechFramework(
        platform::speech::DesktopSpeechOptions{}, std::make_shared<platform::speech::ModelCheck>(program));
    const object broken{
        {"event", "error"},
        {"value", errorValue("native_error", "The installation is broken: the program " + program.string() + " is missing.")}};
    EXPECT_EQ(call("speech.status", {{"lang", "en-US"}}), broken);
    auto audio = platform::base64Encode(readFile(convert(kTestData / "goforward.raw", "goforward.wav", "-f wav")));
    EXPECT_EQ(call("speech.transcribe", {{"lang", "en-US"}, {"audio", audio}, {"mimeType", "audio/wav"}}), broken);
    EXPECT_TRUE(temporaryFolderEmpty());
}

// An installation through PackageKit: the system's model folder is hidden, and the stand-in makes
// the application's model folder when it installs the package.
class SpeechInstallTest : public SpeechEndToEndTest {
protected:
    void SetUp() override {
        SpeechEndToEndTest::SetUp();
        systemModels = home.root() / "system-models";
        fs::create_directories(systemModels);
        applicationModels = home.root() / "application-models";
        platform::speech::DesktopSpeechOptions options;
        options.systemModels = systemModels;
        options.applicationModels = applicationModels;
        home->speech = platform::speech::makeDesktopSpeechFramework(options);
    }
    // PackageKit's way with the package: "succeed", "fail" or "hang".
    PackageKitMock::Options packageKit(const std::string& install, bool makesModel = true) {
        PackageKitMock::Options options;
        options.packages = {{"pocketsphinx-en-us", makesModel ? applicationModels / "en-us" : fs::path()}};
        options.install = install;
        return options;
    }
    std::vector<value> progress(const std::string& id) {
        std::vector<value> fractions;
        for (auto& message : MessageLog::instance().messages(id))
            if (message.at("event") == "progress") fractions.push_back(message.at("value").as_object().at("fraction"));
        return fractions;
    }

    fs::path systemModels, applicationModels;
    PrivateSystemBus bus;
};

TEST_F(SpeechInstallTest, ProgressWithoutATotalHasNoFraction) {
    auto options = packageKit("succeed");
    options.percentages = {101, 40, 101, 100};
    PackageKitMock standIn(bus, options);
    auto id = send("speech.download", {{"lang", "en-US"}});
    auto done = finalOf(id);
    ASSERT_EQ(done.at("event"), "result") << boost::json::serialize(done);
    EXPECT_EQ(done.at("value").as_object().at("state"), "available");
    auto fractions = progress(id);
    ASSERT_GE(fractions.size(), 2u);
    EXPECT_TRUE(fractions.front().is_null());  // before anything is read
    bool sawNull = false, sawForty = false;
    for (std::size_t i = 1; i < fractions.size(); ++i) {
        sawNull = sawNull || fractions[i].is_null();
        sawForty = sawForty || (fractions[i].is_double() && fractions[i].as_double() == 0.4);
    }
    EXPECT_TRUE(sawNull);
    EXPECT_TRUE(sawForty);
}

TEST_F(SpeechInstallTest, FailureCancellationAndAnInstallThatLeavesNoModel) {
    {
        auto options = packageKit("fail");
        options.error = {6, "Cannot download packages whilst offline"};
        PackageKitMock standIn(bus, options);
        auto done = call("speech.download", {{"lang", "en-US"}});
        EXPECT_EQ(done.at("event"), "error");
        EXPECT_EQ(done.at("value"), value(errorValue("native_error", "Cannot download packages whilst offline")));
    }
    {
        PackageKitMock standIn(bus, packageKit("hang"));
        auto id = send("speech.download", {{"lang", "en-US"}});
        // The status takes no lease: a host may poll it while the package installs.
        test::waitUntil(
            [&] { return resultOf("speech.status", {{"lang", "en-US"}}).as_object().at("state") == "downloading"; },
            test::patience, std::chrono::milliseconds(20));
        EXPECT_EQ(resultOf("speech.status", {{"lang", "en-US"}}).as_object().at("state"), "downloading");
        kivo_native_cancel(id.c_str());
        EXPECT_EQ(finalOf(id), (object{{"event", "error"}, {"value", errorValue("cancelled", "Operation cancelled.")}}));
    }
    {
        PackageKitMock standIn(bus, packageKit("succeed", false));
        EXPECT_EQ(call("speech.download", {{"lang", "en-US"}}),
                  (object{{"event", "error"},
                          {"value", errorValue("setup_required", "Apple speech setup did not finish. Retry when online.")}}));
    }
}

TEST_F(SpeechEndToEndTest, RecordingsAsBrowsersAndPlayersSendThem) {
    const fs::path raw = kTestData / "goforward.raw";
    struct Case {
        std::string name, options, mimeType;
    };
    const Case cases[] = {
        {"goforward.wav", "-f wav", "audio/wav"},
        // Streamed as a browser records it: no duration in the file.
        {"goforward.webm", "-c:a libopus -f webm -live 1", "audio/webm;codecs=opus"},
        {"goforward.m4a", "-c:a aac -f mp4", "audio/mp4"},
    };
    for (const auto& c : cases) {
        auto file = convert(raw, c.name, c.options);
        if (c.name.ends_with(".webm"))
            shell(std::string("ffprobe -v error -show_entries format=duration -of csv=p=0 ") + quoted(file) + " | grep -qx N/A");
        EXPECT_EQ(transcribe(file, c.mimeType), value(object{{"text", kGoForward}})) << c.name;
    }
    EXPECT_TRUE(temporaryFolderEmpty());
}

TEST_F(SpeechEndToEndTest, TwoUtterancesAreSeparatedByASpace) {
    auto speech = readFile(kTestData / "goforward.raw");
    auto raw = home.root() / "twice.raw";
    writeFile(raw, speech + std::string(2 * 16000, '\0') + speech);
    auto file = convert(raw, "twice.wav", "-f wav");
    EXPECT_EQ(transcribe(file, "audio/wav"), value(object{{"text", kGoForward + " " + kGoForward}}));
}

TEST_F(SpeechEndToEndTest, FilesOutsideTheLimitsAreRefused) {
    const auto refused = object{
        {"event", "error"},
        {"value", errorValue("unsupported_audio", "Choose a recording up to 30 minutes with a supported audio format.")}};
    auto send = [&](const fs::path& file, const char* mimeType) {
        return call("speech.transcribe",
                    {{"lang", "en-US"}, {"audio", platform::base64Encode(readFile(file))}, {"mimeType", mimeType}});
    };
    // Channels: eight are accepted, nine are not.
    for (int channels : {8, 9}) {
        auto file = home.root() / (std::string("channels") + std::to_string(channels) + ".wav");
        shell(std::string("sox -n -r 16000 -b 16 -c ") + std::to_string(channels) + " " + quoted(file) + " trim 0 0.5");
        auto done = send(file, "audio/wav");
        if (channels == 8) EXPECT_EQ(done.at("event"), "result") << boost::json::serialize(done);
        else EXPECT_EQ(done, refused) << boost::json::serialize(done);
    }
    // A sample rate of 0: in a WAV's format chunk (after its size, format tag and channels), or
    // as the SamplingFrequency (an 8-byte float) of a Matroska track.
    {
        auto wav = home.root() / "rate0.wav";
        shell("sox -n -r 16000 -b 16 -c 1 " + quoted(wav) + " trim 0 0.5");
        patchAfter(wav, "fmt ", std::string("\x10\0\0\0\x01\0\x01\0", 8) + std::string(4, '\0'));
        auto mka = home.root() / "rate0.mka";
        shell("ffmpeg -nostdin -loglevel error -y -f lavfi -i anullsrc=r=8000:cl=mono -t 0.5 -c:a pcm_u8 " + quoted(mka));
        patchAfter(mka, "\xB5\x88", std::string(8, '\0'));
        EXPECT_EQ(send(wav, "audio/wav"), refused);
        EXPECT_EQ(send(mka, "audio/webm"), refused);
    }
    // Length: 1800 s of 8 kHz 8-bit audio fits the 24 MB limit; one frame more is too long. The
    // recogniser is a model here: only the limit is under test, not 30 minutes of decoding.
    auto model = std::make_shared<platform::speech::SpeechModel>();
    model->setLocales(platform::speech::SpeechModel::Kind::transcriber, {"en_US"});
    model->setStatus(platform::speech::SpeechModel::Kind::transcriber, "en_US", platform::speech::AssetStatus::installed);
    home->speech = model;
    for (long frames : {1800L * 8000, 1800L * 8000 + 1}) {
        auto raw = home.root() / "long.raw";
        writeFile(raw, std::string(frames, char(0x80)));
        auto file = home.root() / "long.wav";
        shell(std::string("ffmpeg -nostdin -loglevel error -y -f u8 -ar 8000 -ac 1 -i ") + quoted(raw) + " -c:a pcm_u8 " + quoted(file));
        auto bytes = readFile(file);
        ASSERT_LE(bytes.size(), 25'165'824u);
        auto done = call("speech.transcribe", {{"lang", "en-US"}, {"audio", platform::base64Encode(bytes)}, {"mimeType", "audio/wav"}});
        if (frames == 1800L * 8000) EXPECT_EQ(done.at("event"), "result") << boost::json::serialize(done);
        else EXPECT_EQ(done, refused) << boost::json::serialize(done);
    }
    // A container that declares less than it holds: the frames decoded count, and they are
    // counted before the recogniser hears any of them. Two hours of silence whose Matroska
    // Duration (an 8-byte float of milliseconds) says 10 s.
    {
        auto file = home.root() / "declared-short.mka";
        shell("ffmpeg -nostdin -loglevel error -y -f lavfi -i anullsrc=r=8000:cl=mono -t 7200 -c:a flac " + quoted(file));
        patchAfter(file, "\x44\x89\x88", std::string("\x40\xC3\x88\0\0\0\0\0", 8));
        shell("ffprobe -v error -show_entries format=duration -of csv=p=0 " + quoted(file) + " | grep -qx 10.000000");
        EXPECT_EQ(send(file, "audio/webm"), refused);
        ASSERT_TRUE(model->lastAnalyzer());
        EXPECT_EQ(model->lastAnalyzer()->inputFrames(), 0);
    }
    EXPECT_TRUE(temporaryFolderEmpty());
}

// A live session on a private PulseAudio server whose microphone is a pipe fed with real speech.
class LiveSpeechEndToEndTest : public SpeechEndToEndTest {
protected:
    PulseServer pulse;
};

TEST_F(LiveSpeechEndToEndTest, DictationStreamsPartialTextAndKeepsTheRecording) {
    pulse.addPipeSource("testmic", 16000, 1);
    auto id = send("speech.start", {{"lang", "en-US"}}, "dictation-1");
    auto ready = MessageLog::instance().waitCount(id, 1);
    ASSERT_EQ(ready.front().at("event"), "ready") << boost::json::serialize(ready.front());
    EXPECT_EQ(ready.front().at("value"), value(object{{"recordingHandle", id}}));

    auto speech = readFile(kTestData / "goforward.raw");
    const std::string silence(16000, '\0');  // half a second
    // 60,580 frames: the microphone's last buffer of 4096 frames is not full at the stop.
    const std::string fed = speech + silence + silence;
    pulse.feed("testmic", fed);
    // The partial text streams while the audio flows; the stop then ends the session.
    test::waitUntil([&] { return MessageLog::instance().messages(id).size() >= 2; }, test::patience,
                    std::chrono::milliseconds(20));
    pulse.waitUntilTaken("testmic");
    EXPECT_EQ(resultOf("speech.stop", {{"sessionId", id}}), value(nullptr));
    auto messages = MessageLog::instance().waitFinal(id);
    ASSERT_GE(messages.size(), 3u);
    for (std::size_t i = 1; i + 1 < messages.size(); ++i) EXPECT_EQ(messages[i].at("event"), "partial");
    EXPECT_EQ(messages.back().at("event"), "result");
    EXPECT_EQ(messages.back().at("value"), value(object{{"text", kGoForward}, {"recordingHandle", id}}));

    // The retained recording: 16 kHz mono 16-bit, holding every frame fed before the stop.
    auto wav = platform::folders::applicationSupport() / "speech-recordings" / (id + ".wav");
    SF_INFO info{};
    SNDFILE* file = sf_open(wav.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.samplerate, 16000);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.frames, sf_count_t(fed.size() / 2));
    sf_close(file);
    auto info2 = resultOf("speech.recordingInfo", {{"sessionId", id}}).as_object();
    EXPECT_EQ(info2.at("bytes").to_number<std::int64_t>(), std::int64_t(fs::file_size(wav)));
}

TEST_F(LiveSpeechEndToEndTest, NoMicrophoneWhenOnlyTheSoundOfASpeakerIsThere) {
    pulse.addNullSink("speakers");
    EXPECT_EQ(call("speech.start", {{"lang", "en-US"}}),
              (object{{"event", "error"}, {"value", errorValue("no_microphone", "No microphone is available.")}}));
}

}  // namespace
}  // namespace kivo::test
