/*
 * Opens one kivo in the host. On the main actor it records the kivo's id as the pending open
 * request, then posts openSpecificKivo carrying that same id.
 */
#include "Kivo3Intents/OpenKivoIntent.h"

#include "Lib/KivoSharedDefaults.h"
#include "platform/core/MainActor.h"
#include "platform/dbus/NotificationCenter.h"

namespace kivo::intents {

platform::intents::IntentResult OpenKivoIntent::perform() const {
    platform::MainActor::assertOnMain();
    namespace shared = lib::KivoSharedDefaults;
    shared::writePendingOpenKivo(target.id);
    platform::NotificationCenter::defaultCenter().post(
        {std::string(shared::openSpecificKivo), std::nullopt, {{"kivoId", target.id}}});
    return {};
}

}  // namespace kivo::intents
