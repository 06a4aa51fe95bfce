#include "platform/audio/Audio.h"
#include "platform/core/PlatformError.h"
#include "tests/support/Eventually.h"
#include "tests/support/Files.h"
#include "tests/support/PulseServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

using namespace kivo::platform;
using namespace kivo::platform::audio;
namespace fs = std::filesystem;

namespace {

const AudioFormat pipeFormat{16000, 1, SampleFormat::int16, true};

std::string speech() { return kivo::test::readFile("/usr/share/pocketsphinx/test/data/goforward.raw"); }

// What a tap received: each plane's bytes, appended buffer after buffer.
class Received {
public:
    TapBlock block() {
        return [this](const PCMBuffer& buffer) {
            std::lock_guard lock(mutex_);
            if (buffer.frameLength() != buffer.frameCapacity()) ++partial_;
            formats_.push_back(buffer.format());
            planes_.resize(buffer.planeCount());
            for (std::size_t i = 0; i < buffer.planeCount(); ++i)
                planes_[i].append(reinterpret_cast<const char*>(buffer.plane(i).data()), buffer.byteLength());
            changed_.notify_all();
        };
    }

    // Waits until the first plane holds `bytes` bytes; fails the test after 20 s.
    std::vector<std::string> waitFor(std::size_t bytes) {
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(changed_.wait_for(lock, kivo::test::patience,
                                      [&] { return !planes_.empty() && planes_[0].size() >= bytes; }))
            << (planes_.empty() ? 0 : planes_[0].size()) << " bytes of " << bytes;
        return planes_;
    }

