// The converter of PCM buffers between formats, and the swresample contexts behind it and the
// file reader.

#include "platform/audio/Resampler.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <cmath>
#include <mutex>
#include <vector>

namespace kivo::platform::audio {
namespace resampling {

// Each of the three sample types maps to swresample's packed form when interleaved, else its
// planar form: float32 non-interleaved gives FLTP.
AVSampleFormat sampleFormatOf(const AudioFormat& format) {
    switch (format.commonFormat) {
    case SampleFormat::int16: return format.interleaved ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_S16P;
    case SampleFormat::int32: return format.interleaved ? AV_SAMPLE_FMT_S32 : AV_SAMPLE_FMT_S32P;
    case SampleFormat::float32: return format.interleaved ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_FLTP;
    }
    // Only a commonFormat outside the three cases reaches this, and makeResampler refuses NONE.
    return AV_SAMPLE_FMT_NONE;
}

int wholeRate(double sampleRate) {
    // Written as a negation so that NaN, for which every comparison is false, also gives 0.
    if (!(sampleRate >= 1 && sampleRate <= maxSampleRate)) return 0;
    const double whole = std::round(sampleRate);
    // A fractional rate is refused rather than truncated: 44100.5 rounds to 44101, which differs
    // from it, so the result is 0.
    return whole == sampleRate ? static_cast<int>(whole) : 0;
}

namespace {

Resampler tryResampler(const AVChannelLayout& in, AVSampleFormat inFormat, int inRate, const AVChannelLayout& out,
                       AVSampleFormat outFormat, int outRate, bool meanOfInputs) {
    SwrContext* raw = nullptr;
    // Older releases take the layouts as non-const; they only copy them.
    if (swr_alloc_set_opts2(&raw, const_cast<AVChannelLayout*>(&out), outFormat, outRate,
                            const_cast<AVChannelLayout*>(&in), inFormat, inRate, 0, nullptr) < 0) {
        swr_free(&raw);
        return nullptr;
    }
    // From here the unique_ptr owns the context, so each early return below frees it.
    Resampler resampler(raw);
    if (meanOfInputs) {
        // Row-major, out.nb_channels rows of in.nb_channels coefficients, each 1/in: 3 inputs to 2
        // outputs gives six entries of 1/3.
        std::vector<double> matrix(std::size_t(out.nb_channels) * in.nb_channels, 1.0 / in.nb_channels);
        if (swr_set_matrix(raw, matrix.data(), in.nb_channels) < 0) return nullptr;
    }
    // swr_set_matrix must come before swr_init, hence the order.
    if (swr_init(raw) < 0) return nullptr;
    return resampler;
}

}  // namespace

void setUpLibraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_QUIET);
        // 128 << 20 is 134,217,728 bytes.
        av_max_alloc(128 << 20);
    });
}

Resampler makeResampler(const AVChannelLayout& inLayout, AVSampleFormat inFormat, int inRate,
                        std::uint32_t outChannels, AVSampleFormat outFormat, int outRate) {
    // Called here so the limits are in force before this allocates, whichever caller comes first.
    setUpLibraries();
    // Every bound is checked before FFmpeg is touched. Out-of-range rates or channel counts, or an
    // unknown sample format, give no resampler.
    if (inRate <= 0 || outRate <= 0 || inRate > maxSampleRate || outRate > maxSampleRate || outChannels == 0 ||
        outChannels > maxChannels || inLayout.nb_channels <= 0 || std::uint32_t(inLayout.nb_channels) > maxChannels ||
        inFormat == AV_SAMPLE_FMT_NONE || outFormat == AV_SAMPLE_FMT_NONE)
        return nullptr;
    AVChannelLayout in{};
    AVChannelLayout out{};
    // A count with no usual layout leaves `in` in unspecified order with that count.
    if (inLayout.order == AV_CHANNEL_ORDER_UNSPEC) av_channel_layout_default(&in, inLayout.nb_channels);
    else if (av_channel_layout_copy(&in, &inLayout) < 0) return nullptr;
    av_channel_layout_default(&out, int(outChannels));
    // Equal counts need no matrix, whatever the order. A changed count with an unspecified side
    // takes the mean matrix on the first attempt. Two known layouts first let swresample build its
    // own matrix.
    const bool remix = in.nb_channels != out.nb_channels;
    const bool unknownPositions = in.order == AV_CHANNEL_ORDER_UNSPEC || out.order == AV_CHANNEL_ORDER_UNSPEC;
    Resampler resampler = tryResampler(in, inFormat, inRate, out, outFormat, outRate, remix && unknownPositions);
    // Layouts whose positions swresample cannot mix into each other are mixed evenly.
    if (!resampler && remix && !unknownPositions)
        resampler = tryResampler(in, inFormat, inRate, out, outFormat, outRate, true);
    // Both layouts are released whether or not a resampler was made.
    av_channel_layout_uninit(&in);
    av_channel_layout_uninit(&out);
    return resampler;
}

std::array<std::uint8_t*, maxChannels> planesOf(PCMBuffer& buffer, std::uint32_t offset) {
    std::array<std::uint8_t*, maxChannels> planes{};
    // The offset counts frames: with 4 bytes per frame per plane, offset 100 skips 400 bytes in
    // every plane.
    const std::size_t skip = std::size_t(offset) * buffer.format().bytesPerFramePerPlane();
    for (std::size_t i = 0; i < buffer.planeCount() && i < maxChannels; ++i)
        planes[i] = reinterpret_cast<std::uint8_t*>(buffer.plane(i).data()) + skip;
    return planes;
}

