// The bridge's own part of the review preparation: reading a pasteboard. The share program builds
// without this file.

#include "Lib/NativeReviewPreparation.h"

#include "Lib/StagedName.h"
#include "platform/clipboard/Pasteboard.h"
#include "platform/clipboard/PropertyList.h"
#include "platform/clipboard/RichText.h"
#include "platform/core/Ascii.h"
#include "platform/core/Json.h"
#include "platform/core/PlatformError.h"
#include "platform/core/Url.h"
#include "platform/files/Folders.h"
#include "platform/types/Image.h"
#include "platform/types/TypeIdentifiers.h"

#include <algorithm>

namespace kivo::lib {

using platform::PlatformError;
namespace file_error = platform::file_error;
namespace pasteboard_type = platform::pasteboard_type;

namespace {

// The local path a file URL names, or none when the text is no file URL.
std::optional<std::string> filePath(const std::string& text) {
    auto url = platform::Url::parse(text);
    if (!url || !platform::ascii::equalsIgnoringCase(url->scheme(), "file")) return std::nullopt;
    return platform::percentDecoded(url->path());
}

// The first of the item's types that holds an image.
const std::pair<std::string, std::string>* imageRepresentation(const platform::PasteboardItem& item) {
    // Representations are tried in the item's own order, so the first image-like type wins. The
    // registry is asked about conformance only for types it knows.
    for (auto& representation : item.representations) {
        auto& type = representation.first;
        if (type == pasteboard_type::png || type == pasteboard_type::tiff ||
            (platform::types::isKnown(type) && platform::types::conformsTo(type, platform::types::image)))
            return &representation;
    }
    return nullptr;
}

// The name a web resource's image is staged under.
std::string resourceName(const platform::plist::Dictionary& resource) {
    // Falls back to "image" when the resource has no URL string or it fails to parse. Otherwise it
    // returns the decoded last path component, so ".../pics/cat%201.jpg" gives "cat 1.jpg".
    auto* value = resource.find("WebResourceURL");
    auto* text = value ? value->string() : nullptr;
    if (!text) return "image";
    auto url = platform::Url::parse(*text);
    if (!url) return "image";
    return platform::percentDecoded(url->lastPathComponent());
}

}  // namespace

Kivo3PendingKivo NativeReviewPreparation::prepare(const platform::Pasteboard& pasteboard,
                                                  const std::filesystem::path& root) {
    try {
        // Two passes read the same items. The first classifies with the same tests as the second:
        // an item whose file URL names a path, or that has an image representation, counts as one
        // file and adds no link or text in either pass. Files embedded in RTFD or web archives are
        // not counted.
        prepareDirectory(root);
        // A selection too large for the inbox is refused before a file is written, as far as its
        // texts are known by then: a text embedded in an archive is known only once it is read.
        std::vector<std::string> texts, links;
        std::size_t fileItems = 0;
        for (auto& item : pasteboard.items()) {
            auto* fileUrl = item.data(pasteboard_type::fileUrl);
            if ((fileUrl && filePath(*fileUrl)) || imageRepresentation(item)) {
                ++fileItems;
                continue;
            }
            if (auto* link = item.data(pasteboard_type::url)) links.push_back(*link);
            if (auto* text = item.data(pasteboard_type::string)) texts.push_back(*text);
            else if (auto* plain = item.data(std::string(platform::types::plainText))) texts.push_back(*plain);
        }
        // The texts and links gathered here serve only the size check. The second pass gathers
        // them again, together with any embedded text, so they are emptied here to avoid counting
        // each twice.
        checkSize(texts, links, fileItems);
        texts.clear();
        links.clear();

        std::vector<Kivo3StagedFile> files;
        for (auto& item : pasteboard.items()) {
            if (auto* fileUrl = item.data(pasteboard_type::fileUrl)) {
                if (auto path = filePath(*fileUrl)) {
                    // stageFile records nothing in staged, so the path is appended here for
                    // discard(). The image paths record themselves through writePNG.
                    auto file = stageFile(*path, root, std::nullopt, platform::types::fileURL);
                    staged.push_back(root / file.filename);
                    files.push_back(std::move(file));
                    continue;
                }
            }
            if (auto* image = imageRepresentation(item)) {
                files.push_back(stagePNG(image->second, "image", root));
                continue;
            }
            if (auto* link = item.data(pasteboard_type::url)) links.push_back(*link);
            // Runs even when the item has a string, so its embedded images are staged. Its text is
            // used only when the item has neither a string nor plain text.
            auto [embeddedText, embeddedFiles] = stageEmbedded(item, root);
            files.insert(files.end(), embeddedFiles.begin(), embeddedFiles.end());
            if (auto* text = item.data(pasteboard_type::string)) texts.push_back(*text);
            else if (auto* plain = item.data(std::string(platform::types::plainText))) texts.push_back(*plain);
            else if (embeddedText) texts.push_back(std::move(*embeddedText));
        }
        return capture(texts, links, files);
    } catch (...) {
        // Removes every path recorded so far, including files staged for earlier items, and then
        // rethrows the same exception.
        discard();
        throw;
    }
}

namespace {

// Writes `png` under a fresh staged name for `name`, recording the destination in `staged` first
// so that a failed write is cleaned up with the rest.
Kivo3StagedFile writePNG(std::vector<std::filesystem::path>& staged, const std::string& png, std::string_view name,
                         const std::filesystem::path& root) {
    auto originalName = imageBaseName(name) + ".png";
    auto destination = root / stagedFileName(originalName, atomicStagedNameLimit);
    staged.push_back(destination);
    auto folder = platform::folders::openFolderToWrite(root, destination);
    platform::folders::writeAtomically(folder.fd, destination, png, 0600);
    // The record's filename is the fresh staged name. Its original name is the base name plus
    // ".png", repaired to valid UTF-8.
    return Kivo3StagedFile{destination.filename().string(), platform::json::repairUtf8(originalName), "image/png"};
}

std::string encodedOrCorrupt(const platform::Bitmap& bitmap) {
    auto png = platform::encodePng(bitmap);
    if (!png) throw PlatformError::file(file_error::readCorruptFile);
    return std::move(*png);
}

}  // namespace

Kivo3StagedFile NativeReviewPreparation::stagePNG(std::string_view data, std::string_view name,
                                                  const std::filesystem::path& root) {
    // Any format decodeImage reads is re-encoded, so a TIFF representation is staged as a PNG
    // file. Data that cannot be decoded throws readCorruptFile, which fails the whole paste.
    auto bitmap = platform::decodeImage(data);
    if (!bitmap) throw PlatformError::file(file_error::readCorruptFile);
    return writePNG(staged, encodedOrCorrupt(*bitmap), name, root);
}

std::pair<std::optional<std::string>, std::vector<Kivo3StagedFile>> NativeReviewPreparation::stageEmbedded(
    const platform::PasteboardItem& item, const std::filesystem::path& root) {
    std::vector<Kivo3StagedFile> files;
    std::optional<platform::AttributedText> richText;
    // When the flat RTFD parses, it alone is used and any web archive on the item is ignored.
    if (auto* rtfd = item.data(pasteboard_type::rtfd)) richText = platform::readFlatRtfd(*rtfd);
    if (richText) {
        for (auto& attachment : richText->attachments) {
            // Skips attachments that are not regular files or have no contents.
            if (!attachment.isRegularFile || !attachment.contents) continue;
            // Attachments that are no image (a text file, a document) stay out of the staging folder.
            auto bitmap = platform::decodeImage(*attachment.contents);
            if (!bitmap) continue;
            // The preferred file name comes first, then the file name, then "image".
            auto name = attachment.preferredFileName ? *attachment.preferredFileName
                        : attachment.fileName         ? *attachment.fileName
                                                      : std::string("image");
            // Unlike the paste's image representations, an attachment that does not decode is
            // skipped instead of failing the paste.
            files.push_back(writePNG(staged, encodedOrCorrupt(*bitmap), name, root));
        }
        // Only the marks of where attachments stood go; the rest of the text stays as written.
        static constexpr std::string_view replacement = "\xEF\xBF\xBC";
        std::string_view rest = richText->text;
        std::string text;
        text.reserve(rest.size());
        // Each occurrence is cut out and the pieces between are joined, so "a", mark, "b", mark
        // gives "ab". A text without marks is copied whole.
        for (auto at = rest.find(replacement); at != std::string_view::npos; at = rest.find(replacement)) {
            text.append(rest.substr(0, at));
            rest.remove_prefix(at + replacement.size());
        }
        text.append(rest);
        return {std::move(text), std::move(files)};
    }
    if (auto* archive = item.data(pasteboard_type::webArchive)) {
        auto parsed = platform::plist::parse(*archive);
        auto* dictionary = parsed ? parsed->dictionary() : nullptr;
        if (!dictionary) return {std::nullopt, {}};
        const platform::plist::Array* resources = nullptr;
        if (auto* value = dictionary->find("WebSubresources")) resources = value->array();
        // If any subresource is not a dictionary, every subresource is ignored, not only that one.
        if (resources && !std::all_of(resources->begin(), resources->end(),
                                      [](const platform::plist::Value& v) { return v.dictionary() != nullptr; }))
            resources = nullptr;
        if (resources) {
            for (auto& value : *resources) {
                auto& resource = *value.dictionary();
                auto* mime = resource.find("WebResourceMIMEType");
                auto* data = resource.find("WebResourceData");
                // Only resources whose MIME string begins with "image/" and that carry data are
                // decoded. A failed decode skips the resource.
                if (!mime || !mime->string() || !mime->string()->starts_with("image/") || !data || !data->data()) continue;
                auto bitmap = platform::decodeImage(data->data()->bytes);
                if (!bitmap) continue;
                files.push_back(writePNG(staged, encodedOrCorrupt(*bitmap), resourceName(resource), root));
            }
        }
    }
    // Without RTFD no text is returned, not even from a web archive. A missing, unparsable or
    // non-dictionary archive yields no files.
    return {std::nullopt, std::move(files)};
}

}  // namespace kivo::lib
