// The desktop's clipboard: the CLIPBOARD selection of the X display, which GNOME, KDE and wlroots
// compositors also mirror to X clients through Xwayland.
//
// Each read opens its own connection and a hidden window, asks the owner for its targets and then
// for each target it can use, and closes the connection. Reads are rare (a user's paste), so a
// kept connection would only add a thread and stale selection events to carry between them, while
// a connection costs about a millisecond. The caller runs the read off its main thread.
//
// The owner is another program, which may answer slowly or never: each target has one deadline
// for its whole transfer, and an owner that misses one is asked nothing more, so that an owner
// that stalls costs one limit rather than one for each type it lists.

#include "platform/clipboard/Pasteboard.h"
#include "platform/core/Json.h"
#include "platform/types/Image.h"

#include <xcb/xcb.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

namespace kivo::platform {

namespace {

using Clock = std::chrono::steady_clock;

enum Atom : std::size_t {
    clipboard,
    targets,
    incr,
    utf8String,
    textPlainUtf8,
    textHtml,
    uriList,
    imagePng,
    imageTiff,
    imageBmp,
    imageJpeg,
    imageGif,
    atomCount
};

constexpr std::array<std::string_view, atomCount> kAtomNames{
    "CLIPBOARD",     "TARGETS",   "INCR",       "UTF8_STRING", "text/plain;charset=utf-8", "text/html",
    "text/uri-list", "image/png", "image/tiff", "image/bmp",   "image/jpeg",               "image/gif",
};

struct ImageTarget {
    Atom atom;
    const char* type;
};

// Lossless formats first; one image is enough, and an owner may convert on demand into each type
// it offers, at a cost for large images.
constexpr ImageTarget kImageTargets[]{
    {imagePng, pasteboard_type::png},   {imageTiff, pasteboard_type::tiff}, {imageBmp, pasteboard_type::bmp},
    {imageJpeg, pasteboard_type::jpeg}, {imageGif, pasteboard_type::gif},
};

struct Free {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// Texts as UTF-16 with a byte order mark (some browsers write "text/html" so) become UTF-8;
// anything else stays as it is.
std::string fromUtf16WithMark(std::string bytes) {
    if (bytes.size() < 2) return bytes;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    bool little = byte(0) == 0xFF && byte(1) == 0xFE;
    bool big = byte(0) == 0xFE && byte(1) == 0xFF;
    if (!little && !big) return bytes;
    auto unit = [&](std::size_t i) -> char32_t {
        return little ? char32_t(byte(i) | byte(i + 1) << 8) : char32_t(byte(i) << 8 | byte(i + 1));
    };
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 2;
    for (; i + 1 < bytes.size(); i += 2) {
        char32_t c = unit(i);
        if (c >= 0xD800 && c <= 0xDBFF && i + 3 < bytes.size()) {
            char32_t low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                json::appendUtf8(out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        json::appendUtf8(out, c >= 0xD800 && c <= 0xDFFF ? char32_t{0xFFFD} : c);
    }
    if (i < bytes.size()) json::appendUtf8(out, 0xFFFD);
    return out;
}

// The URIs of a "text/uri-list": one a line, comments ("#") and blank lines skipped.
std::vector<std::string> uriListEntries(std::string_view list) {
    std::vector<std::string> uris;
    while (!list.empty()) {
        auto end = list.find('\n');
        auto line = list.substr(0, end);
        list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.empty() || line.front() == '#') continue;
        uris.push_back(json::repairUtf8(std::string(line)));
    }
    return uris;
}

bool isFileUri(std::string_view uri) {
    constexpr std::string_view scheme = "file:";
    return uri.size() >= scheme.size() &&
           std::equal(scheme.begin(), scheme.end(), uri.begin(),
                      [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? char(b - 'A' + 'a') : b); });
}

// One read of the selection over a connection of its own, which ends with it.
class SelectionReader {
public:
    SelectionReader(const XcbPasteboardOptions& options, std::stop_token stop) : options_(options) {
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ < 0) return;
        stopped_.emplace(std::move(stop), [this] {
            std::uint64_t one = 1;
            [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
        });
        int screenNumber = 0;
        connection_ = xcb_connect(options.display ? options.display->c_str() : nullptr, &screenNumber);
        if (xcb_connection_has_error(connection_)) return;
        auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
        for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
        if (screens.rem <= 0) return;
        window_ = xcb_generate_id(connection_);
        const std::uint32_t events[]{XCB_EVENT_MASK_PROPERTY_CHANGE};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screens.data->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, events);
        ready_ = internAtoms();
    }
    ~SelectionReader() {
        // The callback may be running on the stopping thread: it is waited for before wake_ goes.
        stopped_.reset();
        xcb_disconnect(connection_);
        if (wake_ >= 0) ::close(wake_);
    }
    SelectionReader(const SelectionReader&) = delete;
    SelectionReader& operator=(const SelectionReader&) = delete;

