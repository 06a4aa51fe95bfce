#include "platform/network/Http.h"

#include "platform/core/Ascii.h"
#include "platform/core/Thread.h"

#include "platform/core/Url.h"
#include "platform/files/FileMove.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <sys/stat.h>
#include <unordered_map>
#include <unistd.h>
#include <vector>

namespace kivo::platform::http {
namespace {

namespace asio = boost::asio;

// As long as a connection may take to open, and a transfer may go without receiving a byte.
constexpr long kConnectTimeoutSeconds = 60;
constexpr long kIdleTimeoutSeconds = 60;

// Bytes handed to curl per read of an upload's file: few calls per MiB, little memory.
constexpr long kUploadBufferBytes = 512 * 1024;
// Bytes curl reads at most at once of a body going to a file: few writes per MiB, which a file
// system served through FUSE makes each a round trip to its server.
constexpr long kDownloadBufferBytes = 512 * 1024;

struct Transfer {
    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
        curl_slist_free_all(connectTo);
    }

    CURL* easy = nullptr;
    std::shared_ptr<OneShot<Response>> done = OneShot<Response>::make();
    std::atomic<bool> cancelled{false};
    Response response;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    // GETs only: the answer being read, and whether the transfer ended at a redirect's headers.
    long headerStatus = 0;
    bool headersDone = false;
    std::optional<std::string> location;
    bool redirected = false;

    // Body into memory.
    bool toMemory = false;
    // At most `limit` bytes of body, into memory or a file.
    bool limited = false;
    std::size_t limit = 0;
    bool overLimit = false;
    // Asked before each piece; a refusal ends the transfer as the limit does.
    Admit admit;
    bool notAdmitted = false;
    // Body handed on piece by piece.
    BodySink sink;
    bool refused = false;
    // Body into a file descriptor; with none of these, the body is dropped.
    int fd = -1;
    int writeError = 0;
    Progress progress;

    // A hop that may go this long without a byte moving either way (zero: no such limit), and
    // when one last moved. Only the engine's thread touches these.
    std::chrono::milliseconds idleLimit{0};
    std::chrono::steady_clock::time_point lastActivity;
    curl_off_t lastMoved = -1;
    bool idled = false;

