// Recordings written as 16-bit PCM WAV with libsndfile. The header is rewritten after every
// append, so the file on disk is complete whenever a session ends, however it ends.

#include "platform/audio/DesktopAudio.h"
#include "platform/audio/Resampler.h"
#include "platform/core/PlatformError.h"

#include <sndfile.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

namespace kivo::platform::audio {
namespace {

PlatformError writeError(SNDFILE* file, const char* description) {
    PlatformError error(audio_error::domain, audio_error::writeFailed, description);
    error.underlying = std::make_shared<PlatformError>("libsndfile", sf_error(file), sf_strerror(file));
    return error;
}

struct SndfileClose {
    void operator()(SNDFILE* file) const { sf_close(file); }
};
using Sndfile = std::unique_ptr<SNDFILE, SndfileClose>;

class WavFile final : public AudioFileWriter {
public:
    WavFile(files::Fd fd, Sndfile file, const AudioFormat& format)
        : fd_(std::move(fd)), file_(std::move(file)), format_(format) {}

    void write(const PCMBuffer& buffer) override {
        const AudioFormat& format = buffer.format();
        if (format.sampleRate != format_.sampleRate || format.channelCount != format_.channelCount)
            throw PlatformError(audio_error::domain, audio_error::writeFailed,
                                "The audio does not match the recording's format.");
        const sf_count_t frames = buffer.frameLength();
        if (frames == 0) return;
        sf_count_t written = 0;
        switch (format.commonFormat) {
        case SampleFormat::int16: written = sf_writef_short(file_.get(), interleaved<short>(buffer), frames); break;
        case SampleFormat::int32: written = sf_writef_int(file_.get(), interleaved<int>(buffer), frames); break;
        case SampleFormat::float32: written = sf_writef_float(file_.get(), interleaved<float>(buffer), frames); break;
        }
        if (written != frames) throw writeError(file_.get(), "The recording could not be written.");
    }

private:
    // The buffer's samples one frame after another: its own plane, or a copy interleaving its planes.
    template <typename Sample>
    const Sample* interleaved(const PCMBuffer& buffer) {
        if (buffer.format().interleaved) return reinterpret_cast<const Sample*>(buffer.plane(0).data());
        const std::size_t channels = buffer.planeCount();
        const std::size_t frames = buffer.frameLength();
        scratch_.resize(frames * channels * sizeof(Sample));
        auto* out = reinterpret_cast<Sample*>(scratch_.data());
        for (std::size_t c = 0; c < channels; ++c) {
            const auto* in = reinterpret_cast<const Sample*>(buffer.plane(c).data());
            for (std::size_t i = 0; i < frames; ++i) out[i * channels + c] = in[i];
        }
        return out;
    }

    files::Fd fd_;
    Sndfile file_;
    AudioFormat format_;
    std::vector<std::byte> scratch_;
};

}  // namespace

std::unique_ptr<AudioFileWriter> createWavFile(int folder, const std::string& name, const AudioFormat& format) {
    const int rate = resampling::wholeRate(format.sampleRate);
    if (rate == 0 || format.channelCount == 0 || format.channelCount > 1024)
        throw PlatformError(audio_error::domain, audio_error::unconvertible, "The recording's audio format is not supported.");
    // One name inside the folder: a path would walk through folders that may be links.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        throw PlatformError::posix(EINVAL, "Cannot create the recording");
    // Not blocking: something other than a file in the name's place (a FIFO nobody reads) must not
    // hang the session; it is refused below.
    files::Fd fd(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (fd.fd < 0) throw PlatformError::posix(errno, "Cannot create the recording");
    struct stat info {};
    if (::fstat(fd.fd, &info) != 0) throw PlatformError::posix(errno, "Cannot create the recording");
    if (!S_ISREG(info.st_mode)) throw PlatformError::posix(EINVAL, "Cannot create the recording");
    const int flags = ::fcntl(fd.fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd.fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        throw PlatformError::posix(errno, "Cannot create the recording");

    SF_INFO settings{};
    settings.samplerate = rate;
    settings.channels = int(format.channelCount);
    settings.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    Sndfile file(sf_open_fd(fd.fd, SFM_WRITE, &settings, SF_FALSE));
    if (!file) throw writeError(nullptr, "The recording could not be created.");
    sf_command(file.get(), SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    sf_command(file.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // The header written at opening holds placeholder sizes: a session that ends before its first
    // audio leaves a file of no audio, not a malformed one.
    sf_command(file.get(), SFC_UPDATE_HEADER_NOW, nullptr, 0);
    return std::make_unique<WavFile>(std::move(fd), std::move(file), format);
}

}  // namespace kivo::platform::audio
