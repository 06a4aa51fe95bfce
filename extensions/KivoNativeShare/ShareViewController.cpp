/*
 * Runs one share request on the main actor. viewDidLoad starts two tasks through spawn:
 * presentLater shows the sheet after presentationDelay unless the request has ended, and doWork
 * prepares the items, appends the pending kivo to the inbox and wakes the host. The tasks and the
 * button's cancelShare meet in the controller's flags: finished_ lets the request end once,
 * delivered_ turns a cancel into a completion and picks the failure text, and failed_ tells the
 * program that a failure was shown.
 */
#include "extensions/KivoNativeShare/ShareViewController.h"

#include "Lib/Kivo3NativeInbox.h"
#include "Lib/KivoSharedDefaults.h"
#include "extensions/KivoNativeShare/HostWake.h"
#include "platform/core/MainActor.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kivo::share {

namespace asio = boost::asio;
using platform::MainActor;
using platform::PlatformError;
namespace file_error = platform::file_error;

// An exception that is not a std::exception has no text of its own, so it shows the message of the
// generic file error 0.
std::string localizedDescription(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return PlatformError::file(0).what();
    }
}

// cancelled is set first, so a task whose posted start has not yet run is skipped there; the
// signal is emitted only until the task has ended.
void ShareViewController::TaskHandle::cancel() {
    cancelled = true;
    if (!ended) signal.emit(asio::cancellation_type::terminal);
}

std::shared_ptr<ShareViewController> ShareViewController::make(std::shared_ptr<Sheet> sheet,
                                                               std::shared_ptr<ExtensionContext> context,
                                                               ShareSteps steps) {
    MainActor::assertOnMain();
    auto controller = std::shared_ptr<ShareViewController>(
        new ShareViewController(std::move(sheet), std::move(context), std::move(steps)));
    std::weak_ptr<ShareViewController> weak = controller;
    // The action holds a weak pointer: the controller owns the sheet, so a strong one would keep
    // both alive for good.
    controller->sheet_->setAction([weak] {
        if (auto self = weak.lock()) self->cancelShare();
    });
    return controller;
}

ShareViewController::ShareViewController(std::shared_ptr<Sheet> sheet, std::shared_ptr<ExtensionContext> context,
                                         ShareSteps steps)
    : sheet_(std::move(sheet)), context_(std::move(context)), steps_(std::move(steps)) {
    if (!steps_.prepare) {
        steps_.prepare = [](lib::NativeReviewPreparation& preparation, std::vector<platform::ExtensionItem> items,
                            std::filesystem::path root) {
            return preparation.prepare(std::move(items), std::move(root));
        };
    }
    if (!steps_.wakeHost) steps_.wakeHost = [] { return share::wakeHost(); };
    sheet_->setStatus(std::string(preparingText));
    sheet_->setButtonTitle(std::string(cancelTitle));
}

ShareViewController::~ShareViewController() = default;

// keepAlive rides in the completion handler, so what it holds lives until the coroutine ends; the
// handler ignores the task's exception and only marks the handle ended.
std::shared_ptr<ShareViewController::TaskHandle> ShareViewController::spawn(platform::Awaitable<void> task,
                                                                            std::shared_ptr<void> keepAlive) {
    auto handle = std::make_shared<TaskHandle>();
    // Begun as a later task of the main actor, never inside the caller.
    asio::post(MainActor::executor(), [handle, keepAlive, task = std::move(task)]() mutable {
        if (handle->cancelled) {
            handle->ended = true;
            return;
        }
        asio::co_spawn(MainActor::executor(), std::move(task),
                       asio::bind_cancellation_slot(handle->signal.slot(), [handle, keepAlive](std::exception_ptr) {
                           handle->ended = true;
                       }));
    });
    return handle;
}

void ShareViewController::viewDidLoad() {
    MainActor::assertOnMain();
    // The presentation task holds a weak pointer and keeps nothing alive, so a released controller
    // is never shown; the work keeps the controller alive until it ends.
    progressPresentation_ = spawn(presentLater(weak_from_this(), steps_.presentationDelay), nullptr);
    auto self = shared_from_this();
    work_ = spawn(doWork(self), self);
}

