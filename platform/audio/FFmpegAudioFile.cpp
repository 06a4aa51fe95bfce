// Audio files the host sends, decoded with FFmpeg through the file's descriptor. Only the
// containers a recording can come in are opened, and the demuxer may open nothing of its own: a
// playlist or a concatenation script sent as audio never makes it read another file.

#include "platform/audio/DesktopAudio.h"
#include "platform/audio/Resampler.h"
#include "platform/core/PlatformError.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::platform::audio {
namespace {

using namespace resampling;

// FFmpeg's demuxer names of WAV, Ogg, MP3, FLAC, Matroska/WebM and MP4/MOV/M4A.
constexpr const char* containers = "wav,ogg,mp3,flac,matroska,webm,mov,mp4,m4a";
// The buffer FFmpeg reads the descriptor through. It comes from av_malloc because the IO context
// owns it and frees it with av_freep.
constexpr int ioBufferSize = 64 * 1024;

// Wraps an FFmpeg error code with FFmpeg's own text for it, under the domain "FFmpeg".
PlatformError libraryError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return PlatformError("FFmpeg", code, text);
}

// Our own error; a nonzero library code attaches the FFmpeg error behind it as `underlying`.
PlatformError audioError(long code, const char* description, int libraryCode = 0) {
    PlatformError error(audio_error::domain, code, description);
    if (libraryCode != 0) error.underlying = std::make_shared<PlatformError>(libraryError(libraryCode));
    return error;
}

PlatformError notAudio(int libraryCode = 0) {
    return audioError(audio_error::notAudio, "The file is not audio in a supported format.", libraryCode);
}

PlatformError undecodable(int libraryCode) {
    return audioError(audio_error::undecodable, "The audio in the file could not be decoded.", libraryCode);
}

// The descriptor read at a position of our own, so that several readers can share it.
struct Source {
    int fd;
    std::int64_t position = 0;

    // Retries reads interrupted by EINTR. A read of 0 bytes is reported as AVERROR_EOF, which is
    // how FFmpeg learns the file has ended.
    static int read(void* opaque, std::uint8_t* buffer, int size) {
        auto* source = static_cast<Source*>(opaque);
        for (;;) {
            const ssize_t got = ::pread(source->fd, buffer, std::size_t(size), source->position);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return AVERROR(errno);
            if (got == 0) return AVERROR_EOF;
            source->position += got;
            return int(got);
        }
    }

    // AVSEEK_FORCE is masked off, and fstat runs only when the size is needed. AVSEEK_SIZE answers
    // the size without moving. SEEK_END with −8 on a 100-byte file moves to 92, and a negative
    // target is refused while the position stays where it was.
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
        auto* source = static_cast<Source*>(opaque);
        struct stat info {};
        if ((whence & ~AVSEEK_FORCE) == AVSEEK_SIZE || (whence & ~AVSEEK_FORCE) == SEEK_END) {
            if (::fstat(source->fd, &info) != 0) return AVERROR(errno);
        }
        std::int64_t target = 0;
        switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE: return info.st_size;
        case SEEK_SET: target = offset; break;
        case SEEK_CUR: target = source->position + offset; break;
        case SEEK_END: target = info.st_size + offset; break;
        default: return AVERROR(EINVAL);
        }
        if (target < 0) return AVERROR(EINVAL);
        source->position = target;
        return target;
    }
};

// Set as io_open, so every attempt by the demuxer to open a further file or URL fails with EPERM.
int refuseToOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

