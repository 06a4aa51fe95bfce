#pragma once
// The general pasteboard: a list of items, each holding data under one or more type
// identifiers ("public.utf8-plain-text", "public.html", "public.url", "public.png", ...).

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kivo::platform {

namespace pasteboard_type {
inline constexpr const char* string = "public.utf8-plain-text";
inline constexpr const char* html = "public.html";
inline constexpr const char* url = "public.url";
inline constexpr const char* fileUrl = "public.file-url";
inline constexpr const char* png = "public.png";
inline constexpr const char* jpeg = "public.jpeg";
inline constexpr const char* tiff = "public.tiff";
inline constexpr const char* gif = "com.compuserve.gif";
inline constexpr const char* bmp = "com.microsoft.bmp";
// Rich text with its attachments, flattened into one piece of data.
inline constexpr const char* rtfd = "com.apple.flat-rtfd";
inline constexpr const char* webArchive = "com.apple.webarchive";
}  // namespace pasteboard_type

struct PasteboardItem {
    // (type identifier, bytes), in the order written.
    std::vector<std::pair<std::string, std::string>> representations;
    const std::string* data(const std::string& type) const;
};

class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    virtual std::vector<PasteboardItem> items() const = 0;
    virtual void clearContents() = 0;
    virtual void writeItems(std::vector<PasteboardItem> items) = 0;

    // The first item's data of that type, as text.
    std::optional<std::string> string(const std::string& type) const;
    // PNG bytes of the first image that can be made from the pasteboard's items, or none.
    std::optional<std::string> imagePng() const;
};

// The in-process model of the general pasteboard; starts empty.
std::shared_ptr<Pasteboard> makeModelPasteboard();

}  // namespace kivo::platform
