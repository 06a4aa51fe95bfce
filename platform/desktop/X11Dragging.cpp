// XDND sessions of the library's own. A session runs on a thread with its own connection: it
// follows the pointer through XInput 2 raw events and QueryPointer (the host's toolkit holds the
// pointer grab), talks XDND to the window under the pointer and answers the target's requests for
// XdndSelection. Promised files are written by their delegates on their operation queue; their
// outcomes come back to the session's thread through a mailbox.

#include "platform/desktop/Dragging.h"

#include "platform/clipboard/Pasteboard.h"
#include "platform/core/MainActor.h"
#include "platform/core/Platform.h"
#include "platform/core/Url.h"
#include "platform/files/Bundle.h"
#include "platform/files/Folders.h"
#include "platform/desktop/X11Connection.h"

#include <boost/asio/post.hpp>
#include <cairo-xcb.h>
#include <pango/pangocairo.h>
#include <unicode/unistr.h>
#include <xcb/shape.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace kivo::platform {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kXdndVersion = 5;
// Versions before 3 lack XdndStatus's action and the drop's time.
constexpr std::uint32_t kOldestXdndVersion = 3;
constexpr std::size_t kConcurrentWrites = 2;
// How often the pointer is asked where it is: a warped pointer (and a touch) makes no raw motion.
constexpr std::chrono::milliseconds kPointerLook{25};
constexpr xcb_keysym_t kEscape = 0xff1b;

// What a session offers, gathered from its dragging items on the main actor.
struct Offer {
    struct Promise {
        std::shared_ptr<FilePromiseDelegate> delegate;
        std::string name;
    };
    struct Link {
        std::string url;
        std::string title;
    };
    std::string text;
    // In item order.
    std::vector<Link> links;
    std::vector<Promise> promises;
    DragImage image;
};

Offer gather(const std::vector<DraggingItem>& items) {
    Offer offer;
    if (!items.empty()) offer.image = items.front().image;
    std::vector<std::pair<std::string, const std::string*>> texts;
    for (const auto& item : items) {
        if (auto* strings = std::get_if<DragPasteboardItem>(&item.writer)) {
            auto* text = strings->string(pasteboard_type::string);
            auto* link = strings->string(pasteboard_type::url);
            if (text) texts.emplace_back(*text, link);
            if (link) offer.links.push_back({*link, text ? text->substr(0, text->find('\n')) : std::string()});
        } else if (auto* provider = std::get_if<FilePromiseProvider>(&item.writer)) {
            auto delegate = provider->delegate.lock();
            // A promise whose delegate is gone has no file to give.
            if (!delegate) continue;
            offer.promises.push_back({delegate, delegate->fileName(provider->fileType)});
        }
    }
    // Beside files no URI list carries the links (a target that takes one would take them for
    // files and fail): each travels in its item's text as well.
    bool linksInText = !offer.promises.empty();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto& [text, link] = texts[i];
        if (i > 0) offer.text += "\n\n";
        offer.text += text;
        if (linksInText && link) offer.text += (text.empty() ? "" : "\n\n") + *link;
    }
    return offer;
}

// A URI list's line holds no space, control character or byte beyond ASCII: those of a link are
// percent-encoded, so that the list carries the link whole.
std::string uriLine(std::string_view link) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string line;
    for (unsigned char c : link) {
        if (c <= 0x20 || c >= 0x7F) {
            line += '%';
            line += hex[c >> 4];
            line += hex[c & 15];
        } else {
            line += char(c);
        }
    }
    return line;
}

// The local path a "file:" URI names; none for another scheme or another machine.
std::optional<std::string> localPath(std::string_view uri) {
    constexpr std::string_view scheme = "file://";
    if (uri.size() < scheme.size() || !std::equal(scheme.begin(), scheme.end(), uri.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
        }))
        return std::nullopt;
    uri.remove_prefix(scheme.size());
    auto slash = uri.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto host = uri.substr(0, slash);
    if (!host.empty() && host != "localhost") {
        char name[HOST_NAME_MAX + 1]{};
        if (::gethostname(name, sizeof name - 1) != 0 || host != name) return std::nullopt;
    }
    auto path = percentDecoded(uri.substr(slash));
    if (path.find('\0') != std::string::npos) return std::nullopt;
    return path;
}

// The links as browsers carry them: "text/x-moz-url" holds "link\ntitle" lines in UTF-16 (the
// host's order), "_NETSCAPE_URL" the same lines in UTF-8.
std::string linkLines(const std::vector<Offer::Link>& links) {
    std::string lines;
    for (const auto& link : links) {
        if (!lines.empty()) lines += '\n';
        lines += link.url + '\n' + link.title;
    }
    return lines;
}

std::string utf16(std::string_view utf8) {
    auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), std::int32_t(utf8.size())));
    return std::string(reinterpret_cast<const char*>(text.getBuffer()), std::size_t(text.length()) * 2);
}

// Outcomes of writes, handed from any thread to the session's.
// A request for the drag selection, as the session that answers it needs it.
struct SelectionRequest {
    xcb_window_t requestor;
    xcb_atom_t selection, target, property;
    xcb_timestamp_t time;
};

