#include "Lib/NativeInboxEnvelope.h"

#include "Lib/RecordJson.h"
#include "platform/core/PlatformError.h"

#include <boost/json/monotonic_resource.hpp>

#include <exception>

namespace kivo::lib {

namespace rj = recordjson;
using boost::json::object;

std::optional<object> NativeInboxEnvelope::toJSON() const {
    object o;
    o.reserve(6);
    o.emplace("id", id);
    rj::put(o, "userId", userId);
    o.emplace("review", review);
    if (capture) {
        auto written = capture->toJSON();
        if (!written) return std::nullopt;
        o.emplace("capture", std::move(*written));
    }
    if (mutation) {
        auto written = mutation->toJSON();
        if (!written) return std::nullopt;
        o.emplace("mutation", std::move(*written));
    }
    if (uploadedAssets) {
        object byIndex;
        byIndex.reserve(uploadedAssets->size());
        for (auto& [index, asset] : *uploadedAssets) byIndex.emplace(index, rj::stringMap(asset));
        o.emplace("uploadedAssets", std::move(byIndex));
    }
    return o;
}

std::optional<NativeInboxEnvelope> NativeInboxEnvelope::fromJSON(const boost::json::value& v) {
    auto* o = v.if_object();
    NativeInboxEnvelope envelope;
    if (!o || !rj::readRequired(*o, "id", envelope.id) || !rj::readOptional(*o, "userId", envelope.userId) ||
        !rj::readRequired(*o, "review", envelope.review) || !rj::readOptional(*o, "capture", envelope.capture) ||
        !rj::readOptional(*o, "mutation", envelope.mutation) ||
        !rj::readOptional(*o, "uploadedAssets", envelope.uploadedAssets))
        return std::nullopt;
    return envelope;
}

std::string NativeInboxEnvelope::encode() const {
    // Text that is not UTF-8 would give a file that no reader can decode, which would stall the
    // whole listing: such an envelope is refused like a non-finite time.
    std::optional<std::string> text;
    if (auto o = toJSON()) text = rj::serialize(*o);
    if (!text) throw platform::PlatformError::file(platform::file_error::coderInvalidValue);
    return std::move(*text);
}

std::optional<NativeInboxEnvelope> NativeInboxEnvelope::decode(std::string_view text) {
    try {
        // A listing decodes up to 50 envelopes on every call: the parsed document lives in one
        // arena, mostly on the stack, and is dropped at once.
        unsigned char buffer[4096];
        boost::json::monotonic_resource arena(buffer);
        auto document = rj::parse(text, &arena);
        if (!document) return std::nullopt;
        return fromJSON(*document);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace kivo::lib
