#include "platform/audio/Audio.h"
#include "platform/core/PlatformError.h"
#include "tests/support/Files.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace kivo::platform;
using namespace kivo::platform::audio;
namespace fs = std::filesystem;

namespace {

const AudioFormat recordingFormat{16000, 1, SampleFormat::int16, true};

struct WavContents {
    SF_INFO info{};
    std::vector<short> samples;
};

// The file as libsndfile reads it; fails the test when it is no valid WAV.
WavContents readWav(const fs::path& path) {
    WavContents contents;
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &contents.info);
    if (!file) {
        ADD_FAILURE() << path << ": " << sf_strerror(nullptr);
        return contents;
    }
    contents.samples.resize(std::size_t(contents.info.frames) * contents.info.channels);
    EXPECT_EQ(sf_readf_short(file, contents.samples.data(), contents.info.frames), contents.info.frames);
    sf_close(file);
    return contents;
}

// The sizes the RIFF header states (the whole file and the data chunk), which readers less forgiving
// than libsndfile rely on.
void expectHeaderSizes(const fs::path& path, std::size_t dataBytes) {
    const std::string bytes = kivo::test::readFile(path);
    ASSERT_GE(bytes.size(), 44u);
    auto at = [&](std::size_t offset) {
        std::uint32_t value;
        std::memcpy(&value, bytes.data() + offset, 4);
        return value;
    };
    EXPECT_EQ(at(4), bytes.size() - 8) << "RIFF size";
    const std::size_t data = bytes.find("data", 12);
    ASSERT_NE(data, std::string::npos);
    EXPECT_EQ(at(data + 4), dataBytes) << "data chunk size";
    EXPECT_EQ(bytes.size(), data + 8 + dataBytes);
}

class WavWriterTests : public testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/kivo-wav-XXXXXX";
        ASSERT_TRUE(::mkdtemp(folder));
        dir_ = folder;
        folder_ = files::Fd(::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(folder_.fd, 0);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::unique_ptr<AudioFileWriter> create(const std::string& name, const AudioFormat& format = recordingFormat) {
        return makeDesktopAudioSystem()->createForWriting(folder_.fd, name, format);
    }

    fs::path dir_;
    files::Fd folder_;
};

}  // namespace

// Whenever a session stops, however it stops, what was appended so far is a complete WAV file.
TEST_F(WavWriterTests, TheFileIsAValidWavAfterEveryWrite) {
    auto writer = create("session.wav");
    EXPECT_EQ(kivo::test::modeOf(dir_ / "session.wav"), 0600);
    auto empty = readWav(dir_ / "session.wav");
    EXPECT_EQ(empty.info.frames, 0);
    EXPECT_EQ(empty.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    expectHeaderSizes(dir_ / "session.wav", 0);

    std::vector<short> expected;
    for (std::uint32_t frames : {4096u, 1u, 1622u}) {
        auto buffer = PCMBuffer::make(recordingFormat, frames);
        auto* samples = reinterpret_cast<short*>(buffer->plane(0).data());
        for (std::uint32_t i = 0; i < frames; ++i) samples[i] = short(expected.size() * 7 + i * 13);
        buffer->setFrameLength(frames);
        expected.insert(expected.end(), samples, samples + frames);
        writer->write(*buffer);

        auto contents = readWav(dir_ / "session.wav");
        EXPECT_EQ(contents.info.samplerate, 16000);
        EXPECT_EQ(contents.info.channels, 1);
        EXPECT_EQ(contents.samples, expected);
        expectHeaderSizes(dir_ / "session.wav", expected.size() * 2);
    }
}

// Floats and separate planes are stored as interleaved 16-bit samples, clipped rather than wrapped.
TEST_F(WavWriterTests, OtherSampleLayoutsAreStoredAs16Bit) {
    const AudioFormat planar{48000, 2, SampleFormat::float32, false};
    auto writer = create("stereo.wav", planar);
    auto buffer = PCMBuffer::make(planar, 3);
    const float left[] = {0.5f, -0.25f, 1.5f};
    const float right[] = {-1.0f, 0.0f, -3.0f};
    std::memcpy(buffer->plane(0).data(), left, sizeof left);
    std::memcpy(buffer->plane(1).data(), right, sizeof right);
    buffer->setFrameLength(3);
    writer->write(*buffer);
    auto contents = readWav(dir_ / "stereo.wav");
    EXPECT_EQ(contents.info.samplerate, 48000);
    ASSERT_EQ(contents.samples.size(), 6u);
    EXPECT_NEAR(contents.samples[0], 16384, 1);
    EXPECT_NEAR(contents.samples[1], -32767, 1);
    EXPECT_NEAR(contents.samples[2], -8192, 1);
    EXPECT_EQ(contents.samples[3], 0);
    EXPECT_EQ(contents.samples[4], 32767);
    EXPECT_LE(contents.samples[5], -32767);

    // Audio of another rate or channel count would be stored wrongly: refused.
    auto mono = PCMBuffer::make(recordingFormat, 4);
    mono->setFrameLength(4);
    EXPECT_THROW(writer->write(*mono), PlatformError);
}

// The name is one entry of the folder, created there and never reached through a link; something
// that is no file in its place is refused without waiting on it.
TEST_F(WavWriterTests, WhatIsNoFileOfTheFolderIsRefused) {
    kivo::test::writeFile(dir_ / "elsewhere", "keep");
    fs::create_symlink(dir_ / "elsewhere", dir_ / "link.wav");
    ASSERT_EQ(::mkfifo((dir_ / "fifo.wav").c_str(), 0600), 0);
    fs::create_directory(dir_ / "folder.wav");
    fs::create_directory(dir_ / "sub");
    for (const char* name : {"link.wav", "fifo.wav", "folder.wav", "sub/inner.wav", "", ".."}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(create(name), PlatformError);
    }
    EXPECT_EQ(kivo::test::readFile(dir_ / "elsewhere"), "keep");
    EXPECT_FALSE(fs::exists(dir_ / "sub" / "inner.wav"));
}
