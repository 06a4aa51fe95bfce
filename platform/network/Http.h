#pragma once
// HTTP transfers on libcurl, as far as the bridge needs them. One worker thread drives every
// transfer; the awaiting coroutine resumes on its own executor. Only http and https are spoken,
// and cancelling the awaiting task aborts the transfer at once and ends the await with
// cancellation.
//
// Redirects: curl never follows one. The GETs below follow 301, 302, 303, 307 and 308 themselves,
// as GETs: each Location is resolved against the URL that answered with the one URL parser, and
// the caller's policy is asked about the result before it is requested. A redirect's own body is
// never read (the transfer ends once its headers are in), so only the last answer's body reaches
// memory, the file or the progress callback. A 3xx of another status, or without a Location, is
// an answer like any other. The upload and the plain post follow none; postFollowing follows
// them as a browser's session does.

#include "platform/core/PlatformError.h"
#include "platform/core/Task.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::platform {
class Url;
}

namespace kivo::platform::http {

// The domain of transport errors; their code is curl's and their description curl's words.
inline constexpr const char* kErrorDomain = "curl";

struct Response {
    long status = 0;
    // The length the server announced, or -1 when it announced none.
    std::int64_t expectedLength = -1;
    // Body bytes received.
    std::int64_t received = 0;
    // The body, when it was read into memory.
    std::string body;
};

// Whether a redirect may lead to `next`; asked on the awaiting coroutine's executor before the
// hop is requested. An empty policy refuses every redirect.
using RedirectPolicy = std::function<bool(const Url& next)>;

// Redirects followed at most in one request.
inline constexpr int kMaxRedirects = 10;

// How a redirect ends the request (PlatformError of kErrorDomain, never sent to the server):
// - its Location does not parse as a URL: CURLE_URL_MALFORMAT;
// - the policy refuses the URL it leads to: CURLE_UNSUPPORTED_PROTOCOL;
// - one more than kMaxRedirects: CURLE_TOO_MANY_REDIRECTS.

// A GET whose body is read into memory. A body longer than `limit` bytes fails the transfer
// (PlatformError) as soon as it is known to be too long. With a `timeout`, the whole request,
// redirects included, fails with CURLE_OPERATION_TIMEDOUT once that time has passed.
Awaitable<Response> fetch(Url url, std::size_t limit, RedirectPolicy follow,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds::zero());

// Told, on the transfer thread, after each chunk written: bytes written so far and bytes
// expected, or -1 when no length was announced.
using Progress = std::function<void(std::int64_t written, std::int64_t expected)>;

// Header lines ("Name: value") for the request to `hop`, asked just before each hop is
// requested, the first one included. A line holding CR, LF or NUL fails the request
// (PlatformError) before anything of it is sent.
using HopHeaders = std::function<std::vector<std::string>(const Url& hop)>;

// Asked on the transfer thread before each piece of a body is written, with its size and the
// body's length where the answer announced one, after the pieces before it were written: false
// refuses the piece.
using Admit = std::function<bool(std::size_t bytes, std::optional<std::uint64_t> announced)>;

// A GET whose body is written to `fd`, which stays open and belongs to the caller; the transfer
// no longer touches it once the await has ended, however it ended. `progress` and `headers` may
// be empty. With a `limit`, a body longer than that fails the transfer as fetch's does, as soon
// as it is known to be too long (an announced length, or the piece that would pass it, which is
// not written): at most `limit` bytes reach `fd`. A piece that `admit` refuses is not written and
// fails the transfer in the same way.
Awaitable<Response> download(Url url, int fd, Progress progress, RedirectPolicy follow, HopHeaders headers = {},
                             std::optional<std::size_t> limit = std::nullopt, Admit admit = {});

// A PUT whose body is the whole content of the regular file `fd` (read from offset 0 with
// pread, streamed, never held in memory), with the one header "Content-Type: <contentType>".
// `fd` stays open and belongs to the caller. The answer's body is read and dropped. A content
// type holding CR, LF or NUL fails (PlatformError) before anything is sent, and so does a
// descriptor that is not a regular file (file_error::readUnsupportedScheme). A file that turns
// out shorter than its size at the start fails the transfer rather than pass for complete.
Awaitable<Response> upload(Url url, int fd, std::string contentType);

// Told, on the transfer thread, of each piece of the answer's body as it arrives, with the
// answer's status. Returning false refuses the piece and ends the transfer, which then fails
// with CURLE_WRITE_ERROR.
using BodySink = std::function<bool(long status, std::string_view piece)>;

// A POST of `body` with the one header "Content-Type: <contentType>" (checked as upload checks
// it). The answer's body goes piece by piece to `onBody` and is not kept (`Response::body` stays
// empty). No redirect is followed and no idle limit applies: a server may think long before its
// first byte, and the caller ends the wait by cancelling.
Awaitable<Response> post(Url url, std::string body, std::string contentType, BodySink onBody);

// A POST of `body` that follows redirects as the platform's shared session does: a 303, and a
// 301 or 302, go on as a GET without the body or its Content-Type; a 307 or 308 keeps the method
// and the body; once a GET, always a GET. Each redirect is put to `follow` and ends the request
// as the GETs' do (see above). Every hop carries the lines that `headers` gives for it (checked
// as download checks them) and, while it carries the body, "Content-Type: <contentType>"
// (checked as upload checks it). With an `idleTimeout`, a hop fails with CURLE_OPERATION_TIMEDOUT
// once that long has passed without a byte sent or received, the connection's opening included;
// without one, the transfers' usual limits apply. The answer's body is read and dropped.
Awaitable<Response> postFollowing(Url url, std::string body, std::string contentType, RedirectPolicy follow,
                                  HopHeaders headers,
                                  std::chrono::milliseconds idleTimeout = std::chrono::milliseconds::zero());

// Trust and name routing for tests that serve https names on loopback: while set, every new
// transfer trusts only the certificate authorities in the PEM file `caFile` and connects as the
// curl "connect to" entries say ("HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT").
struct TestTransport {
    std::string caFile;
    std::vector<std::string> connectTo;
};
void setTestTransport(std::optional<TestTransport> transport);

// Whether a transport error says the connection ended before the announced body did.
bool isTruncatedBody(const PlatformError& error);
// Whether a transport error says the body was longer than the transfer's limit.
bool isOverLimit(const PlatformError& error);

}  // namespace kivo::platform::http