    // Request body read from a file descriptor, `sourceSize` bytes from offset 0.
    int source = -1;
    std::int64_t sourceSize = 0;
    std::int64_t sent = 0;
    int readError = 0;
    bool sourceShrank = false;
    // Request body held in memory.
    std::string requestBody;
    curl_slist* headers = nullptr;
    curl_slist* connectTo = nullptr;
};

std::mutex testTransportMutex;
std::optional<TestTransport> testTransport;

void appendLine(curl_slist*& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (!grown) throw PlatformError(kErrorDomain, CURLE_OUT_OF_MEMORY, curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    list = grown;
}

std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* context) {
    auto& t = *static_cast<Transfer*>(context);
    std::size_t bytes = size * count;
    if (t.cancelled) return 0;
    // Nothing beyond the limit is kept: the piece that would pass it ends the transfer.
    if (t.limited && bytes > t.limit - static_cast<std::size_t>(t.response.received)) {
        t.overLimit = true;
        return 0;
    }
    curl_off_t announced = -1;
    if (t.admit) curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (t.admit && !t.admit(bytes, announced >= 0 ? std::optional<std::uint64_t>(announced) : std::nullopt)) {
        t.overLimit = t.notAdmitted = true;
        return 0;
    }
    if (t.toMemory) {
        t.response.body.append(data, bytes);
    } else if (t.sink) {
        long status = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        if (!t.sink(status, std::string_view(data, bytes))) {
            t.refused = true;
            return 0;
        }
    } else if (t.fd >= 0) {
        if ((t.writeError = files::writeAll(t.fd, {data, bytes})) != 0) return 0;
    }
    t.response.received += static_cast<std::int64_t>(bytes);
    if (t.progress) {
        curl_off_t expected = -1;
        curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
        t.progress(t.response.received, expected);
    }
    return bytes;
}

bool isRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trimmed(std::string_view text) {
    auto start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return {};
    auto end = text.find_last_not_of(" \t\r\n");
    return text.substr(start, end - start + 1);
}

// Sees each header line of each response, interim ones included, then the blank line that ends
// the block (and later that of any trailers).
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context) {
    auto& t = *static_cast<Transfer*>(context);
    std::size_t bytes = size * count;
    std::string_view line(data, bytes);
    t.lastActivity = std::chrono::steady_clock::now();
    if (line.starts_with("HTTP/")) {
        // "HTTP/1.1 301 Moved" or "HTTP/2 301": a new response begins.
        auto space = line.find(' ');
        auto code = space == std::string_view::npos ? std::string_view() : line.substr(space + 1, 3);
        t.headerStatus = 0;
        if (code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
            t.headerStatus = std::stol(std::string(code));
        t.headersDone = false;
        t.location.reset();
        return bytes;
    }
    if (t.headersDone) return bytes;  // trailers
    if (trimmed(line).empty()) {
        t.headersDone = true;
        if (t.headerStatus < 200) return bytes;  // an interim response; the real one follows
        if (isRedirect(t.headerStatus) && t.location && !t.location->empty()) {
            // Its body is of no use; ending here keeps an endless one from holding up the next hop.
            t.redirected = true;
            return 0;
        }
        if (t.limited) {
            curl_off_t announced = -1;
            curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
            if (announced >= 0 && static_cast<std::uint64_t>(announced) > t.limit) {
                t.overLimit = true;
                return 0;
            }
        }
        return bytes;
    }
    // Of several Locations the first counts.
    if (!t.location && ascii::startsWithIgnoringCase(line, "location:"))
        t.location = std::string(trimmed(line.substr(std::string_view("location:").size())));
    return bytes;
}

std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* context) {
    auto& t = *static_cast<Transfer*>(context);
    if (t.cancelled) return CURL_READFUNC_ABORT;
    // Never more than the announced size, even when the file has grown since.
    auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(size * count), t.sourceSize - t.sent));
    if (wanted == 0) return 0;
    ssize_t got;
    do got = ::pread(t.source, buffer, wanted, t.sent);
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        t.readError = errno;
        return CURL_READFUNC_ABORT;
    }
    // A file cut short since its size was announced must not pass for a complete upload.
    if (got == 0) {
        t.sourceShrank = true;
        return CURL_READFUNC_ABORT;
    }
    t.sent += got;
    return static_cast<std::size_t>(got);
}

// Called by curl at least once a second, also while nothing arrives or the connection opens.
int onProgress(void* context, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto& t = *static_cast<Transfer*>(context);
    if (t.cancelled) return 1;
    if (t.idleLimit <= std::chrono::milliseconds::zero()) return 0;
    auto now = std::chrono::steady_clock::now();
    // The first call starts the clock (nothing has moved yet: -1).
    if (received + sent != t.lastMoved) {
        t.lastActivity = now;
        t.lastMoved = received + sent;
    } else if (now - t.lastActivity >= t.idleLimit) {
        t.idled = true;
        return 1;
    }
    return 0;
}

// The one thread that drives every transfer with one multi handle, so that connections are
// shared and a cancellation wakes it at once.
class Engine {
public:
    // Never destroyed: transfers may still be running while static destructors run.
    static Engine& shared() {
        static Engine* engine = new Engine;
        return *engine;
    }

    void add(std::shared_ptr<Transfer> transfer) {
        {
            std::lock_guard lock(mutex_);
            incoming_.push_back(std::move(transfer));
        }
        curl_multi_wakeup(multi_);
    }

