#include "speech/NativeModels.h"

#include "Lib/KivoSharedDefaults.h"
#include "Lib/NativeDownload.h"
#include "platform/core/Background.h"
#include "platform/core/Base64.h"
#include "platform/core/MainActor.h"
#include "platform/core/PlatformError.h"
#include "platform/core/Url.h"
#include "platform/core/Uuid.h"
#include "platform/files/FileManager.h"
#include "platform/files/FileMove.h"
#include "platform/files/Folders.h"
#include "platform/language/Language.h"
#include "speech/Kivo3DownloadableSplitEngine.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <type_traits>
#include <unordered_map>

namespace kivo::bridge {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace files = platform::files;
namespace folders = platform::folders;
using platform::CancellationError;
using platform::MainActor;
using platform::OneShot;
using platform::PlatformError;

struct NativeModels::State {
    // One live dictation session.
    struct Live {
        std::string id;
        std::shared_ptr<DesktopSpeechCapture> capture;
        // What the session's speech.start request awaits: the final text or the failure.
        std::shared_ptr<OneShot<std::string>> wait;
    };

    std::shared_ptr<Live> live;
    // Sessions whose stop has begun, by id.
    std::map<std::string, std::shared_ptr<Live>> finishing;
    // Every recording a speech.start of this process has begun, by its id.
    std::unordered_map<std::string, DesktopRecordingLocation> recordings;
    // The id of the language.generate request that runs.
    std::optional<std::string> languageRequest;
    // The areas whose model download runs: only "language".
    std::set<std::string> downloading;
    // Made on first use, then kept.
    std::shared_ptr<Kivo3DownloadableSplitEngine> languageEngine;
    std::shared_ptr<DesktopSpeechService> speech;
    fs::path root;
    LanguageLimits limits;
};

namespace {

using State = NativeModels::State;
using StatePtr = std::shared_ptr<State>;

constexpr std::string_view kMethods[]{
    "speech.status",
    "speech.download",
    "speech.cancelDownload",
    "speech.unload",
    "speech.transcribe",
    "speech.openRecordings",
    "speech.recording",
    "speech.recordingInfo",
    "speech.recordingChunk",
    "speech.start",
    "speech.stop",
    "language.status",
    "language.download",
    "language.cancelDownload",
    "language.unload",
    "language.generate",
};

constexpr const char* kWavType = "audio/wav";

[[noreturn]] void fail(const char* code, const char* message) { throw NativeFailure(code, message); }

// Waits on `done`, which the coroutine's frame keeps alive.
template <class T>
Awaitable<T> awaitShot(std::shared_ptr<OneShot<T>> done, std::function<void()> onCancel) {
    auto waiting = done->wait(std::move(onCancel));
    co_return co_await std::move(waiting);
}

// Starts `work` now as a main-actor task of its own, which the caller's cancellation does not
// reach, and returns the wait for its outcome. With `stopWaitingOnCancel` a cancelled caller
// stops waiting at once; otherwise it waits for the end. Not a coroutine: the work is under way
// even when the caller is cancelled before it awaits.
template <class T>
Awaitable<T> startOwnTask(Awaitable<T> work, bool stopWaitingOnCancel) {
    auto done = OneShot<T>::make();
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(MainActor::executor(), std::move(work), [done](std::exception_ptr error) {
            if (error) done->fail(error);
            else done->resume();
        });
    } else {
        asio::co_spawn(MainActor::executor(), std::move(work), [done](std::exception_ptr error, T value) {
            if (error) done->fail(error);
            else done->resume(std::move(value));
        });
    }
    std::function<void()> onCancel;
    if (!stopWaitingOnCancel) onCancel = [] {};
    return awaitShot<T>(std::move(done), std::move(onCancel));
}

// Blocking work that, once begun, is awaited to its end: what it leaves behind is cleaned up by
// the request that started it.
template <class Work>
Awaitable<std::invoke_result_t<Work&>> inBackgroundToTheEnd(Work work) {
    return startOwnTask(platform::inBackground(std::move(work)), false);
}

std::shared_ptr<DesktopSpeechService> engineOf(State& state) {
    if (!state.speech) fail("unsupported", "Local speech is unavailable on this Mac.");
    return state.speech;
}

// The recordings folder, held open; made with its parents when `create`.
std::shared_ptr<const files::Fd> openRoot(const fs::path& root, bool create) {
    files::Fd folder;
    if (int error = folders::openFolder(root, create, folder)) {
        if (folders::isForeignFolder(error)) throw PlatformError::file(platform::file_error::writeNoPermission);
        throw PlatformError::posix(error, "Cannot open " + root.string());
    }
    return std::make_shared<const files::Fd>(std::move(folder));
}

// The recording's file, opened for reading, and its size. `path` names it in errors.
files::Fd openRecording(const DesktopRecordingLocation& location, const fs::path& path, std::int64_t& size) {
    files::Fd file;
    struct stat info {};
    if (int error = folders::openRegularIn(location.folder->fd, location.name.c_str(), O_RDONLY, file, info))
        throw PlatformError::fileRead(error, path);
    size = info.st_size;
    return file;
}

const DesktopRecordingLocation& recordingOf(const State& state, const std::string& sessionId) {
    auto found = state.recordings.find(sessionId);
    if (found == state.recordings.end()) fail("recording_unavailable", "This recording is unavailable.");
    return found->second;
}

// Up to `length` bytes of `file` from `offset`: fewer at its end.
std::string readAt(int file, std::int64_t offset, std::int64_t length, const fs::path& path) {
    std::string bytes(static_cast<std::size_t>(length), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pread(file, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw PlatformError::fileRead(errno, path);
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

// The bytes of the entries directly inside the folder, hidden ones included; links and folders
// count nothing. 0 when the folder cannot be listed.
std::int64_t retainedBytes(const fs::path& root) {
    files::Fd folder;
    if (folders::openFolder(root, false, folder) != 0) return 0;
    int listing = ::openat(folder.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return 0;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return 0;
    }
    std::int64_t total = 0;
    while (auto* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
            total += info.st_size;
    }
    ::closedir(dir);
    return total;
}

// The recording file is named by the request id, so the id must be one file name with room for
// the extension.
bool isRecordingName(const std::string& id) { return folders::isFolderName(id) && id.size() + 4 <= NAME_MAX; }

// Moves an earlier recording of the same name aside to "<id> 2.wav", "<id> 3.wav", ... (the
// first free one), so that a reused id never truncates it. The new name, or none when there was
// nothing to move.
std::optional<std::string> moveAside(int folder, const std::string& id, const std::string& name, const fs::path& root) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw PlatformError::posix(errno, "Cannot move " + (root / name).string());
    }
    for (unsigned long n = 2;; ++n) {
        std::string aside = id;
        aside += ' ';
        aside += std::to_string(n);
        aside += ".wav";
        int error = files::renameNoReplace(folder, name.c_str(), folder, aside.c_str());
        if (error == 0) return aside;
        if (error == ENOENT) return std::nullopt;
        if (error != EEXIST) throw PlatformError::posix(error, "Cannot move " + (root / name).string());
    }
}

// The extension of temporary audio, by the MIME type the host gave.
std::string_view extensionFor(std::string_view mimeType) {
    if (mimeType.find("mp4") != std::string_view::npos) return "m4a";
    if (mimeType.find("webm") != std::string_view::npos) return "webm";
    if (mimeType.find("wav") != std::string_view::npos) return "wav";
    return "audio";
}

// The decoded size of Base64 text, or none when no valid text has that length and ending.
std::optional<std::size_t> decodedSize(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    return text.size() / 4 * 3 - padding;
}

// A file in the temporary folder, removed when this goes, whatever happened.
struct TemporaryFile {
    std::shared_ptr<const files::Fd> folder;
    std::string name;
    TemporaryFile(std::shared_ptr<const files::Fd> folder, std::string name)
        : folder(std::move(folder)), name(std::move(name)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() { ::unlinkat(folder->fd, name.c_str(), 0); }
};

// Steps 1 and 2 of cancelling an id: its live or finishing session ends with cancellation once
// its capture has stopped.
Awaitable<void> endSessions(StatePtr state, std::string id) {
    if (state->live && state->live->id == id) {
        auto session = std::move(state->live);
        state->live.reset();
        co_await session->capture->cancel();
        session->wait->fail(CancellationError{});
    }
    if (auto found = state->finishing.find(id); found != state->finishing.end()) {
        auto session = std::move(found->second);
        state->finishing.erase(found);
        co_await session->capture->cancel();
        session->wait->fail(CancellationError{});
    }
}

// Ends a finishing session with its capture's outcome, unless something else ended it meanwhile.
Awaitable<void> finishSession(StatePtr state, std::string id, std::shared_ptr<State::Live> session) {
    std::string text;
    std::exception_ptr error;
    try {
        text = co_await session->capture->finish();
    } catch (...) {
        error = std::current_exception();
    }
    auto found = state->finishing.find(id);
    if (found == state->finishing.end() || found->second != session) co_return;
    state->finishing.erase(found);
    if (error) session->wait->fail(error);
    else session->wait->resume(std::move(text));
}

// The handlers. Their references point into perform's frame, which outlives them.

Awaitable<json::value> speechStatus(State& state, json::object& args) {
    auto lang = requiredString(args, "lang");
    auto speech = engineOf(state);
    co_return co_await speech->status(std::move(lang));
}

Awaitable<json::value> speechDownload(State& state, json::object& args, const std::string& id, NativeModelHost& host) {
    host.emit(id, "progress", json::object{{"fraction", nullptr}});
    auto lang = requiredString(args, "lang");
    auto speech = engineOf(state);
    std::function<void(std::optional<double>)> onProgress = [host = &host, id](std::optional<double> fraction) {
        json::value value = nullptr;
        if (fraction) value = *fraction;
        host->emit(id, "progress", json::object{{"fraction", std::move(value)}});
    };
    co_return co_await speech->install(std::move(lang), std::move(onProgress));
}

Awaitable<json::value> cancelDownload(const std::string& method, NativeModelHost& host) {
    std::string area = method.starts_with("speech") ? "speech" : "language";
    co_await host.cancelDownload(std::move(area));
    co_return nullptr;
}

Awaitable<json::value> transcribe(State& state, json::object& args, const std::string& id) {
    auto lang = requiredString(args, "lang");
    auto speech = engineOf(state);
    auto asked = lang;
    auto status = co_await speech->status(std::move(asked));
    auto* stateValue = status.if_contains("state");
    if (!stateValue || !stateValue->is_string() || stateValue->get_string() != "available")
        fail("model_required", "Download the speech model in Settings first.");

    files::Fd input;
    std::optional<TemporaryFile> temporary;
    if (auto handle = json::optionalString(args, "recordingHandle")) {
        auto found = state.recordings.find(*handle);
        if (found == state.recordings.end()) fail("recording_unavailable", "The recording is unavailable.");
        std::int64_t size = 0;
        input = openRecording(found->second, state.root / found->second.name, size);
    } else {
        auto* audioValue = args.if_contains("audio");
        if (!audioValue || !audioValue->is_string() || audioValue->get_string().empty()) requiredString(args, "audio");
        // Too large is told by the length of the text, without decoding it.
        auto size = decodedSize(audioValue->get_string());
        if (!size || *size == 0 || *size > std::size_t(NativeModels::kInlineAudioLimit))
            fail("invalid_audio", "The recording is empty or exceeds 24 MB.");
        auto mimeType = json::optionalString(args, "mimeType").value_or("application/octet-stream");
        std::string name = platform::newUuidString();
        name += '.';
        name += extensionFor(mimeType);

        auto temporaryFolder = folders::temporary();
        files::Fd folder{::open(temporaryFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
        if (folder.fd < 0) throw PlatformError::posix(errno, "Cannot write " + (temporaryFolder / name).string());
        temporary.emplace(std::make_shared<const files::Fd>(std::move(folder)), name);

        auto write = [audio = std::move(audioValue->get_string()), folder = temporary->folder,
                      path = temporaryFolder / name]() -> std::optional<files::Fd> {
            auto bytes = platform::base64Decode(audio);
            if (!bytes || bytes->empty()) return std::nullopt;
            folders::writeAtomically(folder->fd, path, *bytes, 0600);
            files::Fd file;
            struct stat info {};
            auto name = path.filename().string();
            if (int error = folders::openRegularIn(folder->fd, name.c_str(), O_RDONLY, file, info))
                throw PlatformError::fileRead(error, path);
            return file;
        };
        auto writing = inBackgroundToTheEnd(std::move(write));
        auto written = co_await std::move(writing);
        if (!written) fail("invalid_audio", "The recording is empty or exceeds 24 MB.");
        input = std::move(*written);
    }

    auto requestId = id;
    auto text = co_await speech->transcribe(std::move(input), std::move(lang), std::move(requestId));
    co_return json::object{{"text", std::move(text)}};
}

Awaitable<json::value> openRecordings(State& state) {
    openRoot(state.root, true);
    auto show = [manager = platform::fileManager(), folder = state.root] { return manager->showFolder(folder); };
    bool shown = co_await platform::inBackground(std::move(show));
    if (!shown) fail("recording_unavailable", "Could not open retained recordings.");
    co_return nullptr;
}

Awaitable<json::value> recording(State& state, json::object& args) {
    auto sessionId = requiredString(args, "sessionId");
    const auto& location = recordingOf(state, sessionId);
    auto read = [location, path = state.root / location.name]() -> std::string {
        std::int64_t size = 0;
        auto file = openRecording(location, path, size);
        if (size > NativeModels::kWholeRecordingLimit)
            fail("input_too_large", "The recording exceeds 24 MB; it remains saved locally.");
        // One byte more than allowed tells a file that grew since.
        auto bytes = readAt(file.fd, 0, NativeModels::kWholeRecordingLimit + 1, path);
        if (bytes.size() > std::size_t(NativeModels::kWholeRecordingLimit))
            fail("input_too_large", "The recording exceeds 24 MB; it remains saved locally.");
        return platform::base64Encode(bytes);
    };
    auto audio = co_await platform::inBackground(std::move(read));
    co_return json::object{{"audio", std::move(audio)}, {"mimeType", kWavType}};
}

Awaitable<json::value> recordingPart(State& state, json::object& args, bool chunk) {
    auto sessionId = requiredString(args, "sessionId");
    const auto& location = recordingOf(state, sessionId);
    std::int64_t size = 0;
    auto file = openRecording(location, state.root / location.name, size);
    if (size < 1 || size > NativeModels::kChunkedRecordingLimit)
        fail("capacity", "This recording must be managed from retained recordings.");
    if (!chunk) co_return json::object{{"bytes", size}, {"mimeType", kWavType}};

    auto offset = json::exactInt64(args, "offset");
    auto length = json::exactInt64(args, "length");
    if (!offset || !length || *offset < 0 || *offset > size || *length < 1 || *length > NativeModels::kChunkLimit)
        fail("invalid_recording", "Invalid recording chunk.");
    auto read = [file = std::move(file), offset = *offset, length = *length, path = state.root / location.name] {
        return platform::base64Encode(readAt(file.fd, offset, length, path));
    };
    auto audio = co_await platform::inBackground(std::move(read));
    co_return json::object{{"audio", std::move(audio)}};
}

Awaitable<json::value> start(const StatePtr& statePtr, json::object& args, const std::string& id,
                             NativeModelHost& host) {
    auto& state = *statePtr;
    if (state.live || !state.finishing.empty()) fail("busy", "The microphone is already in use.");
    auto speech = engineOf(state);
    if (!isRecordingName(id)) fail("invalid_request", "The request id is not a valid recording name.");

    auto count = [root = state.root] { return retainedBytes(root); };
    auto retained = co_await platform::inBackground(std::move(count));
    if (retained >= NativeModels::kRecordingBudget)
        fail("capacity", "Save or remove retained recordings before recording more audio.");

    auto folder = openRoot(state.root, true);
    std::string name = id + ".wav";
    auto lang = requiredString(args, "lang");
    if (auto aside = moveAside(folder->fd, id, name, state.root)) {
        if (auto earlier = state.recordings.find(id); earlier != state.recordings.end()) earlier->second.name = *aside;
    }

    // Once the engine starts, its capture must reach this request to be stopped: a request
    // cancelled already starts nothing.
    // The state is a named local, never a temporary of the co_await expression (g++ 12).
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (platform::isCancelled(cancellation)) throw CancellationError{};
    DesktopRecordingLocation location{folder, name};
    std::function<void(std::string)> onUpdate = [host = &host, id](std::string text) {
        host->emit(id, "partial", json::object{{"text", std::move(text)}});
    };
    auto starting = startOwnTask(speech->start(std::move(lang), location, std::move(onUpdate)), false);
    auto capture = co_await std::move(starting);
    state.recordings.insert_or_assign(id, location);

    if (platform::isCancelled(cancellation)) {
        co_await asio::this_coro::throw_if_cancelled(false);
        auto cancelling = startOwnTask(capture->cancel(), false);
        co_await std::move(cancelling);
        throw CancellationError{};
    }

    auto session = std::make_shared<State::Live>(State::Live{id, capture, OneShot<std::string>::make()});
    state.live = session;
    std::weak_ptr<State> weakState = statePtr;
    std::weak_ptr<State::Live> weakSession = session;
    capture->watchFailure([weakState, weakSession](std::exception_ptr error) {
        auto state = weakState.lock();
        auto session = weakSession.lock();
        if (!state || !session || state->live != session) return;
        state->live.reset();
        session->wait->fail(error);
    });
    host.emit(id, "ready", json::object{{"recordingHandle", id}});

    // The request's cancellation ends the session as cancel(id) does; the wait ends with it.
    std::function<void()> onCancel = [weakState, id] {
        MainActor::post([weakState, id] {
            if (auto state = weakState.lock())
                asio::co_spawn(MainActor::executor(), endSessions(state, id), [](std::exception_ptr) {});
        });
    };
    auto waiting = session->wait->wait(std::move(onCancel));
    auto text = co_await std::move(waiting);
    co_return json::object{{"text", std::move(text)}, {"recordingHandle", id}};
}

Awaitable<json::value> stop(const StatePtr& statePtr, json::object& args) {
    auto& state = *statePtr;
    auto sessionId = requiredString(args, "sessionId");
    std::shared_ptr<State::Live> session;
    if (state.live && state.live->id == sessionId) {
        session = std::move(state.live);
        state.live.reset();
        state.finishing[sessionId] = session;
    } else if (auto found = state.finishing.find(sessionId); found != state.finishing.end()) {
        session = found->second;
    } else {
        fail("session_ended", "The speech session has ended.");
    }
    // The session's end does not depend on this request: a cancelled stop still finishes it.
    auto finishing = startOwnTask(finishSession(statePtr, sessionId, session), true);
    co_await std::move(finishing);
    co_return nullptr;
}


// Language

constexpr std::string_view kModelPath = "/api/static/llm-android/gemma3-1b-it-int4.litertlm";
constexpr std::string_view kSystemModelInstructions =
    "Follow the requested JSON schema. Return only JSON, with no Markdown fences.";

json::object gemmaStatus(const char* value, std::int64_t bytes) {
    return json::object{{"state", value}, {"engine", "gemma"}, {"bytes", bytes}};
}

// Awaits a look at the system model when its answer is not known fresh: an answer guessed before
// the first look would send the host to a download it does not need.
Awaitable<json::object> languageStatusOf(StatePtr state) {
    if (state->downloading.contains("language")) co_return gemmaStatus("downloading", NativeModels::kGemmaBytes);
    auto model = platform::language::framework().systemModel();
    auto asking = model->available();
    bool systemModel = co_await std::move(asking);
    // A download may have begun while the look ran.
    if (state->downloading.contains("language")) co_return gemmaStatus("downloading", NativeModels::kGemmaBytes);
    if (systemModel) co_return json::object{{"state", "available"}, {"engine", "apple-intelligence"}, {"bytes", 0}};
    if (platform::language::framework().physicalMemory() < NativeModels::kLanguageMemory)
        co_return gemmaStatus("unavailable", 0);
    struct stat info {};
    bool present = ::stat(NativeModels::gemmaURL().c_str(), &info) == 0;
    co_return gemmaStatus(present ? "available" : "downloadable", NativeModels::kGemmaBytes);
}

std::string_view stateOf(const json::object& status) { return status.at("state").as_string(); }

Kivo3DownloadableSplitEngine& languageEngineOf(State& state) {
    if (!state.languageEngine) {
        state.languageEngine =
            std::make_shared<Kivo3DownloadableSplitEngine>([] { return NativeModels::gemmaURL().string(); });
    }
    return *state.languageEngine;
}

// Progress of a download, told to the host on the main actor. A report that arrives while the
// previous one still waits for the main actor replaces it: the host sees the latest fraction,
// and a slow main actor is not flooded with one task per chunk.
class DownloadProgress : public std::enable_shared_from_this<DownloadProgress> {
public:
    DownloadProgress(NativeModelHost& host, std::string id) : host_(&host), id_(std::move(id)) {}

    // Any thread.
    void report(double fraction) {
        {
            std::lock_guard lock(mutex_);
            bool waiting = latest_.has_value();
            latest_ = fraction;
            if (waiting) return;
        }
        MainActor::post([self = shared_from_this()] { self->emit(); });
    }
    // No report reaches the host after this. Main actor.
    void end() { ended_ = true; }

private:
    void emit() {
        std::optional<double> fraction;
        {
            std::lock_guard lock(mutex_);
            fraction = std::exchange(latest_, std::nullopt);
        }
        if (!ended_ && fraction) host_->emit(id_, "progress", json::object{{"fraction", *fraction}});
    }

    NativeModelHost* host_;
    std::string id_;
    bool ended_ = false;
    std::mutex mutex_;
    std::optional<double> latest_;
};

// The partial events of one reply of the system model: the text so far at once, then at most
// once per interval, and whatever is not yet sent just before the result. Each event carries
// the whole text, so one per interval would cost the reply's length times its duration: an event
// is also held back until the text has grown enough that all the events of the reply carry at
// most kPartialBudget times its length. Main actor.
class PartialReply : public std::enable_shared_from_this<PartialReply> {
public:
    using Clock = std::chrono::steady_clock;

    PartialReply(NativeModelHost& host, std::string id, std::chrono::milliseconds interval)
        : host_(&host), id_(std::move(id)), interval_(interval), timer_(MainActor::executor()) {}

    void append(const std::string& piece) {
        text_ += piece;
        unsent_ = true;
        if (ended_ || waiting_) return;
        auto due = sentAt_ ? *sentAt_ + interval_ : Clock::now();
        if (Clock::now() >= due) {
            if (affordable()) send();
            return;
        }
        // The rest of the interval, then the text as it is then.
        waiting_ = true;
        timer_.expires_at(due);
        timer_.async_wait([weak = weak_from_this()](boost::system::error_code error) {
            auto self = weak.lock();
            if (!self) return;
            self->waiting_ = false;
            if (!error && !self->ended_ && self->unsent_ && self->affordable()) self->send();
        });
    }
    // Sends what is not sent yet; nothing is sent after it.
    void finish() {
        if (!ended_ && unsent_) send();
        end();
    }
    void end() {
        ended_ = true;
        timer_.cancel();
    }
    std::string take() { return std::move(text_); }

private:
    // Whether an event now leaves room for the last one, the whole reply, within the budget.
    bool affordable() const { return sentBytes_ + text_.size() <= (NativeModels::kPartialBudget - 1) * text_.size(); }

    void send() {
        host_->emit(id_, "partial", json::object{{"text", text_}});
        sentBytes_ += text_.size();
        unsent_ = false;
        sentAt_ = Clock::now();
    }

    NativeModelHost* host_;
    std::string id_;
    std::chrono::milliseconds interval_;
    asio::steady_timer timer_;
    std::string text_;
    // The bytes of text the events so far carried.
    std::size_t sentBytes_ = 0;
    bool unsent_ = false, waiting_ = false, ended_ = false;
    std::optional<Clock::time_point> sentAt_;
};

// Puts the downloaded file at the model path, replacing a file that appeared meanwhile. The
// folders on the way are the user's own, as the recordings' are.
void installModel(const fs::path& downloaded, const fs::path& target) {
    openRoot(target.parent_path(), true);
    if (::unlink(target.c_str()) != 0 && errno != ENOENT)
        throw PlatformError::posix(errno, "Cannot replace " + target.string());
    files::moveFile(downloaded, target);
}

Awaitable<json::value> languageDownload(const StatePtr& statePtr, json::object& args, const std::string& id,
                                        NativeModelHost& host) {
    auto& state = *statePtr;
    auto computing = languageStatusOf(statePtr);
    auto status = co_await std::move(computing);
    if (stateOf(status) == "available") co_return status;
    if (stateOf(status) == "unavailable") fail("unsupported", "This device cannot run the local language model.");
    auto backendUrl = requiredString(args, "backendUrl");
    std::string address;
    if (lib::KivoSharedDefaults::isProduction()) address = lib::KivoSharedDefaults::productionAPIOrigin;
    else address = std::move(backendUrl);
    // Appended as text: a base ending in "/" keeps its slash.
    address += kModelPath;
    auto url = platform::Url::parse(address);
    if (!url || !permitsNativeURL(*url)) fail("invalid_request", "Model downloads require an HTTPS backend.");

    state.downloading.insert("language");
    auto progress = std::make_shared<DownloadProgress>(host, id);
    std::optional<fs::path> downloaded;
    std::exception_ptr failure;
    try {
        NativeDownload download([progress](double fraction) { progress->report(fraction); }, state.limits.modelBytes);
        downloaded = co_await download.run(std::move(*url));
        auto cancellation = co_await asio::this_coro::cancellation_state;
        if (platform::isCancelled(cancellation)) throw CancellationError{};
        // Once the move begins the model may be in place: a cancel from now on must not answer
        // "cancelled" over a status that reads "available".
        host.settle(id);
        co_await asio::this_coro::throw_if_cancelled(false);
        // Across file systems the move copies the whole model: off the main actor, and to its
        // end, so that nothing is left half-placed.
        auto install = [from = *downloaded, to = NativeModels::gemmaURL()] { installModel(from, to); };
        auto installing = inBackgroundToTheEnd(std::move(install));
        co_await std::move(installing);
    } catch (...) {
        failure = std::current_exception();
    }
    progress->end();
    state.downloading.erase("language");
    if (downloaded) {
        std::error_code ignored;
        fs::remove(*downloaded, ignored);
    }
    if (failure) std::rethrow_exception(failure);
    // A cancel that came during the move does not cut the look short.
    auto finalStatus = startOwnTask(languageStatusOf(statePtr), false);
    co_return co_await std::move(finalStatus);
}

Awaitable<json::value> languageUnload(State& state) {
    auto dropping = languageEngineOf(state).dropConversation();
    co_await std::move(dropping);
    co_return nullptr;
}

Awaitable<json::value> languageGenerate(const StatePtr& statePtr, json::object& args, const std::string& id,
                                        NativeModelHost& host) {
    auto& state = *statePtr;
    auto prompt = requiredString(args, "prompt");
    if (prompt.size() > NativeModels::kPromptLimit)
        fail("input_too_large", "Text exceeds the local model input limit.");
    auto computing = languageStatusOf(statePtr);
    auto status = co_await std::move(computing);
    if (stateOf(status) != "available") fail("model_required", "Download the language model in Settings first.");
    bool systemModel = status.at("engine").as_string() == "apple-intelligence";

    state.languageRequest = id;
    std::exception_ptr failure;
    std::string text;
    auto reply = std::make_shared<PartialReply>(host, id, state.limits.partialInterval);
    try {
        auto cancellation = co_await asio::this_coro::cancellation_state;
        if (systemModel) {
            auto model = platform::language::framework().systemModel();
            auto stream = model->respond(std::string(kSystemModelInstructions), std::move(prompt));
            while (true) {
                auto next = stream->next();
                auto piece = co_await std::move(next);
                if (!piece) break;
                if (platform::isCancelled(cancellation)) throw CancellationError{};
                reply->append(*piece);
            }
            reply->finish();
            text = reply->take();
        } else {
            auto generating = languageEngineOf(state).generate(std::move(prompt), true);
            text = co_await std::move(generating);
            if (platform::isCancelled(cancellation)) throw CancellationError{};
        }
    } catch (...) {
        failure = std::current_exception();
    }
    reply->end();
    if (state.languageRequest == id) state.languageRequest.reset();
    if (failure) std::rethrow_exception(failure);
    co_return json::object{{"text", std::move(text)}};
}

}  // namespace

NativeModels::NativeModels() : NativeModels(makeDesktopSpeech(), std::nullopt) {}

NativeModels::NativeModels(std::shared_ptr<DesktopSpeechService> speech, std::optional<fs::path> recordingsRoot,
                           LanguageLimits limits)
    : state_(std::make_shared<State>()) {
    state_->speech = std::move(speech);
    state_->root = recordingsRoot ? std::move(*recordingsRoot) : defaultSpeechRecordingsRoot();
    state_->limits = limits;
}

NativeModels::~NativeModels() = default;

fs::path NativeModels::defaultSpeechRecordingsRoot() { return folders::applicationSupport() / "speech-recordings"; }

fs::path NativeModels::gemmaURL() { return folders::applicationSupport() / "models" / "gemma3-1b-it-int4.litertlm"; }

Awaitable<json::object> NativeModels::languageStatus() const {
    MainActor::assertOnMain();
    return languageStatusOf(state_);
}

const fs::path& NativeModels::speechRecordingsRoot() const { return state_->root; }

std::span<const std::string_view> NativeModels::methods() { return kMethods; }

Awaitable<json::value> NativeModels::perform(std::string method, json::object args, std::string id,
                                             NativeModelHost& host) {
    MainActor::assertOnMain();
    auto state = state_;
    if (method == "speech.status") co_return co_await speechStatus(*state, args);
    if (method == "speech.download") co_return co_await speechDownload(*state, args, id, host);
    if (method == "speech.cancelDownload") co_return co_await cancelDownload(method, host);
    if (method == "speech.unload") co_return nullptr;
    if (method == "speech.transcribe") co_return co_await transcribe(*state, args, id);
    if (method == "speech.openRecordings") co_return co_await openRecordings(*state);
    if (method == "speech.recording") co_return co_await recording(*state, args);
    if (method == "speech.recordingInfo") co_return co_await recordingPart(*state, args, false);
    if (method == "speech.recordingChunk") co_return co_await recordingPart(*state, args, true);
    if (method == "speech.start") co_return co_await start(state, args, id, host);
    if (method == "speech.stop") co_return co_await stop(state, args);
    if (method == "language.status") co_return co_await languageStatusOf(state);
    if (method == "language.download") co_return co_await languageDownload(state, args, id, host);
    if (method == "language.cancelDownload") co_return co_await cancelDownload(method, host);
    if (method == "language.unload") co_return co_await languageUnload(*state);
    if (method == "language.generate") co_return co_await languageGenerate(state, args, id, host);
    fail("unsupported", "Unsupported model operation.");
}

Awaitable<void> NativeModels::cancel(std::string id) {
    MainActor::assertOnMain();
    auto state = state_;
    // Read before the first await: the cancelled generation may end, and clear it, meanwhile.
    bool generating = state->languageRequest == id;
    try {
        // The router hands a request over one main-actor turn after it arrives: a turn here lets
        // a speech.stop that arrived before this cancel take the session first, so that it
        // answers the session's end, as a stop of a recording session does.
        co_await asio::post(MainActor::executor(), asio::use_awaitable);
        auto ending = startOwnTask(endSessions(state, id), false);
        co_await std::move(ending);
        if (auto speech = state->speech) {
            auto stopping = speech->cancelTranscription(id);
            co_await std::move(stopping);
        }
        if (generating && state->languageEngine) {
            auto cancelling = state->languageEngine->cancel();
            co_await std::move(cancelling);
        }
    } catch (...) {
        // Nothing of a cancellation is the caller's to handle.
    }
}

}  // namespace kivo::bridge
