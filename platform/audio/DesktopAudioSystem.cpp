/*
 * Binds the machine's audio pieces behind the AudioSystem interface. Each call forwards to the
 * PulseAudio input, the resampling converter, the FFmpeg reader or the WAV writer, and the system
 * keeps no state of its own.
 */
#include "platform/audio/Audio.h"
#include "platform/audio/DesktopAudio.h"

namespace kivo::platform::audio {
namespace {

class DesktopAudioSystem final : public AudioSystem {
public:
    // A desktop program on Linux needs no permission to record.
    Awaitable<bool> requestMicrophoneAccess() override { co_return true; }

    std::unique_ptr<AudioInput> makeInput() override { return makePulseAudioInput(); }

    std::unique_ptr<AudioConverter> makeConverter(const AudioFormat& from, const AudioFormat& to) override {
        return makeResamplingConverter(from, to);
    }

    // The descriptor is moved into the reader, which holds it for as long as it reads.
    std::unique_ptr<AudioFileReader> openForReading(files::Fd file) override { return openFFmpegAudioFile(std::move(file)); }

    std::unique_ptr<AudioFileWriter> createForWriting(int folder, const std::string& name, const AudioFormat& format) override {
        return createWavFile(folder, name, format);
    }
};

}  // namespace

std::shared_ptr<AudioSystem> makeDesktopAudioSystem() { return std::make_shared<DesktopAudioSystem>(); }

}  // namespace kivo::platform::audio