class Mailbox {
public:
    Mailbox() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Mailbox() {
        if (fd_ >= 0) ::close(fd_);
    }
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    // A promise's write that ended, or a request for an earlier drop handed on by the session
    // that owns the drag selection now.
    struct Letter {
        std::size_t promise = 0;
        std::optional<PlatformError> error;
        std::optional<SelectionRequest> request = std::nullopt;
    };
    int fd() const { return fd_; }
    void post(Letter letter) {
        {
            std::lock_guard lock(mutex_);
            letters_.push_back(std::move(letter));
        }
        wake();
    }
    void stop() {
        stopped_ = true;
        wake();
    }
    bool stopped() const { return stopped_; }
    std::deque<Letter> take() {
        std::uint64_t count;
        (void)::read(fd_, &count, sizeof count);
        std::lock_guard lock(mutex_);
        return std::exchange(letters_, {});
    }

private:
    void wake() {
        std::uint64_t one = 1;
        (void)::write(fd_, &one, sizeof one);
    }
    int fd_;
    std::mutex mutex_;
    std::deque<Letter> letters_;
    std::atomic<bool> stopped_ = false;
};

// What the desktop says of its look through XSETTINGS: the theme's name ("Net/ThemeName") and
// the interface font ("Gtk/FontName").
struct DesktopLook {
    std::string theme;
    std::string font;
};

DesktopLook desktopLook(x11::Connection& x) {
    DesktopLook look;
    auto* c = x.get();
    x11::Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, x.atom("_XSETTINGS_S0")), nullptr));
    if (!owner || owner->owner == XCB_NONE) return look;
    auto data = x.bytes(owner->owner, x.atom("_XSETTINGS_SETTINGS"), 1 << 16);
    if (!data || data->size() < 12) return look;
    bool big = (*data)[0] == 1;
    auto byte = [&](std::size_t at) { return std::uint32_t(static_cast<unsigned char>((*data)[at])); };
    auto card16 = [&](std::size_t at) { return big ? byte(at) << 8 | byte(at + 1) : byte(at + 1) << 8 | byte(at); };
    auto card32 = [&](std::size_t at) {
        return big ? card16(at) << 16 | card16(at + 2) : card16(at + 2) << 16 | card16(at);
    };
    auto padded = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };
    std::size_t at = 12;
    for (std::uint32_t n = card32(8); n > 0 && at + 4 <= data->size(); --n) {
        auto type = byte(at);
        std::size_t nameLength = card16(at + 2);
        std::size_t value = at + 4 + padded(nameLength) + 4;
        if (value > data->size()) break;
        std::string name = data->substr(at + 4, nameLength);
        if (type == 0) {
            at = value + 4;
        } else if (type == 1) {
            if (value + 4 > data->size()) break;
            std::size_t length = card32(value);
            if (value + 4 + length > data->size()) break;
            std::string text = data->substr(value + 4, length);
            if (name == "Net/ThemeName") look.theme = text;
            if (name == "Gtk/FontName") look.font = text;
            at = value + 4 + padded(length);
        } else if (type == 2) {
            at = value + 8;
        } else {
            break;
        }
    }
    return look;
}

struct Rgba {
    double r, g, b, a;
};

// Dark colours where the desktop's theme is a dark one ($GTK_THEME, else XSETTINGS), else light.
std::pair<Rgba, Rgba> imageColours(const DesktopLook& look) {
    const char* variable = std::getenv("GTK_THEME");
    std::string name = variable && *variable ? variable : look.theme;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (name.find("dark") != std::string::npos) return {{0.118, 0.118, 0.118, 1}, {1, 1, 1, 0.85}};
    return {{1, 1, 1, 1}, {0, 0, 0, 0.85}};
}

