#include "platform/desktop/EventMonitor.h"

#include "platform/core/MainActor.h"
#include "platform/core/Thread.h"
#include "platform/desktop/X11Connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace kivo::platform {

namespace {

class X11EventMonitor final : public EventMonitor {
public:
    explicit X11EventMonitor(std::optional<std::string> display) : display_(std::move(display)) {}

    ~X11EventMonitor() override {
        if (reader_.joinable()) {
            std::uint64_t one = 1;
            (void)::write(stop_, &one, sizeof one);
            reader_.join();
        }
        if (stop_ >= 0) ::close(stop_);
    }

    std::uint64_t addLocalMonitor(std::uint64_t mask, LocalEventHandler handler) override {
        auto token = model_->addLocalMonitor(mask, std::move(handler));
        std::call_once(started_, [this] {
            stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (stop_ < 0) return;
            try {
                reader_ = startThread([this] { read(); });
            } catch (const ThreadError&) {
                // As without an eventfd: no pointer events, so a drag answers that it is
                // unavailable.
                ::close(stop_);
                stop_ = -1;
            }
        });
        return token;
    }
    void removeMonitor(std::uint64_t token) override { model_->removeMonitor(token); }
    std::size_t monitorCount() const override { return model_->monitorCount(); }
    std::optional<MouseEvent> dispatch(MouseEvent event) override { return model_->dispatch(event); }

private:
    void read() {
        auto x = x11::Connection::open(display_);
        if (!x || !x11::selectRawPointerEvents(*x)) return;
        xcb_flush(x->get());
        // The host's window the left button went down on, while it stays down.
        xcb_window_t pressed = XCB_NONE;
        std::uint32_t lastTime = 0;
        // An event that came in with a reply waits in XCB's queue, where poll() cannot see it.
        x11::Reply<xcb_generic_event_t> queued;
        for (;;) {
            if (!queued) {
                pollfd descriptors[]{{xcb_get_file_descriptor(x->get()), POLLIN, 0}, {stop_, POLLIN, 0}};
                if (::poll(descriptors, 2, -1) < 0 && errno != EINTR) return;
                if (descriptors[1].revents) return;
                queued.reset(xcb_poll_for_event(x->get()));
            }
            // A burst of moves is one look at the pointer; presses and releases keep their order.
            bool moved = false;
            for (x11::Reply<xcb_generic_event_t> event = std::move(queued); event;
                 event.reset(xcb_poll_for_event(x->get()))) {
                auto raw = x11::rawPointerEvent(*x, event.get());
                if (!raw) continue;
                if (raw->kind == x11::RawPointerEvent::motion) {
                    moved = true;
                    lastTime = raw->time;
                    continue;
                }
                if (raw->button != 1) continue;
                if (moved && pressed != XCB_NONE) hand(*x, EventType::leftMouseDragged, pressed, lastTime);
                moved = false;
                pressed = XCB_NONE;
                // A raw event has no position: the press is where the pointer is now.
                if (raw->kind == x11::RawPointerEvent::press)
                    if (auto pointer = x11::queryPointer(*x))
                        if (auto window = x11::clientAmong(*x, pointer->child, x11::hostWindows(*x))) {
                            pressed = *window;
                            hand(*x, EventType::leftMouseDown, pressed, raw->time, *pointer);
                        }
            }
            if (x->broken()) return;
            if (moved && pressed != XCB_NONE) hand(*x, EventType::leftMouseDragged, pressed, lastTime);
            queued.reset(xcb_poll_for_queued_event(x->get()));
        }
    }

    // Posts the event at the pointer, in `window`'s coordinates, to the monitors.
    void hand(x11::Connection& x, EventType type, xcb_window_t window, std::uint32_t time,
              std::optional<x11::Pointer> pointer = std::nullopt) {
        if (!pointer) pointer = x11::queryPointer(x);
        auto box = x11::boxOnRoot(x, window);
        if (!pointer || !box) return;
        MouseEvent event{type, std::int64_t(window), double(pointer->x - box->x),
                         double(box->height) - (pointer->y - box->y), time / 1000.0};
        MainActor::post([model = std::weak_ptr(model_), event] {
            if (auto monitors = model.lock()) monitors->dispatch(event);
        });
    }

    const std::optional<std::string> display_;
    const std::shared_ptr<EventMonitor> model_ = makeModelEventMonitor();
    std::once_flag started_;
    int stop_ = -1;
    std::thread reader_;
};

}  // namespace

std::shared_ptr<EventMonitor> makeX11EventMonitor(std::optional<std::string> display) {
    return std::make_shared<X11EventMonitor>(std::move(display));
}

}  // namespace kivo::platform