    std::vector<PasteboardItem> read() {
        if (!ready_ || wake_ < 0 || !hasOwner()) return {};
        auto offered = targetList();
        auto offers = [&](Atom atom) {
            return std::find(offered.begin(), offered.end(), atoms_[atom]) != offered.end();
        };

        std::optional<std::string> text, html, image;
        const char* imageType = nullptr;
        std::vector<std::string> uris;
        for (Atom atom : {utf8String, textPlainUtf8})
            if (!text && offers(atom) && (text = fetch(atoms_[atom]))) *text = json::repairUtf8(std::move(*text));
        if (offers(textHtml))
            if ((html = fetch(atoms_[textHtml]))) *html = json::repairUtf8(fromUtf16WithMark(std::move(*html)));
        if (offers(uriList))
            if (auto list = fetch(atoms_[uriList])) uris = uriListEntries(*list);
        for (auto target = std::begin(kImageTargets); target != std::end(kImageTargets); ++target) {
            if (!offers(target->atom)) continue;
            image = fetch(atoms_[target->atom]);
            // Decoded here only when another type could stand in for it; a last one that does not
            // decode is left for the caller, who decodes what it takes anyway, to drop.
            bool otherOffered = std::any_of(target + 1, std::end(kImageTargets),
                                            [&](const ImageTarget& other) { return offers(other.atom); });
            if (image && !image->empty() && (!otherOffered || decodeImage(*image))) {
                imageType = target->type;
                break;
            }
            image.reset();
        }

        auto uriItem = [](std::string uri) {
            const char* type = isFileUri(uri) ? pasteboard_type::fileUrl : pasteboard_type::url;
            return std::pair<std::string, std::string>{type, std::move(uri)};
        };
        PasteboardItem first;
        if (text) first.representations.emplace_back(pasteboard_type::string, std::move(*text));
        if (html) first.representations.emplace_back(pasteboard_type::html, std::move(*html));
        if (!uris.empty()) first.representations.push_back(uriItem(std::move(uris.front())));
        if (image) first.representations.emplace_back(imageType, std::move(*image));
        std::vector<PasteboardItem> items;
        if (first.representations.empty()) return items;
        items.push_back(std::move(first));
        for (std::size_t i = 1; i < uris.size(); ++i) items.push_back(PasteboardItem{{uriItem(std::move(uris[i]))}});
        return items;
    }

private:
    bool internAtoms() {
        std::array<xcb_intern_atom_cookie_t, atomCount> cookies;
        for (std::size_t i = 0; i < atomCount; ++i)
            cookies[i] = xcb_intern_atom(connection_, 0, std::uint16_t(kAtomNames[i].size()), kAtomNames[i].data());
        bool all = true;
        for (std::size_t i = 0; i < atomCount; ++i) {
            Owned<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection_, cookies[i], nullptr));
            if (reply) atoms_[i] = reply->atom;
            else all = false;
        }
        return all;
    }

    bool hasOwner() {
        Owned<xcb_get_selection_owner_reply_t> reply(xcb_get_selection_owner_reply(
            connection_, xcb_get_selection_owner(connection_, atoms_[clipboard]), nullptr));
        return reply && reply->owner != XCB_NONE;
    }

    std::vector<xcb_atom_t> targetList() {
        std::vector<xcb_atom_t> list;
        auto bytes = fetch(atoms_[targets]);
        if (!bytes) return list;
        list.resize(bytes->size() / sizeof(xcb_atom_t));
        std::memcpy(list.data(), bytes->data(), list.size() * sizeof(xcb_atom_t));
        return list;
    }