void drawImage(cairo_t* cr, const DragImage& image, const DesktopLook& look) {
    auto [background, label] = imageColours(look);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    double w = image.size.width, h = image.size.height;
    double r = std::min({image.cornerRadius, w / 2, h / 2});
    cairo_new_sub_path(cr);
    cairo_arc(cr, w - r, r, r, -M_PI / 2, 0);
    cairo_arc(cr, w - r, h - r, r, 0, M_PI / 2);
    cairo_arc(cr, r, h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    cairo_set_source_rgba(cr, background.r, background.g, background.b, background.a);
    cairo_fill(cr);

    PangoLayout* layout = pango_cairo_create_layout(cr);
    // The desktop's interface font in the image's size and weight.
    PangoFontDescription* font = pango_font_description_from_string(look.font.empty() ? "Sans" : look.font.c_str());
    if (!pango_font_description_get_family(font)) pango_font_description_set_family(font, "Sans");
    pango_font_description_set_absolute_size(font, image.fontSize * PANGO_SCALE);
    pango_font_description_set_weight(font, image.fontWeight == DragImage::Weight::regular    ? PANGO_WEIGHT_NORMAL
                                            : image.fontWeight == DragImage::Weight::semibold ? PANGO_WEIGHT_SEMIBOLD
                                                                                              : PANGO_WEIGHT_BOLD);
    pango_layout_set_font_description(layout, font);
    pango_layout_set_text(layout, image.text.data(), int(image.text.size()));
    PangoRectangle logical;
    pango_layout_get_pixel_extents(layout, nullptr, &logical);
    // The origin is the text's lower left, from the image's lower left.
    cairo_move_to(cr, image.textOrigin.x, h - image.textOrigin.y - logical.height);
    cairo_set_source_rgba(cr, label.r, label.g, label.b, label.a);
    pango_cairo_show_layout(cr, layout);
    pango_font_description_free(font);
    g_object_unref(layout);
}

class Session {
public:
    Session(const X11DragOptions& options, Offer offer, DraggingSource& source)
        : options_(options), offer_(std::move(offer)), source_(source) {}

    Mailbox& mailbox() { return *mailbox_; }

    // Where requests go that belong to another session's drop: the drag selection has one owner,
    // the newest session, while the target of a drop before it may still be about to ask.
    using Forward = std::function<bool(const Session* from, const SelectionRequest&, std::uint32_t clientBits)>;
    void forwardTo(Forward forward) { forward_ = std::move(forward); }

    // Takes a request made for this session's drop: from its drop target's client, with the
    // drop's time where both have one. Any thread.
    bool takeForwarded(const SelectionRequest& request, std::uint32_t clientBits) {
        if (!dropped_.load(std::memory_order_acquire)) return false;
        auto client = request.requestor & clientBits;
        if (client != (droppedOn_.window & clientBits) && client != (droppedOn_.sendTo & clientBits)) return false;
        if (request.time != XCB_CURRENT_TIME && dropTime_ != XCB_CURRENT_TIME && request.time != dropTime_)
            return false;
        mailbox_->post({0, std::nullopt, request});
        return true;
    }

    void run() {
        drive();
        // Writes go on after the drag: the rest of them start as the first ones end.
        while (write_ && write_->finished < write_->outcomes.size() && !mailbox_->stopped()) {
            pollfd mail{mailbox_->fd(), POLLIN, 0};
            if (::poll(&mail, 1, -1) < 0 && errno != EINTR) break;
            receive(mailbox_->take());
        }
        // The connection goes with the session, its windows and colormap with it; once the server
        // has carried out the last messages, which it may drop from a client that has gone.
        if (x_ && !x_->broken())
            x11::Reply<xcb_get_input_focus_reply_t>(
                xcb_get_input_focus_reply(x_->get(), xcb_get_input_focus(x_->get()), nullptr));
        releaseSurface();
        x_.reset();
    }

private:
    void drive() {
        x_ = x11::Connection::open(options_.display);
        if (!x_ || !x11::selectRawPointerEvents(*x_, true) || !prepare()) return end(DragOperation::none);
        auto pointer = x11::queryPointer(*x_);
        if (!pointer) return end(DragOperation::none);
        follow(*pointer);
        if (!(pointer->mask & XCB_BUTTON_MASK_1)) release(XCB_CURRENT_TIME);
        loop();
    }

    enum class Phase { following, releasing, dropped, ended };

    using Request = SelectionRequest;
    // The one write of a drop: every promised file into the folder the drop target named, and
    // the requests for it that wait for the outcome.
    struct Write {
        fs::path folder;
        std::vector<Request> waiting;
        std::vector<std::optional<PlatformError>> outcomes;
        std::size_t started = 0, finished = 0;
    };

    xcb_connection_t* c() const { return x_->get(); }
    xcb_atom_t atom(std::string_view name) { return x_->atom(name); }

    bool prepare() {
        auto* c = this->c();
        source_window_ = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, source_window_, x_->root(), -1, -1, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        types_ = {atom("text/plain;charset=utf-8"), atom("UTF8_STRING"), atom("text/plain")};
        // Files travel by XDS alone, into the folder the drop target names; a URI list carries
        // links only where no file goes with them.
        if (!offer_.promises.empty()) {
            types_.push_back(atom("XdndDirectSave0"));
            // The first file's name: a target proposes its folder with it.
            const auto& name = offer_.promises[0].name;
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, source_window_, atom("XdndDirectSave0"),
                                atom("text/plain"), 8, std::uint32_t(name.size()), name.data());
        }
        if (!offer_.links.empty()) {
            if (offer_.promises.empty()) types_.push_back(atom("text/uri-list"));
            types_.push_back(atom("text/x-moz-url"));
            types_.push_back(atom("_NETSCAPE_URL"));
        }
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, source_window_, atom("XdndTypeList"), XCB_ATOM_ATOM, 32,
                            std::uint32_t(types_.size()), types_.data());
        xcb_set_selection_owner(c, source_window_, atom("XdndSelection"), XCB_CURRENT_TIME);
        makeImageWindow();
        takeKeyboard();
        x11::Reply<xcb_get_selection_owner_reply_t> owner(
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom("XdndSelection")), nullptr));
        return owner && owner->owner == source_window_;
    }

    // A 32-bit override-redirect window where the server has such a visual, else the root's.
    void makeImageWindow() {
        auto* c = this->c();
        auto* screen = x_->screen();
        xcb_visualtype_t* visual = nullptr;
        std::uint8_t depth = 0;
        for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem && !visual;
             xcb_depth_next(&depths)) {
            if (depths.data->depth != 32) continue;
            for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem; xcb_visualtype_next(&visuals))
                if (visuals.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) {
                    visual = visuals.data;
                    depth = 32;
                    break;
                }
        }
        xcb_colormap_t colormap = screen->default_colormap;
        if (visual) {
            colormap = xcb_generate_id(c);
            xcb_create_colormap(c, XCB_COLORMAP_ALLOC_NONE, colormap, screen->root, visual->visual_id);
        } else {
            for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem && !visual;
                 xcb_depth_next(&depths))
                for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem;
                     xcb_visualtype_next(&visuals))
                    if (visuals.data->visual_id == screen->root_visual) {
                        visual = visuals.data;
                        depth = depths.data->depth;
                        break;
                    }
        }
        if (!visual) return;
        image_window_ = xcb_generate_id(c);
        const std::uint32_t values[]{0, 0, 1, XCB_EVENT_MASK_EXPOSURE, colormap};
        auto width = std::uint16_t(std::lround(offer_.image.size.width));
        auto height = std::uint16_t(std::lround(offer_.image.size.height));
        if (!width || !height) width = height = 1;
        xcb_create_window(c, depth, image_window_, screen->root, -10000, -10000, width, height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, visual->visual_id,
                          XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK |
                              XCB_CW_COLORMAP,
                          values);
        xcb_atom_t dnd = atom("_NET_WM_WINDOW_TYPE_DND");
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, image_window_, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32,
                            1, &dnd);
        if (!compositing()) shapeImage(width, height);
        surface_ = cairo_xcb_surface_create(c, image_window_, visual, width, height);
        look_ = desktopLook(*x_);
        xcb_map_window(c, image_window_);
    }

    // Whether a compositing manager draws the screen: else a 32-bit window's clear pixels show black.
    bool compositing() {
        auto* c = this->c();
        x11::Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
            c, xcb_get_selection_owner(c, atom("_NET_WM_CM_S" + std::to_string(x_->screenNumber()))), nullptr));
        return owner && owner->owner != XCB_NONE;
    }

    // The image window takes the rounded rectangle's outline: the pixels whose centres it holds.
    void shapeImage(std::uint16_t width, std::uint16_t height) {
        auto* shape = xcb_get_extension_data(c(), &xcb_shape_id);
        if (!shape || !shape->present) return;
        double r = std::min({offer_.image.cornerRadius, width / 2.0, height / 2.0});
        // How far the outline stands in from the side on the `row`th row from the top or bottom.
        auto inset = [r](int row) {
            double dy = r - (row + 0.5);
            if (dy <= 0) return 0;
            return int(std::ceil(r - std::sqrt(std::max(0.0, r * r - dy * dy)) - 0.5));
        };
        std::vector<xcb_rectangle_t> rows;
        for (int y = 0; y < height;) {
            int in = inset(std::min(y, height - 1 - y));
            int end = y + 1;
            while (end < height && inset(std::min(end, height - 1 - end)) == in) ++end;
            if (2 * in < width)
                rows.push_back(
                    {std::int16_t(in), std::int16_t(y), std::uint16_t(width - 2 * in), std::uint16_t(end - y)});
            y = end;
        }
        xcb_shape_rectangles(c(), XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_YX_BANDED, image_window_,
                             0, 0, std::uint32_t(rows.size()), rows.data());
    }

    // Escape is the session's while it runs, as with any drag source: the keys it makes are
    // found, and the keyboard is held so that the host does not take the key as its own.
    void takeKeyboard() {
        auto* c = this->c();
        const auto* setup = xcb_get_setup(c);
        std::uint8_t count = std::uint8_t(setup->max_keycode - setup->min_keycode + 1);
        x11::Reply<xcb_get_keyboard_mapping_reply_t> mapping(
            xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr));
        if (mapping && mapping->keysyms_per_keycode > 0) {
            auto* keysyms = xcb_get_keyboard_mapping_keysyms(mapping.get());
            int length = xcb_get_keyboard_mapping_keysyms_length(mapping.get());
            for (int i = 0; i < length; ++i)
                if (keysyms[i] == kEscape) escapes_.push_back(setup->min_keycode + i / mapping->keysyms_per_keycode);
        }
        x11::Reply<xcb_grab_keyboard_reply_t>(xcb_grab_keyboard_reply(
            c, xcb_grab_keyboard(c, 0, x_->root(), XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
            nullptr));
    }

    bool isEscape(std::uint32_t key) const {
        return std::find(escapes_.begin(), escapes_.end(), key) != escapes_.end();
    }

    // Escape ends the session as a drop on nothing.
    void escape() {
        if (phase_ != Phase::following) return;
        if (target_.window) send(XdndLeave, {source_window_, 0, 0, 0, 0});
        end(DragOperation::none);
    }

    // Where the pointer is now; the image and the target follow when it has moved. `releasing`:
    // the button has been let go, else a button up without a raw release (as a touch ends) is one.
    void look(bool releasing = false) {
        next_look_ = Clock::now() + kPointerLook;
        auto pointer = x11::queryPointer(*x_);
        if (!pointer) return;
        if (pointer->x != pointer_.x || pointer->y != pointer_.y) follow(*pointer);
        if (!releasing && !(pointer->mask & XCB_BUTTON_MASK_1) && phase_ == Phase::following)
            release(XCB_CURRENT_TIME);
    }

    // cairo keeps what it knows of an X connection, found by the connection's address, until its
    // device is finished: left behind, it would be taken for a later connection that happens to
    // get the same address, whose screens it does not know.
    void releaseSurface() {
        if (!surface_) return;
        cairo_device_t* device = cairo_device_reference(cairo_surface_get_device(surface_));
        cairo_surface_destroy(std::exchange(surface_, nullptr));
        if (!device) return;
        cairo_device_finish(device);
        cairo_device_destroy(device);
    }

    void paint() {
        if (!surface_) return;
        cairo_t* cr = cairo_create(surface_);
        drawImage(cr, offer_.image, look_);
        cairo_destroy(cr);
        cairo_surface_flush(surface_);
    }

    void loop() {
        // An event that came in with a reply waits in XCB's queue, where poll() cannot see it.
        for (;;) {
            x11::Reply<xcb_generic_event_t> queued(xcb_poll_for_queued_event(c()));
            if (!queued) {
                xcb_flush(c());
                int timeout = -1;
                if (deadline_ && writesRunning() == 0) {
                    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
                    timeout = int(std::clamp<std::int64_t>(left, 0, 60'000));
                }
                if (phase_ == Phase::following) {
                    auto look = std::chrono::ceil<std::chrono::milliseconds>(next_look_ - Clock::now()).count();
                    look = std::clamp<std::int64_t>(look, 0, kPointerLook.count());
                    timeout = timeout < 0 ? int(look) : std::min(timeout, int(look));
                }
                pollfd descriptors[]{{xcb_get_file_descriptor(c()), POLLIN, 0}, {mailbox_->fd(), POLLIN, 0}};
                if (::poll(descriptors, 2, timeout) < 0 && errno != EINTR) return end(DragOperation::none);
                if (mailbox_->stopped()) return end(DragOperation::none);
                if (descriptors[1].revents) receive(mailbox_->take());
                if (phase_ == Phase::ended) return;
                queued.reset(xcb_poll_for_event(c()));
            }
            bool moved = false;
            for (auto event = std::move(queued); event && phase_ != Phase::ended;
                 event.reset(xcb_poll_for_event(c()))) {
                if (auto raw = x11::rawPointerEvent(*x_, event.get())) {
                    if (raw->kind == x11::RawPointerEvent::motion) moved = true;
                    else if (raw->kind == x11::RawPointerEvent::key && isEscape(raw->button))
                        escape();
                    else if (raw->kind == x11::RawPointerEvent::release && raw->button == 1 &&
                             phase_ == Phase::following) {
                        // The drop goes where the pointer is, however it got there.
                        look(true);
                        moved = false;
                        release(raw->time);
                    }
                    lastTime_ = raw->time;
                    continue;
                }
                handle(event.get());
            }
            if (phase_ == Phase::ended) return;
            if (x_->broken()) return end(DragOperation::none);
            if ((moved || Clock::now() >= next_look_) && phase_ == Phase::following) look();
            if (deadline_ && writesRunning() == 0 && Clock::now() >= *deadline_) timeUp();
            if (phase_ == Phase::ended) return;
        }
    }

    void handle(xcb_generic_event_t* event) {
        switch (event->response_type & 0x7F) {
        case XCB_EXPOSE:
            if (reinterpret_cast<xcb_expose_event_t*>(event)->count == 0) paint();
            break;
        case XCB_CLIENT_MESSAGE: message(*reinterpret_cast<xcb_client_message_event_t*>(event)); break;
        // Through the session's hold on the keyboard; a raw key press when another client held it.
        case XCB_KEY_PRESS:
            if (isEscape(reinterpret_cast<xcb_key_press_event_t*>(event)->detail)) escape();
            break;
        case XCB_SELECTION_REQUEST: {
            auto* asked = reinterpret_cast<xcb_selection_request_event_t*>(event);
            Request request{asked->requestor, asked->selection, asked->target,
                            asked->property == XCB_NONE ? asked->target : asked->property, asked->time};
            bool ours = phase_ == Phase::dropped && ofTheTarget(request.requestor);
            if (!ours && forward_ && forward_(this, request, ~xcb_get_setup(c())->resource_id_mask)) break;
            answer(request);
            break;
        }
        default: break;
        }
    }

    // The pointer moved: the image follows it and the target under it hears of it.
    void follow(const x11::Pointer& pointer) {
        pointer_ = pointer;
        if (image_window_) {
            const std::uint32_t position[]{std::uint32_t(pointer.x),
                                           std::uint32_t(pointer.y - std::lround(offer_.image.size.height))};
            xcb_configure_window(c(), image_window_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, position);
        }
        auto found = targetAt(pointer.x, pointer.y);
        if (found.window != target_.window) {
            if (target_.window) send(XdndLeave, {source_window_, 0, 0, 0, 0});
            target_ = found;
            statusDue_ = false;
            accepted_ = false;
            if (target_.window) {
                std::uint32_t flags = target_.version << 24;
                std::array<std::uint32_t, 3> first{};
                if (types_.size() > 3) flags |= 1;
                std::copy_n(types_.begin(), std::min<std::size_t>(3, types_.size()), first.begin());
                send(XdndEnter, {source_window_, flags, first[0], first[1], first[2]});
            }
        }
        if (!target_.window) return;
        // One position at a time: the next waits for the status of the last.
        if (statusDue_) {
            positionDue_ = true;
            return;
        }
        sendPosition();
    }

    void sendPosition() {
        positionDue_ = false;
        statusDue_ = true;
        auto packed = std::uint32_t(std::uint16_t(pointer_.x)) << 16 | std::uint16_t(pointer_.y);
        send(XdndPosition, {source_window_, 0, packed, lastTime_, atom("XdndActionCopy")});
    }

    void release(xcb_timestamp_t time) {
        // The keyboard is the user's again once the button is.
        xcb_ungrab_keyboard(c(), XCB_CURRENT_TIME);
        hideImage();
        dropTime_ = time == XCB_CURRENT_TIME ? lastTime_ : time;
        if (!target_.window) return end(DragOperation::none);
        if (statusDue_) {
            phase_ = Phase::releasing;
            deadline_ = Clock::now() + options_.finishLimit;
            return;
        }
        drop();
    }

    void drop() {
        if (!accepted_) {
            send(XdndLeave, {source_window_, 0, 0, 0, 0});
            return end(DragOperation::none);
        }
        phase_ = Phase::dropped;
        deadline_ = Clock::now() + options_.finishLimit;
        send(XdndDrop, {source_window_, 0, dropTime_, 0, 0});
        droppedOn_ = target_;
        dropped_.store(true, std::memory_order_release);
        tell(DragOperation::copy);
    }

    void message(const xcb_client_message_event_t& event) {
        if (event.format != 32 || event.window != source_window_) return;
        auto& data = event.data.data32;
        if (!target_.window || data[0] != target_.window) return;
        if (event.type == atom("XdndStatus")) {
            statusDue_ = false;
            accepted_ = (data[1] & 1) != 0;
            if (phase_ == Phase::releasing) return drop();
            if (phase_ == Phase::following && positionDue_) sendPosition();
        } else if (event.type == atom("XdndFinished") && phase_ == Phase::dropped) {
            // Before version 5 a finished drop is an accepted one.
            bool accepted = target_.version < 5 || (data[1] & 1) != 0;
            end(accepted ? DragOperation::copy : DragOperation::none);
        }
    }

    void timeUp() {
        if (phase_ == Phase::releasing) send(XdndLeave, {source_window_, 0, 0, 0, 0});
        if (phase_ == Phase::releasing || phase_ == Phase::dropped) end(DragOperation::none);
    }

    struct Target {
        xcb_window_t window = XCB_NONE;
        xcb_window_t sendTo = XCB_NONE;
        std::uint32_t version = 0;
    };

    // The XdndAware top-level window under (x, y), on the root, skipping the session's own.
    Target targetAt(std::int32_t x, std::int32_t y) {
        auto* c = this->c();
        x11::Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, x_->root()), nullptr));
        if (!tree) return {};
        auto* children = xcb_query_tree_children(tree.get());
        int count = xcb_query_tree_children_length(tree.get());
        std::vector<xcb_get_window_attributes_cookie_t> attributes;
        std::vector<xcb_get_geometry_cookie_t> geometries;
        for (int i = 0; i < count; ++i) {
            attributes.push_back(xcb_get_window_attributes(c, children[i]));
            geometries.push_back(xcb_get_geometry(c, children[i]));
        }
        std::optional<xcb_window_t> top;
        // Bottom to top: the last one that holds the point is on top.
        for (int i = 0; i < count; ++i) {
            x11::Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(c, attributes[i], nullptr));
            x11::Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, geometries[i], nullptr));
            if (!a || !g || a->map_state != XCB_MAP_STATE_VIEWABLE || a->_class == XCB_WINDOW_CLASS_INPUT_ONLY)
                continue;
            if (children[i] == image_window_ || children[i] == source_window_) continue;
            x11::Box box{g->x, g->y, std::uint32_t(g->width + 2 * g->border_width),
                         std::uint32_t(g->height + 2 * g->border_width)};
            if (box.contains(x, y)) top = children[i];
        }
        if (!top) return {};
        return awareIn(*top, x, y, 0);
    }

    // `window`, or the client inside it (a window manager's frame), when it takes XDND drops.
    Target awareIn(xcb_window_t window, std::int32_t x, std::int32_t y, int depth) {
        xcb_window_t sendTo = window;
        if (auto proxy = x_->words(window, atom("XdndProxy"), XCB_ATOM_WINDOW); proxy && proxy->size() == 1) {
            // A proxy counts only when it names itself as well; else it is a stale one.
            auto itself = x_->words((*proxy)[0], atom("XdndProxy"), XCB_ATOM_WINDOW);
            if (itself && itself->size() == 1 && (*itself)[0] == (*proxy)[0]) sendTo = (*proxy)[0];
        }
        if (auto aware = x_->words(sendTo, atom("XdndAware"), XCB_ATOM_ATOM); aware && !aware->empty()) {
            if ((*aware)[0] < kOldestXdndVersion) return {};
            return {window, sendTo, std::min((*aware)[0], kXdndVersion)};
        }
        if (depth >= 2) return {};
        auto* c = this->c();
        x11::Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
        if (!tree) return {};
        auto* children = xcb_query_tree_children(tree.get());
        for (int i = xcb_query_tree_children_length(tree.get()) - 1; i >= 0; --i) {
            x11::Reply<xcb_get_window_attributes_reply_t> a(
                xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr));
            if (!a || a->map_state != XCB_MAP_STATE_VIEWABLE) continue;
            auto box = x11::boxOnRoot(*x_, children[i]);
            if (box && box->contains(x, y)) return awareIn(children[i], x, y, depth + 1);
        }
        return {};
    }

    enum MessageType { XdndEnter, XdndPosition, XdndLeave, XdndDrop };

    void send(MessageType type, std::array<std::uint32_t, 5> data) {
        static constexpr std::array<std::string_view, 4> names{"XdndEnter", "XdndPosition", "XdndLeave", "XdndDrop"};
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        // Through a proxy the message still names the target.
        event.window = target_.window;
        event.type = atom(names[type]);
        std::copy(data.begin(), data.end(), event.data.data32);
        xcb_send_event(c(), 0, target_.sendTo, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        xcb_flush(c());
    }

    // Answers a request for XdndSelection: at once for texts and links; for files once they are
    // written, and only to the drop target after the drop.
    void answer(const Request& request) {
        if (request.selection != atom("XdndSelection") || phase_ == Phase::ended) return refuse(request);
        if (deadline_ && phase_ == Phase::dropped) deadline_ = Clock::now() + options_.finishLimit;
        auto target = request.target;
        if (target == atom("TARGETS")) {
            std::vector<xcb_atom_t> list{atom("TARGETS")};
            list.insert(list.end(), types_.begin(), types_.end());
            xcb_change_property(c(), XCB_PROP_MODE_REPLACE, request.requestor, request.property, XCB_ATOM_ATOM, 32,
                                std::uint32_t(list.size()), list.data());
            return notify(request, request.property);
        }
        if (target == types_[0] || target == types_[1] || target == types_[2]) return give(request, offer_.text);
        if (!offer_.links.empty()) {
            if (target == atom("text/uri-list") && offer_.promises.empty()) {
                std::string list;
                for (const auto& link : offer_.links) list += uriLine(link.url) + "\r\n";
                return give(request, list);
            }
            if (target == atom("text/x-moz-url")) return give(request, utf16(linkLines(offer_.links)));
            if (target == atom("_NETSCAPE_URL")) return give(request, linkLines(offer_.links));
        }
        if (target == atom("XdndDirectSave0") && !offer_.promises.empty()) return directSave(request);
        refuse(request);
    }

    // Whether `window` belongs to the drop target's client: a toolkit asks through a window of
    // its own, not the one that took the drop.
    bool ofTheTarget(xcb_window_t window) const {
        auto client = ~xcb_get_setup(c())->resource_id_mask;
        return target_.window && ((window & client) == (target_.window & client) ||
                                  (window & client) == (target_.sendTo & client));
    }

    void directSave(const Request& request) {
        // A download is for the drop alone: never while hovering, never for another client.
        if (phase_ != Phase::dropped || !ofTheTarget(request.requestor)) return refuse(request);
        auto uri = x_->bytes(source_window_, atom("XdndDirectSave0"), PATH_MAX * 3 + 256);
        auto path = uri ? localPath(*uri) : std::nullopt;
        auto folder = path ? fs::path(*path).parent_path() : fs::path();
        if (write_) {
            // Asked again: answered from the one write, which went where the first request said.
            if (path && write_->folder != folder) return give(request, "E", XCB_ATOM_STRING);
            if (write_->finished == write_->outcomes.size()) return give(request, outcome(), XCB_ATOM_STRING);
            write_->waiting.push_back(request);
            return;
        }
        // The promises name their files: a target that asks for another name, or for a place on
        // another machine, is told to fall back ("F").
        if (!path || fs::path(*path).filename() != offer_.promises[0].name || folder.empty())
            return give(request, "F", XCB_ATOM_STRING);
        write_ = Write{folder, {request}, std::vector<std::optional<PlatformError>>(offer_.promises.size()), 0, 0};
        startWrites();
    }

    std::size_t writesRunning() const { return write_ ? write_->started - write_->finished : 0; }

    // Two writes at a time, in order.
    void startWrites() {
        while (write_ && write_->started < write_->outcomes.size() && writesRunning() < kConcurrentWrites) {
            std::size_t index = write_->started++;
            auto delegate = offer_.promises[index].delegate;
            boost::asio::post(delegate->operationQueue(),
                              [delegate, folder = write_->folder, mailbox = mailbox_, index] {
                                  delegate->writePromise(folder, [mailbox, index](std::optional<PlatformError> error) {
                                      mailbox->post({index, std::move(error)});
                                  });
                              });
        }
    }

    // "S" when every file is in place, else "E": a file that failed left nothing.
    std::string_view outcome() const {
        const auto& outcomes = write_->outcomes;
        bool failed = std::any_of(outcomes.begin(), outcomes.end(), [](auto& error) { return error.has_value(); });
        return failed ? "E" : "S";
    }

    void receive(std::deque<Mailbox::Letter> letters) {
        for (auto& letter : letters) {
            if (letter.request) {
                answer(*letter.request);
                continue;
            }
            if (!write_ || letter.promise >= write_->outcomes.size()) continue;
            write_->outcomes[letter.promise] = std::move(letter.error);
            ++write_->finished;
        }
        startWrites();
        if (!write_ || write_->finished < write_->outcomes.size()) return;
        if (phase_ != Phase::ended)
            for (const auto& request : std::exchange(write_->waiting, {})) give(request, outcome(), XCB_ATOM_STRING);
        if (deadline_ && phase_ == Phase::dropped) deadline_ = Clock::now() + options_.finishLimit;
    }

    void give(const Request& request, std::string_view data, xcb_atom_t type = XCB_NONE) {
        // Larger than one request can carry; the incremental transfer is not offered.
        auto limit = std::size_t(xcb_get_maximum_request_length(c())) * 4 - 64;
        if (data.size() > limit) return refuse(request);
        xcb_change_property(c(), XCB_PROP_MODE_REPLACE, request.requestor, request.property,
                            type == XCB_NONE ? request.target : type, 8, std::uint32_t(data.size()), data.data());
        notify(request, request.property);
    }

    void refuse(const Request& request) { notify(request, XCB_NONE); }

    void notify(const Request& request, xcb_atom_t property) {
        xcb_selection_notify_event_t event{};
        event.response_type = XCB_SELECTION_NOTIFY;
        event.time = request.time;
        event.requestor = request.requestor;
        event.selection = request.selection;
        event.target = request.target;
        event.property = property;
        xcb_send_event(c(), 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        xcb_flush(c());
    }

    // The drag is over for the host at the drop, or at its end without one: the image goes and
    // another drag may begin, while the drop target is still answered and the writes go on.
    void tell(DragOperation operation) {
        if (told_) return;
        told_ = true;
        Point point;
        if (x_) point = {double(pointer_.x), double(x_->screen()->height_in_pixels) - pointer_.y};
        hideImage();
        MainActor::post([&source = source_, point, operation] { source.sessionEnded(point, operation); });
    }

    void hideImage() {
        if (!x_ || !image_window_) return;
        xcb_unmap_window(c(), image_window_);
        xcb_flush(c());
    }

    void end(DragOperation operation) {
        if (phase_ == Phase::ended) return;
        dropped_ = false;
        tell(operation);
        phase_ = Phase::ended;
        if (x_) {
            releaseSurface();
            xcb_ungrab_keyboard(c(), XCB_CURRENT_TIME);
            if (image_window_) xcb_destroy_window(c(), image_window_);
            if (source_window_) xcb_destroy_window(c(), source_window_);
            xcb_flush(c());
        }
    }

    const X11DragOptions options_;
    Offer offer_;
    DraggingSource& source_;
    std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
    std::unique_ptr<x11::Connection> x_;
    xcb_window_t source_window_ = XCB_NONE;
    xcb_window_t image_window_ = XCB_NONE;
    cairo_surface_t* surface_ = nullptr;
    DesktopLook look_;
    std::vector<xcb_atom_t> types_;
    Phase phase_ = Phase::following;
    x11::Pointer pointer_;
    Target target_;
    bool statusDue_ = false;
    bool positionDue_ = false;
    bool accepted_ = false;
    xcb_timestamp_t lastTime_ = XCB_CURRENT_TIME;
    xcb_timestamp_t dropTime_ = XCB_CURRENT_TIME;
    std::optional<Clock::time_point> deadline_;
    std::optional<Write> write_;
    bool told_ = false;
    Forward forward_;
    // What other sessions' threads read once `dropped_` is set; neither changes after it.
    std::atomic<bool> dropped_ = false;
    Target droppedOn_;
    std::vector<xcb_keycode_t> escapes_;
    Clock::time_point next_look_;
};

class X11DragSessions final : public DragSessions {
public:
    explicit X11DragSessions(X11DragOptions options) : options_(std::move(options)) {}
    ~X11DragSessions() override {
        // Joined without the lock: a session may be handing a request on meanwhile.
        std::list<Running> running;
        {
            std::lock_guard lock(mutex_);
            running.swap(running_);
        }
        for (auto& each : running) each.session->mailbox().stop();
        for (auto& each : running) each.thread.join();
    }

    void beginDraggingSession(std::int64_t, std::vector<DraggingItem> items, const MouseEvent&,
                              DraggingSource& source) override {
        MainActor::assertOnMain();
        auto offer = gather(items);
        auto session = std::make_shared<Session>(options_, std::move(offer), source);
        session->forwardTo([this](const Session* from, const SelectionRequest& request, std::uint32_t clientBits) {
            std::lock_guard lock(mutex_);
            for (auto& running : running_)
                if (running.session.get() != from && running.session->takeForwarded(request, clientBits)) return true;
            return false;
        });
        std::lock_guard lock(mutex_);
        // Threads of sessions that have ended are joined here. One session follows the pointer at
        // a time; those dropped before it may still be answering their targets and writing.
        for (auto it = running_.begin(); it != running_.end();) {
            if (*it->done) {
                it->thread.join();
                it = running_.erase(it);
            } else {
                ++it;
            }
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        running_.push_back({session, std::thread([session, done] {
                                session->run();
                                *done = true;
                            }),
                            done});
    }

private:
    struct Running {
        std::shared_ptr<Session> session;
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    const X11DragOptions options_;
    std::mutex mutex_;
    std::list<Running> running_;
};

}  // namespace

std::shared_ptr<DragSessions> makeX11DragSessions(X11DragOptions options) {
    return std::make_shared<X11DragSessions>(std::move(options));
}

fs::path dropsFolder() {
    auto& bundle = Platform::current().bundle;
    auto identifier = bundle ? bundle->identifier() : std::nullopt;
    if (!identifier || !folders::isFolderName(*identifier)) identifier = "KivoNativeBridge";
    return folders::cacheHome() / *identifier / "drops";
}

namespace {

// The name of a folder a drop made: twelve lower-case letters and digits.
bool isDropFolderName(std::string_view name) {
    return name.size() == 12 && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
           });
}

// The names in the folder `fd`, which stays open.
std::vector<std::string> namesIn(int fd) {
    std::vector<std::string> names;
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!dir) {
        if (copy >= 0) ::close(copy);
        return names;
    }
    ::rewinddir(dir);
    while (auto* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

}  // namespace

void removeOldDropFolders(const fs::path& drops, std::chrono::seconds age) {
    // The folders on the way are the library's own: a link there is refused, never followed.
    files::Fd bundle, folder;
    if (folders::openFolder(drops.parent_path(), false, bundle) != 0) return;
    if (folders::openIn(bundle.fd, drops.filename().c_str(), O_RDONLY | O_DIRECTORY, folder) != 0) return;
    struct stat info{};
    if (::fstat(folder.fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return;
    auto now = std::int64_t(::time(nullptr));
    for (const auto& name : namesIn(folder.fd)) {
        if (!isDropFolderName(name)) continue;
        files::Fd drop;
        if (folders::openIn(folder.fd, name.c_str(), O_RDONLY | O_DIRECTORY, drop) != 0) continue;
        if (::fstat(drop.fd, &info) != 0 || info.st_uid != ::geteuid() || now - info.st_mtim.tv_sec <= age.count())
            continue;
        // Only the files a drop wrote there; a folder inside is no drop's, and keeps its own.
        for (const auto& file : namesIn(drop.fd))
            if (::fstatat(drop.fd, file.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(info.st_mode))
                ::unlinkat(drop.fd, file.c_str(), 0);
        ::unlinkat(folder.fd, name.c_str(), AT_REMOVEDIR);
    }
    // Drops no longer leave folders here: once the last is gone, so is the folder that held them.
    ::unlinkat(bundle.fd, drops.filename().c_str(), AT_REMOVEDIR);
}

}  // namespace kivo::platform
