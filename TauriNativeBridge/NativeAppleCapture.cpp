// The capture.* methods: the host's side of the inbox, the staged files, and the identity and
// mirrors it keeps in the shared store. Nothing is kept between calls: every call reads the
// shared container afresh, since other processes write it too.

#include "TauriNativeBridge/NativeApple.h"
#include "TauriNativeBridge/NativeCapture.h"

#include "Lib/Kivo3CatalogMirror.h"
#include "Lib/Kivo3NativeInbox.h"
#include "Lib/KivoSharedDefaults.h"
#include "platform/core/Background.h"
#include "platform/core/Base64.h"
#include "platform/core/MainActor.h"
#include "platform/core/PlatformError.h"
#include "platform/core/Url.h"
#include "platform/files/FileMove.h"
#include "platform/network/Http.h"

#include <boost/json/serialize.hpp>
#include <boost/json/serializer.hpp>

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kivo::bridge {

namespace fs = std::filesystem;
namespace inbox = lib::Kivo3NativeInbox;
namespace defaults = lib::KivoSharedDefaults;
using platform::PlatformError;
namespace file_error = platform::file_error;

namespace {

constexpr std::size_t kChunk = 1'048'576;

// ---- argument readers

std::int64_t readIndex(const json::object& args) { return json::exactInt64(args, "index").value_or(-1); }

std::uint64_t readOffset(const json::object& args) { return json::exactUInt64(args, "offset").value_or(0); }

// A list whose elements are all objects; none for any other shape.
const json::array* listOfObjects(const json::object& args, std::string_view key) {
    auto* list = json::find(args, key);
    if (!list || !list->is_array()) return nullptr;
    for (auto& element : list->get_array())
        if (!element.is_object()) return nullptr;
    return &list->get_array();
}

bool allTexts(const json::object& o) {
    for (auto& member : o)
        if (!member.value().is_string()) return false;
    return true;
}

std::map<std::string, std::string> textMap(const json::object& o) {
    std::map<std::string, std::string> map;
    for (auto& member : o) map.emplace(std::string(member.key()), std::string(member.value().get_string()));
    return map;
}

// ---- identity

[[noreturn]] void identityChanged() { throw NativeFailure("identity_changed", "The signed-in account changed."); }

void strictIdentityCheck(const std::string& userId) {
    if (defaults::captureUserId() != userId) identityChanged();
}

void optionalIdentityCheck(const std::optional<std::string>& userId) {
    if (defaults::captureUserId() != userId) identityChanged();
}

// ---- records decoded from the host's lists

[[noreturn]] void undecodable() { throw PlatformError::file(file_error::coderReadCorrupt); }

template <class Record>
std::vector<Record> decodeAll(const json::array& list) {
    std::vector<Record> records;
    records.reserve(list.size());
    for (auto& element : list) {
        auto record = Record::fromJSON(element);
        if (!record) undecodable();
        records.push_back(std::move(*record));
    }
    return records;
}

// ---- staged files

// Up to one chunk from `offset`; fewer bytes only at the end of the file. The bytes stay in a
// buffer of the main actor that every call reuses: a file is read in hundreds of calls.
std::string_view readChunk(int fd, std::uint64_t offset) {
    platform::MainActor::assertOnMain();
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) throw PlatformError::posix(EINVAL);
    static char* const buffer = new char[kChunk];
    std::size_t used = 0;
    while (used < kChunk) {
        ssize_t n = ::pread(fd, buffer + used, kChunk - used, static_cast<off_t>(offset) + static_cast<off_t>(used));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw PlatformError::posix(errno);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    return {buffer, used};
}

// ---- the pending reply

static_assert(inbox::envelopeLimit == NativeHost::kMessageLimit, "an envelope file the inbox reads must fit a message");

// The length of the compact text of `v`, counted up to a little past `cap`.
std::size_t serializedSize(const json::value& v, std::size_t cap) {
    boost::json::serializer serializer;
    serializer.reset(&v);
    char buffer[16 * 1024];
    std::size_t size = 0;
    while (!serializer.done() && size <= cap) size += serializer.read(buffer, sizeof buffer).size();
    return size;
}

// The envelopes whose reply fits the message limit: a listing whose reply is too large would
// tell the host no id to acknowledge, so it would never drain. An envelope too large on its own
// is left out (it stays on disk); after it the longest run that fits is kept.
json::array fittingReply(std::size_t room, std::vector<json::value> envelopes) {
    // `room` is the value's; less the list's brackets.
    json::array reply;
    if (room < 2) return reply;
    const std::size_t limit = room - 2;
    std::size_t used = 0;
    for (auto& envelope : envelopes) {
        std::size_t size = serializedSize(envelope, limit);
        if (size > limit) continue;
        std::size_t needed = size + (reply.empty() ? 0 : 1);
        if (used + needed > limit) break;
        used += needed;
        reply.push_back(std::move(envelope));
    }
    return reply;
}

// ---- the methods

json::value openRequests() {
    bool composer = defaults::consumePendingOpen().has_value();
    json::value kivoId = nullptr;
    if (auto requested = defaults::consumePendingOpenKivo()) kivoId = *requested;
    return json::object{{"composer", composer}, {"kivoId", std::move(kivoId)}};
}

// The listing reads the inbox off the main actor: other processes (and anyone else of the user)
// write it, so what it holds may take long to read. Each call looks at a bounded part of it.
Awaitable<json::value> pending(json::object args, std::string id) {
    auto userId = requiredString(args, "userId");
    strictIdentityCheck(userId);
    const std::size_t room = NativeHost::valueRoom(id, "result");
    // Made before the co_await, not as its temporaries: g++ 12 destroys those twice.
    auto list = [userId, room] {
        auto listing = inbox::listPending(userId);
        std::vector<json::value> listed;
        listed.reserve(listing.envelopes.size());
        for (auto& envelope : listing.envelopes) {
            auto written = envelope.toJSON();
            if (!written) throw PlatformError::file(file_error::coderInvalidValue);
            listed.emplace_back(std::move(*written));
        }
        // Stopped at its bounds after passing over files that the next listing will not read
        // again: the host is asked to look again, and each time gets further.
        return std::pair{fittingReply(room, std::move(listed)), listing.cut && listing.passedOver > 0};
    };
    auto listing = platform::inSequence(NativeCapture::inboxSequence(), std::move(list));
    auto [reply, lookAgain] = co_await std::move(listing);
    if (lookAgain) NativeCapture::shared().queueWake();
    co_return std::move(reply);
}

json::value acknowledge(const json::object& args) {
    inbox::acknowledge(requiredString(args, "deliveryId"));
    return nullptr;
}

json::value fileInfo(const json::object& args) {
    auto deliveryId = requiredString(args, "deliveryId");
    // The size of what capture.file would read: the same opened file, not a second look by path.
    auto [file, staged] = inbox::stagedFile(deliveryId, readIndex(args));
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) throw PlatformError::posix(errno);
    return json::object{{"name", staged.originalName},
                        {"mimeType", staged.mimeType},
                        {"byteSize", static_cast<std::int64_t>(info.st_size)}};
}

Awaitable<json::value> upload(json::object args) {
    auto deliveryId = requiredString(args, "deliveryId");
    auto file = std::move(inbox::stagedFile(deliveryId, readIndex(args)).file);
    auto url = platform::Url::parse(requiredString(args, "uploadUrl"));
    if (!url || !permitsNativeURL(*url)) throw NativeFailure("invalid_request", "Asset upload requires HTTPS.");
    auto contentType = requiredString(args, "contentType");
    // A line break would smuggle further headers into the request.
    if (contentType.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        throw NativeFailure("invalid_request", "Invalid contentType.");

    auto response = co_await platform::http::upload(std::move(*url), file.fd, std::move(contentType));
    // Redirects are never followed, so a 3xx is a failure like any other status outside 2xx.
    if (response.status < 200 || response.status > 299)
        throw NativeFailure("upload_failed", "The file upload failed; its local copy is retained.");
    co_return nullptr;
}

json::value recordAsset(const json::object& args) {
    auto deliveryId = requiredString(args, "deliveryId");
    auto index = readIndex(args);
    std::map<std::string, std::string> asset;
    if (auto* given = json::optionalObject(args, "asset"); given && allTexts(*given)) asset = textMap(*given);
    inbox::recordAsset(deliveryId, index, asset);
    return nullptr;
}

json::value roster(const json::object& args) {
    optionalIdentityCheck(json::optionalString(args, "userId"));
    auto target = requiredString(args, "target");
    json::array members;
    if (auto* list = listOfObjects(args, "members")) {
        bool texts = true;
        for (auto& member : *list) texts = texts && allTexts(member.get_object());
        if (texts) members = *list;
    }
    auto decoded = decodeAll<lib::Kivo3RosterMember>(members);
    auto mirror = defaults::readRoster().value_or(lib::Kivo3RosterMirror{});
    mirror.membersByTarget[target] = std::move(decoded);
    defaults::writeRoster(mirror);
    return nullptr;
}

json::value snapshot(const json::object& args) {
    optionalIdentityCheck(json::optionalString(args, "userId"));
    // Each step stands alone: a failing one keeps what the steps before it wrote.
    if (auto* items = listOfObjects(args, "items"))
        defaults::writeRecentSnapshot(decodeAll<lib::Kivo3RecentSnapshotItem>(*items));
    if (auto* connections = json::find(args, "connections"); connections && connections->is_array()) {
        std::vector<std::string> ids;
        bool texts = true;
        for (auto& element : connections->get_array()) {
            if (!element.is_string()) {
                texts = false;
                break;
            }
            ids.emplace_back(element.get_string());
        }
        if (texts) defaults::writeConnectionsMirror(ids);
    }
    if (auto* destinations = listOfObjects(args, "destinations"))
        defaults::writeDestinationsCache(decodeAll<lib::Kivo3DestinationMirror>(*destinations));
    if (auto* contract = json::optionalObject(args, "contract")) {
        auto text = boost::json::serialize(json::object{{"contract", *contract}});
        if (auto catalog = lib::Kivo3CatalogMirror::project(text)) defaults::writeCatalog(*catalog);
    }
    return nullptr;
}

json::value file(const json::object& args) {
    auto deliveryId = requiredString(args, "deliveryId");
    // The descriptor lives only during this call.
    auto [handle, staged] = inbox::stagedFile(deliveryId, readIndex(args));
    auto offset = readOffset(args);
    auto bytes = readChunk(handle.fd, offset);
    bool eof = bytes.size() < kChunk;
    // Encoded in place: the text is the largest part of the reply.
    boost::json::string base64;
    base64.resize(platform::base64EncodedLength(bytes.size()));
    platform::base64EncodeTo(bytes, base64.data());
    return json::object{{"base64", std::move(base64)},
                        {"eof", eof},
                        {"name", staged.originalName},
                        {"mimeType", staged.mimeType}};
}

Awaitable<json::value> identity(json::object args, std::string id, NativeHost& host) {
    auto backendUrl = json::optionalString(args, "backendUrl");
    if (!defaults::acceptsBackendURL(backendUrl))
        throw NativeFailure("environment_mismatch", "Production captures require the production backend.");

    auto userId = json::optionalString(args, "userId");
    if (userId != defaults::captureUserId()) {
        // The work of the account that leaves must have ended before the next one is stored.
        co_await host.cancelAccountWork(id);
    }
    defaults::writeCaptureUserId(userId);

    auto token = json::optionalString(args, "token");
    auto expiresAt = json::optionalNumber(args, "expiresAt");
    if (token && expiresAt) {
        defaults::writeSharedToken(lib::Kivo3SharedToken{*token, *expiresAt});
    } else {
        defaults::clearSharedToken();
        defaults::clearAppGroupMirrors();
    }

    if (backendUrl) defaults::writeBackendURL(*backendUrl);
    if (userId) NativeCapture::shared().queueWake();
    co_return nullptr;
}

}  // namespace

Awaitable<json::value> NativeApple::capture(std::string method, json::object args, std::string id,
                                            NativeHost& host) {
    platform::MainActor::assertOnMain();
    if (method == "capture.openRequests") co_return openRequests();
    if (method == "capture.pending") co_return co_await pending(std::move(args), std::move(id));
    if (method == "capture.ack") co_return acknowledge(args);
    if (method == "capture.fileInfo") co_return fileInfo(args);
    if (method == "capture.upload") co_return co_await upload(std::move(args));
    if (method == "capture.asset") co_return recordAsset(args);
    if (method == "capture.roster") co_return roster(args);
    if (method == "capture.snapshot") co_return snapshot(args);
    if (method == "capture.file") co_return file(args);
    if (method == "capture.identity") co_return co_await identity(std::move(args), std::move(id), host);
    throw NativeFailure("unsupported", "Unsupported native operation.");
}

}  // namespace kivo::bridge
