// A recording as the host sends it, under arbitrary bytes: the bytes are put in an anonymous file
// and opened with the production reader (the same container and protocol limits), then read as the
// recogniser reads it, 16 kHz mono 16-bit, for at most a minute of audio.
// Invariants checked for every input that opens (the target aborts when one breaks):
// - the processing format has channels and separate float planes, and a positive rate unless the
//   container declared none, in which case reading fails; the length is not negative;
// - every read gives between 1 and the asked number of frames in the asked format, and the count
//   of decoded frames never goes down;
// - only PlatformError is thrown.

#include "platform/audio/Audio.h"
#include "platform/core/PlatformError.h"

#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using namespace kivo::platform;
using namespace kivo::platform::audio;

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static auto system = makeDesktopAudioSystem();
    files::Fd file(::memfd_create("recording", MFD_CLOEXEC));
    check(file.fd >= 0);
    check(files::writeAll(file.fd, std::string_view(reinterpret_cast<const char*>(data), size)) == 0);
    const AudioFormat analyzerFormat{16000, 1, SampleFormat::int16, true};
    try {
        auto reader = system->openForReading(std::move(file));
        const AudioFormat processing = reader->processingFormat();
        check(processing.sampleRate >= 0 && processing.channelCount > 0);
        check(processing.commonFormat == SampleFormat::float32 && !processing.interleaved);
        check(reader->length() >= 0);
        // The count ahead of reading decodes apart from read(), which must still start at the start.
        check(reader->countFrames(16000) >= 0);
        check(reader->framesDecoded() == 0);
        std::uint64_t frames = 0;
        std::int64_t decoded = 0;
        while (frames < 60 * 16000) {
            auto buffer = reader->read(analyzerFormat, 4096);
            check(processing.sampleRate > 0);
            if (!buffer) break;
            check(buffer->format() == analyzerFormat);
            check(buffer->frameLength() >= 1 && buffer->frameLength() <= 4096);
            frames += buffer->frameLength();
            check(reader->framesDecoded() >= decoded);
            decoded = reader->framesDecoded();
        }
    } catch (const PlatformError&) {
    }
    return 0;
}
