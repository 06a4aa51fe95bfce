#include "platform/desktop/X11DraggingSession.h"

#include "platform/core/MainActor.h"
#include "platform/core/Thread.h"
#include "platform/desktop/X11Connection.h"
#include "platform/desktop/X11DraggingImage.h"
#include "platform/desktop/X11DraggingTargets.h"

#include <boost/asio/post.hpp>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>

namespace kivo::platform::x11drag {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kConcurrentWrites = 2;
// How often the pointer is asked where it is: a warped pointer (and a touch) makes no raw motion.
constexpr std::chrono::milliseconds kPointerLook{25};
constexpr xcb_keysym_t kEscape = 0xff1b;

// Outcomes of writes, handed from any thread to the session's.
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

class XdndSession final : public Session {
public:
    XdndSession(const X11DragOptions& options, Offer offer, DraggingSource& source)
        : options_(options), offer_(std::move(offer)), source_(source) {}

    void stop() override { mailbox_->stop(); }

    void forwardTo(Forward forward) override { forward_ = std::move(forward); }

    bool takeForwarded(const SelectionRequest& request, std::uint32_t clientBits) override {
        if (!dropped_.load(std::memory_order_acquire)) return false;
        auto client = request.requestor & clientBits;
        if (client != (droppedOn_.window & clientBits) && client != (droppedOn_.sendTo & clientBits)) return false;
        if (request.time != XCB_CURRENT_TIME && dropTime_ != XCB_CURRENT_TIME && request.time != dropTime_)
            return false;
        mailbox_->post({0, std::nullopt, request});
        return true;
    }

    void run() override {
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
        image_.reset();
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
        // Opened by the first write that runs, and shared by all of them.
        std::shared_ptr<DropFolder> opened;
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
        typeNames_ = offer_.types();
        for (auto name : typeNames_) types_.push_back(atom(name));
        if (!offer_.promises.empty()) {
            // The first file's name: a target proposes its folder with it. With its terminating NUL,
            // as a C string: libfm takes the property's bytes for one without adding its own.
            const auto& name = offer_.promises[0].name;
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, source_window_, atom(kDirectSave), atom("text/plain"), 8,
                                std::uint32_t(name.size() + 1), name.c_str());
        }
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, source_window_, atom("XdndTypeList"), XCB_ATOM_ATOM, 32,
                            std::uint32_t(types_.size()), types_.data());
        xcb_set_selection_owner(c, source_window_, atom("XdndSelection"), XCB_CURRENT_TIME);
        image_.emplace(*x_, offer_.image);
        takeKeyboard();
        x11::Reply<xcb_get_selection_owner_reply_t> owner(
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom("XdndSelection")), nullptr));
        return owner && owner->owner == source_window_;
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
            if (reinterpret_cast<xcb_expose_event_t*>(event)->count == 0 && image_) image_->paint();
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
        if (image_) image_->follow(pointer);
        auto found = targetAt(*x_, pointer.x, pointer.y, {source_window_, image_ ? image_->window() : xcb_window_t(XCB_NONE)});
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
        auto offered = std::find(types_.begin(), types_.end(), target);
        if (offered == types_.end()) return refuse(request);
        auto type = typeNames_[std::size_t(offered - types_.begin())];
        if (type == kDirectSave) return directSave(request);
        if (auto data = offer_.data(type)) return give(request, *data);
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
        auto uri = x_->bytes(source_window_, atom(kDirectSave), PATH_MAX * 3 + 256);
        // The URI is text: libfm writes its terminating NUL too. Any other NUL names no path.
        if (uri && uri->ends_with('\0')) uri->pop_back();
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
        // The target's process, where it can be told, so that the folder is checked to be the
        // one the target sees.
        auto target = x11::processOf(*x_, request.requestor);
        write_ = Write{folder, std::make_shared<DropFolder>(folder, target), {request},
                       std::vector<std::optional<PlatformError>>(offer_.promises.size()), 0, 0};
        startWrites();
    }

    std::size_t writesRunning() const { return write_ ? write_->started - write_->finished : 0; }

    // Two writes at a time, in order.
    void startWrites() {
        while (write_ && write_->started < write_->outcomes.size() && writesRunning() < kConcurrentWrites) {
            std::size_t index = write_->started++;
            auto delegate = offer_.promises[index].delegate;
            try {
                boost::asio::post(delegate->operationQueue(),
                                  [delegate, folder = write_->opened, mailbox = mailbox_, index] {
                                      delegate->writePromise(folder, [mailbox, index](std::optional<PlatformError> error) {
                                          mailbox->post({index, std::move(error)});
                                      });
                                  });
            } catch (const ThreadError& error) {
                // A file whose write has no thread to run on fails alone; the drop hears "E".
                mailbox_->post({index, error});
            }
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
        // Let go with the last write: an open folder would keep a stick from being unmounted.
        write_->opened.reset();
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
        if (x_ && image_) image_->hide();
    }

    void end(DragOperation operation) {
        if (phase_ == Phase::ended) return;
        dropped_ = false;
        tell(operation);
        phase_ = Phase::ended;
        if (x_) {
            if (image_) image_->close();
            xcb_ungrab_keyboard(c(), XCB_CURRENT_TIME);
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
    std::optional<ImageWindow> image_;
    // The offer's types, and their atoms in the same order.
    std::vector<std::string_view> typeNames_;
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

}  // namespace

std::shared_ptr<Session> Session::make(const X11DragOptions& options, Offer offer, DraggingSource& source) {
    return std::make_shared<XdndSession>(options, std::move(offer), source);
}

}  // namespace kivo::platform::x11drag