platform::Awaitable<void> ShareViewController::presentLater(std::weak_ptr<ShareViewController> controller,
                                                            platform::ContinuousClock::duration delay) {
    auto executor = co_await asio::this_coro::executor;
    try {
        platform::ContinuousTimer timer(executor, delay);
        co_await timer.async_wait(asio::use_awaitable);
    } catch (const PlatformError&) {
        // No timer to wait on: the sheet shows now rather than never.
    } catch (...) {
        co_return;
    }
    if (auto self = controller.lock()) self->showPreparationUI();
}

void ShareViewController::showPreparationUI() {
    MainActor::assertOnMain();
    if (finished_ || preparationUIVisible_) return;
    preparationUIVisible_ = true;
    sheet_->present();
}

platform::Awaitable<void> ShareViewController::doWork(std::shared_ptr<ShareViewController> self) {
    try {
        auto root = lib::KivoSharedDefaults::sharedCapturesDirectory();
        // Without the shared captures folder the share fails at once as a permission error, which
        // fail shows.
        if (!root) throw PlatformError::file(file_error::writeNoPermission);
        std::vector<platform::ExtensionItem> items;
        if (self->context_) items = self->context_->inputItems();

        // Named locals, not temporaries of the co_await expression (g++ 12 destroys those twice).
        auto preparing = self->steps_.prepare(self->preparation, std::move(items), *root);
        auto kivo = co_await std::move(preparing);

        // The last point at which a cancelled share leaves nothing behind.
        auto state = co_await asio::this_coro::cancellation_state;
        // A cancel that arrived during prepare is caught here at the latest; from the append on,
        // the share counts as delivered and a cancel completes the request instead.
        if (platform::isCancelled(state)) throw platform::CancellationError();

        try {
            lib::Kivo3NativeInbox::append(std::move(kivo), true);
        } catch (...) {
            // The staged files go before the error reaches fail, which shows it as not prepared
            // because delivered_ is still false.
            self->preparation.discard();
            throw;
        }
        // The inbox owns the staged files now.
        self->preparation.staged.clear();
        // From here a failure reads as not opened, cancelShare completes rather than cancels, and
        // exitStatus gives 3 instead of 1 when a failure was shown.
        self->delivered_ = true;
        self->sheet_->setStatus(std::string(openingText));
        self->sheet_->setButtonTitle(std::string(closeTitle));

        // A failure to wake the host reaches fail with delivered_ set; the draft stays in the
        // inbox.
        auto waking = self->steps_.wakeHost();
        co_await std::move(waking);
    } catch (...) {
        self->fail(std::current_exception());
        co_return;
    }

    // The button may have ended the request while the host was woken, so completeRequest is not
    // called a second time.
    if (self->finished_) co_return;
    self->finished_ = true;
    self->cancelPresentation();
    if (self->context_) self->context_->completeRequest();
}

void ShareViewController::fail(std::exception_ptr error) {
    // Discards even when the request already ended, so a failure after a cancel leaves nothing
    // staged.
    preparation.discard();
    if (finished_) return;
    cancelPresentation();
    // The text goes in before the sheet shows: a sheet that prints what it shows never shows the
    // status that the failure ends.
    auto prefix = delivered_ ? notOpenedPrefix : notPreparedPrefix;
    sheet_->setStatus(std::string(prefix) + localizedDescription(error));
    showPreparationUI();
    sheet_->hideSpinner();
    // failed_ is what ProgramRequest's failureShown reads when the request ends, turning status 0
    // into 3 and 2 into 1.
    failed_ = true;
    sheet_->awaitClose();
}

void ShareViewController::cancelPresentation() {
    if (progressPresentation_) progressPresentation_->cancel();
}

void ShareViewController::cancelShare() {
    MainActor::assertOnMain();
    // finished_ is set before the work is cancelled, so fail and doWork's completion, reached
    // through the cancellation, end nothing a second time.
    if (finished_) return;
    finished_ = true;
    if (work_) work_->cancel();
    cancelPresentation();
    preparation.discard();
    if (!context_) return;
    // After delivery the kivo is already in the inbox, so the request completes; before it, the
    // request ends as userCancelled.
    if (delivered_) context_->completeRequest();
    else context_->cancelRequest(PlatformError::file(file_error::userCancelled));
}

}  // namespace kivo::share
