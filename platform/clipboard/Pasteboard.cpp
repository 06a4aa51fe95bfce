/*
 * Implements the pasteboard's shared reading helpers and an in-memory pasteboard. The static
 * helpers work on a list of items already fetched, so the instance wrappers in the header call
 * items() once and pass the result here. The model pasteboard keeps its items behind a mutex.
 * Writes append after whatever is already there until clearContents empties the list.
 */
#include "platform/clipboard/Pasteboard.h"

#include "platform/types/Image.h"

#include <mutex>
#include <string_view>

namespace kivo::platform {

// Linear search in write order: the first representation with that type wins. The pointer stays
// valid only as long as the item does.
const std::string* PasteboardItem::data(const std::string& type) const {
    for (auto& [t, bytes] : representations)
        if (t == type) return &bytes;
    return nullptr;
}

std::optional<std::string> Pasteboard::string(const std::vector<PasteboardItem>& items, const std::string& type) {
    if (items.empty()) return std::nullopt;
    if (auto* bytes = items.front().data(type)) return *bytes;
    return std::nullopt;
}

namespace {

bool isImageType(std::string_view type) {
    using namespace pasteboard_type;
    return type == png || type == jpeg || type == gif || type == bmp || type == tiff;
}

}  // namespace

// Tries every image representation of every item in order, skipping any that fails to decode or
// encode, so a broken PNG gives way to a JPEG after it.
std::optional<std::string> Pasteboard::imagePng(const std::vector<PasteboardItem>& items) {
    for (auto& item : items)
        for (auto& [type, bytes] : item.representations) {
            if (!isImageType(type)) continue;
            // Re-encoded even when already PNG, so the result never carries a source's oddities.
            if (auto bitmap = decodeImage(bytes))
                if (auto encoded = encodePng(*bitmap)) return encoded;
        }
    return std::nullopt;
}

namespace {

class ModelPasteboard final : public Pasteboard {
public:
    std::vector<PasteboardItem> items() const override {
        std::lock_guard lock(mutex_);
        // Returns a copy taken under the lock, so a caller never sees a write half done.
        return items_;
    }
    void clearContents() override {
        std::lock_guard lock(mutex_);
        items_.clear();
    }
    void writeItems(std::vector<PasteboardItem> items) override {
        std::lock_guard lock(mutex_);
        // Appends rather than replaces; a caller that wants only its own items calls clearContents
        // first.
        for (auto& item : items) items_.push_back(std::move(item));
    }
    bool readsWithoutWaiting() const override { return true; }

private:
    mutable std::mutex mutex_;
    std::vector<PasteboardItem> items_;
};

}  // namespace

std::shared_ptr<Pasteboard> makeModelPasteboard() { return std::make_shared<ModelPasteboard>(); }

}  // namespace kivo::platform