    void cancel(Transfer& transfer) {
        transfer.cancelled = true;
        curl_multi_wakeup(multi_);
    }

private:
    Engine() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        multi_ = curl_multi_init();
        try {
            startDetachedThread([this] { loop(); });
        } catch (...) {
            // Tried again by the next transfer.
            curl_multi_cleanup(multi_);
            curl_global_cleanup();
            throw;
        }
    }

    void loop() {
        for (;;) {
            std::vector<std::shared_ptr<Transfer>> added;
            {
                std::lock_guard lock(mutex_);
                added.swap(incoming_);
            }
            for (auto& t : added) {
                if (t->cancelled) {
                    end(*t, CURLE_ABORTED_BY_CALLBACK);
                } else if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
                    end(*t, CURLE_FAILED_INIT);
                } else {
                    running_.emplace(t->easy, t);
                }
            }
            for (auto it = running_.begin(); it != running_.end();) {
                if (!it->second->cancelled) {
                    ++it;
                    continue;
                }
                auto t = std::move(it->second);
                it = running_.erase(it);
                curl_multi_remove_handle(multi_, t->easy);
                end(*t, CURLE_ABORTED_BY_CALLBACK);
            }

            int active = 0;
            curl_multi_perform(multi_, &active);
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
                if (message->msg != CURLMSG_DONE) continue;
                CURL* easy = message->easy_handle;
                CURLcode code = message->data.result;
                auto found = running_.find(easy);
                if (found == running_.end()) continue;
                auto t = std::move(found->second);
                running_.erase(found);
                curl_multi_remove_handle(multi_, easy);
                end(*t, code);
            }
            // curl shortens the wait to its own next timer.
            curl_multi_poll(multi_, nullptr, 0, running_.empty() ? 60'000 : 1'000, nullptr);
        }
    }

    // The handle is out of the multi handle: nothing touches the body's destination any more.
    static void end(Transfer& t, CURLcode code) {
        if (code == CURLE_OK) {
            curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.response.status);
            curl_off_t expected = -1;
            curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
            t.response.expectedLength = expected;
        }
        curl_easy_cleanup(t.easy);
        t.easy = nullptr;

        if (t.cancelled) {
            t.done->fail(CancellationError{});
        } else if (t.idled) {
            t.done->fail(PlatformError(kErrorDomain, CURLE_OPERATION_TIMEDOUT,
                                       "Nothing was sent or received for " + std::to_string(t.idleLimit.count()) +
                                           " ms."));
        } else if (t.redirected) {
            t.response.status = t.headerStatus;
            t.done->resume(std::move(t.response));
        } else if (code == CURLE_OK) {
            t.done->resume(std::move(t.response));
        } else if (t.overLimit || code == CURLE_FILESIZE_EXCEEDED) {
            t.done->fail(PlatformError(kErrorDomain, CURLE_FILESIZE_EXCEEDED,
                                       t.notAdmitted ? std::string("The response is larger than the room given to it.")
                                                     : "The response is larger than " + std::to_string(t.limit) +
                                                           " bytes."));
        } else if (t.refused) {
            t.done->fail(PlatformError(kErrorDomain, CURLE_WRITE_ERROR, "The answer's body was refused."));
        } else if (t.writeError != 0) {
            t.done->fail(PlatformError::posix(t.writeError, "Cannot write the response"));
        } else if (t.readError != 0) {
            t.done->fail(PlatformError::posix(t.readError, "Cannot read the file to upload"));
        } else if (t.sourceShrank) {
            t.done->fail(PlatformError(kErrorDomain, CURLE_READ_ERROR, "The file became shorter while it was being uploaded."));
        } else {
            std::string description = t.errorBuffer[0] ? t.errorBuffer : curl_easy_strerror(code);
            t.done->fail(PlatformError(kErrorDomain, code, std::move(description)));
        }
    }

    CURLM* multi_ = nullptr;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Transfer>> incoming_;
    // Only the engine's thread touches these.
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> running_;
};

// What every transfer shares: protocols, no redirects, time-outs, cancellation, the answer's body.
std::shared_ptr<Transfer> makeTransfer(const Url& url) {
    Engine::shared();  // curl is initialised before its first handle
    auto t = std::make_shared<Transfer>();
    t->easy = curl_easy_init();
    if (!t->easy) throw PlatformError(kErrorDomain, CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT));
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, url.text().c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, kIdleTimeoutSeconds);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorBuffer);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
    std::lock_guard lock(testTransportMutex);
    if (testTransport) {
        curl_easy_setopt(e, CURLOPT_CAINFO, testTransport->caFile.c_str());
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
        for (const auto& entry : testTransport->connectTo) appendLine(t->connectTo, entry);
        curl_easy_setopt(e, CURLOPT_CONNECT_TO, t->connectTo);
    }
    return t;
}

