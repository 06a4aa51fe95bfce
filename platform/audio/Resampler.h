#pragma once
// libswresample contexts for our formats, shared by the converter and the file reader.

#include "platform/audio/Audio.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <array>
#include <cstdint>
#include <memory>

namespace kivo::platform::audio::resampling {

struct SwrFree {
    void operator()(SwrContext* context) const { swr_free(&context); }
};
using Resampler = std::unique_ptr<SwrContext, SwrFree>;

// The sample format of `format`'s planes.
AVSampleFormat sampleFormatOf(const AudioFormat& format);

// A whole sample rate in hertz up to maxSampleRate, else 0.
int wholeRate(double sampleRate);

// An initialised resampler, or nothing when swresample refuses the conversion. A layout of
// unspecified order takes the usual layout of its channel count; where there is none, each output
// channel is the mean of the input channels.
Resampler makeResampler(const AVChannelLayout& inLayout, AVSampleFormat inFormat, int inRate,
                        std::uint32_t outChannels, AVSampleFormat outFormat, int outRate);

// swresample converts at most this many channels.
inline constexpr std::uint32_t maxChannels = 64;
// The highest rate we convert, PulseAudio's own limit. The resampler's filter grows with the
// ratio of the rates: a file claiming a rate of gigahertz would make it ask for gigabytes.
inline constexpr int maxSampleRate = 768000;

// Plane pointers of a buffer from frame `offset` on, as swresample takes them.
std::array<std::uint8_t*, maxChannels> planesOf(PCMBuffer& buffer, std::uint32_t offset);
std::array<const std::uint8_t*, maxChannels> planesOf(const PCMBuffer& buffer);

// Once per process, before FFmpeg is used: its log goes nowhere (errors come back as values and
// reach the host as sentences), and no single allocation may exceed 128 MiB. A file of a few
// hundred bytes can otherwise declare a chunk of gigabytes that the demuxer allocates, zeroed,
// before it finds the chunk missing; what a recording legitimately needs is a few megabytes.
void setUpLibraries();

// Input planes for a call that gives no new samples but takes out what the resampler holds
// (a null input would flush it instead).
const std::uint8_t** noInput();

}  // namespace kivo::platform::audio::resampling