// Input is always taken from its first frame, so this version has no offset.
std::array<const std::uint8_t*, maxChannels> planesOf(const PCMBuffer& buffer) {
    std::array<const std::uint8_t*, maxChannels> planes{};
    for (std::size_t i = 0; i < buffer.planeCount() && i < maxChannels; ++i)
        planes[i] = reinterpret_cast<const std::uint8_t*>(buffer.plane(i).data());
    return planes;
}

const std::uint8_t** noInput() {
    // Never read (the count is 0), but swresample computes plane addresses from them.
    static const std::uint8_t nothing[8 * maxChannels] = {};
    static std::array<const std::uint8_t*, maxChannels> planes = [] {
        std::array<const std::uint8_t*, maxChannels> all{};
        for (auto& plane : all) plane = nothing;
        return all;
    }();
    return planes.data();
}

}  // namespace resampling

namespace {

using namespace resampling;

// ended_ outlives each call: once the input has ended, every later call only flushes.
class ResamplingConverter final : public AudioConverter {
public:
    ResamplingConverter(const AudioFormat& from, const AudioFormat& to, Resampler resampler)
        : from_(from), to_(to), resampler_(std::move(resampler)) {}

    ConverterOutputStatus convert(PCMBuffer& output, const ConverterInputBlock& input) override {
        // Output starts empty, so on error it holds only the frames written during this call.
        output.setFrameLength(0);
        if (!(output.format() == to_)) return ConverterOutputStatus::error;
        const std::uint32_t capacity = output.frameCapacity();
        std::uint32_t written = 0;
        // Converts `count` frames of `in` into the room left; swresample keeps what does not fit.
        auto give = [&](const std::uint8_t** in, int count) {
            // Plane pointers are recomputed from `written` on each call, so successive conversions
            // append.
            auto out = planesOf(output, written);
            // capacity - written is the room left; swresample returns the frames it made.
            const int made = swr_convert(resampler_.get(), out.data(), int(capacity - written), in, count);
            if (made < 0) return false;
            written += std::uint32_t(made);
            output.setFrameLength(written);
            return true;
        };
        // What earlier input left behind goes out first.
        if (!ended_ && capacity > 0 && !give(noInput(), 0)) return ConverterOutputStatus::error;
        // With capacity 0 the loop never runs, and haveData is returned with no frames.
        while (written < capacity) {
            if (ended_) {
                if (!give(nullptr, 0)) return ConverterOutputStatus::error;
                // A flush that fills the output exactly may have left more, so haveData asks for
                // another call. With capacity 512, one flush may give 512, then a later one 200
                // and endOfStream.
                return written == capacity ? ConverterOutputStatus::haveData : ConverterOutputStatus::endOfStream;
            }
            const PCMBuffer* buffer = nullptr;
            switch (input(buffer)) {
            case ConverterInputStatus::haveData: {
                // A buffer in a format other than `from_` is an error even if frames are already
                // written.
                if (!buffer || !(buffer->format() == from_)) return ConverterOutputStatus::error;
                // An empty buffer brings nothing now; asking again could go on for ever.
                if (buffer->frameLength() == 0)
                    return written > 0 ? ConverterOutputStatus::haveData : ConverterOutputStatus::inputRanDry;
                auto in = planesOf(*buffer);
                if (!give(in.data(), int(buffer->frameLength()))) return ConverterOutputStatus::error;
                break;
            }
            case ConverterInputStatus::noDataNow:
                return written > 0 ? ConverterOutputStatus::haveData : ConverterOutputStatus::inputRanDry;
            case ConverterInputStatus::endOfStream:
                // No return here: the next pass of the loop flushes in this same call.
                ended_ = true;
                break;
            }
        }
        // Reached only when a conversion filled the output exactly.
        return ConverterOutputStatus::haveData;
    }

private:
    AudioFormat from_;
    AudioFormat to_;
    Resampler resampler_;
    bool ended_ = false;
};

}  // namespace

std::unique_ptr<AudioConverter> makeResamplingConverter(const AudioFormat& from, const AudioFormat& to) {
    // A rate that is not whole, or is out of range, gives 0 and so no converter.
    const int fromRate = wholeRate(from.sampleRate);
    const int toRate = wholeRate(to.sampleRate);
    if (fromRate == 0 || toRate == 0 || from.channelCount == 0 || to.channelCount == 0 ||
        from.channelCount > maxChannels)
        return nullptr;
    AVChannelLayout fromLayout{};
    // The source is given the usual layout of its channel count. makeResampler copies it or
    // replaces it, so it is released right after.
    av_channel_layout_default(&fromLayout, int(from.channelCount));
    auto resampler = makeResampler(fromLayout, sampleFormatOf(from), fromRate, to.channelCount, sampleFormatOf(to), toRate);
    av_channel_layout_uninit(&fromLayout);
    if (!resampler) return nullptr;
    return std::make_unique<ResamplingConverter>(from, to, std::move(resampler));
}

}  // namespace kivo::platform::audio
