#pragma once
// What another program shares: extension items, each with its attachments (item providers that
// deliver their content asynchronously, on threads of their own) and an optional text. On Linux
// the share program makes them from its command line.

#include "platform/core/PlatformError.h"
#include "platform/types/Image.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::platform {

// A value `loadItem` delivers.
struct ProvidedValue {
    enum class Kind { none, url, data, text, other };
    Kind kind = Kind::none;
    // The URL's absolute text, the raw bytes or the text.
    std::string content;
};

class ItemProvider {
public:
    virtual ~ItemProvider() = default;

    // Whether the provider offers a representation of `type` or of a type conforming to it.
    virtual bool hasItemConformingTo(std::string_view type) const = 0;
    // Whether it can deliver a decoded image.
    virtual bool canLoadImageObject() const = 0;
    // Its type identifiers, most preferred first.
    virtual std::vector<std::string> registeredTypeIdentifiers() const = 0;
    // A file name the sharing program proposes.
    virtual std::optional<std::string> suggestedName() const = 0;

    // Each load calls its completion exactly once, on a thread of the provider's choosing, with a
    // value or an error, and may do so before it returns.
    using ItemCompletion = std::function<void(ProvidedValue value, std::optional<PlatformError> error)>;
    virtual void loadItem(std::string type, ItemCompletion completion) = 0;
    using ImageCompletion = std::function<void(std::optional<Bitmap> image, std::optional<PlatformError> error)>;
    virtual void loadImageObject(ImageCompletion completion) = 0;
    // The path of a file of `type`, readable only until the completion returns; or none.
    using FileCompletion =
        std::function<void(std::optional<std::filesystem::path> file, std::optional<PlatformError> error)>;
    virtual void loadFileRepresentation(std::string type, FileCompletion completion) = 0;
};

struct ExtensionItem {
    std::vector<std::shared_ptr<ItemProvider>> attachments;
    // The plain text of the item's attributed content text.
    std::optional<std::string> attributedContentText;
};

}  // namespace kivo::platform
