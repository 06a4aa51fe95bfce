#pragma once
// Rich text with attachments, as the pasteboard carries it flattened into one piece of data
// (type "com.apple.flat-rtfd").
//
// The flattened form is a POSIX ustar archive of the rich-text package folder, its members named
// relative to that folder (a leading "./" is allowed):
// - "TXT.rtf": the text, in RTF;
// - one member per attachment: a regular file, or a folder with its own members.
// The RTF marks where an attachment stands with a group
//     {{\NeXTGraphic <file name> \width<twips> \height<twips>}¬}
// (\NeXTAttachment is read the same way): the inner group names the member, and the one
// character "¬" after it is the attachment's place in the text. Members that are not regular
// files or folders (links, extended headers) are passed over, and so is every member whose name
// is absolute or climbs out of the folder with "..".

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::platform {

struct TextAttachment {
    // The name the text gives the attachment, when it gives one.
    std::optional<std::string> preferredFileName;
    // The name of the archive member found under that name.
    std::optional<std::string> fileName;
    // A regular file's bytes; none for a folder or a missing member.
    std::optional<std::string> contents;
    bool isRegularFile = false;
};

struct AttributedText {
    // The plain text, UTF-8: paragraphs end in "\n", \line gives U+2028, and U+FFFC stands
    // where each attachment stood.
    std::string text;
    // One per U+FFFC of the text, in the same order.
    std::vector<TextAttachment> attachments;
};

// None when the bytes are not such an archive (bad header checksum, a member cut short), it has
// no "TXT.rtf", or that is not RTF or nests groups too deeply. Never throws.
std::optional<AttributedText> readFlatRtfd(std::string_view bytes);

// The flattened form of an RTF text and its attachment files (name, bytes), in that order; a name
// ending in "/" is written as a folder. Throws std::invalid_argument for a name the archive
// cannot hold.
std::string writeFlatRtfd(std::string_view rtf, const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace kivo::platform
