#include "platform/audio/Audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

using namespace kivo::platform::audio;

namespace {

const AudioFormat liveFormat{48000, 2, SampleFormat::float32, true};
const AudioFormat analyzerFormat{16000, 1, SampleFormat::int16, true};

// Interleaved stereo float frames of a 440 Hz sine at half scale, the same on both channels,
// continuing at frame `start`.
std::unique_ptr<PCMBuffer> sine(std::uint32_t frames, std::uint64_t start) {
    auto buffer = PCMBuffer::make(liveFormat, frames);
    auto* samples = reinterpret_cast<float*>(buffer->plane(0).data());
    for (std::uint32_t i = 0; i < frames; ++i) {
        const float value = 0.5f * float(std::sin(2 * std::numbers::pi * 440 * double(start + i) / 48000));
        samples[2 * i] = samples[2 * i + 1] = value;
    }
    buffer->setFrameLength(frames);
    return buffer;
}

std::uint32_t outputCapacity(std::uint32_t inputFrames) {
    return std::uint32_t(std::ceil(16000.0 * inputFrames / 48000)) + 256;
}

// Drains `converter` into 4096-frame buffers; returns the frames out and the number of passes, or
// fails when a pass reports an error or 64 passes do not reach the end.
std::pair<std::uint64_t, int> drain(AudioConverter& converter) {
    std::uint64_t frames = 0;
    for (int pass = 1; pass <= 64; ++pass) {
        auto output = PCMBuffer::make(analyzerFormat, 4096);
        auto status = converter.convert(*output, [](const PCMBuffer*&) { return ConverterInputStatus::endOfStream; });
        EXPECT_NE(status, ConverterOutputStatus::error);
        frames += output->frameLength();
        if (status == ConverterOutputStatus::endOfStream) return {frames, pass};
        if (status == ConverterOutputStatus::inputRanDry && output->frameLength() == 0) return {frames, pass};
    }
    ADD_FAILURE() << "the drain did not end";
    return {frames, 64};
}

}  // namespace

// The live path's pattern: one microphone buffer per conversion, then the drain. Every input frame
// comes out at a third of the rate, mixed to one channel at the same loudness.
TEST(ResamplingConverterTests, LiveBuffersComeOutWholeAtTheAnalyzerRate) {
    auto converter = makeResamplingConverter(liveFormat, analyzerFormat);
    ASSERT_TRUE(converter);
    const std::uint32_t frames = 4096;
    const int buffers = 300;
    std::uint64_t out = 0;
    double sumOfSquares = 0;
    std::uint64_t counted = 0;
    for (int i = 0; i < buffers; ++i) {
        auto input = sine(frames, std::uint64_t(i) * frames);
        auto output = PCMBuffer::make(analyzerFormat, outputCapacity(frames));
        bool given = false;
        auto status = converter->convert(*output, [&](const PCMBuffer*& buffer) {
            if (given) return ConverterInputStatus::noDataNow;
            given = true;
            buffer = input.get();
            return ConverterInputStatus::haveData;
        });
        ASSERT_TRUE(status == ConverterOutputStatus::haveData || status == ConverterOutputStatus::inputRanDry)
            << int(status);
        ASSERT_LE(output->frameLength(), outputCapacity(frames));
        auto* samples = reinterpret_cast<const std::int16_t*>(output->plane(0).data());
        // Past the resampler's start-up, the mean power is that of the sine.
        if (i >= 10) {
            for (std::uint32_t k = 0; k < output->frameLength(); ++k) sumOfSquares += double(samples[k]) * samples[k];
            counted += output->frameLength();
        }
        out += output->frameLength();
    }
    auto [drained, passes] = drain(*converter);
    out += drained;
    EXPECT_LE(passes, 3);
    const double expected = buffers * frames / 3.0;
    EXPECT_NEAR(double(out), expected, 1.0);
    EXPECT_GT(drained, 0u);
    EXPECT_LT(drained, 1000u) << "the resampler held back far more than its filter";
    // Half scale sine: RMS 0.5/sqrt(2) of full scale.
    const double rms = std::sqrt(sumOfSquares / double(counted)) / 32768;
    EXPECT_NEAR(rms, 0.5 / std::sqrt(2.0), 0.02);
}

