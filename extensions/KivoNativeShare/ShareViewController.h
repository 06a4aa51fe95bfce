#pragma once
// One share request: stays invisible while it works, shows the progress sheet when the work takes
// longer than a moment, turns the shared items into one pending kivo, delivers it to the inbox
// for review, wakes the host, and ends the request. Confined to the main actor.

#include "Lib/Kivo3PendingKivo.h"
#include "Lib/NativeReviewPreparation.h"
#include "extensions/KivoNativeShare/Sheet.h"
#include "platform/core/ContinuousClock.h"
#include "platform/core/PlatformError.h"
#include "platform/core/Task.h"
#include "platform/intents/ItemProvider.h"

#include <boost/asio/cancellation_signal.hpp>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::share {

// The request the controller serves: the shared items, and the two ways it ends.
class ExtensionContext {
public:
    virtual ~ExtensionContext() = default;
    virtual std::vector<platform::ExtensionItem> inputItems() const = 0;
    // Done: what was shared is in the inbox.
    virtual void completeRequest() = 0;
    virtual void cancelRequest(const platform::PlatformError& error) = 0;
};

inline constexpr std::string_view preparingText = "Preparing shared content…";
inline constexpr std::string_view openingText = "Opening Kivo…";
inline constexpr std::string_view cancelTitle = "Cancel";
inline constexpr std::string_view closeTitle = "Close";
inline constexpr std::string_view notPreparedPrefix = "Could not prepare this capture.\n";
inline constexpr std::string_view notOpenedPrefix =
    "Your shared draft is kept in Kivo, but Kivo could not open. Open Kivo to review it.\n";

// The steps of the work that tests replace.
struct ShareSteps {
    using Prepare = std::function<platform::Awaitable<lib::Kivo3PendingKivo>(
        lib::NativeReviewPreparation&, std::vector<platform::ExtensionItem>, std::filesystem::path)>;
    using WakeHost = std::function<platform::Awaitable<void>()>;

    // NativeReviewPreparation::prepare by default.
    Prepare prepare;
    // wakeHost() of HostWake.h by default.
    WakeHost wakeHost;
    // How long the sheet stays hidden, on the continuous clock.
    platform::ContinuousClock::duration presentationDelay = std::chrono::milliseconds(800);
};

class ShareViewController : public std::enable_shared_from_this<ShareViewController> {
public:
    static std::shared_ptr<ShareViewController> make(std::shared_ptr<Sheet> sheet,
                                                     std::shared_ptr<ExtensionContext> context,
                                                     ShareSteps steps = {});
    ShareViewController(const ShareViewController&) = delete;
    ShareViewController& operator=(const ShareViewController&) = delete;
    ~ShareViewController();

    // Starts the progress-presentation task, then the work task.
    void viewDidLoad();
    // Builds and shows the sheet, once, unless the request has ended.
    void showPreparationUI();
    // The button's action.
    void cancelShare();

    bool finished() const { return finished_; }
    bool delivered() const { return delivered_; }
    bool preparationUIVisible() const { return preparationUIVisible_; }
    // Whether a failure is (or was) on the sheet.
    bool failed() const { return failed_; }
    // Whether the sheet may still appear by itself.
    bool presentationPending() const { return progressPresentation_ && !progressPresentation_->ended; }

    lib::NativeReviewPreparation preparation;

private:
    // A task on the main actor with a cancellation signal of its own.
    struct TaskHandle {
        boost::asio::cancellation_signal signal;
        bool cancelled = false;
        bool ended = false;
        void cancel();
    };

    ShareViewController(std::shared_ptr<Sheet> sheet, std::shared_ptr<ExtensionContext> context, ShareSteps steps);

    static platform::Awaitable<void> presentLater(std::weak_ptr<ShareViewController> controller,
                                                  platform::ContinuousClock::duration delay);
    static platform::Awaitable<void> doWork(std::shared_ptr<ShareViewController> self);
    static std::shared_ptr<TaskHandle> spawn(platform::Awaitable<void> task, std::shared_ptr<void> keepAlive);
    void fail(std::exception_ptr error);
    void cancelPresentation();

    std::shared_ptr<Sheet> sheet_;
    std::shared_ptr<ExtensionContext> context_;
    ShareSteps steps_;
    std::shared_ptr<TaskHandle> work_;
    std::shared_ptr<TaskHandle> progressPresentation_;
    bool preparationUIVisible_ = false;
    bool delivered_ = false;
    bool finished_ = false;
    bool failed_ = false;
};

// The text an error shows to the user.
std::string localizedDescription(std::exception_ptr error);

}  // namespace kivo::share
