#pragma once
// Types of content: the registry of uniform type identifiers (which types exist, what they
// conform to, their file name extensions and MIME types; a compiled-in table of the common
// types), and images decoded to bitmaps and encoded as PNG (Image.h).

#include <optional>
#include <string>
#include <string_view>

namespace kivo::platform::types {

inline constexpr std::string_view item = "public.item";
inline constexpr std::string_view data = "public.data";
inline constexpr std::string_view content = "public.content";
inline constexpr std::string_view text = "public.text";
inline constexpr std::string_view plainText = "public.plain-text";
inline constexpr std::string_view utf8PlainText = "public.utf8-plain-text";
inline constexpr std::string_view image = "public.image";
inline constexpr std::string_view png = "public.png";
inline constexpr std::string_view tiff = "public.tiff";
inline constexpr std::string_view url = "public.url";
inline constexpr std::string_view fileURL = "public.file-url";
inline constexpr std::string_view folder = "public.folder";

// Whether the registry knows the identifier (exact, case-insensitive as identifiers are).
bool isKnown(std::string_view identifier);
// Whether `identifier` is `parent` or conforms to it through the table; unknown types conform to
// nothing.
bool conformsTo(std::string_view identifier, std::string_view parent);
// The type that a file name extension (without the dot, any letter case) names among the types
// conforming to `parent`; none when the extension names no such type.
std::optional<std::string> typeForExtension(std::string_view extension, std::string_view parent = data);
// The type/subtype of a MIME type, without its parameters and the white space around it; none
// when the text is not of that form.
std::optional<std::string_view> mimeEssence(std::string_view mime);
// The type that a MIME type names among the types conforming to `parent`, by its essence in any
// letter case ("Text/Plain; charset=utf-8" is text/plain); none when it names no such type.
std::optional<std::string> typeForMimeType(std::string_view mime, std::string_view parent = data);
// The type's preferred MIME type; none for unknown types and for types without one.
std::optional<std::string> preferredMimeType(std::string_view identifier);

}  // namespace kivo::platform::types