    // The first event that `match` accepts before `deadline`, the others dropped; none when the
    // time is up, the read is stopped or the connection broke. Missing the deadline, or being
    // stopped, ends the conversation with the owner.
    template <class Match>
    Owned<xcb_generic_event_t> waitFor(Match match, Clock::time_point deadline) {
        xcb_flush(connection_);
        for (;;) {
            while (Owned<xcb_generic_event_t> event{xcb_poll_for_event(connection_)})
                if (match(event.get())) return event;
            if (xcb_connection_has_error(connection_)) return nullptr;
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                done_ = true;
                return nullptr;
            }
            pollfd descriptors[]{{xcb_get_file_descriptor(connection_), POLLIN, 0}, {wake_, POLLIN, 0}};
            ::poll(descriptors, 2, int(std::min<std::int64_t>(left.count(), 60'000)));
            if (descriptors[1].revents != 0) {
                done_ = true;
                return nullptr;
            }
        }
    }

    // The data of `target`, through INCR when the owner sends it in parts; none when the owner
    // refuses it, does not deliver all of it in time, or sends too much. The property is named
    // after the target, so that a late answer to an earlier request never lands in a later one's.
    std::optional<std::string> fetch(xcb_atom_t target) {
        if (done_) return std::nullopt;
        // One deadline for the whole transfer: an owner that sends a part now and then must not
        // hold the read for longer.
        const auto deadline = Clock::now() + options_.targetLimit;
        xcb_convert_selection(connection_, window_, atoms_[clipboard], target, target, XCB_CURRENT_TIME);
        auto notified = waitFor(
            [&](xcb_generic_event_t* event) {
                if ((event->response_type & 0x7F) != XCB_SELECTION_NOTIFY) return false;
                auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event);
                return notify->requestor == window_ && notify->selection == atoms_[clipboard] &&
                       notify->target == target;
            },
            deadline);
        if (!notified) return std::nullopt;
        auto property = reinterpret_cast<xcb_selection_notify_event_t*>(notified.get())->property;
        if (property == XCB_NONE) return std::nullopt;

        std::string data;
        xcb_atom_t type = XCB_NONE;
        // Reading deletes the property, which tells an INCR owner to send the first part.
        if (!takeProperty(property, data, type)) return std::nullopt;
        if (type != atoms_[incr]) return data;

        data.clear();
        for (;;) {
            auto newValue = waitFor(
                [&](xcb_generic_event_t* event) {
                    if ((event->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
                    auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event);
                    return notify->window == window_ && notify->atom == property &&
                           notify->state == XCB_PROPERTY_NEW_VALUE;
                },
                deadline);
            if (!newValue) return std::nullopt;
            std::size_t before = data.size();
            if (!takeProperty(property, data, type)) return std::nullopt;
            if (data.size() == before) return data;
        }
    }

    // Appends the property's whole value to `data` and deletes the property.
    bool takeProperty(xcb_atom_t property, std::string& data, xcb_atom_t& type) {
        constexpr std::uint32_t kPartWords = 1u << 20;
        for (std::uint32_t offset = 0;;) {
            Owned<xcb_get_property_reply_t> reply(xcb_get_property_reply(
                connection_,
                xcb_get_property(connection_, 1, window_, property, XCB_GET_PROPERTY_TYPE_ANY, offset, kPartWords),
                nullptr));
            if (!reply) return false;
            type = reply->type;
            auto length = std::size_t(xcb_get_property_value_length(reply.get()));
            if (data.size() + length > options_.maxTargetBytes) return false;
            data.append(static_cast<const char*>(xcb_get_property_value(reply.get())), length);
            if (reply->bytes_after == 0) return true;
            // Whole words were read, as a part is asked in words.
            offset += std::uint32_t(length / 4);
        }
    }

    const XcbPasteboardOptions& options_;
    // Readable once the read is stopped.
    int wake_ = -1;
    std::optional<std::stop_callback<std::function<void()>>> stopped_;
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t window_ = XCB_NONE;
    std::array<xcb_atom_t, atomCount> atoms_{};
    bool ready_ = false;
    // The owner missed a deadline or the read was stopped: nothing more is asked.
    bool done_ = false;
};

class XcbPasteboard final : public Pasteboard {
public:
    explicit XcbPasteboard(XcbPasteboardOptions options) : options_(std::move(options)) {}

    std::vector<PasteboardItem> items() const override { return itemsUntil({}); }
    std::vector<PasteboardItem> itemsUntil(std::stop_token stop) const override {
        return SelectionReader(options_, std::move(stop)).read();
    }
    void clearContents() override {}
    void writeItems(std::vector<PasteboardItem>) override {}

private:
    const XcbPasteboardOptions options_;
};

}  // namespace

std::shared_ptr<Pasteboard> makeXcbPasteboard(XcbPasteboardOptions options) {
    return std::make_shared<XcbPasteboard>(std::move(options));
}

}  // namespace kivo::platform
