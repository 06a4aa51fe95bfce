#include "Lib/Kivo3Ingest.h"

#include "Lib/Kivo3HostMirrors.h"
#include "Lib/KivoSharedDefaults.h"
#include "Lib/NativeURLPolicy.h"
#include "Lib/RecordJson.h"
#include "platform/core/Text.h"
#include "platform/core/Url.h"
#include "platform/files/Folders.h"
#include "platform/network/Http.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::lib::Kivo3Ingest {
namespace {

namespace http = platform::http;
using platform::Url;

bool isNonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

// The token file, read relative to its folder without following a link; none when it is missing,
// not a regular file, larger than the limit or unreadable.
std::optional<std::string> readTokenFile() {
    auto file = KivoSharedDefaults::sharedTokenURL();
    if (!file) return std::nullopt;
    platform::files::Fd folder;
    if (platform::folders::openFolder(file->parent_path(), false, folder) != 0) return std::nullopt;
    std::string data;
    if (platform::folders::readRegularIn(folder.fd, file->filename().c_str(), data, tokenFileLimit) != 0)
        return std::nullopt;
    return data;
}

// A control character would split or end the header line that carries the token.
bool fitsInAHeader(std::string_view token) {
    for (unsigned char c : token)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

// What one delivery sends, once everything read from the store has passed.
struct Request {
    Url url;
    std::string body;
    std::string token;
};

std::optional<Request> prepare(const Kivo3PendingKivo& kivo, Clock::time_point now) {
    auto json = requestBody(kivo);
    if (!json) return std::nullopt;
    auto data = readTokenFile();
    if (!data) return std::nullopt;
    auto parsed = recordjson::parse(*data);
    auto token = parsed ? Kivo3SharedToken::fromJSON(*parsed) : std::nullopt;
    if (!token) return std::nullopt;
    double seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
    if (!(token->expiresAt > seconds + tokenExpiryMargin)) return std::nullopt;
    if (!fitsInAHeader(token->accessToken)) return std::nullopt;
    auto base = KivoSharedDefaults::readBackendURL();
    if (!base) return std::nullopt;
    auto url = Url::parse(*base + std::string(kivoesPath));
    // The first address answers to the same policy as every hop after it: the token must not
    // go in the clear, or anywhere this channel may not reach.
    if (!url || !permitsNativeURL(*url)) return std::nullopt;
    auto body = recordjson::serialize(*json);
    if (!body) return std::nullopt;
    return Request{*std::move(url), *std::move(body), std::move(token->accessToken)};
}

// A coroutine of its own that owns its copy of the capture: the caller's may be gone by the time
// the task first runs.
platform::Awaitable<bool> run(Kivo3PendingKivo kivo, Clock::time_point now) {
    try {
        auto request = prepare(kivo, now);
        if (!request) co_return false;
        // The token goes to the origin it was meant for and, once a redirect has led elsewhere,
        // to no later hop either.
        auto sendsToken = std::make_shared<bool>(true);
        http::HopHeaders headers = [original = request->url, line = "Authorization: Bearer " + request->token,
                                    sendsToken](const Url& hop) {
            if (!platform::sameOrigin(original, hop)) *sendsToken = false;
            return *sendsToken ? std::vector<std::string>{line} : std::vector<std::string>{};
        };
        http::RedirectPolicy follow = [](const Url& next) { return permitsNativeURL(next); };
        std::string contentType = "application/json";
        std::chrono::milliseconds idle = requestIdleTimeout;
        auto response = co_await http::postFollowing(std::move(request->url), std::move(request->body),
                                                     std::move(contentType), std::move(follow), std::move(headers),
                                                     idle);
        co_return response.status >= 200 && response.status <= 299;
    } catch (...) {
        // Delivery is only a shortcut: the inbox still holds the capture.
        co_return false;
    }
}

}  // namespace

std::optional<boost::json::object> requestBody(const Kivo3PendingKivo& kivo) {
    if (!kivo.files.empty()) return std::nullopt;
    if (kivo.attachments && !kivo.attachments->empty()) return std::nullopt;
    if (kivo.audioUrl) return std::nullopt;
    if (kivo.url && !platform::text::trimmed(*kivo.url).empty()) return std::nullopt;
    if (kivo.autoRoute == true) return std::nullopt;
    if (!isNonEmpty(kivo.id)) return std::nullopt;

    boost::json::object body{
        {"id", *kivo.id},
        {"entity_type", kivo.entityType},
        {"title", kivo.title},
        {"status", "new"},
    };
    if (isNonEmpty(kivo.description)) body["description"] = *kivo.description;
    if (kivo.scheduledDateIso) body["scheduled_date"] = *kivo.scheduledDateIso;
    if (kivo.priority)
        body["signals"] = boost::json::object{{"priority", *kivo.priority == "urgent" || *kivo.priority == "high"}};
    if (isNonEmpty(kivo.destinationTarget)) {
        boost::json::object destination{{"target", *kivo.destinationTarget}, {"entityType", kivo.entityType}};
        if (isNonEmpty(kivo.destinationId) && *kivo.destinationId != *kivo.destinationTarget)
            destination["destinationId"] = *kivo.destinationId;
        if (kivo.destinationName) destination["destinationName"] = *kivo.destinationName;
        body["pending_destination"] = std::move(destination);
    }
    return body;
}

platform::Awaitable<bool> deliver(const Kivo3PendingKivo& kivo, Clock::time_point now) { return run(kivo, now); }

}  // namespace kivo::lib::Kivo3Ingest
