#pragma once
// The share program's request: the items from its command line, the sheet that fits the session,
// and how the request's end becomes the process's exit status.

#include "platform/intents/ItemProvider.h"

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::share {

enum ExitStatus : int {
    // Delivered to the inbox, and the host told or launched (or closed by the user meanwhile).
    completed = 0,
    // Nothing delivered: a failure, closed by the user (or by itself without a display).
    failedBeforeDelivery = 1,
    // Nothing delivered: cancelled by the user.
    cancelledByUser = 2,
    // Delivered to the inbox, but the host could not be woken; then closed.
    deliveredHostNotWoken = 3,
    // The command line could not be read.
    usageError = 64,
};

// The status for a request that ended completed or cancelled, after a failure or not.
ExitStatus exitStatus(bool completedRequest, bool failureShown);

// The lines of --help about the sheet and the exit status.
std::string_view programHelp();

// Whether the session has a display to show a window on (DISPLAY or WAYLAND_DISPLAY).
bool sessionHasDisplay();

// Serves one share request of `items` on the main actor, with a GTK sheet when the session has a
// display that GTK can open, else on standard error; waits for its end. SIGINT, SIGTERM and SIGHUP
// press the sheet's button. Before it returns, the files still being written are stopped and
// removed (lib::stopShareWrites()), so the process may end at once.
ExitStatus runShare(std::vector<platform::ExtensionItem> items);

// With a display GTK can open: shows `failure`, found before anything could be shared, in the
// sheet as any failure of the share, and waits until the sheet is closed. Without one, returns at
// once.
void showFailure(std::exception_ptr failure);

// The whole program for its arguments (those after the program's name): its exit status.
int runProgram(const std::vector<std::string>& arguments);

}  // namespace kivo::share
