#include "platform/audio/Audio.h"
#include "platform/core/PlatformError.h"
#include "tests/support/Files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/inotify.h>
#include <unistd.h>

using namespace kivo::platform;
using namespace kivo::platform::audio;
namespace fs = std::filesystem;

namespace {

const fs::path speech = "/usr/share/pocketsphinx/test/data/goforward.raw";
const AudioFormat analyzerFormat{16000, 1, SampleFormat::int16, true};

std::vector<std::int16_t> samplesOf(const std::string& bytes) {
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// Recordings of the same speech in every container a host may send, made once for the suite.
class AudioFileReaderTests : public testing::Test {
protected:
    static void SetUpTestSuite() {
        char folder[] = "/tmp/kivo-audio-files-XXXXXX";
        ASSERT_TRUE(::mkdtemp(folder));
        dir_ = folder;
        original_ = samplesOf(kivo::test::readFile(speech));
        ASSERT_EQ(original_.size(), 44580u);
        const std::string in = "-f s16le -ar 16000 -ac 1 -i " + speech.string();
        ffmpeg(in + " " + path("goforward.wav"));
        // As a browser streams it: no duration in the file.
        ffmpeg(in + " -c:a libopus -f webm pipe:1 > " + path("goforward.webm"));
        ffmpeg(in + " -c:a aac " + path("goforward.m4a"));
        ffmpeg(in + " -c:a libvorbis " + path("goforward.ogg"));
        ffmpeg(in + " -c:a flac " + path("goforward.flac"));
        ffmpeg(in + " -c:a libmp3lame " + path("goforward.mp3"));
        // Nine channels: the speech on the first, silence on the others.
        std::string nine(original_.size() * 9 * 2, '\0');
        for (std::size_t i = 0; i < original_.size(); ++i) std::memcpy(&nine[i * 18], &original_[i], 2);
        kivo::test::writeFile(dir_ / "nine.raw", nine);
        ffmpeg("-f s16le -ar 16000 -ac 9 -i " + path("nine.raw") + " " + path("nine.wav"));
    }

    static void TearDownTestSuite() { fs::remove_all(dir_); }

    static std::string path(const std::string& name) { return (dir_ / name).string(); }

    static void ffmpeg(const std::string& arguments) {
        const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y " + arguments;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    static std::unique_ptr<AudioFileReader> open(const fs::path& file) {
        files::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_GE(fd.fd, 0) << file;
        return makeDesktopAudioSystem()->openForReading(std::move(fd));
    }

    // Everything the reader gives, as 16 kHz mono int16 in 4096-frame reads.
    static std::vector<std::int16_t> readAll(AudioFileReader& reader) {
        std::vector<std::int16_t> samples;
        while (auto buffer = reader.read(analyzerFormat, 4096)) {
            EXPECT_GT(buffer->frameLength(), 0u);
            EXPECT_LE(buffer->frameLength(), 4096u);
            auto* data = reinterpret_cast<const std::int16_t*>(buffer->plane(0).data());
            samples.insert(samples.end(), data, data + buffer->frameLength());
        }
        return samples;
    }

    // The correlation of `decoded` with the original speech at the best shift of up to 50 ms:
    // near 1 for the same speech through a lossy codec. A quarter second within the words.
    static double likeness(const std::vector<std::int16_t>& decoded) {
        double best = 0;
        for (std::ptrdiff_t shift = -800; shift <= 800; ++shift) {
            double both = 0, a = 0, b = 0;
            for (std::ptrdiff_t i = 16000; i < 20000; ++i) {
                const std::ptrdiff_t j = i + shift;
                if (j < 0 || j >= std::ptrdiff_t(decoded.size())) continue;
                both += double(original_[i]) * decoded[j];
                a += double(original_[i]) * original_[i];
                b += double(decoded[j]) * decoded[j];
            }
            if (a > 0 && b > 0) best = std::max(best, both / std::sqrt(a * b));
        }
        return best;
    }

    static inline fs::path dir_;
    static inline std::vector<std::int16_t> original_;
};

}  // namespace

TEST_F(AudioFileReaderTests, EveryContainerReadsBackAsTheSpeech) {
    struct Case {
        const char* name;
        double rate;
        bool lossless;
    };
    const Case cases[] = {
        {"goforward.wav", 16000, true},   {"goforward.flac", 16000, true},  {"goforward.webm", 48000, false},
        {"goforward.m4a", 16000, false},  {"goforward.ogg", 16000, false},  {"goforward.mp3", 16000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reader = open(dir_ / c.name);
        EXPECT_EQ(reader->processingFormat(), (AudioFormat{c.rate, 1, SampleFormat::float32, false}));
        const double seconds = double(reader->length()) / c.rate;
        // Codecs may pad the end by a frame or two.
        EXPECT_GE(seconds, 44580 / 16000.0 - 0.001);
        EXPECT_LE(seconds, 44580 / 16000.0 + 0.1);
        auto decoded = readAll(*reader);
        // The container's count and the decoder's may differ by the codec's delay and padding
        // (MP3: 1500 samples here).
        EXPECT_NEAR(double(decoded.size()), reader->length() * 16000 / c.rate, 2048 * 16000 / c.rate)
            << "length and audio disagree";
        if (c.lossless) {
            EXPECT_EQ(decoded, original_);
        } else {
            EXPECT_GT(likeness(decoded), 0.9);
        }
        EXPECT_FALSE(reader->read(analyzerFormat, 4096)) << "audio after the end";
    }
}

// A stream with no duration is counted exactly, frame by frame, with no guess from its bit rate.
TEST_F(AudioFileReaderTests, WebmWithoutDurationIsMeasuredByItsFrames) {
    auto reader = open(dir_ / "goforward.webm");
    std::int64_t decoded = 0;
    while (auto buffer = reader->read(reader->processingFormat(), 1000)) {
        EXPECT_EQ(buffer->format(), reader->processingFormat());
        decoded += buffer->frameLength();
    }
    EXPECT_EQ(decoded, reader->length());
}

TEST_F(AudioFileReaderTests, NineChannelsAreReportedAndMixedToOne) {
    auto reader = open(dir_ / "nine.wav");
    EXPECT_EQ(reader->processingFormat().channelCount, 9u);
    EXPECT_EQ(reader->length(), 44580);
    auto decoded = readAll(*reader);
    EXPECT_EQ(decoded.size(), 44580u);
    EXPECT_GT(likeness(decoded), 0.99);
}

// Small reads give the same audio as large ones: what does not fit one read comes first in the next.
TEST_F(AudioFileReaderTests, SmallReadsLoseNothing) {
    auto reader = open(dir_ / "goforward.flac");
    std::vector<std::int16_t> decoded;
    while (auto buffer = reader->read(analyzerFormat, 7)) {
        auto* data = reinterpret_cast<const std::int16_t*>(buffer->plane(0).data());
        decoded.insert(decoded.end(), data, data + buffer->frameLength());
    }
    EXPECT_EQ(decoded, original_);
}

// A playlist or a concatenation script naming a local audio file is refused, and that file is
// never opened. The names are relative: the demuxers' own safety checks refuse absolute ones, and
// FFmpeg would resolve a relative name against the working folder.
TEST_F(AudioFileReaderTests, PlaylistsAreRefusedWithoutOpeningWhatTheyName) {
    const fs::path target = dir_ / "target.wav";
    fs::copy_file(dir_ / "goforward.wav", target, fs::copy_options::overwrite_existing);
    const fs::path previous = fs::current_path();
    fs::current_path(dir_);
    const std::string playlists[] = {
        "ffconcat version 1.0\nfile 'target.wav'\n",
        "ffconcat version 1.0\nfile 'file:target.wav'\n",
        "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:3\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:3.0,\ntarget.wav\n"
        "#EXT-X-ENDLIST\n",
    };
    for (const auto& playlist : playlists) {
        SCOPED_TRACE(playlist);
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, target.c_str(), IN_OPEN | IN_ACCESS), 0);
        kivo::test::writeFile(dir_ / "list.m3u8", playlist);
        EXPECT_THROW(open(dir_ / "list.m3u8"), PlatformError);
        char events[4096];
        EXPECT_LT(::read(watch, events, sizeof events), 0) << "the named file was opened";
        ::close(watch);
    }
    fs::current_path(previous);
    fs::remove(dir_ / "list.m3u8");
    fs::remove(target);
}