// The transfer ends at a redirect's headers, for the caller to decide about the next hop.
void stopAtRedirects(Transfer& t) {
    curl_easy_setopt(t.easy, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(t.easy, CURLOPT_HEADERDATA, &t);
}

std::shared_ptr<Transfer> makeGet(const Url& url) {
    auto t = makeTransfer(url);
    curl_easy_setopt(t->easy, CURLOPT_HTTPGET, 1L);
    stopAtRedirects(*t);
    return t;
}

// The caller's lines for the request to `hop`, added to the transfer's header list.
void addHopHeaders(Transfer& t, const HopHeaders& headers, const Url& hop) {
    if (headers) {
        for (const auto& line : headers(hop)) {
            // Checked before anything is sent: such a line would split or end the header block.
            if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
                throw PlatformError(kErrorDomain, CURLE_BAD_FUNCTION_ARGUMENT, "A header is not a valid header line.");
            appendLine(t.headers, line);
        }
    }
    curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, t.headers);
}

// Where the redirect that `from` answered with leads, when that may be requested.
Url nextHop(const Url& from, const Transfer& answered, int followed, const RedirectPolicy& follow) {
    if (followed >= kMaxRedirects)
        throw PlatformError(kErrorDomain, CURLE_TOO_MANY_REDIRECTS,
                            "The server redirected more than " + std::to_string(kMaxRedirects) + " times.");
    auto next = from.resolving(answered.location.value_or(""));
    if (!next)
        throw PlatformError(kErrorDomain, CURLE_URL_MALFORMAT,
                            "The server redirected to an address that is not a valid URL.");
    if (!follow || !follow(*next))
        throw PlatformError(kErrorDomain, CURLE_UNSUPPORTED_PROTOCOL,
                            "The server redirected to an address that is not allowed.");
    return *std::move(next);
}

Awaitable<Response> perform(std::shared_ptr<Transfer> t) {
    // Nothing is sent for a task cancelled before its transfer exists. The state is a named
    // local, never a temporary of the co_await expression (g++ 12).
    auto state = co_await asio::this_coro::cancellation_state;
    if (isCancelled(state)) throw CancellationError{};
    Engine::shared().add(t);
    std::weak_ptr<Transfer> weak = t;
    // The engine ends the wait once it has let go of the handle.
    // Named, not a temporary of the co_await expression: g++ 12 destroys those twice.
    std::function<void()> abort = [weak] {
        if (auto t = weak.lock()) Engine::shared().cancel(*t);
    };
    Response response = co_await t->done->wait(std::move(abort));
    if (isCancelled(state)) throw CancellationError{};
    co_return response;
}

// Each hop is a transfer of its own; a redirect's transfer has ended before its headers were
// followed by any body, so only the last hop's body is ever kept, written or reported.
Awaitable<Response> getFollowing(Url url, const RedirectPolicy& follow,
                                 const std::function<void(Transfer&, const Url&)>& prepare) {
    for (int followed = 0;; ++followed) {
        auto t = makeGet(url);
        prepare(*t, url);
        std::shared_ptr<Transfer> running = t;
        Response response = co_await perform(std::move(running));
        if (!t->redirected) co_return response;
        url = nextHop(url, *t, followed, follow);
    }
}

// The one header "Content-Type: <contentType>", and no "Expect: 100-continue" to wait for.
void setContentType(Transfer& t, const std::string& contentType) {
    // Checked before anything is sent: such a value would split or end the header.
    if (contentType.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        throw PlatformError(kErrorDomain, CURLE_BAD_FUNCTION_ARGUMENT, "The content type is not a valid header value.");
    // curl drops a header whose value is empty unless it ends with a semicolon.
    std::string header = contentType.empty() ? "Content-Type;" : "Content-Type: " + contentType;
    // "Expect:" with no value keeps curl from asking for 100-continue and waiting for it.
    for (const std::string& line : {header, std::string("Expect:")}) appendLine(t.headers, line);
    curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, t.headers);
}

}  // namespace

