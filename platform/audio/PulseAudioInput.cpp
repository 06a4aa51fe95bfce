// The microphone through PulseAudio (also served by PipeWire): the asynchronous API on a
// threaded main loop, whose thread is the capture thread. A blocking read would never return
// from a source that sends nothing.

#include "platform/audio/DesktopAudio.h"
#include "platform/core/PlatformError.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace kivo::platform::audio {
namespace {

// Holds the main loop's lock (a recursive one) for a scope.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) {
        if (loop_) pa_threaded_mainloop_lock(loop_);
    }
    ~LoopLock() {
        if (loop_) pa_threaded_mainloop_unlock(loop_);
    }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

SampleFormat sampleFormatOf(pa_sample_format_t format) {
    switch (format) {
    case PA_SAMPLE_S16LE: return SampleFormat::int16;
    case PA_SAMPLE_S32LE: return SampleFormat::int32;
    default: return SampleFormat::float32;  // what the server converts anything else to for us
    }
}

pa_sample_format_t pulseFormatOf(SampleFormat format) {
    switch (format) {
    case SampleFormat::int16: return PA_SAMPLE_S16LE;
    case SampleFormat::int32: return PA_SAMPLE_S32LE;
    case SampleFormat::float32: return PA_SAMPLE_FLOAT32LE;
    }
    return PA_SAMPLE_FLOAT32LE;
}

PlatformError inputError(const char* description, int pulseError = 0) {
    PlatformError error(audio_error::domain, audio_error::noInput, description);
    if (pulseError != 0) error.underlying = std::make_shared<PlatformError>("PulseAudio", pulseError, pa_strerror(pulseError));
    return error;
}

struct SourceChoice {
    std::string name;
    pa_sample_spec sampling{};
};

class PulseAudioInput final : public AudioInput {
public:
    PulseAudioInput() = default;
    ~PulseAudioInput() override {
        std::lock_guard control(control_);
        endStream();
        disconnect();
    }

    AudioFormat outputFormat() override {
        std::lock_guard control(control_);
        if (!connect()) return {};
        LoopLock lock(loop_);
        source_ = chooseSource();
        if (!source_) return {};
        return AudioFormat{double(source_->sampling.rate), source_->sampling.channels, sampleFormatOf(source_->sampling.format), true};
    }

    void installTap(std::uint32_t bufferSize, const AudioFormat& format, TapBlock block) override {
        if (bufferSize == 0 || !(format.sampleRate >= 1 && format.sampleRate <= PA_RATE_MAX) || format.channelCount == 0 ||
            format.channelCount > PA_CHANNELS_MAX)
            throw PlatformError(audio_error::domain, audio_error::unconvertible, "The microphone cannot record in that format.");
        auto buffer = PCMBuffer::make(format, bufferSize);
        if (!buffer) throw PlatformError(audio_error::domain, audio_error::noMemory, "Not enough memory for the microphone's audio.");
        std::vector<std::byte> staging;
        if (!format.interleaved) staging.resize(std::size_t(bufferSize) * bytesPerSample(format.commonFormat) * format.channelCount);
        std::lock_guard control(control_);
        LoopLock lock(loop_);
        tap_ = Tap{std::move(block), std::move(buffer), std::move(staging), 0};
    }

    void removeTap() override {
        std::lock_guard control(control_);
        // The block runs on the loop's thread under its lock: once we hold it, no call runs, and
        // none follows.
        LoopLock lock(loop_);
        tap_.reset();
    }

    void prepare() override {}

