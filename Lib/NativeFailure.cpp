/*
 * Reads a required text argument of a bridge request; a missing key, a non-string value and an
 * empty string all fail alike.
 */
#include "Lib/NativeFailure.h"

namespace kivo::bridge {

std::string requiredString(const json::object& args, std::string_view key) {
    if (auto* v = json::find(args, key); v && v->is_string() && !v->get_string().empty())
        return std::string(v->get_string());
    throw NativeFailure("invalid_request", "Missing " + std::string(key) + ".");
}

}  // namespace kivo::bridge