// Text, nothing, noise, and a WAV file whose rate is gigahertz (whose resampler alone would take
// gigabytes). A rate of 0 opens as declared, for the caller to refuse, and reads nothing.
TEST_F(AudioFileReaderTests, WhatIsNotAudioIsRefusedAtOpen) {
    auto wavAtRate = [](std::uint32_t rate) {
        std::string bytes = kivo::test::readFile(dir_ / "goforward.wav");
        EXPECT_EQ(bytes.substr(12, 4), "fmt ");
        std::memcpy(&bytes[24], &rate, 4);
        return bytes;
    };
    const std::string contents[] = {
        "go forward ten meters\nand then turn left\n",
        "",
        kivo::test::randomBytes(20000, 7),
        wavAtRate(1663180608),
    };
    for (const auto& bytes : contents) {
        kivo::test::writeFile(dir_ / "not-audio", bytes);
        try {
            open(dir_ / "not-audio");
            ADD_FAILURE() << "opened " << bytes.size() << " bytes as audio";
        } catch (const PlatformError& error) {
            EXPECT_EQ(error.domain, "KivoAudio");
            EXPECT_FALSE(std::string(error.what()).empty());
        }
    }
    kivo::test::writeFile(dir_ / "not-audio", wavAtRate(0));
    auto unrated = open(dir_ / "not-audio");
    EXPECT_EQ(unrated->processingFormat(), (AudioFormat{0, 1, SampleFormat::float32, false}));
    EXPECT_THROW(unrated->read(AudioFormat{16000, 1, SampleFormat::int16, true}, 4096), PlatformError);
    fs::remove(dir_ / "not-audio");
}

// A file cut short either fails with a platform error or gives the audio before the cut.
TEST_F(AudioFileReaderTests, TruncatedFilesFailCleanly) {
    for (const char* name : {"goforward.wav", "goforward.webm", "goforward.m4a", "goforward.ogg", "goforward.flac",
                             "goforward.mp3"}) {
        SCOPED_TRACE(name);
        const std::string whole = kivo::test::readFile(dir_ / name);
        kivo::test::writeFile(dir_ / "cut", whole.substr(0, whole.size() / 2));
        try {
            auto reader = open(dir_ / "cut");
            EXPECT_LE(readAll(*reader).size(), original_.size() + 1600);
        } catch (const PlatformError&) {
        }
    }
    fs::remove(dir_ / "cut");
}
