#pragma once
// What one capture may gather, the same at every door it comes in by: the capture intent's
// attachments, a Services selection and a share. Files are opened one at a time, so what a capture
// costs is bounded by what it writes (the envelope's size, the bytes copied); the count bound only
// keeps a call's list in proportion and sits far above a large folder of files.

#include <cstddef>
#include <string>

namespace kivo::platform::intents {

// Files, links and texts of one capture together.
inline constexpr std::size_t maxCaptureItems = 100'000;

// "34,603,008": how bounds are written for the user.
inline std::string withSeparators(std::size_t number) {
    auto digits = std::to_string(number);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace kivo::platform::intents
