#pragma once
// An in-process audio system that tests script: the microphone permission answer, the input's
// format (a sample rate of 0 for no microphone) and start failure, buffers fed through the
// installed tap from any thread, audio files read (any format and length, nothing decoded), the
// converter (the machine's by default, or a scripted one), and the files written (the machine's
// WAV writer, or one in memory that tests read back), with counts a feeder can pace itself by.

#include "platform/audio/Audio.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::platform::audio {

class AudioModel final : public AudioSystem {
public:
    // What openForReading gives.
    struct FileScript {
        AudioFormat format{48000, 2, SampleFormat::float32, false};
        // Frames at the format's rate.
        std::int64_t length = 48000;
        // Thrown by openForReading instead.
        std::exception_ptr openError;
    };

    // How a scripted converter misbehaves.
    struct ConverterScript {
        // The conversion that takes this input buffer (counting from 0) reports `error`.
        std::int64_t failAtBuffer = -1;
        // The statuses of the conversions asked after the input has ended, before the normal end.
        std::vector<ConverterOutputStatus> drain;
    };

    using ConverterFactory = std::function<std::unique_ptr<AudioConverter>(const AudioFormat&, const AudioFormat&)>;
    // Converters that copy audio between equal formats and give silence of the rate-scaled length
    // between others, failing as `script` says.
    static ConverterFactory scriptedConverter(ConverterScript script);

    struct Recording {
        AudioFormat format;
        std::int64_t frames = 0;
        // The bytes of each plane, when the memory writer keeps them.
        std::vector<std::vector<std::byte>> planes;
    };

    struct Shared;

    AudioModel();
    ~AudioModel() override;

    Awaitable<bool> requestMicrophoneAccess() override;
    std::unique_ptr<AudioInput> makeInput() override;
    std::unique_ptr<AudioConverter> makeConverter(const AudioFormat& from, const AudioFormat& to) override;
    std::unique_ptr<AudioFileReader> openForReading(files::Fd file) override;
    std::unique_ptr<AudioFileWriter> createForWriting(int folder, const std::string& name,
                                                      const AudioFormat& format) override;

    // The microphone. Any thread.
    void setMicrophoneAccess(bool granted);
    int accessRequests() const;
    void setInputFormat(AudioFormat format);
    void setStartError(std::exception_ptr error);
    // Calls the tap block with `buffer` on the calling thread when an input runs with a tap;
    // false when none does.
    bool feed(const PCMBuffer& buffer);
    bool tapInstalled() const;

    // Conversion: the machine's converter until replaced; a factory returning nothing refuses.
    void setConverterFactory(ConverterFactory factory);
    int convertersMade() const;

    // Files read.
    void setFile(FileScript script);
    int opens() const;

    // Files written: with the machine's WAV writer until `useMemoryWriter`.
    void useMemoryWriter(bool keepBytes = true);
    void setCreateError(std::exception_ptr error);
    void setWriteError(std::exception_ptr error);
    // While held, every write waits.
    void holdWrites();
    void releaseWrites();
    // Waits until a write is waiting because writes are held.
    bool waitForHeldWrite(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    std::int64_t framesWritten() const;
    bool waitForFramesWritten(std::int64_t frames, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Writers made and not yet released.
    int openWriters() const;
    // What the memory writer holds for the file `name`.
    std::optional<Recording> recording(const std::string& name) const;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace kivo::platform::audio
