/*
 * Implements the scriptable audio system. Every input, reader, writer and converter it hands out
 * shares one Shared state with the AudioModel, so a test's settings and counters reach objects
 * already made. Two mutexes split that state: `mutex`, with its condition variable, guards the
 * settings, counters and recordings. `tapMutex` guards the tap, its owner and the running flag,
 * and it is held for the whole tap call in feed. Writers signal through the condition variable,
 * which lets a test hold writes, see one waiting, and wait for a number of frames written. Readers
 * and scripted converters copy their script and keep their own progress.
 */
#include "platform/audio/AudioModel.h"

#include "platform/core/PlatformError.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

namespace kivo::platform::audio {

// Inputs and writers each hold a shared_ptr to this, so it outlives the AudioModel while any of
// them is alive.
struct AudioModel::Shared {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool access = true;
    int accessRequests = 0;
    // The input's format until setInputFormat: 48000 Hz, one interleaved float32 channel.
    AudioFormat inputFormat{48000, 1, SampleFormat::float32, true};
    std::exception_ptr startError;
    // The machine's libswresample converter by default; a null factory makes makeConverter give
    // nothing.
    ConverterFactory converterFactory = makeResamplingConverter;
    int convertersMade = 0;
    FileScript file;
    int opens = 0;
    // False: files go to the machine's WAV writer, made lazily into `machine`. True: writes land
    // in `recordings`, with bytes only when keepBytes is set.
    bool memoryWriter = false;
    bool keepBytes = true;
    std::exception_ptr createError;
    std::exception_ptr writeError;
    // writesHeld makes every write wait; writeWaiting is raised by a write that found them held,
    // so that waitForHeldWrite can see it.
    bool writesHeld = false;
    bool writeWaiting = false;
    std::int64_t framesWritten = 0;
    // Raised by createForWriting after the file exists and lowered by each ModelWriter's
    // destructor.
    int openWriters = 0;
    std::map<std::string, Recording> recordings;
    // Created by the first createForWriting outside memory mode, then reused by every later
    // writer.
    std::shared_ptr<AudioSystem> machine;

    // The tap of the running input; held while the block runs, so that removing it waits.
    std::mutex tapMutex;
    // The input that installed `tap`. Only that input may remove it or change `running`, except
    // that start and stop also act when no tap is installed.
    const void* tapOwner = nullptr;
    TapBlock tap;
    bool running = false;
};

namespace {

class ModelInput final : public AudioInput {
public:
    explicit ModelInput(std::shared_ptr<AudioModel::Shared> shared) : shared_(std::move(shared)) {}
    // An input destroyed while it owns the tap takes the tap down and stops the feed, so feed
    // never calls a block whose input is gone.
    ~ModelInput() override {
        std::lock_guard lock(shared_->tapMutex);
        if (shared_->tapOwner == this) {
            shared_->tap = nullptr;
            shared_->tapOwner = nullptr;
            shared_->running = false;
        }
    }

    AudioFormat outputFormat() override {
        std::lock_guard lock(shared_->mutex);
        return shared_->inputFormat;
    }
    // The buffer size and format are ignored, because feed hands over whatever buffer the test
    // passes. An install by another input takes the tap over from the previous owner.
    void installTap(std::uint32_t, const AudioFormat&, TapBlock block) override {
        std::lock_guard lock(shared_->tapMutex);
        shared_->tap = std::move(block);
        shared_->tapOwner = this;
    }
    void removeTap() override {
        std::lock_guard lock(shared_->tapMutex);
        if (shared_->tapOwner != this) return;
        shared_->tap = nullptr;
        shared_->tapOwner = nullptr;
    }
    void prepare() override {}
    // The start error is read under `mutex` and thrown after that lock is released. tapMutex is
    // taken only afterwards, so the two locks are never held together here.
    void start() override {
        std::exception_ptr error;
        {
            std::lock_guard lock(shared_->mutex);
            error = shared_->startError;
        }
        if (error) std::rethrow_exception(error);
        std::lock_guard lock(shared_->tapMutex);
        // While another input owns the tap, this input's start leaves `running` as it is.
        if (shared_->tapOwner == this || !shared_->tapOwner) shared_->running = true;
    }
    void stop() override {
        std::lock_guard lock(shared_->tapMutex);
        // Hands nothing to the tap; it only makes feed return false from now on.
        if (shared_->tapOwner == this || !shared_->tapOwner) shared_->running = false;
    }

private:
    std::shared_ptr<AudioModel::Shared> shared_;
};

class ModelReader final : public AudioFileReader {
public:
    explicit ModelReader(AudioModel::FileScript script) : script_(std::move(script)) {}