    void start() override {
        std::lock_guard control(control_);
        if (stream_) return;
        if (!connect()) throw inputError("No audio input is available.", connectError_);
        LoopLock lock(loop_);
        if (!source_) source_ = chooseSource();
        if (!source_) throw inputError("No audio input is available.");
        pa_sample_spec sampling = source_->sampling;
        if (tap_) {
            const AudioFormat& format = tap_->buffer->format();
            sampling = pa_sample_spec{pulseFormatOf(format.commonFormat), std::uint32_t(format.sampleRate),
                                      std::uint8_t(format.channelCount)};
        }
        if (!pa_sample_spec_valid(&sampling)) throw inputError("The microphone cannot record in that format.");
        stream_ = pa_stream_new(context_, "Microphone", &sampling, nullptr);
        if (!stream_) throw inputError("The microphone could not be opened.", pa_context_errno(context_));
        pa_stream_set_state_callback(stream_, &PulseAudioInput::signalLoop, loop_);
        pa_stream_set_read_callback(stream_, &PulseAudioInput::onReadable, this);
        // Fragments of one tap buffer: the server's default would deliver seconds at once.
        pa_buffer_attr attributes;
        std::memset(&attributes, 0xff, sizeof attributes);
        if (tap_) attributes.fragsize = std::uint32_t(tap_->buffer->frameCapacity() * pa_frame_size(&sampling));
        // A stream moved elsewhere when the microphone goes away could land on a monitor.
        if (pa_stream_connect_record(stream_, source_->name.c_str(), &attributes,
                                     pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) < 0) {
            const int error = pa_context_errno(context_);
            endStream();
            throw inputError("The microphone could not be started.", error);
        }
        for (;;) {
            const pa_stream_state_t state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(state)) {
                const int error = pa_context_errno(context_);
                endStream();
                throw inputError("The microphone could not be started.", error);
            }
            pa_threaded_mainloop_wait(loop_);
        }
    }

    void stop() override {
        std::lock_guard control(control_);
        deliverTheRest();
        endStream();
    }

