#include "platform/signin/Authorization.h"

#include "platform/core/MainActor.h"

namespace kivo::platform::authorization {

namespace {

constexpr const char* kCanceledDescription = "The operation couldn't be completed.";
constexpr const char* kNotAvailableDescription = "Sign in with Apple is not available on this system.";

// The delegate is read when the report runs, not when it is posted: a delegate cleared meanwhile
// hears nothing.
void report(Controller& controller, const PlatformError& error) {
    if (auto* delegate = controller.delegate()) delegate->didCompleteWithError(controller, error);
}

// Linux has no sheet to show: the request fails as soon as it is performed.
class DesktopController final : public Controller, public std::enable_shared_from_this<DesktopController> {
public:
    void performRequests() override { postReport(notHandled, kNotAvailableDescription); }
    void cancel() override { postReport(canceled, kCanceledDescription); }

private:
    void postReport(long code, const char* description) {
        // The controller's owner may let go of it before the report runs.
        MainActor::post([self = shared_from_this(), code, description] {
            report(*self, PlatformError(errorDomain, code, description));
        });
    }
};

class DesktopAuthorizationServices final : public AuthorizationServices {
public:
    std::shared_ptr<Controller> makeController(AppleIDRequest) override {
        return std::make_shared<DesktopController>();
    }
};

void appendPart(std::string& out, const std::optional<std::string>& part) {
    if (!part || part->empty()) return;
    if (!out.empty()) out += ' ';
    out += *part;
}

}  // namespace

// Only the given and family names, in that order: the default style in western locales. The
// order and the parts used in other locales are left to a real formatter.
std::string formatted(const PersonNameComponents& name) {
    std::string out;
    appendPart(out, name.givenName);
    appendPart(out, name.familyName);
    return out;
}

void ModelAuthorizationServices::ModelController::cancel() {
    cancelled = true;
    // The services keep every controller they made, so the report may refer to this one.
    MainActor::post([this] { report(*this, PlatformError(errorDomain, canceled, kCanceledDescription)); });
}

void ModelAuthorizationServices::ModelController::complete(const Credential& credential) {
    if (auto* delegate = this->delegate()) delegate->didComplete(*this, credential);
}

void ModelAuthorizationServices::ModelController::fail(const PlatformError& error) { report(*this, error); }

std::shared_ptr<Controller> ModelAuthorizationServices::makeController(AppleIDRequest request) {
    auto controller = std::make_shared<ModelController>(std::move(request));
    controllers.push_back(controller);
    return controller;
}

std::shared_ptr<AuthorizationServices> makeDesktopAuthorizationServices() {
    return std::make_shared<DesktopAuthorizationServices>();
}

}  // namespace kivo::platform::authorization
