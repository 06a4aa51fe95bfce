/*
 * Starts drag-outs of captures from an ongoing left-button drag. `install` adds a local monitor
 * that records every left-mouse-down or dragged event. `start` requires the left button still to
 * be pressed and the recorded event's window to exist. It then reads 1 to 50 items and builds one
 * text item per capture plus one `NativeFilePromise` per permitted attachment. Next it registers
 * the promises in `promises` and `currentPromises` and begins the session with itself as source.
 * `sessionEnded` drops the promises when nothing was dropped; otherwise each finished write calls
 * `removePromise`.
 */
#include "Features/NativeDrag.h"

#include "Features/NativeFilePromise.h"
#include "Lib/KivoSharedDefaults.h"
#include "Lib/NativeFailure.h"
#include "platform/clipboard/Pasteboard.h"
#include "platform/core/Background.h"
#include "platform/core/MainActor.h"
#include "platform/core/Platform.h"
#include "platform/core/Text.h"
#include "platform/core/Url.h"
#include "platform/core/Uuid.h"
#include "platform/desktop/Windows.h"
#include "platform/types/TypeIdentifiers.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <utility>

namespace kivo::features {

using bridge::NativeFailure;
using platform::DragOperation;
using platform::EventType;
using platform::MainActor;
namespace json = platform::json;

namespace {

// This matches the "between 1 and 50" message that `readItems` throws.
constexpr std::size_t maximumItems = 50;
// In production, file URLs with this path prefix are moved to the production API origin.
constexpr std::string_view apiPrefix = "/api/kivo3/";

[[noreturn]] void unavailable() { throw NativeFailure("drag_unavailable", "The pointer drag has ended."); }

// The items when they are 1 to 50 objects.
const json::array& readItems(const json::object& args) {
    // A missing or non-array value, any non-object element, an empty list or 51 items all give the
    // same "invalid_request".
    auto* value = json::find(args, "items");
    const json::array* items = value && value->is_array() ? &value->get_array() : nullptr;
    bool readable = items && std::all_of(items->begin(), items->end(), [](auto& item) { return item.is_object(); });
    if (!readable || items->empty() || items->size() > maximumItems)
        throw NativeFailure("invalid_request", "Select between 1 and 50 captures to drag.");
    return *items;
}

// An item's files; none at all when any of them is not an object of texts alone.
std::vector<const json::object*> readFiles(const json::object& item) {
    // One non-string field, such as a numeric size, drops every file of the item. A missing
    // "files" key gives none, and the capture is still dragged as text.
    auto* value = json::find(item, "files");
    if (!value || !value->is_array()) return {};
    std::vector<const json::object*> files;
    for (auto& file : value->get_array()) {
        if (!file.is_object()) return {};
        for (auto& field : file.get_object())
            if (!field.value().is_string()) return {};
        files.push_back(&file.get_object());
    }
    return files;
}

// The last component of `name` read as a file-system path: what follows the last "/" once
// trailing ones are dropped; a name of slashes alone is the root's "/".
std::string lastPathComponent(std::string_view name) {
    // For example, "docs/a.pdf" gives "a.pdf", "a/b/" gives "b", "///" gives "/" and "" gives "".
    auto end = name.find_last_not_of('/');
    if (end == std::string_view::npos) return name.empty() ? std::string() : std::string("/");
    auto slash = name.rfind('/', end);
    auto start = slash == std::string_view::npos ? 0 : slash + 1;
    return std::string(name.substr(start, end + 1 - start));
}

// Title and body are joined by a blank line; when one is empty the other stands alone.
std::string plainText(const std::string& title, const std::string& body) {
    if (title.empty()) return body;
    if (body.empty()) return title;
    return title + "\n\n" + body;
}

}  // namespace

NativeDrag& NativeDrag::shared() {
    return platform::MainActorShared<NativeDrag>::get([] { return new NativeDrag; });
}

void NativeDrag::replaceShared(std::unique_ptr<NativeDrag> drag) {
    platform::MainActorShared<NativeDrag>::replace(std::move(drag));
}

void NativeDrag::install() {
    MainActor::assertOnMain();
    // The monitor token guards against adding a second monitor.
    if (monitor) return;
    // What drops of earlier versions left in the cache, once a day has passed; without a thread
    // for it, at a later boot.
    try {
        // The drops folder is resolved here and captured by value; a pool that cannot start a
        // thread is ignored, so `install` never throws.
        boost::asio::post(platform::backgroundPool(),
                          [drops = platform::dropsFolder()] { platform::removeOldDropFolders(drops); });
    } catch (const platform::ThreadError&) {
    }
    auto& events = platform::Platform::current().eventMonitor;
    // Without an event monitor no event is recorded, so every later `start` throws
    // "drag_unavailable".
    if (!events) return;
    auto mask = platform::eventMask(EventType::leftMouseDown) | platform::eventMask(EventType::leftMouseDragged);
    // The handler returns the event unchanged, so the application still receives it.
    monitor = events->addLocalMonitor(mask, [this](const platform::MouseEvent& event) {
        lastEvent = event;
        return std::optional(event);
    });
}

void NativeDrag::start(const json::object& args) {
    MainActor::assertOnMain();
    auto& platform = platform::Platform::current();
    auto windows = platform.windowServer;
    auto sessions = platform.dragSessions;
    // Every pointer check comes before `readItems`, so a bad request made with no drag under way
    // reports "drag_unavailable".
    if (active || !windows || !sessions) unavailable();
    if (!(windows->pressedMouseButtons() & platform::leftMouseButton)) unavailable();
    if (!lastEvent || !lastEvent->windowNumber) unavailable();
    auto window = windows->window(*lastEvent->windowNumber);
    if (!window || !window->contentView) unavailable();

    const auto& items = readItems(args);

    // In production the backend is always the production origin; otherwise it is "backendUrl", or
    // empty when that is absent.
    bool production = lib::KivoSharedDefaults::isProduction();
    std::string backend = production ? std::string(lib::KivoSharedDefaults::productionAPIOrigin)
                                     : json::optionalString(args, "backendUrl").value_or("");
    auto token = json::optionalString(args, "token");
    auto productionOrigin = platform::Url::parse(lib::KivoSharedDefaults::productionAPIOrigin);

    // The pointer goes from screen to window to content-view coordinates, and every item's frame
    // starts there.
    auto inWindow = platform::convertFromScreen(*window, windows->mouseLocation());
    auto point = platform::convertToContentView(*window, inWindow);

    // Everything is made first and put in place after, so that a failure part way changes
    // nothing.
    std::vector<platform::DraggingItem> dragging;
    std::vector<std::shared_ptr<NativeFilePromise>> made;
    for (const auto& element : items) {
        const auto& item = element.get_object();
        auto title = json::optionalString(item, "title").value_or("Kivo");
        auto body = json::optionalString(item, "body").value_or("");

        platform::DragPasteboardItem text;
        text.setString(plainText(title, body), platform::pasteboard_type::string);
        if (auto link = json::optionalString(item, "url")) text.setString(*link, platform::pasteboard_type::url);
        auto image = dragImage(title);
        // Every item, text or file, shares this frame at the pointer, sized by the 240 × 40 image.
        platform::Rect frame{point, image.size};
        dragging.push_back({std::move(text), frame, image});

        for (const auto* file : readFiles(item)) {
            auto address = json::optionalString(*file, "url");
            auto url = address ? platform::Url::parse(*address) : std::nullopt;
            // A missing or unparsable URL skips only this file.
            if (!url) continue;
            // A rewrite that fails keeps the original URL.
            if (production && productionOrigin && url->path().starts_with(apiPrefix))
                if (auto rewritten = url->replacingOrigin(*productionOrigin)) url = std::move(rewritten);
            // The permission check runs after any rewrite, so it checks the URL that will be
            // downloaded.
            if (!bridge::permitsNativeURL(*url)) continue;

            auto name = lastPathComponent(json::optionalString(*file, "name").value_or("Attachment"));
            auto mime = json::optionalString(*file, "mimeType").value_or("application/octet-stream");
            // A MIME type with no known file type falls back to the generic data type.
            auto type = platform::types::typeForMimeType(mime).value_or(std::string(platform::types::data));
            auto promise = std::make_shared<NativeFilePromise>(platform::newUuidString(), std::move(*url),
                                                               std::move(name), std::move(mime), backend, token);
            dragging.push_back({platform::FilePromiseProvider{std::move(type), promise}, frame, image});
            made.push_back(std::move(promise));
        }
    }

    // `active` was false, so the previous session has ended. Its promises stay in `promises` until
    // their writes finish.
    currentPromises.clear();
    for (auto& promise : made) {
        currentPromises.push_back(promise->id);
        promises.emplace(promise->id, std::move(promise));
    }
    // Setting `active` before beginning refuses any `start` made while the session begins.
    active = true;
    try {
        sessions->beginDraggingSession(*lastEvent->windowNumber, std::move(dragging), *lastEvent, *this);
    } catch (...) {
        // Nothing is dragged (no thread for the session): its promises go, and a later drag may
        // begin.
        active = false;
        for (const auto& id : currentPromises) promises.erase(id);
        currentPromises.clear();
        throw;
    }
}

void NativeDrag::removePromise(const std::string& id) {
    MainActor::assertOnMain();
    promises.erase(id);
}

// Only copying is offered to drop targets.
DragOperation NativeDrag::sourceOperationMask(platform::DraggingContext) { return DragOperation::copy; }

void NativeDrag::sessionEnded(platform::Point, DragOperation operation) {
    MainActor::assertOnMain();
    active = false;
    // Without a drop no target will ask for the files; after one, each write removes its own.
    if (operation == DragOperation::none)
        for (const auto& id : currentPromises) promises.erase(id);
    currentPromises.clear();
}

platform::DragImage NativeDrag::dragImage(std::string_view title) {
    platform::DragImage image;
    image.size = {240, 40};
    image.cornerRadius = 12;
    image.backgroundColor = platform::controlBackgroundColor;
    // Long titles are cut to 36 leading characters, since the image stays 240 × 40 whatever the
    // title.
    image.text = platform::text::leadingCharacters(title, 36);
    image.textOrigin = {12, 11};
    image.fontSize = 13;
    image.fontWeight = platform::DragImage::Weight::semibold;
    image.textColor = platform::labelColor;
    return image;
}

}  // namespace kivo::features
