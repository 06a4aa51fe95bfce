/*
 * Turns the share program's arguments into extension items: paths, file URIs and web links given
 * directly, with --text and --url, become the attachments of one leading item, and each --items
 * list of JSON items follows it in order. Every attachment is an Attachment record inside a
 * SharedItemProvider, whose loads answer later on the background pool with a file URL, text, link,
 * bytes, a decoded image or a temporary file written from bytes. Anything malformed throws
 * UsageError naming the argument or the JSON position; a file is checked to be regular both when
 * named and when loaded, and the total number of files, links and texts is capped at
 * maxCaptureItems.
 */
#include "extensions/KivoNativeShare/SharedItems.h"

#include "Lib/ShareWrites.h"
#include "Lib/StagedName.h"
#include "platform/core/Ascii.h"
#include "platform/core/Background.h"
#include "platform/core/Base64.h"
#include "platform/core/Url.h"
#include "platform/files/FileMove.h"
#include "platform/files/Folders.h"
#include "platform/intents/CaptureBounds.h"
#include "platform/types/Image.h"
#include "platform/types/TypeIdentifiers.h"

#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kivo::share {

using platform::PlatformError;
using platform::ProvidedValue;
namespace file_error = platform::file_error;
namespace json = boost::json;
namespace types = platform::types;

