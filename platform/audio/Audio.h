#pragma once
// Audio of the machine: PCM buffers and their formats, the microphone input with its tap and its
// permission, sample-rate and format conversion, and audio files read (any container the host
// may send) and written (WAV). Real implementations: PulseAudio, FFmpeg, libsndfile; tests swap
// in the model (AudioModel.h) through the platform context.

#include "platform/core/Task.h"
#include "platform/files/FileMove.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kivo::platform::audio {

// The sample type of a format ("common format").
enum class SampleFormat { int16, int32, float32 };

std::size_t bytesPerSample(SampleFormat format);

struct AudioFormat {
    double sampleRate = 0;
    std::uint32_t channelCount = 0;
    SampleFormat commonFormat = SampleFormat::float32;
    // One plane of interleaved frames, else one plane per channel.
    bool interleaved = true;

    bool operator==(const AudioFormat&) const = default;
    std::size_t planeCount() const { return interleaved ? 1 : channelCount; }
    // Bytes of one frame within one plane.
    std::size_t bytesPerFramePerPlane() const {
        return bytesPerSample(commonFormat) * (interleaved ? channelCount : 1);
    }
};

// PCM audio of one format with room for a fixed number of frames; it belongs to one owner.
class PCMBuffer {
public:
    // A buffer with room for `frameCapacity` frames and a frame length of 0, or nothing when the
    // memory cannot be had or the format holds no channel.
    static std::unique_ptr<PCMBuffer> make(const AudioFormat& format, std::uint32_t frameCapacity);

    const AudioFormat& format() const { return format_; }
    std::uint32_t frameCapacity() const { return frameCapacity_; }
    std::uint32_t frameLength() const { return frameLength_; }
    // At most the capacity.
    void setFrameLength(std::uint32_t frames);
    // The frame length in seconds.
    double duration() const { return format_.sampleRate > 0 ? frameLength_ / format_.sampleRate : 0; }

    std::size_t planeCount() const { return planes_.size(); }
    // The whole capacity of one plane; the first frameLength() frames are the audio.
    std::span<std::byte> plane(std::size_t index) { return planes_[index]; }
    std::span<const std::byte> plane(std::size_t index) const { return planes_[index]; }
    // Bytes of the audio in one plane: frameLength() frames.
    std::size_t byteLength() const { return frameLength_ * format_.bytesPerFramePerPlane(); }

private:
    PCMBuffer() = default;
    AudioFormat format_;
    std::uint32_t frameCapacity_ = 0;
    std::uint32_t frameLength_ = 0;
    std::vector<std::span<std::byte>> planes_;
    std::unique_ptr<std::byte[]> storage_;
};

// Statuses of the conversion's input block and of one conversion.
enum class ConverterInputStatus { haveData, noDataNow, endOfStream };
enum class ConverterOutputStatus { haveData, inputRanDry, endOfStream, error };

// Asked for input during a conversion: points `buffer` at the input (only for haveData; the
// buffer is read before the block is asked again) and says what it gave.
using ConverterInputBlock = std::function<ConverterInputStatus(const PCMBuffer*& buffer)>;

// Converts audio of one format to another (rate, channels, sample type). It keeps audio of
// earlier input that did not fit the output and gives it out first; it is never primed.
class AudioConverter {
public:
    virtual ~AudioConverter() = default;
    // Fills `output` from its first frame (setting its frame length) with converted audio,
    // asking `input` for more while there is room and it has data. haveData: the output holds
    // audio; inputRanDry: the input had nothing now; endOfStream: the input has ended and every
    // frame has been given out; error: the conversion failed.
    virtual ConverterOutputStatus convert(PCMBuffer& output, const ConverterInputBlock& input) = 0;
};

// Called on the capture thread with each buffer of the input, and once more by stop() on its
// caller's thread with the frames of a buffer not yet full; the buffer is lent for the call.
using TapBlock = std::function<void(const PCMBuffer& buffer)>;

// The default audio input of the machine (a microphone; never the sound of an output).
class AudioInput {
public:
    virtual ~AudioInput() = default;
    // The input's own format; a sample rate of 0 when there is no usable microphone.
    virtual AudioFormat outputFormat() = 0;
    // The block receives buffers of about `bufferSize` frames in `format` once the input runs.
    virtual void installTap(std::uint32_t bufferSize, const AudioFormat& format, TapBlock block) = 0;
    // Once this returns the block is not called again.
    virtual void removeTap() = 0;
    virtual void prepare() = 0;
    // Throws PlatformError when the device cannot run.
    virtual void start() = 0;
    // Hands every frame captured so far to the tap, then stops.
    virtual void stop() = 0;
};

// An audio file being read: decoded and converted on request.
class AudioFileReader {
public:
    virtual ~AudioFileReader() = default;
    // Sample rate and channel count of the decoded audio (float32, one plane per channel).
    virtual AudioFormat processingFormat() const = 0;
    // Length in whole frames at the processing format's rate, as the file declares it.
    virtual std::int64_t length() const = 0;
    // Frames decoded so far by read(), at the processing format's rate: what the file holds as
    // far as it has been read, whatever it declares.
    virtual std::int64_t framesDecoded() const = 0;
    // The frames the file holds at the processing format's rate, whatever it declares: counted by
    // decoding it from its start apart from read(), and only until the count passes `limit`, so
    // a count above `limit` says the file holds more. Blocks: call it off the main actor. Throws
    // PlatformError when the file cannot be decoded.
    virtual std::int64_t countFrames(std::int64_t limit) = 0;
    // The next audio converted to `format`, at most `maxFrames` frames; nothing at the end.
    // Throws PlatformError when the file cannot be decoded.
    virtual std::unique_ptr<PCMBuffer> read(const AudioFormat& format, std::uint32_t maxFrames) = 0;
};

// An audio file being written; after every write the file on disk is a complete, valid file.
class AudioFileWriter {
public:
    virtual ~AudioFileWriter() = default;
    // Appends the buffer's audio. Throws PlatformError.
    virtual void write(const PCMBuffer& buffer) = 0;
};

class AudioSystem {
public:
    virtual ~AudioSystem() = default;
    // Asks once for access to the microphone: true when granted.
    virtual Awaitable<bool> requestMicrophoneAccess() = 0;
    virtual std::unique_ptr<AudioInput> makeInput() = 0;
    // Nothing when the two formats cannot be converted.
    virtual std::unique_ptr<AudioConverter> makeConverter(const AudioFormat& from, const AudioFormat& to) = 0;
    // Opens the audio in `file` (read from its start). Blocks while it measures the audio: call
    // it off the main actor. Throws PlatformError when the file is not audio of a known container.
    // Audio whose container declares a sample rate of 0 opens with that rate; reading it fails.
    virtual std::unique_ptr<AudioFileReader> openForReading(files::Fd file) = 0;
    // Creates (or empties) the WAV file `name` inside `folder`, not through a link, for audio of
    // `format`. Throws PlatformError.
    virtual std::unique_ptr<AudioFileWriter> createForWriting(int folder, const std::string& name,
                                                              const AudioFormat& format) = 0;
};

// The FFmpeg converter (libswresample): the machine's, which models use as well.
std::unique_ptr<AudioConverter> makeResamplingConverter(const AudioFormat& from, const AudioFormat& to);

// The audio system in force: the platform context's, else the machine's own (made on first use).
AudioSystem& system();

// The machine's own: PulseAudio, FFmpeg, libsndfile.
std::shared_ptr<AudioSystem> makeDesktopAudioSystem();

}  // namespace kivo::platform::audio
