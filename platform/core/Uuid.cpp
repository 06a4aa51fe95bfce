/*
 * Makes a version 4 UUID: sixteen bytes from getrandom, with the version and variant bits stamped
 * in, printed as upper-case hex grouped 8-4-4-4-12.
 */
#include "platform/core/Uuid.h"

#include "platform/core/PlatformError.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <sys/random.h>

namespace kivo::platform {

std::string newUuidString() {
    std::array<std::uint8_t, 16> bytes{};
    // getrandom may fill fewer bytes than asked, or be interrupted, so it is called again until
    // all sixteen bytes are set.
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw PlatformError::posix(errno, "Cannot make a UUID");
        }
        done += static_cast<std::size_t>(n);
    }
    // The high nibble of byte 6 becomes 4, and the top two bits of byte 8 become 10.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);

    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

}  // namespace kivo::platform
