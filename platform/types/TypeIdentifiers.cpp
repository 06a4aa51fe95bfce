/*
 * A compiled-in table of type identifiers, each naming its direct parents, its file name
 * extensions and at most one MIME type, with lookups over that table. Every lookup scans the table
 * in order and compares text case-insensitively. Conformance is found by walking parent names back
 * through the table. Extension and MIME lookups return the first entry, in table order, that
 * matches and also conforms to the requested parent, so the order of the rows decides which of
 * several matching types wins. MIME text is first reduced to its essence by `mimeEssence`.
 */
#include "platform/types/TypeIdentifiers.h"

#include "platform/core/Ascii.h"

#include <algorithm>
#include <array>
#include <initializer_list>

namespace kivo::platform::types {
namespace {

// One row of the registry; parent names are looked up again with `find` each time, so a parent
// missing from the table ends that branch of the walk.
struct TypeEntry {
    std::string_view identifier;
    std::initializer_list<std::string_view> parents;
    std::initializer_list<std::string_view> extensions;  // the first is the preferred one
    std::string_view mimeType;                           // empty: none
};

// The common types of documents, images, audio, video and archives. Parents name the types a
// type conforms to directly; conformance is followed transitively.
const TypeEntry kTypes[] = {
    {"public.item", {}, {}, ""},
    {"public.content", {}, {}, ""},
    {"public.data", {"public.item"}, {}, ""},
    {"public.directory", {"public.item"}, {}, ""},
    {"public.folder", {"public.directory"}, {}, ""},
    {"public.url", {"public.data"}, {}, ""},
    {"public.file-url", {"public.url"}, {}, ""},
    {"public.composite-content", {"public.content"}, {}, ""},
    {"public.archive", {"public.data"}, {}, ""},

    {"public.text", {"public.data", "public.content"}, {}, ""},
    {"public.plain-text", {"public.text"}, {"txt", "text"}, "text/plain"},
    {"public.utf8-plain-text", {"public.plain-text"}, {}, "text/plain"},
    {"public.utf16-plain-text", {"public.plain-text"}, {}, "text/plain"},
    {"public.delimited-values-text", {"public.text"}, {}, ""},
    {"public.comma-separated-values-text", {"public.delimited-values-text"}, {"csv"}, "text/csv"},
    {"public.tab-separated-values-text", {"public.delimited-values-text"}, {"tsv"}, "text/tab-separated-values"},
    {"public.html", {"public.text"}, {"html", "htm"}, "text/html"},
    {"public.xml", {"public.text"}, {"xml"}, "application/xml"},
    {"public.json", {"public.text"}, {"json"}, "application/json"},
    {"public.rtf", {"public.text"}, {"rtf"}, "text/rtf"},
    {"com.apple.rtfd", {"public.composite-content"}, {"rtfd"}, ""},
    {"com.apple.flat-rtfd", {"public.data", "public.composite-content"}, {}, ""},
    {"net.daringfireball.markdown", {"public.plain-text"}, {"md", "markdown"}, "text/markdown"},
    {"public.source-code", {"public.plain-text"}, {}, ""},
    {"public.script", {"public.source-code"}, {}, ""},
    {"public.shell-script", {"public.script"}, {"sh"}, "application/x-sh"},
    {"public.python-script", {"public.script"}, {"py"}, "text/x-python-script"},
    {"com.netscape.javascript-source", {"public.source-code"}, {"js", "mjs"}, "text/javascript"},
    {"public.css", {"public.text"}, {"css"}, "text/css"},
    {"public.vcard", {"public.text"}, {"vcf", "vcard"}, "text/vcard"},
    {"com.apple.ical.ics", {"public.text"}, {"ics"}, "text/calendar"},
    {"com.apple.webarchive", {"public.data", "public.composite-content"}, {"webarchive"}, "application/x-webarchive"},

    {"public.image", {"public.data", "public.content"}, {}, ""},
    {"public.png", {"public.image"}, {"png"}, "image/png"},
    {"public.jpeg", {"public.image"}, {"jpeg", "jpg", "jpe"}, "image/jpeg"},
    {"public.tiff", {"public.image"}, {"tiff", "tif"}, "image/tiff"},
    {"com.compuserve.gif", {"public.image"}, {"gif"}, "image/gif"},
    {"com.microsoft.bmp", {"public.image"}, {"bmp"}, "image/bmp"},
    {"com.microsoft.ico", {"public.image"}, {"ico"}, "image/vnd.microsoft.icon"},
    {"public.heic", {"public.image"}, {"heic"}, "image/heic"},
    {"public.heif", {"public.image"}, {"heif"}, "image/heif"},
    {"org.webmproject.webp", {"public.image"}, {"webp"}, "image/webp"},
    {"public.svg-image", {"public.image", "public.xml"}, {"svg"}, "image/svg+xml"},
    {"com.adobe.photoshop-image", {"public.image"}, {"psd"}, "image/vnd.adobe.photoshop"},
    {"com.truevision.tga-image", {"public.image"}, {"tga"}, "image/x-tga"},
    {"public.pbm", {"public.image"}, {"pbm"}, "image/x-portable-bitmap"},
    {"public.avif", {"public.image"}, {"avif"}, "image/avif"},

    {"public.audiovisual-content", {"public.data", "public.content"}, {}, ""},
    {"public.audio", {"public.audiovisual-content"}, {}, ""},
    {"public.mp3", {"public.audio"}, {"mp3"}, "audio/mpeg"},
    {"public.mpeg-4-audio", {"public.audio"}, {"m4a"}, "audio/mp4"},
    {"com.microsoft.waveform-audio", {"public.audio"}, {"wav", "wave"}, "audio/vnd.wave"},
    {"public.aiff-audio", {"public.audio"}, {"aiff", "aif"}, "audio/aiff"},
    {"org.xiph.flac", {"public.audio"}, {"flac"}, "audio/flac"},
    {"org.xiph.ogg-audio", {"public.audio"}, {"oga", "ogg"}, "audio/ogg"},
    {"public.movie", {"public.audiovisual-content"}, {}, ""},
    {"public.mpeg-4", {"public.movie"}, {"mp4", "mpeg4"}, "video/mp4"},
    {"com.apple.quicktime-movie", {"public.movie"}, {"mov", "qt"}, "video/quicktime"},
    {"public.avi", {"public.movie"}, {"avi"}, "video/avi"},
    {"org.webmproject.webm", {"public.movie"}, {"webm"}, "video/webm"},
    {"public.mpeg", {"public.movie"}, {"mpeg", "mpg"}, "video/mpeg"},

    {"com.adobe.pdf", {"public.data", "public.composite-content"}, {"pdf"}, "application/pdf"},
    {"public.zip-archive", {"public.archive"}, {"zip"}, "application/zip"},
    {"org.gnu.gnu-zip-archive", {"public.archive"}, {"gz", "gzip"}, "application/x-gzip"},
    {"public.tar-archive", {"public.archive"}, {"tar"}, "application/x-tar"},
    {"org.7-zip.7-zip-archive", {"public.archive"}, {"7z"}, "application/x-7z-compressed"},
    {"com.microsoft.word.doc", {"public.data", "public.composite-content"}, {"doc"}, "application/msword"},
    {"org.openxmlformats.wordprocessingml.document", {"public.zip-archive", "public.composite-content"}, {"docx"},
     "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"com.microsoft.excel.xls", {"public.data", "public.composite-content"}, {"xls"}, "application/vnd.ms-excel"},
    {"org.openxmlformats.spreadsheetml.sheet", {"public.zip-archive", "public.composite-content"}, {"xlsx"},
     "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"com.microsoft.powerpoint.ppt", {"public.data", "public.composite-content"}, {"ppt"},
     "application/vnd.ms-powerpoint"},
    {"org.openxmlformats.presentationml.presentation", {"public.zip-archive", "public.composite-content"}, {"pptx"},
     "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"org.oasis-open.opendocument.text", {"public.zip-archive", "public.composite-content"}, {"odt"},
     "application/vnd.oasis.opendocument.text"},
    {"org.oasis-open.opendocument.spreadsheet", {"public.zip-archive", "public.composite-content"}, {"ods"},
     "application/vnd.oasis.opendocument.spreadsheet"},
    {"org.idpf.epub-container", {"public.zip-archive", "public.composite-content"}, {"epub"}, "application/epub+zip"},
};

// Linear scan returning the first entry whose identifier equals the given one in any letter case,
// so "PUBLIC.PNG" finds public.png; null when none does.
const TypeEntry* find(std::string_view identifier) {
    for (const auto& entry : kTypes)
        if (ascii::equalsIgnoringCase(entry.identifier, identifier)) return &entry;
    return nullptr;
}

// Depth-first: true as soon as the entry or any ancestor equals `parent`. For public.shell-script
// against public.item it goes script, source-code, plain-text, text, data, then item at depth 6.
// The depth cap only ends a branch after the equality test, so a match at depth 17 still counts;
// it bounds the recursion should parents ever form a cycle.
bool conforms(const TypeEntry& entry, std::string_view parent, int depth) {
    if (ascii::equalsIgnoringCase(entry.identifier, parent)) return true;
    if (depth > 16) return false;
    for (auto direct : entry.parents)
        if (auto* next = find(direct); next && conforms(*next, parent, depth + 1)) return true;
    return false;
}

}  // namespace

// Unknown means absent from the table; letter case does not matter.
bool isKnown(std::string_view identifier) { return find(identifier) != nullptr; }

// An identifier missing from the table conforms to nothing, not even to itself: conformsTo("x.y",
// "x.y") is false.
bool conformsTo(std::string_view identifier, std::string_view parent) {
    auto* entry = find(identifier);
    return entry && conforms(*entry, parent, 0);
}

std::optional<std::string> typeForExtension(std::string_view extension, std::string_view parent) {
    if (extension.empty()) return std::nullopt;
    for (const auto& entry : kTypes)
        for (auto candidate : entry.extensions)
            if (ascii::equalsIgnoringCase(candidate, extension) && conforms(entry, parent, 0))
                return std::string(entry.identifier);
    return std::nullopt;
}

namespace {

// A token of RFC 2045: visible ASCII but the separators.
bool isToken(std::string_view text) {
    // The RFC 2045 tspecials. The range test also rejects space, control characters, DEL and every
    // byte from 0x80 up, whether char is signed or not.
    static constexpr std::string_view separators = "()<>@,;:\\\"/[]?=";
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return c > ' ' && c < 0x7F && separators.find(c) == std::string_view::npos;
    });
}

}  // namespace