Awaitable<Response> fetch(Url url, std::size_t limit, RedirectPolicy follow, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    // One deadline for every hop.
    auto deadline = Clock::now() + timeout;
    std::function<void(Transfer&, const Url&)> prepare = [limit, timeout, deadline](Transfer& t, const Url&) {
        t.toMemory = true;
        t.limited = true;
        t.limit = limit;
        if (timeout <= std::chrono::milliseconds::zero()) return;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            throw PlatformError(kErrorDomain, CURLE_OPERATION_TIMEDOUT,
                                "The request took longer than " + std::to_string(timeout.count()) + " ms.");
        curl_easy_setopt(t.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    };
    co_return co_await getFollowing(std::move(url), follow, prepare);
}

Awaitable<Response> download(Url url, int fd, Progress progress, RedirectPolicy follow, HopHeaders headers,
                             std::optional<std::size_t> limit, Admit admit) {
    std::function<void(Transfer&, const Url&)> prepare = [fd, &progress, &headers, limit,
                                                          &admit](Transfer& t, const Url& hop) {
        t.fd = fd;
        curl_easy_setopt(t.easy, CURLOPT_BUFFERSIZE, kDownloadBufferBytes);
        t.progress = progress;
        t.admit = admit;
        if (limit) {
            t.limited = true;
            t.limit = *limit;
        }
        if (headers) addHopHeaders(t, headers, hop);
    };
    co_return co_await getFollowing(std::move(url), follow, prepare);
}

Awaitable<Response> upload(Url url, int fd, std::string contentType) {
    auto t = makeTransfer(url);
    setContentType(*t, contentType);
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw PlatformError::posix(errno, "Cannot read the file to upload");
    // Only a regular file has a size to announce and a content that pread can stream.
    if (!S_ISREG(info.st_mode)) throw PlatformError::file(file_error::readUnsupportedScheme);

    t->source = fd;
    t->sourceSize = info.st_size;
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);  // PUT
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(info.st_size));
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
    co_return co_await perform(std::move(t));
}

Awaitable<Response> post(Url url, std::string body, std::string contentType, BodySink onBody) {
    auto t = makeTransfer(url);
    setContentType(*t, contentType);
    t->requestBody = std::move(body);
    t->sink = std::move(onBody);
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->requestBody.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->requestBody.size()));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, 0L);
    co_return co_await perform(std::move(t));
}

Awaitable<Response> postFollowing(Url url, std::string body, std::string contentType, RedirectPolicy follow,
                                  HopHeaders headers, std::chrono::milliseconds idleTimeout) {
    bool carriesBody = true;
    for (int followed = 0;; ++followed) {
        auto t = makeTransfer(url);
        CURL* e = t->easy;
        stopAtRedirects(*t);
        addHopHeaders(*t, headers, url);
        if (carriesBody) {
            setContentType(*t, contentType);
            // Each hop's transfer holds its own copy: a 307 or 308 sends it again.
            t->requestBody = body;
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->requestBody.data());
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->requestBody.size()));
        } else {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        }
        if (idleTimeout > std::chrono::milliseconds::zero()) {
            t->idleLimit = idleTimeout;
            curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(idleTimeout.count()));
            // The idle limit above is the finer measure.
            curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, 0L);
        }
        std::shared_ptr<Transfer> running = t;
        Response response = co_await perform(std::move(running));
        if (!t->redirected) co_return response;
        url = nextHop(url, *t, followed, follow);
        if (t->headerStatus != 307 && t->headerStatus != 308) carriesBody = false;
    }
}

void setTestTransport(std::optional<TestTransport> transport) {
    std::lock_guard lock(testTransportMutex);
    testTransport = std::move(transport);
}

bool isTruncatedBody(const PlatformError& error) {
    return error.domain == kErrorDomain && error.code == CURLE_PARTIAL_FILE;
}

bool isOverLimit(const PlatformError& error) {
    return error.domain == kErrorDomain && error.code == CURLE_FILESIZE_EXCEEDED;
}

}  // namespace kivo::platform::http
