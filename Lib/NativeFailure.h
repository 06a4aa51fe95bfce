#pragma once
// What every handler of the bridge shares: the failure value, the required-text reader, the
// URL policy and the contract ids.

#include "Lib/NativeURLPolicy.h"
#include "platform/core/Json.h"
#include "platform/core/Task.h"

#include <boost/json/value.hpp>

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kivo::bridge {

using platform::Awaitable;
namespace json = platform::json;

// The one failure of handlers; its description is its message.
struct NativeFailure : std::runtime_error {
    NativeFailure(std::string code, std::string message)
        : std::runtime_error(message), code(std::move(code)), message(std::move(message)) {}
    std::string code;
    std::string message;
};

// The non-empty text under `key`, else "invalid_request" "Missing <key>.".
std::string requiredString(const json::object& args, std::string_view key);

// The URL policy lives beside the shared store, whose capture code applies it too.
using lib::isDevelopmentChannel;
using lib::isLiteralLoopbackHTTP;
using lib::permitsNativeURL;

// Identifiers of the object contract: any text; JSON as a bare string.
template <class Tag>
struct ContractID {
    std::string rawValue;
    bool operator==(const ContractID&) const = default;
};
struct CreateActionTag;
struct EntityTypeTag;
using CreateActionID = ContractID<CreateActionTag>;
using EntityTypeID = ContractID<EntityTypeTag>;

template <class Tag>
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const ContractID<Tag>& id) {
    v = boost::json::string(id.rawValue);
}
template <class Tag>
ContractID<Tag> tag_invoke(const boost::json::value_to_tag<ContractID<Tag>>&, const boost::json::value& v) {
    return ContractID<Tag>{std::string(v.as_string())};
}

}  // namespace kivo::bridge

template <class Tag>
struct std::hash<kivo::bridge::ContractID<Tag>> {
    std::size_t operator()(const kivo::bridge::ContractID<Tag>& id) const noexcept {
        return std::hash<std::string>{}(id.rawValue);
    }
};
