#pragma once
// An XDND drop target of our own on an X display, for the drag tests and benchmark: a top-level
// window that accepts every drop as a copy and, on the drop, asks for one promised file by the
// direct-save protocol (XDS) into a folder it picks, or for "text/uri-list"; or that never
// finishes a drop. It runs on a thread and a connection of its own. Header-only, so that a
// benchmark can use it without the test support library. Failures throw std::runtime_error.

#include "tests/support/Eventually.h"

#include <xcb/xcb.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kivo::test {

class XdndTarget {
public:
    enum class Mode { directSave, uriList, neverFinish, refuse };
    struct Options {
        std::int16_t x = 0, y = 0;
        std::uint16_t width = 200, height = 200;
        Mode mode = Mode::directSave;
        // Where XDS puts the file; the name is the one the source suggests.
        std::filesystem::path folder = {};
        // The window takes drops through a proxy window (XdndProxy), as a desktop's root does.
        bool throughProxy = false;
        // XDS asks for this name in place of the suggested one, when not empty.
        std::string otherName = {};
        // Bytes that follow the URI in the XDS property (libfm writes the URI's terminating NUL).
        std::string afterUri = {};
        // How many times a drop asks for its data, each ask awaiting the answer to the last.
        int asks = 1;
        // How long the target waits after the drop before it asks, as a busy program may.
        std::chrono::milliseconds askAfter{0};
    };
    // What one drop brought.
    struct Drop {
        std::vector<std::string> types;
        // The suggested name (XDS).
        std::string suggestedName;
        // The source's answer: "S", "F" or "E" for XDS, the list for "text/uri-list"; none when
        // it refused.
        std::optional<std::string> answer;
        std::chrono::steady_clock::time_point answered;
        // Every answer, the first one included.
        std::vector<std::optional<std::string>> answers;
    };

    XdndTarget(const std::string& display, Options options) : options_(std::move(options)) {
        c_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(c_)) {
            xcb_disconnect(c_);
            throw std::runtime_error("cannot connect to " + display);
        }
        auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        window_ = xcb_generate_id(c_);
        const std::uint32_t values[]{screen->black_pixel, XCB_EVENT_MASK_PROPERTY_CHANGE};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, options_.x, options_.y, options_.width,
                          options_.height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        std::uint32_t version = 5;
        xcb_window_t aware = window_;
        if (options_.throughProxy) {
            aware = xcb_generate_id(c_);
            xcb_create_window(c_, XCB_COPY_FROM_PARENT, aware, screen->root, -10, -10, 1, 1, 0,
                              XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
            for (auto window : {window_, aware})
                xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, atom("XdndProxy"), XCB_ATOM_WINDOW, 32, 1,
                                    &aware);
        }
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, aware, atom("XdndAware"), XCB_ATOM_ATOM, 32, 1, &version);
        xcb_map_window(c_, window_);
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        thread_ = std::thread([this] { run(); });
    }
    ~XdndTarget() {
        std::uint64_t one = 1;
        (void)::write(stop_, &one, sizeof one);
        thread_.join();
        ::close(stop_);
        xcb_disconnect(c_);
    }
    XdndTarget(const XdndTarget&) = delete;
    XdndTarget& operator=(const XdndTarget&) = delete;

    xcb_window_t window() const { return window_; }

    // The drop once the source has answered (or once it was dropped, for a target that never
    // finishes); none after `limit`.
    std::optional<Drop> waitForDrop(std::chrono::milliseconds limit = patience) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return done_; });
        if (!done_) return std::nullopt;
        return drop_;
    }
    // Whether a source left without a drop within `limit`.
    bool waitForLeave(std::chrono::milliseconds limit = patience) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return left_; });
    }

