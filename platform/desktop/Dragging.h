#pragma once
// Dragging sessions that carry pasteboard items and promised files out of the application: on X11
// an XDND source of the library's own with the direct-save protocol (XDS) for promised files;
// the model, which records what a session carries and lets a host or a test play the drop, stands
// in for tests. A native Wayland host has none: a second connection cannot start a drag there.

#include "platform/core/PlatformError.h"
#include "platform/desktop/EventMonitor.h"
#include "platform/desktop/Windows.h"

#include <boost/asio/any_io_executor.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kivo::platform {

enum class DragOperation : std::uint32_t { none = 0, copy = 1, link = 2, generic = 4, move = 16, remove = 32 };

enum class DraggingContext { outsideApplication, withinApplication };

// A drag image as drawn: a rounded rectangle over the whole image, one line of text on it.
// Colours are the window system's named colours, resolved when it draws.
struct DragImage {
    enum class Weight { regular, semibold, bold };

    Size size;
    double cornerRadius = 0;
    std::string backgroundColor;
    std::string text;
    // From the image's lower-left corner.
    Point textOrigin;
    double fontSize = 0;
    Weight fontWeight = Weight::regular;
    std::string textColor;

    bool operator==(const DragImage&) const = default;
};

// Named colours of the window system.
inline constexpr std::string_view controlBackgroundColor = "controlBackgroundColor";
inline constexpr std::string_view labelColor = "labelColor";

// Strings of a pasteboard item: (type identifier, text), in the order set.
struct DragPasteboardItem {
    std::vector<std::pair<std::string, std::string>> strings;
    void setString(std::string text, std::string type);
    const std::string* string(std::string_view type) const;
};

// Called exactly once by a provider with the outcome of one write: none after the file is in
// place, else why it is not.
using PromiseCompletionHandler = std::function<void(std::optional<PlatformError>)>;

// The folder a drop target named for the files of one drop, shared by the drop's writes: opened
// once, by the first write that needs it, so that every file of the drop goes into the folder the
// target meant even when its path is renamed or replaced by a link meanwhile.
class DropFolder {
public:
    // `target`: the drop target's process, where it is known, whose view of the files may not be
    // this process's (a sandbox with folders of its own).
    explicit DropFolder(std::filesystem::path path, std::optional<pid_t> target = std::nullopt)
        : path_(std::move(path)), target_(target) {}
    ~DropFolder();
    DropFolder(const DropFolder&) = delete;
    DropFolder& operator=(const DropFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Any thread. The folder's descriptor, which stays open as long as this object. The first
    // call opens it and runs `prepare` on it before any call returns it; later calls give the same
    // descriptor, or fail as the first did. Throws PlatformError; EXDEV where the target's process
    // can be seen and its path names another folder there than here (files written here would
    // land where the target does not look).
    int open(const std::function<void(int folder)>& prepare = {});

private:
    const std::filesystem::path path_;
    const std::optional<pid_t> target_;
    std::mutex mutex_;
    bool opened_ = false;
    int fd_ = -1;
    int error_ = 0;
};

// What provides the file of a promise.
class FilePromiseDelegate {
public:
    virtual ~FilePromiseDelegate() = default;
    // Main actor: where write requests run.
    virtual boost::asio::any_io_executor operationQueue() = 0;
    // Main actor: the name of the file the promise will create.
    virtual std::string fileName(std::string_view fileType) = 0;
    // On the operation queue: writes the file into the folder `destination` and calls
    // `completion` when done. May return before it is done.
    virtual void writePromise(std::shared_ptr<DropFolder> destination, PromiseCompletionHandler completion) = 0;
};

// A promised file of one type; the provider does not keep its delegate alive.
struct FilePromiseProvider {
    std::string fileType;
    std::weak_ptr<FilePromiseDelegate> delegate;
};

struct DraggingItem {
    std::variant<DragPasteboardItem, FilePromiseProvider> writer;
    // In the content view's coordinates.
    Rect frame;
    DragImage image;
};

class DraggingSource {
public:
    virtual ~DraggingSource() = default;
    // Main actor.
    virtual DragOperation sourceOperationMask(DraggingContext context) = 0;
    // Main actor: the session ended at `screenPoint`; `operation` none when nothing was dropped.
    virtual void sessionEnded(Point screenPoint, DragOperation operation) = 0;
};

class DragSessions {
public:
    virtual ~DragSessions() = default;
    // Main actor. Begins a session from the content view of `window`, started by `event`; the
    // source must outlive the session.
    virtual void beginDraggingSession(std::int64_t window, std::vector<DraggingItem> items, const MouseEvent& event,
                                      DraggingSource& source) = 0;
};

// Records every session; a host or a test ends it, with or without a drop.
class ModelDragSessions : public DragSessions {
public:
    struct Session {
        std::int64_t window = 0;
        MouseEvent event;
        std::vector<DraggingItem> items;
        DraggingSource* source = nullptr;
        bool ended = false;
    };
    // The outcome of one promise's write: the item's index in its session and the error.
    using WriteReport = std::function<void(std::size_t item, std::optional<PlatformError> error)>;

