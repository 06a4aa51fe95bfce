// Flattened rich text under arbitrary bytes. The first byte chooses what the rest is: odd, the RTF
// of a package that the target archives together with three attachments (so that the RTF reader
// is reached without first guessing header checksums); even, the flattened bytes themselves.
// Invariants checked for every input that reads (the target aborts when one breaks):
// - the text and every name are valid UTF-8;
// - the text holds a U+FFFC for every attachment;
// - a regular file has contents and a file name; anything else has no contents.

#include "platform/clipboard/RichText.h"
#include "platform/core/Json.h"

#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string flat = (data[0] & 1) ? kivo::platform::writeFlatRtfd(rest, {{"a.png", std::string("\x89PNG", 4)},
                                                                           {"b c.txt", "text"},
                                                                           {"folder.pkg/", ""}})
                                     : std::string(rest);
    auto text = kivo::platform::readFlatRtfd(flat);
    if (!text) return 0;
    using kivo::platform::json::isValidUtf8;
    check(isValidUtf8(text->text));
    std::size_t marks = 0;
    for (std::size_t at = text->text.find("\xEF\xBF\xBC"); at != std::string::npos;
         at = text->text.find("\xEF\xBF\xBC", at + 3))
        ++marks;
    check(marks >= text->attachments.size());
    for (auto& attachment : text->attachments) {
        check(!attachment.preferredFileName || isValidUtf8(*attachment.preferredFileName));
        check(!attachment.fileName || isValidUtf8(*attachment.fileName));
        check(attachment.isRegularFile == attachment.contents.has_value());
        check(!attachment.isRegularFile || attachment.fileName.has_value());
    }
    return 0;
}
