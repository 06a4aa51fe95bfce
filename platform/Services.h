#pragma once
// The application's Services entry: other programs hand it a selection. Linux has no Services
// menu; the D-Bus implementation publishes the provider as an object on the session bus:
//
//   object    /app/kivo/Services
//   interface app.kivo.Services
//   method    KivoSelection(as texts, as urls, as paths) -> ()
//
// The selection becomes a pasteboard of one item per text ("public.utf8-plain-text"), URL
// ("public.url") and file path ("public.file-url", as a file URL), in that order. On failure the
// call answers the D-Bus error "app.kivo.Services.Error.Failed" whose message is the provider's
// error text.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::platform {

class Pasteboard;
struct PasteboardItem;

class ServicesProvider {
public:
    virtual ~ServicesProvider() = default;
    // Main actor. Leaves `error` untouched on success; on failure writes the failure's description
    // there when `error` is given.
    virtual void kivoSelection(const Pasteboard& pasteboard, const std::optional<std::string>& userData,
                               std::string* error) = 0;
};

class Services {
public:
    virtual ~Services() = default;
    // Main actor. Held without ownership: a provider stays alive while it is registered.
    virtual void setServicesProvider(ServicesProvider* provider) = 0;
    virtual ServicesProvider* servicesProvider() const = 0;
    // Main actor. Makes the current provider reachable by the desktop; idempotent.
    virtual void updateDynamicServices() = 0;

    // Any thread but the main actor's: hands a selection to the provider as the desktop would,
    // waits for it on the main actor, and returns its error text, or none on success. Without a
    // provider the answer is an error text as well.
    virtual std::optional<std::string> deliver(std::vector<PasteboardItem> selection) = 0;

    // The unique name on the session bus under which the provider is reachable, once published;
    // none for the model and without a bus.
    virtual std::optional<std::string> busName() const = 0;
};

// Publishes on the D-Bus session bus; without a bus nothing is published and nothing fails.
std::shared_ptr<Services> makeDbusServices();
// Reachable only through `deliver`: for tests.
std::shared_ptr<Services> makeModelServices();

}  // namespace kivo::platform
