#pragma once
// The pasteboard: a list of items, each holding data under one or more type identifiers
// ("public.utf8-plain-text", "public.html", "public.url", "public.png", ...), with the formats it
// carries flattened (rich text with attachments, property lists). Real implementation: the X
// CLIPBOARD selection through XCB (XcbPasteboard.cpp); tests swap in the in-memory pasteboard.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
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
    // May block (a desktop pasteboard asks another program) unless readsWithoutWaiting().
    virtual std::vector<PasteboardItem> items() const = 0;
    // As items(), giving up with what it has once `stop` is requested.
    virtual std::vector<PasteboardItem> itemsUntil(std::stop_token) const { return items(); }
    virtual void clearContents() = 0;
    virtual void writeItems(std::vector<PasteboardItem> items) = 0;
    // Whether items() answers at once from memory, so that a caller may read it in place.
    virtual bool readsWithoutWaiting() const { return false; }

    // The first item's data of that type, as text.
    std::optional<std::string> string(const std::string& type) const { return string(items(), type); }
    static std::optional<std::string> string(const std::vector<PasteboardItem>& items, const std::string& type);
    // PNG bytes of the first image that can be made from the pasteboard's items, or none.
    std::optional<std::string> imagePng() const { return imagePng(items()); }
    static std::optional<std::string> imagePng(const std::vector<PasteboardItem>& items);
};

// The in-process model of the general pasteboard; starts empty.
std::shared_ptr<Pasteboard> makeModelPasteboard();

struct XcbPasteboardOptions {
    // The X display to read; none reads $DISPLAY.
    std::optional<std::string> display;
    // How long the clipboard's owner may take to deliver one target, from the request to the
    // last INCR part. An owner that misses it is asked nothing more in that read.
    std::chrono::milliseconds targetLimit = std::chrono::seconds(2);
    // Data of one target beyond this size is left out: as much as the largest image that can be
    // decoded takes as a bitmap.
    std::size_t maxTargetBytes = std::size_t{256} << 20;
};

// The desktop's CLIPBOARD selection, read through an X connection of each read's own: the
// targets UTF8_STRING or "text/plain;charset=utf-8" (plain text), "text/html", "text/uri-list"
// (file URLs and URLs, one item each in order; the first item also holds the other types) and
// the first of "image/png", "image/tiff", "image/bmp", "image/jpeg", "image/gif" that the owner
// delivers; an image that does not decode gives way to the next of those offered. Texts are
// repaired to valid UTF-8. Without a display, or without an owner, the pasteboard is empty; a
// target the owner does not deliver in time is left out, and so is every target after it. A
// stopped read closes its connection at once. Read-only: clearContents and writeItems do
// nothing, as the clipboard belongs to the program that set it.
std::shared_ptr<Pasteboard> makeXcbPasteboard(XcbPasteboardOptions options = {});

}  // namespace kivo::platform