    std::vector<AudioFormat> formats() {
        std::lock_guard lock(mutex_);
        return formats_;
    }
    int partial() {
        std::lock_guard lock(mutex_);
        return partial_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> planes_;
    std::vector<AudioFormat> formats_;
    int partial_ = 0;
};

// The test's own home and runtime folder, so that nothing of the machine's is reached.
class PulseAudioInputTests : public testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/kivo-pulse-client-XXXXXX";
        ASSERT_TRUE(::mkdtemp(folder));
        dir_ = folder;
        for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "PULSE_SERVER"}) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        }
        ::setenv("HOME", dir_.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        ::unsetenv("PULSE_SERVER");
    }
    void TearDown() override {
        for (auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        fs::remove_all(dir_);
    }

    static std::unique_ptr<AudioInput> input() { return makeDesktopAudioSystem()->makeInput(); }

    fs::path dir_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

TEST_F(PulseAudioInputTests, TheTapReceivesWhatTheSourceRecords) {
    kivo::test::PulseServer server;
    server.addPipeSource("testmic", 16000, 1);
    auto microphone = input();
    ASSERT_EQ(microphone->outputFormat(), pipeFormat);

    Received received;
    microphone->installTap(4096, pipeFormat, received.block());
    microphone->prepare();
    microphone->start();
    const std::string bytes = speech();
    server.feed("testmic", bytes);
    // Whole buffers while it records: the last 3620 frames wait for more.
    const std::size_t whole = bytes.size() / 2 / 4096 * 4096 * 2;
    auto planes = received.waitFor(whole);
    ASSERT_EQ(planes.size(), 1u);
    EXPECT_EQ(planes[0], bytes.substr(0, whole));
    EXPECT_EQ(received.partial(), 0);
    // The stop hands them over: every frame recorded before it reaches the tap.
    server.waitUntilTaken("testmic");
    microphone->stop();
    microphone->removeTap();
    EXPECT_EQ(received.waitFor(bytes.size())[0], bytes);
    EXPECT_EQ(received.partial(), 1);
    for (const auto& format : received.formats()) EXPECT_EQ(format, pipeFormat);
}

// The tap may ask for another format than the source's: the server converts, and separate planes
// are filled from its interleaved frames.
TEST_F(PulseAudioInputTests, TheTapGetsTheFormatItAsksFor) {
    kivo::test::PulseServer server;
    server.addPipeSource("testmic", 16000, 1);
    auto microphone = input();
    ASSERT_EQ(microphone->outputFormat(), pipeFormat);
    const AudioFormat planar{16000, 2, SampleFormat::float32, false};
    Received received;
    microphone->installTap(4096, planar, received.block());
    microphone->start();
    const std::string bytes = speech();
    server.feed("testmic", bytes);
    server.waitUntilTaken("testmic");
    microphone->stop();
    microphone->removeTap();
    // Every frame, the last ones of a buffer not yet full included.
    auto planes = received.waitFor(bytes.size() / 2 * 4);
    ASSERT_EQ(planes.size(), 2u);
    EXPECT_EQ(planes[0].size(), bytes.size() / 2 * 4);
    EXPECT_EQ(planes[0], planes[1]) << "the mono source is on both channels";
    const auto* floats = reinterpret_cast<const float*>(planes[0].data());
    const auto* original = reinterpret_cast<const std::int16_t*>(bytes.data());
    for (std::size_t i = 0; i < 4096; ++i) ASSERT_NEAR(floats[i], original[i] / 32768.0, 1e-4) << i;
}

// A source that sends nothing must not hold up stopping: nothing is read in a blocking way. Once
// removeTap returns the block is not called again, even while audio goes on arriving.
TEST_F(PulseAudioInputTests, StoppingNeverWaitsForAudio) {
    kivo::test::PulseServer server;
    server.addPipeSource("testmic", 16000, 1);
    {
        auto microphone = input();
        ASSERT_GT(microphone->outputFormat().sampleRate, 0);
        Received received;
        microphone->installTap(4096, pipeFormat, received.block());
        microphone->start();
        microphone->stop();
        microphone->removeTap();
    }

    auto microphone = input();
    ASSERT_GT(microphone->outputFormat().sampleRate, 0);
    std::atomic<bool> removed{false};
    std::atomic<int> lateCalls{0};
    std::atomic<int> calls{0};
    microphone->installTap(4096, pipeFormat, [&](const PCMBuffer&) {
        ++calls;
        if (removed) ++lateCalls;
    });
    microphone->start();
    const std::string bytes = speech();
    std::thread feeder([&] {
        for (int i = 0; i < 8; ++i) server.feed("testmic", bytes);
    });
    const auto deadline = std::chrono::steady_clock::now() + kivo::test::patience;
    while (calls == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_GT(calls, 0) << "no audio arrived";
    microphone->removeTap();
    removed = true;
    feeder.join();
    microphone->stop();
    EXPECT_EQ(lateCalls, 0);
}

// Without a server there is no microphone (rate 0) and the input does not start; no server is
// started for it either.
TEST_F(PulseAudioInputTests, NoServerMeansNoMicrophone) {
    auto microphone = input();
    EXPECT_EQ(microphone->outputFormat().sampleRate, 0);
    microphone->installTap(4096, pipeFormat, [](const PCMBuffer&) {});
    EXPECT_THROW(microphone->start(), PlatformError);
    EXPECT_FALSE(fs::exists(dir_ / "pulse" / "native")) << "a server was started";

    ::setenv("PULSE_SERVER", ("unix:" + (dir_ / "nothing-here").string()).c_str(), 1);
    EXPECT_EQ(input()->outputFormat().sampleRate, 0);
}

// The sound of a sink is no microphone: with only a monitor there is none; with a microphone
// beside it, the microphone is taken even when the monitor is the default.
TEST_F(PulseAudioInputTests, MonitorSourcesAreNoMicrophone) {
    kivo::test::PulseServer server;
    server.addNullSink("speakers");
    EXPECT_EQ(input()->outputFormat().sampleRate, 0);

    server.addPipeSource("testmic", 22050, 2);
    ASSERT_EQ(server.pactl({"set-default-source", "speakers.monitor"}), 0);
    EXPECT_EQ(input()->outputFormat(), (AudioFormat{22050, 2, SampleFormat::int16, true}));
}