// Cuts at the first ';', trims spaces and tabs at both ends, then requires a token on each side of
// the first '/'. " Text/Plain ; charset=utf-8" becomes "Text/Plain". Letter case is kept, and the
// result views the caller's text, which must outlive it. Blank text, "text", "text/" and "a/b/c"
// give none; in "a/b/c" the subtype "b/c" holds a separator.
std::optional<std::string_view> mimeEssence(std::string_view mime) {
    mime = mime.substr(0, mime.find(';'));
    auto first = mime.find_first_not_of(" \t");
    if (first == std::string_view::npos) return std::nullopt;
    // `first` exists, so the last non-blank character does too and the length is at least one.
    mime = mime.substr(first, mime.find_last_not_of(" \t") + 1 - first);
    auto slash = mime.find('/');
    if (slash == std::string_view::npos || !isToken(mime.substr(0, slash)) || !isToken(mime.substr(slash + 1)))
        return std::nullopt;
    return mime;
}

// Several rows share a MIME type, so the table order and `parent` decide. "text/plain" with the
// default parent gives public.plain-text, the first such row. With parent public.utf8-plain-text
// that row does not conform, and public.utf8-plain-text is returned. Rows without a MIME type are
// skipped.
std::optional<std::string> typeForMimeType(std::string_view mime, std::string_view parent) {
    auto essence = mimeEssence(mime);
    if (!essence) return std::nullopt;
    for (const auto& entry : kTypes)
        if (!entry.mimeType.empty() && ascii::equalsIgnoringCase(entry.mimeType, *essence) && conforms(entry, parent, 0))
            return std::string(entry.identifier);
    return std::nullopt;
}

// The single MIME type stored for the entry, copied out; none when the entry stores none.
std::optional<std::string> preferredMimeType(std::string_view identifier) {
    auto* entry = find(identifier);
    if (!entry || entry->mimeType.empty()) return std::nullopt;
    return std::string(entry->mimeType);
}

}  // namespace kivo::platform::types