private:
    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return atom;
    }
    std::string atomName(xcb_atom_t atom) {
        auto* reply = xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, atom), nullptr);
        if (!reply) return {};
        std::string name(xcb_get_atom_name_name(reply), std::size_t(xcb_get_atom_name_name_length(reply)));
        std::free(reply);
        return name;
    }
    std::optional<std::string> property(xcb_window_t window, xcb_atom_t name, bool remove) {
        auto* reply = xcb_get_property_reply(
            c_, xcb_get_property(c_, remove, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 1u << 26), nullptr);
        if (!reply || reply->type == XCB_ATOM_NONE) {
            std::free(reply);
            return std::nullopt;
        }
        std::string value(static_cast<const char*>(xcb_get_property_value(reply)),
                          std::size_t(xcb_get_property_value_length(reply)));
        std::free(reply);
        return value;
    }

    void message(xcb_window_t to, xcb_atom_t type, std::uint32_t l1, std::uint32_t l4) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = source_;
        event.type = type;
        event.data.data32[0] = window_;
        event.data.data32[1] = l1;
        event.data.data32[4] = l4;
        if (type == atom("XdndFinished")) event.data.data32[2] = l4;
        xcb_send_event(c_, 0, to, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        xcb_flush(c_);
    }

    void finish(std::optional<std::string> answer) {
        {
            std::lock_guard lock(mutex_);
            drop_.answers.push_back(answer);
            if (int(drop_.answers.size()) < options_.asks) {
                xcb_convert_selection(c_, window_, atom("XdndSelection"), asked_, asked_, time_);
                xcb_flush(c_);
                return;
            }
            drop_.answer = std::move(answer);
            drop_.answered = std::chrono::steady_clock::now();
            done_ = true;
        }
        changed_.notify_all();
        if (options_.mode != Mode::neverFinish) message(source_, atom("XdndFinished"), 1, atom("XdndActionCopy"));
    }

    void run() {
        for (;;) {
            xcb_generic_event_t* event = xcb_poll_for_event(c_);
            if (!event) {
                pollfd descriptors[]{{xcb_get_file_descriptor(c_), POLLIN, 0}, {stop_, POLLIN, 0}};
                ::poll(descriptors, 2, -1);
                if (descriptors[1].revents || xcb_connection_has_error(c_)) return;
                continue;
            }
            handle(event);
            std::free(event);
        }
    }

    void handle(xcb_generic_event_t* event) {
        auto kind = event->response_type & 0x7F;
        if (kind == XCB_CLIENT_MESSAGE) {
            auto* m = reinterpret_cast<xcb_client_message_event_t*>(event);
            auto& d = m->data.data32;
            // Through a proxy, a message still names the window it is for.
            if (m->window != window_) return;
            if (m->type == atom("XdndEnter")) {
                source_ = d[0];
                std::vector<std::string> types;
                if (d[1] & 1) {
                    auto list = property(source_, atom("XdndTypeList"), false).value_or("");
                    for (std::size_t i = 0; i + 4 <= list.size(); i += 4) {
                        xcb_atom_t a;
                        std::memcpy(&a, list.data() + i, 4);
                        types.push_back(atomName(a));
                    }
                } else {
                    for (int i = 2; i < 5; ++i)
                        if (d[i]) types.push_back(atomName(d[i]));
                }
                std::lock_guard lock(mutex_);
                drop_ = Drop{};
                drop_.types = std::move(types);
            } else if (m->type == atom("XdndPosition")) {
                bool accept = options_.mode != Mode::refuse;
                message(d[0], atom("XdndStatus"), accept ? 1 : 0, accept ? atom("XdndActionCopy") : XCB_NONE);
            } else if (m->type == atom("XdndLeave")) {
                {
                    std::lock_guard lock(mutex_);
                    left_ = true;
                }
                changed_.notify_all();
            } else if (m->type == atom("XdndDrop")) {
                dropped(d[2]);
            }
        } else if (kind == XCB_SELECTION_NOTIFY) {
            auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(event);
            finish(n->property == XCB_NONE ? std::nullopt : property(window_, n->property, true));
        }
    }

    void dropped(xcb_timestamp_t time) {
        if (options_.mode == Mode::neverFinish) return finish(std::nullopt);
        std::this_thread::sleep_for(options_.askAfter);
        auto types = [&] {
            std::lock_guard lock(mutex_);
            return drop_.types;
        }();
        bool xds = std::find(types.begin(), types.end(), "XdndDirectSave0") != types.end();
        if (options_.mode == Mode::directSave && xds) {
            auto name = property(source_, atom("XdndDirectSave0"), false).value_or("");
            // A C string, as GTK programs read it.
            name.resize(std::min(name.size(), name.find('\0')));
            {
                std::lock_guard lock(mutex_);
                drop_.suggestedName = name;
            }
            char host[HOST_NAME_MAX + 1]{};
            ::gethostname(host, sizeof host - 1);
            auto asked = options_.otherName.empty() ? name : options_.otherName;
            std::string uri = "file://" + std::string(host) + (options_.folder / asked).string() + options_.afterUri;
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, source_, atom("XdndDirectSave0"), atom("text/plain"), 8,
                                std::uint32_t(uri.size()), uri.data());
            asked_ = atom("XdndDirectSave0");
        } else {
            asked_ = atom("text/uri-list");
        }
        time_ = time;
        xcb_convert_selection(c_, window_, atom("XdndSelection"), asked_, asked_, time);
        xcb_flush(c_);
    }

    Options options_;
    xcb_connection_t* c_ = nullptr;
    xcb_window_t window_ = XCB_NONE;
    xcb_window_t source_ = XCB_NONE;
    int stop_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Drop drop_;
    bool done_ = false;
    bool left_ = false;
    xcb_atom_t asked_ = XCB_NONE;
    xcb_timestamp_t time_ = XCB_CURRENT_TIME;
};

}  // namespace kivo::test