    void beginDraggingSession(std::int64_t window, std::vector<DraggingItem> items, const MouseEvent& event,
                              DraggingSource& source) override;

    // Main actor. Sessions in the order they began.
    const std::vector<Session>& sessions() const { return sessions_; }

    // Main actor. Drops session `index` with `operation` on a folder: unless the operation is
    // none, each file promise, in order, is asked for its file name and then for its file in
    // `destination` on its operation queue; `report` hears each outcome on the main actor (a
    // promise whose delegate is gone reports a file error). Then the source hears of the end.
    void drop(std::size_t index, DragOperation operation, const std::filesystem::path& destination,
              WriteReport report);
    // Main actor. Ends session `index` without a drop.
    void cancel(std::size_t index);

private:
    std::vector<Session> sessions_;
};

std::shared_ptr<DragSessions> makeModelDragSessions();

struct X11DragOptions {
    // The X display; none: $DISPLAY.
    std::optional<std::string> display = std::nullopt;
    // How long a drop waits for the target: for its status when the button is released while one
    // is due, and for its XdndFinished after the last answer to it (writes still running do not
    // count). Then the target is let go.
    std::chrono::milliseconds finishLimit{30'000};
};

// XDND (version 5) sessions on the X display, each on a thread and a connection of its own: the
// session follows the pointer while the left button is held, offers the items to the XdndAware
// top-level window under it and drops them on release. The items' plain texts, joined in order by
// two line feeds, travel as "text/plain;charset=utf-8", "UTF8_STRING" and "text/plain". Promised
// files travel by the direct-save protocol (XDS, "XdndDirectSave0") alone: once dropped, the drop
// target names its folder, and every promised file of the drag is written there, two at a time,
// once per drop however often it asks; before the drop, and to any other client, no write
// starts. Links travel as "text/x-moz-url" and "_NETSCAPE_URL"; as "text/uri-list" only in a drag
// without files, and beside files in their items' texts as well. The session ends for its source
// at the drop (with copy) or at a release on nothing (with none): the image goes at the release,
// and the thread goes on answering the drop target and writing until both are done. Without a
// display every session ends at once with none.
std::shared_ptr<DragSessions> makeX11DragSessions(X11DragOptions options = {});

// $XDG_CACHE_HOME/<bundle id>/drops, where earlier versions left one folder per drop of several
// promised files. Main actor.
std::filesystem::path dropsFolder();
// Removes the folders that a drop made in `drops` and that were last changed more than `age`
// ago, with the files in them, then `drops` itself once empty. `drops` and the folder above it
// are refused when they are links; nothing is followed and nothing else removed. Never fails;
// any thread.
void removeOldDropFolders(const std::filesystem::path& drops, std::chrono::seconds age = std::chrono::hours(24));

}  // namespace kivo::platform
