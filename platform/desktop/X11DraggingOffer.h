#pragma once
// What an XDND session offers its targets, and how each of its types is written: the items'
// texts, their links as browsers carry them, and the promised files by direct save (XDS).

#include "platform/desktop/Dragging.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::platform::x11drag {

// The type by which the drop target asks for the files: XDS.
inline constexpr std::string_view kDirectSave = "XdndDirectSave0";

// Gathered from a drag's items on the main actor.
struct Offer {
    struct Promise {
        std::shared_ptr<FilePromiseDelegate> delegate;
        std::string name;
    };
    struct Link {
        std::string url;
        std::string title;
    };

    static Offer gather(const std::vector<DraggingItem>& items);

    // The types offered, in the order targets hear them: the texts first.
    std::vector<std::string_view> types() const;
    // The data of an offered type that is given at once (the texts and links); none for the
    // files, which are written, and for a type not offered.
    std::optional<std::string> data(std::string_view type) const;

    std::string text;
    // In item order.
    std::vector<Link> links;
    std::vector<Promise> promises;
    DragImage image;
};

// The local path a "file:" URI names; none for another scheme or another machine.
std::optional<std::string> localPath(std::string_view uri);

}  // namespace kivo::platform::x11drag