    AudioFormat processingFormat() const override { return script_.format; }
    std::int64_t length() const override { return script_.length; }
    // The frames given so far, at the file's rate.
    std::int64_t framesDecoded() const override {
        // Scales the frames given at the output rate back to the file's rate, rounding up and
        // capping at the declared length. For example, 8000 frames read at 16000 Hz from a 48000
        // Hz file count as ceil(8000 × 48000 / 16000) = 24000. Before any read the output rate is
        // 0 and the count is 0.
        if (!(outputRate_ > 0)) return 0;
        return std::min<std::int64_t>(
            script_.length, static_cast<std::int64_t>(std::ceil(given_ * script_.format.sampleRate / outputRate_)));
    }
    // A scripted file holds what it declares.
    std::int64_t countFrames(std::int64_t) override { return script_.length; }
    std::unique_ptr<PCMBuffer> read(const AudioFormat& format, std::uint32_t maxFrames) override {
        outputRate_ = format.sampleRate;
        // The output rate is remembered before this check, so framesDecoded works even when a
        // script with no positive rate or no frames reads as empty.
        if (!(script_.format.sampleRate > 0) || script_.length <= 0) return nullptr;
        // The declared length rescaled to the asked rate, rounded down. For example, 48000 frames
        // at 48000 Hz read at 16000 Hz give 16000 frames in all.
        const auto total =
            static_cast<std::int64_t>(std::floor(script_.length * format.sampleRate / script_.format.sampleRate));
        // Hands out up to maxFrames of what is left. The buffer's contents are whatever
        // PCMBuffer::make leaves there, since nothing is decoded.
        const std::int64_t frames = std::min<std::int64_t>(maxFrames, total - given_);
        if (frames <= 0) return nullptr;
        auto buffer = PCMBuffer::make(format, static_cast<std::uint32_t>(frames));
        if (!buffer) throw PlatformError("KivoAudioModel", 1, "No memory for the audio.");
        buffer->setFrameLength(static_cast<std::uint32_t>(frames));
        given_ += frames;
        return buffer;
    }

private:
    AudioModel::FileScript script_;
    std::int64_t given_ = 0;
    double outputRate_ = 0;
};

class ModelWriter final : public AudioFileWriter {
public:
    ModelWriter(std::shared_ptr<AudioModel::Shared> shared, std::string name, std::unique_ptr<AudioFileWriter> machine)
        : shared_(std::move(shared)), name_(std::move(name)), machine_(std::move(machine)) {}
    ~ModelWriter() override {
        std::lock_guard lock(shared_->mutex);
        --shared_->openWriters;
        shared_->changed.notify_all();
    }

    void write(const PCMBuffer& buffer) override {
        std::exception_ptr error;
        {
            std::unique_lock lock(shared_->mutex);
            // writeWaiting becomes true only when this write must wait, and the notification wakes
            // waitForHeldWrite. When writes are not held, the wait returns at once.
            shared_->writeWaiting = shared_->writesHeld;
            shared_->changed.notify_all();
            shared_->changed.wait(lock, [&] { return !shared_->writesHeld; });
            shared_->writeWaiting = false;
            // The error is read after the hold ends, so a test can set it while a write is
            // waiting.
            error = shared_->writeError;
        }
        if (error) std::rethrow_exception(error);
        // The machine's writer runs outside the lock, so disk work does not block tests waiting on
        // `mutex`.
        if (machine_) machine_->write(buffer);
        std::lock_guard lock(shared_->mutex);
        if (!machine_) {
            // The entry createForWriting made for this name; with keepBytes false only its frame
            // count grows.
            auto& recording = shared_->recordings[name_];
            if (shared_->keepBytes) {
                recording.planes.resize(buffer.planeCount());
                for (std::size_t i = 0; i < buffer.planeCount(); ++i) {
                    // Only the first byteLength() bytes of each plane are audio; the rest of the
                    // buffer's capacity is skipped.
                    auto bytes = buffer.plane(i).first(buffer.byteLength());
                    recording.planes[i].insert(recording.planes[i].end(), bytes.begin(), bytes.end());
                }
            }
            recording.frames += buffer.frameLength();
        }
        // Counted for memory and machine writers alike, and announced so that waitForFramesWritten
        // re-checks its total.
        shared_->framesWritten += buffer.frameLength();
        shared_->changed.notify_all();
    }

private:
    std::shared_ptr<AudioModel::Shared> shared_;
    std::string name_;
    std::unique_ptr<AudioFileWriter> machine_;
};

// Keeps one byte vector per output plane in `pending_`, holding converted audio that has not yet
// found room in an output.
class ScriptedConverter final : public AudioConverter {
public:
    ScriptedConverter(const AudioFormat& from, const AudioFormat& to, AudioModel::ConverterScript script)
        : from_(from), to_(to), script_(std::move(script)), pending_(to.planeCount()) {}

