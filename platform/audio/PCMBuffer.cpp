/*
 * Works out sample sizes, builds PCM buffers whose planes are views into one zeroed allocation,
 * and creates the platform's audio system on first use. make sizes each plane from the format and
 * frame capacity, allocates all planes in one block, then slices that block into one span per
 * plane.
 */
#include "platform/audio/Audio.h"

#include "platform/core/Platform.h"

#include <algorithm>
#include <new>

namespace kivo::platform::audio {

std::size_t bytesPerSample(SampleFormat format) {
    switch (format) {
    case SampleFormat::int16: return 2;
    case SampleFormat::int32: return 4;
    case SampleFormat::float32: return 4;
    }
    // Reached only by a value outside the listed enumerators.
    return 4;
}

std::unique_ptr<PCMBuffer> PCMBuffer::make(const AudioFormat& format, std::uint32_t frameCapacity) {
    if (format.channelCount == 0) return nullptr;
    const std::size_t planeBytes = std::size_t(frameCapacity) * format.bytesPerFramePerPlane();
    const std::size_t planes = format.planeCount();
    std::unique_ptr<PCMBuffer> buffer(new (std::nothrow) PCMBuffer);
    if (!buffer) return nullptr;
    // Zeroed storage: a consumer that reads a whole plane never reads indeterminate bytes.
    buffer->storage_.reset(new (std::nothrow) std::byte[std::max<std::size_t>(planeBytes * planes, 1)]());
    // A zero capacity still gets one byte, so null here means the allocation failed.
    if (!buffer->storage_) return nullptr;
    buffer->format_ = format;
    buffer->frameCapacity_ = frameCapacity;
    for (std::size_t i = 0; i < planes; ++i) buffer->planes_.emplace_back(buffer->storage_.get() + i * planeBytes, planeBytes);
    return buffer;
}

// Lengths past capacity are clamped: 600 frames in a 480-frame buffer becomes 480.
void PCMBuffer::setFrameLength(std::uint32_t frames) { frameLength_ = std::min(frames, frameCapacity_); }

AudioSystem& system() {
    auto& slot = Platform::current().audio;
    // Created once and kept in the platform's slot for later calls.
    if (!slot) slot = makeDesktopAudioSystem();
    return *slot;
}

}  // namespace kivo::platform::audio
