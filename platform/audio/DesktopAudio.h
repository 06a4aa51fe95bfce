#pragma once
// The pieces of the machine's own audio system: the PulseAudio input, the FFmpeg file reader and
// the libsndfile WAV writer.

#include "platform/audio/Audio.h"

namespace kivo::platform::audio {

// Errors of our own audio code (domain "KivoAudio").
namespace audio_error {
inline constexpr const char* domain = "KivoAudio";
enum : long {
    notAudio = 1,
    undecodable = 2,
    unconvertible = 3,
    noMemory = 4,
    writeFailed = 5,
    noInput = 6,
};
}  // namespace audio_error

// The default PulseAudio source that is no monitor of a sink. Connects on first use; never starts
// a server.
std::unique_ptr<AudioInput> makePulseAudioInput();

// Reads `file` (from its start, by descriptor) with FFmpeg, limited to the containers a host may
// send. Throws PlatformError when the file is not audio of one of them.
std::unique_ptr<AudioFileReader> openFFmpegAudioFile(files::Fd file);

// Creates or empties the 16-bit PCM WAV file `name` in `folder`, never through a link.
std::unique_ptr<AudioFileWriter> createWavFile(int folder, const std::string& name, const AudioFormat& format);

}  // namespace kivo::platform::audio