    ConverterOutputStatus convert(PCMBuffer& output, const ConverterInputBlock& input) override {
        // Each call starts the output empty and first gives what earlier calls left over, before
        // asking for new input.
        output.setFrameLength(0);
        give(output);
        for (;;) {
            if (output.frameLength() == output.frameCapacity()) return ConverterOutputStatus::haveData;
            const PCMBuffer* buffer = nullptr;
            switch (input(buffer)) {
            case ConverterInputStatus::haveData:
                // Every haveData answer counts, even one with a null buffer, so a failAtBuffer of
                // 0 fails the conversion that takes the first input.
                if (buffers_++ == script_.failAtBuffer) return ConverterOutputStatus::error;
                if (buffer) take(*buffer);
                give(output);
                break;
            case ConverterInputStatus::noDataNow:
                // Audio already placed in the output still counts as data when the input has
                // nothing now.
                return output.frameLength() > 0 ? ConverterOutputStatus::haveData : ConverterOutputStatus::inputRanDry;
            case ConverterInputStatus::endOfStream:
                // After the input ends, each call first returns the next scripted drain status,
                // one per call. Only then does it report haveData while leftovers remain, and
                // endOfStream once they are gone.
                if (drained_ < script_.drain.size()) return script_.drain[drained_++];
                return pendingFrames_ > 0 ? ConverterOutputStatus::haveData : ConverterOutputStatus::endOfStream;
            }
        }
    }

private:
    void take(const PCMBuffer& buffer) {
        // Equal formats copy the bytes as they are. Otherwise only the length is converted and
        // zeroed bytes are added: 480 frames from 48000 Hz to 16000 Hz add llround(160) = 160
        // frames. A source rate of 0 or less adds nothing.
        if (buffer.format() == to_) {
            for (std::size_t i = 0; i < pending_.size(); ++i) {
                auto bytes = buffer.plane(i).first(buffer.byteLength());
                pending_[i].insert(pending_[i].end(), bytes.begin(), bytes.end());
            }
            pendingFrames_ += buffer.frameLength();
        } else if (from_.sampleRate > 0) {
            const auto frames = std::llround(buffer.frameLength() * to_.sampleRate / from_.sampleRate);
            for (auto& plane : pending_) plane.resize(plane.size() + frames * to_.bytesPerFramePerPlane());
            pendingFrames_ += frames;
        }
    }
    void give(PCMBuffer& output) {
        // Copies the smaller of the free room and the pending frames after the output's current
        // audio, then erases them from the front of each pending plane.
        const auto room = output.frameCapacity() - output.frameLength();
        const auto frames = static_cast<std::uint32_t>(std::min<std::int64_t>(room, pendingFrames_));
        if (frames == 0) return;
        const std::size_t at = output.byteLength();
        const std::size_t bytes = frames * to_.bytesPerFramePerPlane();
        for (std::size_t i = 0; i < pending_.size(); ++i) {
            std::memcpy(output.plane(i).data() + at, pending_[i].data(), bytes);
            pending_[i].erase(pending_[i].begin(), pending_[i].begin() + static_cast<std::ptrdiff_t>(bytes));
        }
        output.setFrameLength(output.frameLength() + frames);
        pendingFrames_ -= frames;
    }