private:
    struct Tap {
        TapBlock block;
        std::unique_ptr<PCMBuffer> buffer;
        // Interleaved frames gathered for a buffer of separate planes.
        std::vector<std::byte> staging;
        std::size_t filledBytes = 0;
    };

    // How long stopping waits, at most, for audio the server has already captured.
    static constexpr pa_usec_t kTailWait = 500 * PA_USEC_PER_MSEC;

    static void signalLoop(pa_stream*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

    static void onReadable(pa_stream* stream, std::size_t, void* self) {
        auto* input = static_cast<PulseAudioInput*>(self);
        const void* data = nullptr;
        std::size_t size = 0;
        while (pa_stream_readable_size(stream) > 0) {
            if (pa_stream_peek(stream, &data, &size) < 0 || size == 0) return;
            // A hole (no data) is skipped.
            if (data) input->deliver(static_cast<const std::byte*>(data), size);
            input->received_ += size;
            pa_stream_drop(stream);
        }
        pa_threaded_mainloop_signal(input->loop_, 0);
    }

    // Under the loop's lock: gathers whole buffers and hands each to the block.
    void deliver(const std::byte* data, std::size_t size) {
        if (!tap_ || !tap_->block) return;
        Tap& tap = *tap_;
        const AudioFormat& format = tap.buffer->format();
        const std::size_t frameBytes = bytesPerSample(format.commonFormat) * format.channelCount;
        const std::size_t fullBytes = std::size_t(tap.buffer->frameCapacity()) * frameBytes;
        std::byte* gathered = format.interleaved ? tap.buffer->plane(0).data() : tap.staging.data();
        while (size > 0) {
            const std::size_t take = std::min(size, fullBytes - tap.filledBytes);
            std::memcpy(gathered + tap.filledBytes, data, take);
            tap.filledBytes += take;
            data += take;
            size -= take;
            if (tap.filledBytes < fullBytes) break;
            handOver();
        }
    }

    // Gives the frames gathered so far to the block, as one buffer.
    void handOver() {
        Tap& tap = *tap_;
        PCMBuffer& buffer = *tap.buffer;
        const AudioFormat& format = buffer.format();
        const std::size_t sampleBytes = bytesPerSample(format.commonFormat);
        const std::size_t frameBytes = sampleBytes * format.channelCount;
        const std::size_t frames = tap.filledBytes / frameBytes;
        tap.filledBytes = 0;
        if (frames == 0) return;
        if (!format.interleaved)
            for (std::size_t frame = 0; frame < frames; ++frame)
                for (std::size_t c = 0; c < format.channelCount; ++c)
                    std::memcpy(buffer.plane(c).data() + frame * sampleBytes,
                                tap.staging.data() + frame * frameBytes + c * sampleBytes, sampleBytes);
        buffer.setFrameLength(std::uint32_t(frames));
        tap.block(buffer);
    }

    // Every frame captured before the stop reaches the block: what the server has queued for the
    // stream is awaited (for a bounded time, as a server may never send it), then the frames
    // gathered for a buffer not yet full go out as a shorter one.
    void deliverTheRest() {
        if (!stream_ || !tap_ || !tap_->block) return;
        LoopLock lock(loop_);
        await(pa_stream_update_timing_info(stream_, &PulseAudioInput::onSuccess, loop_));
        const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
        if (timing && !timing->write_index_corrupt && timing->write_index > 0) {
            const auto queued = std::uint64_t(timing->write_index);
            struct Deadline {
                pa_threaded_mainloop* loop;
                bool passed = false;
            } deadline{loop_};
            pa_time_event* timer = pa_context_rttime_new(
                context_, pa_rtclock_now() + kTailWait,
                [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
                    auto* deadline = static_cast<Deadline*>(data);
                    deadline->passed = true;
                    pa_threaded_mainloop_signal(deadline->loop, 0);
                },
                &deadline);
            while (timer && received_ < queued && !deadline.passed && pa_stream_get_state(stream_) == PA_STREAM_READY) {
                onReadable(stream_, 0, this);
                if (received_ >= queued) break;
                pa_threaded_mainloop_wait(loop_);
            }
            if (timer) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
        }
        onReadable(stream_, 0, this);
        // Nothing may follow the shorter buffer.
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        if (tap_ && tap_->block) handOver();
    }

    static void onSuccess(pa_stream*, int, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

    static void onContextState(pa_context*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }

    // A ready connection to the server, made now if there is none; false when there is no server.
    // The server is never started for us.
    bool connect() {
        if (context_) {
            LoopLock lock(loop_);
            if (pa_context_get_state(context_) == PA_CONTEXT_READY) return true;
        }
        endStream();
        disconnect();
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return false;
        pa_threaded_mainloop_set_name(loop_, "microphone");
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Kivo");
        if (!context_ || pa_threaded_mainloop_start(loop_) < 0) {
            disconnect();
            return false;
        }
        LoopLock lock(loop_);
        pa_context_set_state_callback(context_, &PulseAudioInput::onContextState, loop_);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            connectError_ = pa_context_errno(context_);
            return false;
        }
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) return true;
            if (!PA_CONTEXT_IS_GOOD(state)) {
                connectError_ = pa_context_errno(context_);
                return false;
            }
            pa_threaded_mainloop_wait(loop_);
        }
    }

    void disconnect() {
        if (!loop_) return;
        {
            LoopLock lock(loop_);
            if (context_) {
                pa_context_set_state_callback(context_, nullptr, nullptr);
                pa_context_disconnect(context_);
                pa_context_unref(context_);
                context_ = nullptr;
            }
        }
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
        source_.reset();
    }

    void endStream() {
        if (!stream_) return;
        LoopLock lock(loop_);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
        // What a stop did not hand over is dropped with the stream.
        if (tap_) tap_->filledBytes = 0;
        received_ = 0;
    }

    // Runs `operation` to its end; the loop's lock is held.
    void await(pa_operation* operation) {
        if (!operation) return;
        while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
        pa_operation_unref(operation);
    }

    // The default source when it is no monitor of a sink, else the first source that is none.
    std::optional<SourceChoice> chooseSource() {
        struct Query {
            pa_threaded_mainloop* loop;
            std::string defaultName;
            std::optional<SourceChoice> found;
        } query{loop_, {}, {}};
        await(pa_context_get_server_info(
            context_,
            [](pa_context*, const pa_server_info* info, void* data) {
                auto* query = static_cast<Query*>(data);
                if (info && info->default_source_name) query->defaultName = info->default_source_name;
                pa_threaded_mainloop_signal(query->loop, 0);
            },
            &query));
        auto take = [](pa_context*, const pa_source_info* info, int last, void* data) {
            auto* query = static_cast<Query*>(data);
            if (last == 0 && info && !query->found && info->monitor_of_sink == PA_INVALID_INDEX)
                query->found = SourceChoice{info->name, info->sample_spec};
            if (last != 0) pa_threaded_mainloop_signal(query->loop, 0);
        };
        if (!query.defaultName.empty()) await(pa_context_get_source_info_by_name(context_, query.defaultName.c_str(), take, &query));
        if (!query.found) await(pa_context_get_source_info_list(context_, take, &query));
        return query.found;
    }

    // Serialises the calls of the owner; the loop's lock guards what the loop's thread touches.
    std::mutex control_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    int connectError_ = 0;
    // Bytes the stream has given, holes included: the server's write index, once all has arrived.
    std::uint64_t received_ = 0;
    std::optional<SourceChoice> source_;
    std::optional<Tap> tap_;
};

}  // namespace

std::unique_ptr<AudioInput> makePulseAudioInput() { return std::make_unique<PulseAudioInput>(); }

}  // namespace kivo::platform::audio
