#include "extensions/KivoNativeShare/ShareProgram.h"

#include "Lib/ShareWrites.h"
#include "extensions/KivoNativeShare/GtkSheet.h"
#include "extensions/KivoNativeShare/ShareViewController.h"
#include "extensions/KivoNativeShare/SharedItems.h"
#include "extensions/KivoNativeShare/TerminalSheet.h"
#include "platform/core/MainActor.h"

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <optional>

namespace kivo::share {

using platform::MainActor;

namespace {

// The command line's items; the end of the request goes to the waiting thread.
class ProgramRequest final : public ExtensionContext {
public:
    explicit ProgramRequest(std::vector<platform::ExtensionItem> items) : items_(std::move(items)) {}

    std::vector<platform::ExtensionItem> inputItems() const override { return items_; }
    void completeRequest() override { end(true); }
    void cancelRequest(const platform::PlatformError&) override { end(false); }
    // Ends a request that was never served.
    void abandon() { end(false); }

    // Read when the request ends: whether a failure was shown.
    std::function<bool()> failureShown;
    std::promise<ExitStatus> status;

private:
    void end(bool completedRequest) {
        if (ended_) return;
        ended_ = true;
        status.set_value(exitStatus(completedRequest, failureShown && failureShown()));
    }

    std::vector<platform::ExtensionItem> items_;
    bool ended_ = false;
};

bool nonEmpty(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// The work of a request that failed before anything could be shared.
platform::Awaitable<lib::Kivo3PendingKivo> failWith(std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
    co_return lib::Kivo3PendingKivo{};
}

// Each signal that would end the program presses the button instead: what is staged is removed,
// or a delivered share completes, before the program ends.
void pressOnSignals(const std::shared_ptr<boost::asio::signal_set>& signals,
                    std::weak_ptr<ShareViewController> controller) {
    signals->async_wait([signals, controller](const boost::system::error_code& error, int) {
        if (error) return;
        if (auto self = controller.lock()) self->cancelShare();
        pressOnSignals(signals, controller);
    });
}

// Serves the request on the main actor and waits for its end. With `failure` the work fails with
// it at once, and only a GTK sheet shows it: none when there is no display GTK can open.
std::optional<ExitStatus> serve(std::vector<platform::ExtensionItem> items, std::exception_ptr failure) {
    auto request = std::make_shared<ProgramRequest>(std::move(items));
    auto ended = request->status.get_future();
    std::shared_ptr<ShareViewController> controller;
    std::shared_ptr<boost::asio::signal_set> signals;
    bool served = false;
    MainActor::post([&, request, failure] {
        std::shared_ptr<Sheet> sheet;
        if (sessionHasDisplay() && startGtk()) sheet = std::make_shared<GtkSheet>();
        else if (!failure) sheet = std::make_shared<TerminalSheet>();
        if (!sheet) return request->abandon();
        served = true;
        // Watched from the start: an interrupt during the first moments cancels cleanly too.
        signals = std::make_shared<boost::asio::signal_set>(MainActor::context(), SIGINT, SIGTERM, SIGHUP);
        ShareSteps steps;
        if (failure) {
            steps.prepare = [failure](lib::NativeReviewPreparation&, std::vector<platform::ExtensionItem>,
                                      std::filesystem::path) { return failWith(failure); };
        }
        auto made = ShareViewController::make(std::move(sheet), request, std::move(steps));
        std::weak_ptr<ShareViewController> weak = made;
        request->failureShown = [weak] {
            auto self = weak.lock();
            return self && self->failed();
        };
        pressOnSignals(signals, weak);
        made->viewDidLoad();
        controller = std::move(made);
    });
    auto status = ended.get();
    // Copies and conversions still running stop and remove what they wrote before the process
    // may end; later ones are refused.
    lib::stopShareWrites();
    // The controller and its sheet go on the thread that made them.
    std::promise<void> released;
    MainActor::post([&] {
        if (signals) {
            boost::system::error_code ignored;
            signals->cancel(ignored);
        }
        signals.reset();
        controller.reset();
        released.set_value();
    });
    released.get_future().wait();
    if (!served) return std::nullopt;
    return status;
}

}  // namespace

ExitStatus exitStatus(bool completedRequest, bool failureShown) {
    if (completedRequest) return failureShown ? deliveredHostNotWoken : completed;
    return failureShown ? failedBeforeDelivery : cancelledByUser;
}

std::string_view programHelp() {
    return R"(While it works the program shows nothing; after 0.8 s, or at once when something fails,
it shows a small window with its progress and a button: Cancel stops the share and deletes
what was copied; once the share is in the inbox the button reads Close. SIGINT (Ctrl-C),
SIGTERM and SIGHUP press the button. Files are copied under a hidden temporary name that
they lose when whole; a share that ends first stops its copies and deletes them. Without
a display (neither DISPLAY nor WAYLAND_DISPLAY is set) the same texts go to standard
error, and a failure ends the program as if its window had been closed. With a display,
an argument that cannot be shared is also shown in the window.

When the share is in the inbox, a running host (one that owns app.kivo.Services or its own
identifier on the session bus, or without a bus one running the host's executable) is told; else
the host is started in the background with --minimized --native-inbox, from the folder the program is
installed in (<host>/PlugIns/KivoNativeShare/bin/KivoNativeShare beside <host>/Info.json
naming the host and its "BundleExecutable") or from the desktop file
<KivoHostBundleIdentifier>.desktop.

exit status:
  0   shared: in the inbox, and the host told or started
  1   failed before anything reached the inbox (after the window was closed)
  2   cancelled before anything reached the inbox
  3   in the inbox, but the host could not be told or started (after the window was closed)
  64  the command line could not be read
)";
}

bool sessionHasDisplay() { return nonEmpty("DISPLAY") || nonEmpty("WAYLAND_DISPLAY"); }

ExitStatus runShare(std::vector<platform::ExtensionItem> items) {
    return serve(std::move(items), nullptr).value_or(failedBeforeDelivery);
}

void showFailure(std::exception_ptr failure) { serve({}, std::move(failure)); }

int runProgram(const std::vector<std::string>& arguments) {
    for (auto& argument : arguments) {
        if (argument == "--") break;
        if (argument == "--help") {
            std::cout << usage() << '\n' << programHelp();
            return 0;
        }
    }
    std::vector<platform::ExtensionItem> items;
    try {
        items = sharedItems(arguments);
    } catch (const UsageError& error) {
        std::cerr << "KivoNativeShare: " << error.what() << std::endl;
        // Started from a file manager, standard error goes nowhere anyone reads.
        if (sessionHasDisplay()) showFailure(std::current_exception());
        return usageError;
    }
    return runShare(std::move(items));
}

}  // namespace kivo::share
