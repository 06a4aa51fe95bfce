/*
 * Answers the queue-sync intent by having the capture service sync on the main actor, then turning
 * the count of filed items into the reply text.
 */
#include "TauriNativeBridge/SyncAppleQueueIntent.h"

#include "TauriNativeBridge/NativeCapture.h"
#include "platform/core/MainActor.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>

namespace kivo::bridge {

namespace {

using platform::intents::IntentResult;

platform::Awaitable<IntentResult> onMain() {
    auto count = co_await NativeCapture::shared().requestSync();
    // A count of zero gets its own text. Any other count, 1 included, reports the number.
    if (count == 0) co_return IntentResult{"Nothing was waiting for this device.", nullptr};
    // One text for every count, 1 included.
    co_return IntentResult{"Filed " + std::to_string(count) + " queued items.", nullptr};
}

}  // namespace

platform::Awaitable<IntentResult> SyncAppleQueueIntent::perform() const {
    // Spawning onto the main actor's executor runs onMain there, whatever thread awaits perform.
    // use_awaitable passes the sync's exceptions back to the caller.
    return boost::asio::co_spawn(platform::MainActor::executor(), onMain(), boost::asio::use_awaitable);
}

}  // namespace kivo::bridge