namespace {

// The largest file read as an image: no image within the decoder's pixel limit takes more, even at
// 16 bits a channel, so a larger one is refused before it fills the memory.
constexpr std::uint64_t maxImageFileBytes = platform::maxImagePixels * 8 + (std::uint64_t{1} << 20);

// Types whose files platform::decodeImage reads.
constexpr std::string_view decodableImageTypes[] = {
    "public.png", "public.jpeg", "public.tiff", "com.compuserve.gif", "com.microsoft.bmp",
    "com.adobe.photoshop-image", "com.truevision.tga-image",
};

// The domain of the error that every load of an "error" attachment fails with, always with code 1.
constexpr const char* providerErrorDomain = "KivoItemProvider";

// One attachment: what it offers and what its loads deliver.
struct Attachment {
    // none is an attachment with no content key: its loads deliver nothing and report no error.
    enum class Kind { none, file, text, url, data, error };
    std::vector<std::string> types;
    std::optional<std::string> suggestedName;
    // Set for a file only when its extension names a decodable image type, or by the JSON "image"
    // key.
    bool canLoadImage = false;
    Kind kind = Kind::none;
    // The absolute path, the text, the URL, the bytes or the error's message.
    std::string content;
};

std::string errnoText(int error) { return std::strerror(error); }

// A type is offered when it equals one of the attachment's types, ignoring case, or when one of
// them conforms to it, so listing a type also answers for the types that type conforms to.
bool offers(const Attachment& attachment, std::string_view type) {
    return std::any_of(attachment.types.begin(), attachment.types.end(), [&](const std::string& own) {
        return platform::ascii::equalsIgnoringCase(own, type) || types::conformsTo(own, type);
    });
}

// Refuses, without opening it, what is not a regular file: a FIFO would block its reader and a
// device may act on being opened. Links are followed: the user's link stands for its file.
std::optional<PlatformError> regularFileError(const std::string& path) {
    struct stat info {};
    // stat follows links, so a link to a regular file passes and a dangling one fails with the
    // read error for its errno.
    if (::stat(path.c_str(), &info) != 0) return PlatformError::fileRead(errno, path);
    if (!S_ISREG(info.st_mode)) return PlatformError::file(file_error::readUnsupportedScheme);
    return std::nullopt;
}

// The whole content of the regular file at `path`, checked again on the opened descriptor; a file
// over `limit` bytes is refused as no image.
std::string readImageFile(const std::string& path, std::uint64_t limit) {
    // The path is resolved first and the resolved path opened with O_NOFOLLOW, so a link put in
    // place after realpath makes the open fail instead of being followed.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) throw PlatformError::fileRead(errno, path);
    if (auto error = regularFileError(resolved.get())) throw *error;
    // O_NONBLOCK keeps a file replaced by a FIFO since the check from blocking the open.
    platform::files::Fd in{::open(resolved.get(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC)};
    if (in.fd < 0) throw PlatformError::fileRead(errno, path);
    struct stat info {};
    // The type is checked again on the descriptor, which is the file actually read.
    if (::fstat(in.fd, &info) != 0) throw PlatformError::fileRead(errno, path);
    if (!S_ISREG(info.st_mode)) throw PlatformError::file(file_error::readUnsupportedScheme);
    std::string bytes;
    // Also when the file has grown since it was measured.
    int error = platform::files::readAll(in.fd, bytes, static_cast<std::size_t>(limit));
    // EFBIG means more than limit bytes; the file is refused as a corrupt image, not as a read
    // failure.
    if (error == EFBIG) throw PlatformError::file(file_error::readCorruptFile);
    if (error != 0) throw PlatformError::fileRead(error, path);
    return bytes;
}

// A private temporary folder, removed with what it holds.
struct TemporaryFolder {
    // A folder made by mkdtemp, which replaces the six X characters and creates it with mode 0700.
    std::filesystem::path path;
    TemporaryFolder() {
        auto pattern = (platform::folders::temporary() / "kivo-share-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw PlatformError::posix(errno, "Cannot create a temporary folder");
        path = pattern;
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    // Removal errors are ignored: a destructor must not throw.
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// Serves one attachment to the preparation. The attachment is held through a shared const pointer,
// so each posted load holds its own reference and may outlive the provider.
class SharedItemProvider final : public platform::ItemProvider {
public:
    explicit SharedItemProvider(Attachment attachment)
        : attachment_(std::make_shared<const Attachment>(std::move(attachment))) {}

    bool hasItemConformingTo(std::string_view type) const override { return offers(*attachment_, type); }
    bool canLoadImageObject() const override { return attachment_->canLoadImage; }
    std::vector<std::string> registeredTypeIdentifiers() const override { return attachment_->types; }
    std::optional<std::string> suggestedName() const override { return attachment_->suggestedName; }

    // failure is checked first, so an error attachment or an unoffered type never yields content;
    // a file is offered as its file URL, the other kinds as their stored content, and none as an
    // empty value without error.
    void loadItem(std::string type, ItemCompletion completion) override {
        answerLater([attachment = attachment_, type = std::move(type), completion = std::move(completion)] {
            if (auto error = failure(*attachment, type)) return completion({}, std::move(error));
            using Kind = ProvidedValue::Kind;
            switch (attachment->kind) {
            case Attachment::Kind::file: return completion({Kind::url, platform::fileUrl(attachment->content)}, {});
            case Attachment::Kind::text: return completion({Kind::text, attachment->content}, {});
            case Attachment::Kind::url: return completion({Kind::url, attachment->content}, {});
            case Attachment::Kind::data: return completion({Kind::data, attachment->content}, {});
            default: return completion({}, std::nullopt);
            }
        });
    }

    // Images decode from a file's bytes, read through readImageFile with its size limit, or
    // straight from data and text content; a URL or empty attachment gives neither image nor
    // error, and undecodable bytes give readCorruptFile.
    void loadImageObject(ImageCompletion completion) override {
        answerLater([attachment = attachment_, completion = std::move(completion)] {
            // Checked before canLoadImage, so an error attachment fails with its own message even
            // when it claims an image.
            if (attachment->kind == Attachment::Kind::error) return completion(std::nullopt, failure(*attachment, {}));
            if (!attachment->canLoadImage)
                return completion(std::nullopt, PlatformError::file(file_error::readUnknown));
            std::string bytes;
            switch (attachment->kind) {
            case Attachment::Kind::file:
                try {
                    bytes = readImageFile(attachment->content, maxImageFileBytes);
                } catch (const PlatformError& error) {
                    return completion(std::nullopt, error);
                }
                break;
            case Attachment::Kind::data:
            case Attachment::Kind::text: bytes = attachment->content; break;
            default: return completion(std::nullopt, std::nullopt);
            }
            auto image = platform::decodeImage(bytes);
            if (!image) return completion(std::nullopt, PlatformError::file(file_error::readCorruptFile));
            completion(std::move(image), std::nullopt);
        });
    }

    // A file is handed over in place after rechecking that it is still regular; data and text are
    // written to a temporary file first.
    void loadFileRepresentation(std::string type, FileCompletion completion) override {
        answerLater([attachment = attachment_, type = std::move(type), completion = std::move(completion)] {
            if (auto error = failure(*attachment, type)) return completion(std::nullopt, std::move(error));
            switch (attachment->kind) {
            case Attachment::Kind::file:
                if (auto error = regularFileError(attachment->content))
                    return completion(std::nullopt, std::move(error));
                return completion(std::filesystem::path(attachment->content), std::nullopt);
            case Attachment::Kind::data:
            case Attachment::Kind::text: return deliverAsFile(*attachment, completion);
            default: return completion(std::nullopt, std::nullopt);
            }
        });
    }

private:
    // Answers on a pool thread, never within the call: the caller may hold a lock or expect to
    // set up its wait first.
    template <class Work>
    static void answerLater(Work work) {
        boost::asio::post(platform::backgroundPool(), std::move(work));
    }

    // The error of a provider that fails, or of a type it does not offer.
    static std::optional<PlatformError> failure(const Attachment& attachment, std::string_view type) {
        // An error attachment fails every load whatever the type; an empty type, as
        // loadImageObject passes, skips the offer check.
        if (attachment.kind == Attachment::Kind::error)
            return PlatformError(providerErrorDomain, 1, attachment.content);
        if (!type.empty() && !offers(attachment, type)) return PlatformError::file(file_error::readUnknown);
        return std::nullopt;
    }

    // Bytes handed over as a file of their own, named as the sharing program proposes, that lives
    // only until the completion returns.
    static void deliverAsFile(const Attachment& attachment, const FileCompletion& completion) {
        // Held until the folder is gone: the program does not end in between.
        lib::ShareWrite write;
        // A false ShareWrite means stopShareWrites() has run and the program is ending, so nothing
        // new is written and the load reports a user cancellation.
        if (!write) return completion(std::nullopt, PlatformError::file(file_error::userCancelled));
        std::optional<TemporaryFolder> folder;
        std::filesystem::path file;
        try {
            folder.emplace();
            // Only the last path component of the proposed name is used; when that is not a valid
            // entry name, or nothing was proposed, the file is called "item".
            std::string name = attachment.suggestedName
                                   ? std::string(lib::lastPathComponent(*attachment.suggestedName))
                                   : std::string();
            if (!platform::folders::isFolderName(name)) name = "item";
            file = folder->path / name;
            // O_EXCL with O_NOFOLLOW in the fresh private folder creates a new file readable and
            // writable only by the user (0600).
            platform::files::Fd out{::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
            if (out.fd < 0) throw PlatformError::posix(errno, "Cannot write " + file.string());
            if (int error = platform::files::writeAll(out.fd, attachment.content))
                throw PlatformError::posix(error, "Cannot write " + file.string());
        } catch (const PlatformError& error) {
            return completion(std::nullopt, error);
        }
        // The completion runs while the folder exists; both are removed as this function returns,
        // so the receiver must copy or move the file inside the completion.
        completion(file, std::nullopt);
    }

    std::shared_ptr<const Attachment> attachment_;
};

// --- Reading the arguments ---

// The extension of a file name as the type registry takes it: after the last dot, where a leading
// dot (a hidden file's) does not start one.
std::string_view pathExtension(std::string_view name) {
    // Examples: "photo.JPG" gives "JPG", "archive.tar.gz" gives "gz", and ".bashrc" and "README"
    // give nothing.
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

// The absolute path of a file that is to be shared: it must be a regular file now (it is checked
// again when read).
std::string sharedFilePath(const std::string& given) {
    // Empty and NUL-holding paths are refused before any system call: a NUL would cut the C string
    // short and name another file.
    if (given.empty()) throw UsageError("An empty path names no file.");
    if (given.find('\0') != std::string::npos) throw UsageError("A path cannot hold a NUL character.");
    std::filesystem::path absolute;
    try {
        absolute = std::filesystem::absolute(given);
    } catch (const std::filesystem::filesystem_error& error) {
        throw UsageError(given + ": " + errnoText(error.code().value()));
    }
    // The folder is resolved as the system resolves it ("a/link/.." is not "a"); the file keeps the
    // name it was given, a link's included.
    std::unique_ptr<char, decltype(&std::free)> folder(::realpath(absolute.parent_path().c_str(), nullptr),
                                                        &std::free);
    if (!folder) throw UsageError(given + ": " + errnoText(errno));
    // A trailing slash leaves the file name empty, so "docs/" becomes the resolved folder itself
    // and is refused below as not a regular file.
    auto path = (std::filesystem::path(folder.get()) / absolute.filename()).string();
    struct stat info {};
    // stat follows a final link, so a link to a regular file is accepted under the link's own
    // name.
    if (::stat(path.c_str(), &info) != 0) throw UsageError(given + ": " + errnoText(errno));
    if (!S_ISREG(info.st_mode)) throw UsageError(given + ": not a regular file; only files can be shared.");
    return path;
}

// A file shared by its path: its URL first, then the type its extension names; its name is the
// one proposed, as a file manager's share proposes it (an image converted to PNG keeps it).
Attachment fileAttachment(const std::string& given) {
    Attachment attachment;
    attachment.kind = Attachment::Kind::file;
    attachment.content = sharedFilePath(given);
    // The suggested name is the path's last component, the link's name when the given path is a
    // link.
    attachment.suggestedName = std::string(lib::lastPathComponent(attachment.content));
    attachment.types.emplace_back(types::fileURL);
    auto extension = pathExtension(lib::lastPathComponent(attachment.content));
    // An unknown extension leaves only the file URL type and no image loading; canLoadImage needs
    // a type that conforms to the image type and is in decodableImageTypes, compared ignoring
    // case.
    if (auto type = types::typeForExtension(extension, types::data)) {
        auto decodable = [&](std::string_view known) { return platform::ascii::equalsIgnoringCase(*type, known); };
        attachment.canLoadImage =
            types::conformsTo(*type, types::image) &&
            std::any_of(std::begin(decodableImageTypes), std::end(decodableImageTypes), decodable);
        attachment.types.push_back(std::move(*type));
    }
    return attachment;
}

// A link attachment offers only the URL type; its content is not checked here, so each caller
// validates the URL first.
Attachment linkAttachment(std::string url) {
    Attachment attachment;
    attachment.kind = Attachment::Kind::url;
    attachment.types.emplace_back(types::url);
    attachment.content = std::move(url);
    return attachment;
}

Attachment textAttachment(std::string text) {
    Attachment attachment;
    attachment.kind = Attachment::Kind::text;
    attachment.types.emplace_back(types::utf8PlainText);
    attachment.content = std::move(text);
    return attachment;
}

// Whether `text` starts with a URI scheme and "://".
bool hasSchemeAndAuthority(std::string_view text) {
    auto colon = text.find("://");
    if (colon == 0 || colon == std::string_view::npos) return false;
    auto isAlpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (!isAlpha(text[0])) return false;
    return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [&](char c) {
        return isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    });
}

// An absolute URL: a scheme, a colon and more, with no white space or control character.
bool isAbsoluteUrl(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon + 1 == text.size()) return false;
    auto isAlpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (colon == 0 || !isAlpha(text[0])) return false;
    for (std::size_t i = 0; i < colon; ++i) {
        char c = text[i];
        if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    }
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; });
}

// The local path a file URI names: "file:" with an empty or "localhost" authority, or "file:" and
// an absolute path; percent escapes decoded.
std::string filePathOfUri(const std::string& uri) {
    // The caller matched "file:/", so at least six characters are present and skipping the five of
    // "file:" stays in range.
    std::string_view rest = std::string_view(uri).substr(5);
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        auto slash = rest.find('/');
        auto authority = rest.substr(0, slash);
        if (!authority.empty() && !platform::ascii::equalsIgnoringCase(authority, "localhost"))
            throw UsageError(uri + ": only files on this computer can be shared.");
        if (slash == std::string_view::npos) throw UsageError(uri + ": the URI names no file.");
        rest.remove_prefix(slash);
    }
    // A query or a fragment names nothing in a file system; a file manager escapes these characters.
    if (rest.empty() || rest[0] != '/' || rest.find_first_of("?#") != std::string_view::npos)
        throw UsageError(uri + ": not a file URI of a local file.");
    // The NUL check runs after decoding, since "%00" decodes to a NUL.
    auto path = platform::percentDecoded(rest);
    if (path.find('\0') != std::string::npos) throw UsageError(uri + ": a path cannot hold a NUL character.");
    return path;
}

// A file manager's or a browser's argument: a file URI, a web link or a path.
Attachment positionalAttachment(const std::string& argument) {
    // File URIs are recognised first, ignoring case; any other scheme with "://" must be http or
    // https and parse as a URL; everything else, "mailto:a@b" included, is taken as a path.
    if (platform::ascii::startsWithIgnoringCase(argument, "file:/"))
        return fileAttachment(filePathOfUri(argument));
    if (hasSchemeAndAuthority(argument)) {
        bool web = platform::ascii::startsWithIgnoringCase(argument, "http://") ||
                   platform::ascii::startsWithIgnoringCase(argument, "https://");
        if (!web) throw UsageError(argument + ": only file, http and https URIs can be shared.");
        if (!platform::Url::parse(argument) || !isAbsoluteUrl(argument))
            throw UsageError(argument + ": not a valid URL.");
        return linkAttachment(argument);
    }
    return fileAttachment(argument);
}

// --- Extension items from JSON ---

class ItemsReader {
public:
    // source_ starts every error message, as in "--items list.json: item 2: attachment 1: expected
    // an object.".
    explicit ItemsReader(std::string source) : source_(std::move(source)) {}

    std::vector<platform::ExtensionItem> read(std::string_view text) const {
        json::error_code code;
        auto document = json::parse(text, code);
        if (code) fail("", "not valid JSON (" + code.message() + ").");
        if (!document.is_array()) fail("", "expected a JSON list of extension items.");
        std::vector<platform::ExtensionItem> items;
        std::size_t index = 0;
        for (auto& value : document.as_array()) {
            // Positions count from 1 and go in front of every error of that item.
            auto where = "item " + std::to_string(++index);
            if (!value.is_object()) fail(where, "expected an object.");
            items.push_back(item(value.as_object(), where));
        }
        return items;
    }

private:
    [[noreturn]] void fail(const std::string& where, const std::string& what) const {
        throw UsageError(source_ + ": " + (where.empty() ? "" : where + ": ") + what);
    }

    // The text under `key`: null and absence alike give none.
    std::optional<std::string> text(const json::object& object, std::string_view key, const std::string& where) const {
        auto* value = object.if_contains(key);
        if (!value || value->is_null()) return std::nullopt;
        if (!value->is_string()) fail(where, "\"" + std::string(key) + "\" must be a text.");
        return std::string(value->as_string());
    }

    platform::ExtensionItem item(const json::object& object, const std::string& where) const {
        platform::ExtensionItem result;
        // Every key is checked before anything is read, so one misspelled key fails the whole list
        // even when the rest is valid.
        for (auto& entry : object)
            if (entry.key() != "attributedContentText" && entry.key() != "attachments")
                fail(where, "unknown key \"" + std::string(entry.key()) + "\".");
        result.attributedContentText = text(object, "attributedContentText", where);
        auto* attachments = object.if_contains("attachments");
        // An absent or null attachments list gives an item with none, which counts toward the
        // limit only through its text.
        if (!attachments || attachments->is_null()) return result;
        if (!attachments->is_array()) fail(where, "\"attachments\" must be a list.");
        std::size_t index = 0;
        for (auto& value : attachments->as_array()) {
            auto inner = where + ": attachment " + std::to_string(++index);
            if (!value.is_object()) fail(inner, "expected an object.");
            result.attachments.push_back(std::make_shared<SharedItemProvider>(attachment(value.as_object(), inner)));
        }
        return result;
    }

    Attachment attachment(const json::object& object, const std::string& where) const {
        static constexpr std::string_view contents[] = {"file", "text", "url", "data", "error"};
        static constexpr std::string_view others[] = {"types", "suggestedName", "image"};
        Attachment result;
        std::optional<std::string_view> content;
        // Content keys whose value is null do not count, so {"file": null, "text": "x"} is a text
        // attachment; two non-null content keys fail, naming both.
        for (auto& entry : object) {
            auto key = entry.key();
            bool isContent = std::find(std::begin(contents), std::end(contents), key) != std::end(contents);
            if (!isContent && std::find(std::begin(others), std::end(others), key) == std::end(others))
                fail(where, "unknown key \"" + std::string(key) + "\".");
            if (!isContent || entry.value().is_null()) continue;
            if (content)
                fail(where, "\"" + std::string(*content) + "\" and \"" + std::string(key) + "\" exclude each other.");
            content = key;
        }

        if (auto* list = object.if_contains("types"); list && !list->is_null()) {
            if (!list->is_array()) fail(where, "\"types\" must be a list of type identifiers.");
            // Each type must be a non-empty string; they are kept in the order given, the order of
            // preference.
            for (auto& type : list->as_array()) {
                if (!type.is_string() || type.as_string().empty())
                    fail(where, "\"types\" must be a list of type identifiers.");
                result.types.emplace_back(type.as_string());
            }
        }
        result.suggestedName = text(object, "suggestedName", where);
        if (auto* image = object.if_contains("image"); image && !image->is_null()) {
            if (!image->is_bool()) fail(where, "\"image\" must be true or false.");
            result.canLoadImage = image->as_bool();
        }
        // Without content the kind stays none: the attachment delivers nothing but keeps its
        // types, name and image flag.
        if (!content) return result;

        // text() has already refused a non-string value and null values never became content, so
        // value_or only satisfies the type.
        auto value = text(object, *content, where).value_or("");
        if (*content == "file") {
            result.kind = Attachment::Kind::file;
            try {
                result.content = sharedFilePath(value);
            } catch (const UsageError& error) {
                // A path error is raised again with the JSON position in front of sharedFilePath's
                // message.
                fail(where, error.what());
            }
        } else if (*content == "text") {
            result.kind = Attachment::Kind::text;
            result.content = std::move(value);
        } else if (*content == "url") {
            if (!isAbsoluteUrl(value)) fail(where, "\"url\" must be an absolute URL.");
            result.kind = Attachment::Kind::url;
            result.content = std::move(value);
        } else if (*content == "data") {
            // Bytes are decoded now, so bad Base64 fails while the arguments are read, not when
            // the attachment is loaded.
            auto bytes = platform::base64Decode(value);
            if (!bytes) fail(where, "\"data\" must be Base64 text.");
            result.kind = Attachment::Kind::data;
            result.content = std::move(*bytes);
        } else {
            // The remaining content key is "error": its message becomes the text every load fails
            // with.
            result.kind = Attachment::Kind::error;
            result.content = std::move(value);
        }
        return result;
    }

    std::string source_;
};

// The whole of a file the user named (a pipe included: `--items <(...)`).
std::string readItemsFile(const std::string& path) {
    // No O_NONBLOCK: a pipe such as one from process substitution is read until its writer closes
    // it.
    platform::files::Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
    if (in.fd < 0) throw UsageError("--items " + path + ": " + errnoText(errno));
    std::string text;
    if (int error = platform::files::readAll(in.fd, text)) throw UsageError("--items " + path + ": " + errnoText(error));
    return text;
}

}  // namespace

// Arguments are read left to right: positional ones, --text and --url go into direct, each --items
// list into listed; the result is direct, only when it has attachments, followed by the listed
// items. For "a.png --items x.json" with two items in x.json the result is a.png's item, then item
// 1, then item 2.
std::vector<platform::ExtensionItem> sharedItems(const std::vector<std::string>& arguments,
                                                 std::istream& standardInput) {
    platform::ExtensionItem direct;
    std::vector<platform::ExtensionItem> listed;
    // The files, links and texts shared, counted as they come: a share holds as many as every
    // other way into the inbox takes.
    std::size_t shared = 0;
    auto count = [&shared](std::size_t more) {
        shared += more;
        // The count is checked on each addition, so an over-long command line fails before later
        // files are even checked.
        if (shared > platform::intents::maxCaptureItems)
            throw UsageError("Share at most " + platform::intents::withSeparators(platform::intents::maxCaptureItems) +
                             " files, links and texts at once.");
    };
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const auto& argument = arguments[i];
        // A lone "-" and anything after "--" are positional: "-" is taken as a file named "-", not
        // as standard input.
        if (optionsEnded || argument.empty() || argument[0] != '-' || argument == "-") {
            count(1);
            direct.attachments.push_back(std::make_shared<SharedItemProvider>(positionalAttachment(argument)));
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        // Only the exact spellings are options; "--text=x" is refused as unknown.
        if (argument != "--text" && argument != "--url" && argument != "--items")
            throw UsageError("Unknown option " + argument + "; see --help.");
        if (i + 1 == arguments.size()) throw UsageError(argument + " needs a value; see --help.");
        // The value is taken as it stands even when it begins with "-": "--text --help" shares the
        // text "--help".
        const auto& value = arguments[++i];
        // --items counts what its JSON holds instead, after parsing: each attachment plus one for
        // an attributed content text.
        if (argument != "--items") count(1);
        if (argument == "--text") {
            direct.attachments.push_back(std::make_shared<SharedItemProvider>(textAttachment(value)));
        } else if (argument == "--url") {
            if (!isAbsoluteUrl(value)) throw UsageError("--url " + value + ": not an absolute URL.");
            direct.attachments.push_back(std::make_shared<SharedItemProvider>(linkAttachment(value)));
        } else {
            std::string text;
            // Standard input is read to its end, so a second "--items -" reads an empty text and
            // fails as not valid JSON.
            if (value == "-") {
                text.assign(std::istreambuf_iterator<char>(standardInput), {});
            } else {
                text = readItemsFile(value);
            }
            auto items = ItemsReader("--items " + value).read(text);
            for (auto& item : items) count(item.attachments.size() + (item.attributedContentText ? 1 : 0));
            std::move(items.begin(), items.end(), std::back_inserter(listed));
        }
    }

    std::vector<platform::ExtensionItem> items;
    if (!direct.attachments.empty()) items.push_back(std::move(direct));
    std::move(listed.begin(), listed.end(), std::back_inserter(items));
    return items;
}

// The text runProgram prints for --help, ahead of programHelp().
std::string usage() {
    return R"(Usage: KivoNativeShare [FILE | URI | OPTION]...
Shares files, links and texts with Kivo as one kivo in its inbox, ready for review.

Every FILE, URI, --text and --url together make one shared item whose attachments keep their
order, as a share of several files selected together does: a link that only repeats an image's
address is dropped, and every attachment must succeed for the share to succeed.

  FILE            a regular file; a relative path is taken from the working directory
  file:///PATH    a file on this computer (percent escapes decoded; host empty or "localhost")
  http://URL, https://URL
                  a link
  --text TEXT     a text
  --url URL       a link, of any absolute URL
  --items FILE    extension items described in JSON, read from FILE, or from standard input
                  for "-"; they follow the item above, in the order given
  --              what follows is a FILE or URI, even when it begins with "-"
  --help          show this help and exit

The JSON of --items is a list of extension items:
  [{"attributedContentText": "TEXT",           (optional)
    "attachments": [                             (optional)
      {"types": ["public.jpeg", ...],            type identifiers, most preferred first
       "suggestedName": "NAME",                  (optional) a file name to propose
       "image": true,                            (optional) it can deliver an image object
       and at most one of
       "file": "PATH"       a regular file: its file URL, its path, or its decoded image
       "text": "TEXT"       a text
       "url": "URL"         a link
       "data": "BASE64"     bytes, also as a file of their own or as an image
       "error": "MESSAGE"   every load fails with MESSAGE
      }, ...]}, ...]
An attachment without any of the last five delivers nothing. Relative paths are taken from the
working directory.

One share holds at most 100,000 files, links and texts together, as every way into the inbox
does; what it stages must also fit one inbox entry.
)";
}

}  // namespace kivo::share