// Frees the context's current buffer, which FFmpeg may have replaced since the one first given.
struct IoFree {
    void operator()(AVIOContext* io) const {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
struct InputClose {
    void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};
struct CodecFree {
    void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};

PlatformError noMemory() { return audioError(audio_error::noMemory, "Not enough memory to read the audio."); }

// Audio whose container declares no sample rate: its channels, for a reader that tells so.
struct DeclaredWithoutRate {
    std::uint32_t channels;
};

// FFmpeg refuses a WAV whose format chunk gives a rate of 0 as no audio at all; its channels when
// `fd` holds one.
std::optional<std::uint32_t> wavWithoutRate(int fd) {
    // Reads exactly `size` bytes at `offset` and retries EINTR; it returns false on an error or
    // when the file ends first.
    auto readAt = [fd](std::int64_t offset, void* into, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t got = ::pread(fd, static_cast<char*>(into) + done, size - done, offset + std::int64_t(done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            done += std::size_t(got);
        }
        return true;
    };
    // Reads `count` bytes as an unsigned little-endian number, the first byte least significant.
    auto little = [](const unsigned char* bytes, int count) {
        std::uint32_t value = 0;
        for (int i = count - 1; i >= 0; --i) value = value << 8 | bytes[i];
        return value;
    };
    unsigned char header[12];
    // Anything that is not a RIFF file of WAVE type is left to FFmpeg.
    if (!readAt(0, header, sizeof header) || std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0)
        return std::nullopt;
    std::int64_t offset = 12;
    // The format chunk comes first in any WAV a recorder writes; a few others may precede it.
    for (int chunk = 0; chunk < 16; ++chunk) {
        unsigned char head[8];
        if (!readAt(offset, head, sizeof head)) return std::nullopt;
        // Each chunk has a four-byte name, a little-endian size, and padding to an even length. A
        // 17-byte chunk therefore moves the offset by 8 + 17 + 1 = 26.
        const std::uint32_t size = little(head + 4, 4);
        if (std::memcmp(head, "fmt ", 4) == 0) {
            unsigned char format[8];
            // The channel count sits at byte 2 of the format chunk and the sample rate at byte 4.
            if (size < sizeof format || !readAt(offset + 8, format, sizeof format)) return std::nullopt;
            const std::uint32_t channels = little(format + 2, 2);
            // Only a rate of exactly 0 with at least one channel qualifies; any other WAV goes to
            // FFmpeg.
            if (little(format + 4, 4) != 0 || channels == 0) return std::nullopt;
            return channels;
        }
        offset += 8 + std::int64_t(size) + (size & 1);
    }
    return std::nullopt;
}

// Opens, and tells its format, and nothing more: without a rate no frame can be read.
class AudioWithoutRate final : public AudioFileReader {
public:
    explicit AudioWithoutRate(std::uint32_t channels) : channels_(channels) {}
    // Reports its channels with a rate of 0, and every read throws notAudio.
    AudioFormat processingFormat() const override { return AudioFormat{0, channels_, SampleFormat::float32, false}; }
    std::int64_t length() const override { return 0; }
    std::int64_t framesDecoded() const override { return 0; }
    std::int64_t countFrames(std::int64_t) override { return 0; }
    std::unique_ptr<PCMBuffer> read(const AudioFormat&, std::uint32_t) override { throw notAudio(); }

private:
    std::uint32_t channels_;
};

// The first audio stream of a file, demuxed and decoded frame by frame.
class Decoder {
public:
    // Each Decoder reads through its own Source starting at offset 0, so a second Decoder on the
    // same descriptor (countFrames) leaves this one's position alone.
    explicit Decoder(int fd) : source_{fd} {
        setUpLibraries();
        auto* buffer = static_cast<std::uint8_t*>(av_malloc(ioBufferSize));
        if (!buffer) throw noMemory();
        // Opened for reading only: the write flag is 0 and no write callback is given.
        io_.reset(avio_alloc_context(buffer, ioBufferSize, 0, &source_, &Source::read, nullptr, &Source::seek));
        if (!io_) {
            av_free(buffer);
            throw noMemory();
        }
        AVFormatContext* format = avformat_alloc_context();
        if (!format) throw noMemory();
        format->pb = io_.get();
        // Set before opening, so any nested open by the demuxer fails alongside the format and
        // protocol whitelists.
        format->io_open = &refuseToOpen;
        AVDictionary* options = nullptr;
        av_dict_set(&options, "format_whitelist", containers, 0);
        av_dict_set(&options, "protocol_whitelist", "file", 0);
        av_dict_set(&options, "formatprobesize", "1048576", 0);
        av_dict_set(&options, "probesize", "1048576", 0);
        av_dict_set(&options, "analyzeduration", "5000000", 0);
        // On failure FFmpeg frees the context itself.
        int rc = avformat_open_input(&format, "", nullptr, &options);
        av_dict_free(&options);
        if (rc < 0) throw notAudio(rc);
        // Handed to format_ only after success, because a failed open has already freed the
        // context.
        format_.reset(format);
        if ((rc = avformat_find_stream_info(format, nullptr)) < 0) throw notAudio(rc);
        // Keeps the first audio stream and marks every other stream discarded, so the demuxer
        // drops their packets.
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            if (!stream_ && format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) stream_ = format->streams[i];
            else format->streams[i]->discard = AVDISCARD_ALL;
        }
        if (!stream_) throw notAudio();
        const AVCodecParameters* parameters = stream_->codecpar;
        if (parameters->ch_layout.nb_channels <= 0) throw notAudio();
        // A declared rate of 0 or less is thrown as DeclaredWithoutRate, not as an error, so the
        // file still opens. A rate above maxSampleRate reads as not audio.
        if (parameters->sample_rate <= 0) throw DeclaredWithoutRate{std::uint32_t(parameters->ch_layout.nb_channels)};
        if (parameters->sample_rate > maxSampleRate) throw notAudio();
        const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
        if (!codec) throw audioError(audio_error::undecodable, "The file's audio is in a format that cannot be decoded.");
        codec_.reset(avcodec_alloc_context3(codec));
        packet_.reset(av_packet_alloc());
        if (!codec_ || !packet_) throw noMemory();
        if ((rc = avcodec_parameters_to_context(codec_.get(), parameters)) < 0) throw undecodable(rc);
        codec_->pkt_timebase = stream_->time_base;
        if ((rc = avcodec_open2(codec_.get(), codec, nullptr)) < 0) throw undecodable(rc);
    }

    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    const AVStream& stream() const { return *stream_; }
    const AVFormatContext& container() const { return *format_; }

    // The next decoded frame into `frame`; false at the end. Throws PlatformError.
    bool next(AVFrame* frame) {
        // Takes decoded frames first and reads another packet on EAGAIN. At the container's end, a
        // null packet starts draining, and the loop receives what the decoder still holds until it
        // reports AVERROR_EOF.
        for (;;) {
            int rc = avcodec_receive_frame(codec_.get(), frame);
            if (rc == 0) return true;
            if (rc == AVERROR_EOF) return false;
            if (rc != AVERROR(EAGAIN)) throw undecodable(rc);
            rc = av_read_frame(format_.get(), packet_.get());
            if (rc == AVERROR_EOF) {
                // AVERROR_EOF from a drain request that was already sent is not an error.
                if ((rc = avcodec_send_packet(codec_.get(), nullptr)) < 0 && rc != AVERROR_EOF) throw undecodable(rc);
                continue;
            }
            if (rc < 0) throw undecodable(rc);
            if (packet_->stream_index == stream_->index) rc = avcodec_send_packet(codec_.get(), packet_.get());
            else rc = 0;
            // The packet is unreferenced whether or not it was sent, including packets of other
            // streams, so the next av_read_frame can reuse it.
            av_packet_unref(packet_.get());
            if (rc < 0) throw undecodable(rc);
        }
    }

private:
    Source source_;
    std::unique_ptr<AVIOContext, IoFree> io_;
    std::unique_ptr<AVFormatContext, InputClose> format_;
    std::unique_ptr<AVCodecContext, CodecFree> codec_;
    std::unique_ptr<AVPacket, PacketFree> packet_;
    AVStream* stream_ = nullptr;
};

class FFmpegAudioFile final : public AudioFileReader {
public:
    // decoder_ is built from file_.fd, so file_ must stay declared before decoder_, since members
    // are constructed in declaration order.
    explicit FFmpegAudioFile(files::Fd file) : file_(std::move(file)), decoder_(file_.fd), frame_(av_frame_alloc()) {
        if (!frame_) throw noMemory();
        const AVStream& stream = decoder_.stream();
        processing_ = AudioFormat{double(stream.codecpar->sample_rate), std::uint32_t(stream.codecpar->ch_layout.nb_channels),
                                  SampleFormat::float32, false};
        // Measuring may decode the whole file, which is why opening blocks.
        length_ = measure();
    }

    ~FFmpegAudioFile() override { av_channel_layout_uninit(&inputLayout_); }

    AudioFormat processingFormat() const override { return processing_; }
    std::int64_t length() const override { return length_; }
    std::int64_t framesDecoded() const override { return decoded_; }

    std::int64_t countFrames(std::int64_t limit) override {
        // After measure has counted frame by frame, that count is reused whatever the limit.
        if (counted_) return length_;
        Decoder counter(file_.fd);
        std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
        if (!frame) throw noMemory();
        std::int64_t frames = 0;
        // Counting stops once the total passes the limit. With a limit of 1000 and frames of 1152,
        // one frame is decoded and 1152 is returned.
        while (frames <= limit && counter.next(frame.get())) {
            frames += framesAtProcessingRate(*frame);
            av_frame_unref(frame.get());
        }
        return frames;
    }

    std::unique_ptr<PCMBuffer> read(const AudioFormat& format, std::uint32_t maxFrames) override {
        const int rate = wholeRate(format.sampleRate);
        // Unusable requests fail before anything is decoded or the format is fixed.
        if (rate == 0 || format.channelCount == 0 || format.channelCount > maxChannels || maxFrames == 0)
            throw audioError(audio_error::unconvertible, "The audio cannot be converted to the requested format.");
        // What the resampler holds is already in the first format asked for.
        if (output_ && !(format == *output_))
            throw audioError(audio_error::unconvertible, "The audio is already being read in another format.");
        // The first format asked for is kept for the reader's whole life.
        output_ = format;
        auto buffer = PCMBuffer::make(format, maxFrames);
        if (!buffer) throw noMemory();

        std::uint32_t written = 0;
        // Converts `count` input frames into the buffer after the `written` frames already there
        // and returns how many came out. A null input drains the resampler.
        auto give = [&](const std::uint8_t** in, int count) {
            auto out = planesOf(*buffer, written);
            const int made = swr_convert(resampler_.get(), out.data(), int(maxFrames - written), in, count);
            if (made < 0) throw audioError(audio_error::unconvertible, "The audio could not be converted.", made);
            written += std::uint32_t(made);
            return made;
        };
        // With a resampler already in place, a zero-frame give first moves out what it held back
        // from the previous call; while flushing it gets a null input, which drains it.
        if (resampler_) give(flushing_ ? nullptr : noInput(), 0);
        while (written < maxFrames) {
            // Draining goes on while it yields frames. At the file's end the emptied resampler is
            // kept and reading stops; otherwise it is dropped so that the pending frame configures
            // a new one.
            if (flushing_) {
                if (give(nullptr, 0) > 0) continue;
                if (ended_) break;
                // The frame of a new format waits for the old resampler to be empty.
                resampler_.reset();
                flushing_ = false;
            }
            if (!pending_ && !ended_) {
                pending_ = decoder_.next(frame_.get());
                ended_ = !pending_;
                // Frames without samples are skipped. decoded_ grows as each frame is decoded,
                // before the frame is converted.
                if (pending_ && frame_->nb_samples <= 0) {
                    av_frame_unref(frame_.get());
                    pending_ = false;
                    continue;
                }
                if (pending_) decoded_ += framesAtProcessingRate(*frame_);
            }
            if (pending_) {
                if (!resampler_) configure(*frame_, format, rate);
                else if (!sameInput(*frame_)) {
                    flushing_ = true;
                    continue;
                }
                // The whole frame goes in even when the buffer has less room; libswresample keeps
                // the excess output for the next give.
                give(const_cast<const std::uint8_t**>(frame_->extended_data), frame_->nb_samples);
                av_frame_unref(frame_.get());
                pending_ = false;
                continue;
            }
            // The decoder has ended. Without a resampler nothing remains; with one, a last flush
            // drains it.
            if (!resampler_) break;
            flushing_ = true;
        }
        // No frames at all marks the end of the audio.
        if (written == 0) return nullptr;
        buffer->setFrameLength(written);
        return buffer;
    }

private:
    // Whole frames at the processing rate: the container's count when it gives one, else every
    // frame decoded and counted (a WebM streamed by a browser carries no duration). A duration
    // guessed from the bit rate is no count.
    std::int64_t measure() {
        const AVStream& stream = decoder_.stream();
        const AVFormatContext& container = decoder_.container();
        const int rate = stream.codecpar->sample_rate;
        // Stream duration is preferred, then container duration, each rescaled to frames. A stream
        // duration of 90000 in a 1/90000 time base at 48000 Hz gives 48000 frames.
        if (container.duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) {
            if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0)
                return av_rescale_q(stream.duration, stream.time_base, AVRational{1, rate});
            if (container.duration != AV_NOPTS_VALUE && container.duration > 0)
                return av_rescale_q(container.duration, AV_TIME_BASE_Q, AVRational{1, rate});
        }
        const auto frames = countFrames(std::numeric_limits<std::int64_t>::max());
        // Marks length_ as an exact count, so countFrames returns it without decoding again.
        counted_ = true;
        return frames;
    }

    std::int64_t framesAtProcessingRate(const AVFrame& frame) const {
        const int rate = decoder_.stream().codecpar->sample_rate;
        // Frames that report another rate are rescaled to the stream's: 1024 samples at 24000 Hz
        // in a 48000 Hz stream count as 2048.
        if (frame.sample_rate > 0 && frame.sample_rate != rate) return av_rescale(frame.nb_samples, rate, frame.sample_rate);
        return frame.nb_samples;
    }

    bool sameInput(const AVFrame& frame) const {
        return frame.format == inputFormat_ && frame.sample_rate == inputRate_ &&
               av_channel_layout_compare(&frame.ch_layout, &inputLayout_) == 0;
    }

    void configure(const AVFrame& frame, const AudioFormat& format, int rate) {
        // Built from this frame's layout, sample format and rate; its output is the asked channel
        // count, sample type and whole rate.
        resampler_ = makeResampler(frame.ch_layout, AVSampleFormat(frame.format), frame.sample_rate, format.channelCount,
                                   sampleFormatOf(format), rate);
        if (!resampler_) throw audioError(audio_error::unconvertible, "The audio cannot be converted to the requested format.");
        // The old layout is released before the new one is copied, and the stored layout, format
        // and rate are what sameInput compares against.
        av_channel_layout_uninit(&inputLayout_);
        if (av_channel_layout_copy(&inputLayout_, &frame.ch_layout) < 0)
            throw noMemory();
        inputFormat_ = frame.format;
        inputRate_ = frame.sample_rate;
    }

    files::Fd file_;
    Decoder decoder_;
    std::unique_ptr<AVFrame, FrameFree> frame_;
    AudioFormat processing_;
    std::int64_t length_ = 0;
    // length_ is what the file holds, counted frame by frame.
    bool counted_ = false;
    std::int64_t decoded_ = 0;

    std::optional<AudioFormat> output_;
    Resampler resampler_;
    AVChannelLayout inputLayout_{};
    int inputFormat_ = -1;
    int inputRate_ = 0;
    // frame_ holds a decoded frame not yet given to the resampler.
    bool pending_ = false;
    bool ended_ = false;
    // The resampler gives out what it holds before it is closed or replaced.
    bool flushing_ = false;
};

}  // namespace

std::unique_ptr<AudioFileReader> openFFmpegAudioFile(files::Fd file) {
    if (file.fd < 0) throw PlatformError::posix(EBADF, "Cannot read the audio");
    // A WAV declaring a rate of 0 is caught here because FFmpeg would refuse it as no audio.
    if (auto channels = wavWithoutRate(file.fd)) return std::make_unique<AudioWithoutRate>(*channels);
    try {
        return std::make_unique<FFmpegAudioFile>(std::move(file));
    } catch (const DeclaredWithoutRate& declared) {
        // Another container declaring no rate reaches here from the Decoder. Either way the reader
        // gives only the channel count.
        return std::make_unique<AudioWithoutRate>(declared.channels);
    }
}

}  // namespace kivo::platform::audio