// Audio that does not fit the output is kept and given first, without asking for more input while
// the output is full.
TEST(ResamplingConverterTests, AudioThatDoesNotFitComesOutFirstNextTime) {
    auto converter = makeResamplingConverter(liveFormat, analyzerFormat);
    ASSERT_TRUE(converter);
    auto second = sine(48000, 0);
    int asked = 0;
    std::uint64_t out = 0;
    ConverterOutputStatus status{};
    // One second of input into outputs of 1000 frames: the first call takes the second, the others
    // give what it left behind; the input is asked again only once an output has room left.
    for (int call = 0; call < 40; ++call) {
        auto output = PCMBuffer::make(analyzerFormat, 1000);
        const int askedBefore = asked;
        status = converter->convert(*output, [&](const PCMBuffer*& buffer) {
            ++asked;
            if (asked > 1) return ConverterInputStatus::noDataNow;
            buffer = second.get();
            return ConverterInputStatus::haveData;
        });
        out += output->frameLength();
        if (output->frameLength() == 1000) {
            EXPECT_EQ(status, ConverterOutputStatus::haveData);
            if (call > 0) {
                EXPECT_EQ(asked, askedBefore) << "asked for input with a full output";
            }
        }
        if (status == ConverterOutputStatus::inputRanDry) break;
    }
    EXPECT_EQ(status, ConverterOutputStatus::inputRanDry);
    EXPECT_GE(out, 15000u);
    out += drain(*converter).first;
    EXPECT_NEAR(double(out), 16000, 1.0);
}

TEST(ResamplingConverterTests, StatusesOfAnEmptyInputAndAWrongBuffer) {
    auto converter = makeResamplingConverter(liveFormat, analyzerFormat);
    ASSERT_TRUE(converter);
    auto output = PCMBuffer::make(analyzerFormat, 4096);
    EXPECT_EQ(converter->convert(*output, [](const PCMBuffer*&) { return ConverterInputStatus::noDataNow; }),
              ConverterOutputStatus::inputRanDry);
    EXPECT_EQ(output->frameLength(), 0u);

    // A buffer of another format than the converter's is an error, not audio read wrongly.
    auto mono = PCMBuffer::make(AudioFormat{48000, 1, SampleFormat::float32, true}, 16);
    mono->setFrameLength(16);
    EXPECT_EQ(converter->convert(*output,
                                 [&](const PCMBuffer*& buffer) {
                                     buffer = mono.get();
                                     return ConverterInputStatus::haveData;
                                 }),
              ConverterOutputStatus::error);

    // Nothing was ever given: the drain ends at once.
    auto fresh = makeResamplingConverter(liveFormat, analyzerFormat);
    auto [frames, passes] = drain(*fresh);
    EXPECT_EQ(frames, 0u);
    EXPECT_EQ(passes, 1);
}

// Formats in every direction the live path and the models meet, planar ones included.
TEST(ResamplingConverterTests, ConvertsBetweenSampleTypesAndLayouts) {
    const AudioFormat formats[] = {
        {16000, 1, SampleFormat::int16, true},    {44100, 2, SampleFormat::int32, true},
        {48000, 2, SampleFormat::float32, false}, {22050, 9, SampleFormat::float32, false},
        {8000, 6, SampleFormat::int16, false},
    };
    for (const auto& from : formats)
        for (const auto& to : formats) {
            SCOPED_TRACE(testing::Message() << from.sampleRate << "/" << from.channelCount << " -> " << to.sampleRate
                                            << "/" << to.channelCount);
            auto converter = makeResamplingConverter(from, to);
            ASSERT_TRUE(converter);
            auto input = PCMBuffer::make(from, std::uint32_t(from.sampleRate / 10));
            input->setFrameLength(input->frameCapacity());
            auto output = PCMBuffer::make(to, std::uint32_t(to.sampleRate));
            bool given = false;
            auto status = converter->convert(*output, [&](const PCMBuffer*& buffer) {
                if (given) return ConverterInputStatus::endOfStream;
                given = true;
                buffer = input.get();
                return ConverterInputStatus::haveData;
            });
            EXPECT_EQ(status, ConverterOutputStatus::endOfStream);
            EXPECT_NEAR(double(output->frameLength()), to.sampleRate / 10, 1.0);
        }
}

TEST(ResamplingConverterTests, ImpossibleFormatsMakeNoConverter) {
    const AudioFormat good{48000, 2, SampleFormat::float32, true};
    const AudioFormat bad[] = {
        {0, 2, SampleFormat::float32, true},
        {48000, 0, SampleFormat::float32, true},
        {-48000, 2, SampleFormat::float32, true},
        {std::nan(""), 2, SampleFormat::float32, true},
    };
    for (const auto& format : bad) {
        EXPECT_FALSE(makeResamplingConverter(format, good)) << format.sampleRate << "/" << format.channelCount;
        EXPECT_FALSE(makeResamplingConverter(good, format)) << format.sampleRate << "/" << format.channelCount;
    }
}
