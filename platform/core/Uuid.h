#pragma once
// Random (version 4) UUIDs.

#include <string>

namespace kivo::platform {

// A fresh UUID as upper-case text, "E621E1F8-C36C-495A-93FC-0C247A3E6E5F". Throws PlatformError
// when the system has no random bytes to give.
std::string newUuidString();

}  // namespace kivo::platform