    AudioFormat from_;
    AudioFormat to_;
    AudioModel::ConverterScript script_;
    std::int64_t buffers_ = 0;
    std::size_t drained_ = 0;
    std::int64_t pendingFrames_ = 0;
    std::vector<std::vector<std::byte>> pending_;
};

}  // namespace

// Each converter gets its own copy of the script, so counters are never shared; a target format
// without channels is refused.
AudioModel::ConverterFactory AudioModel::scriptedConverter(ConverterScript script) {
    return [script](const AudioFormat& from, const AudioFormat& to) -> std::unique_ptr<AudioConverter> {
        if (to.channelCount == 0) return nullptr;
        return std::make_unique<ScriptedConverter>(from, to, script);
    };
}

AudioModel::AudioModel() : shared_(std::make_shared<Shared>()) {}

AudioModel::~AudioModel() = default;

// Counts every request for accessRequests and answers with the setting in force.
Awaitable<bool> AudioModel::requestMicrophoneAccess() {
    std::lock_guard lock(shared_->mutex);
    ++shared_->accessRequests;
    co_return shared_->access;
}

std::unique_ptr<AudioInput> AudioModel::makeInput() { return std::make_unique<ModelInput>(shared_); }

// The factory is copied out and called outside the lock, so a factory may call back into the
// model. Refused requests are counted too.
std::unique_ptr<AudioConverter> AudioModel::makeConverter(const AudioFormat& from, const AudioFormat& to) {
    ConverterFactory factory;
    {
        std::lock_guard lock(shared_->mutex);
        ++shared_->convertersMade;
        factory = shared_->converterFactory;
    }
    return factory ? factory(from, to) : nullptr;
}

// The descriptor is ignored; the script in force at opening decides the reader, and a later
// setFile does not reach a reader already open.
std::unique_ptr<AudioFileReader> AudioModel::openForReading(files::Fd) {
    FileScript script;
    {
        std::lock_guard lock(shared_->mutex);
        ++shared_->opens;
        script = shared_->file;
    }
    if (script.openError) std::rethrow_exception(script.openError);
    return std::make_unique<ModelReader>(std::move(script));
}

// The create error is thrown before any file exists or writer is counted. If the machine's create
// throws, openWriters is not raised.
std::unique_ptr<AudioFileWriter> AudioModel::createForWriting(int folder, const std::string& name,
                                                              const AudioFormat& format) {
    std::shared_ptr<AudioSystem> machine;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->createError) std::rethrow_exception(shared_->createError);
        if (!shared_->memoryWriter) {
            if (!shared_->machine) shared_->machine = makeDesktopAudioSystem();
            machine = shared_->machine;
        }
    }
    std::unique_ptr<AudioFileWriter> file;
    if (machine) file = machine->createForWriting(folder, name, format);
    std::lock_guard lock(shared_->mutex);
    // In memory mode a file created again under the same name starts afresh: an empty recording in
    // the new format.
    if (!machine) shared_->recordings[name] = Recording{format, 0, {}};
    ++shared_->openWriters;
    return std::make_unique<ModelWriter>(shared_, name, std::move(file));
}

void AudioModel::setMicrophoneAccess(bool granted) {
    std::lock_guard lock(shared_->mutex);
    shared_->access = granted;
}

int AudioModel::accessRequests() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->accessRequests;
}

void AudioModel::setInputFormat(AudioFormat format) {
    std::lock_guard lock(shared_->mutex);
    shared_->inputFormat = format;
}

void AudioModel::setStartError(std::exception_ptr error) {
    std::lock_guard lock(shared_->mutex);
    shared_->startError = std::move(error);
}

// The tap runs under tapMutex, so removeTap or an input's destruction on another thread waits
// until the call ends. A tap block therefore must not call installTap or removeTap, which take the
// same mutex.
bool AudioModel::feed(const PCMBuffer& buffer) {
    std::lock_guard lock(shared_->tapMutex);
    if (!shared_->tap || !shared_->running) return false;
    shared_->tap(buffer);
    return true;
}

bool AudioModel::tapInstalled() const {
    std::lock_guard lock(shared_->tapMutex);
    return static_cast<bool>(shared_->tap);
}

void AudioModel::setConverterFactory(ConverterFactory factory) {
    std::lock_guard lock(shared_->mutex);
    shared_->converterFactory = std::move(factory);
}

int AudioModel::convertersMade() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->convertersMade;
}

void AudioModel::setFile(FileScript script) {
    std::lock_guard lock(shared_->mutex);
    shared_->file = std::move(script);
}

int AudioModel::opens() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->opens;
}

void AudioModel::useMemoryWriter(bool keepBytes) {
    std::lock_guard lock(shared_->mutex);
    shared_->memoryWriter = true;
    shared_->keepBytes = keepBytes;
}

void AudioModel::setCreateError(std::exception_ptr error) {
    std::lock_guard lock(shared_->mutex);
    shared_->createError = std::move(error);
}

void AudioModel::setWriteError(std::exception_ptr error) {
    std::lock_guard lock(shared_->mutex);
    shared_->writeError = std::move(error);
}

void AudioModel::holdWrites() {
    std::lock_guard lock(shared_->mutex);
    shared_->writesHeld = true;
}

void AudioModel::releaseWrites() {
    std::lock_guard lock(shared_->mutex);
    shared_->writesHeld = false;
    shared_->changed.notify_all();
}

// True once a write waits on the hold; false when the timeout passes first.
bool AudioModel::waitForHeldWrite(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(lock, timeout, [&] { return shared_->writeWaiting; });
}

std::int64_t AudioModel::framesWritten() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->framesWritten;
}

// Wakes on each notification of `changed` and compares the total across all writers.
bool AudioModel::waitForFramesWritten(std::int64_t frames, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(lock, timeout, [&] { return shared_->framesWritten >= frames; });
}

int AudioModel::openWriters() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->openWriters;
}

// Returns a copy, so a test can read it while writes continue. Names never created in memory mode
// give nothing.
std::optional<AudioModel::Recording> AudioModel::recording(const std::string& name) const {
    std::lock_guard lock(shared_->mutex);
    auto found = shared_->recordings.find(name);
    if (found == shared_->recordings.end()) return std::nullopt;
    return found->second;
}

}  // namespace kivo::platform::audio
