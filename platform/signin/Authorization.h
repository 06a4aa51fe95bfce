#pragma once
// Signing in: Sign in with Apple, a request for an Apple ID credential, performed by an
// authorisation controller that shows the system's sheet over a window and reports one outcome to
// its delegate. Linux has no such sheet: the desktop's controller fails at once, saying so; a
// model with scripted answers stands in for tests.

#include "platform/core/PlatformError.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::platform::authorization {

// Errors of authorisation controllers.
inline constexpr const char* errorDomain = "KivoAuthorizationError";
enum : long { unknown = 1000, canceled = 1001, invalidResponse = 1002, notHandled = 1003, failed = 1004 };

inline constexpr std::string_view scopeEmail = "email";
inline constexpr std::string_view scopeFullName = "full_name";

struct PersonNameComponents {
    std::optional<std::string> namePrefix, givenName, middleName, familyName, nameSuffix, nickname;
    bool operator==(const PersonNameComponents&) const = default;
};

// The name as the person-name formatter writes it in its default style; "" when no component
// it uses is there.
std::string formatted(const PersonNameComponents& name);

struct AppleIDRequest {
    std::vector<std::string> requestedScopes;
    // What the identity token will carry as its nonce.
    std::string nonce;
};

struct Credential {
    // False for a credential of another kind (a password, a passkey).
    bool isAppleID = true;
    // Bytes, as the system gives them.
    std::optional<std::string> identityToken;
    std::optional<PersonNameComponents> fullName;
};

class Controller;

class ControllerDelegate {
public:
    virtual ~ControllerDelegate() = default;
    // Main actor.
    virtual void didComplete(Controller& controller, const Credential& credential) = 0;
    virtual void didCompleteWithError(Controller& controller, const PlatformError& error) = 0;
};

class PresentationContextProvider {
public:
    virtual ~PresentationContextProvider() = default;
    // Main actor: the window the sheet is shown over.
    virtual std::optional<std::int64_t> presentationAnchor(Controller& controller) = 0;
};

// One attempt's controller. Main actor. The delegate and the provider are not owned; they are
// told nothing once cleared.
class Controller {
public:
    virtual ~Controller() = default;
    void setDelegate(ControllerDelegate* delegate) { delegate_ = delegate; }
    void setPresentationContextProvider(PresentationContextProvider* provider) { provider_ = provider; }
    ControllerDelegate* delegate() const { return delegate_; }
    PresentationContextProvider* presentationContextProvider() const { return provider_; }

    // Shows the sheet; the outcome reaches the delegate later, on the main actor.
    virtual void performRequests() = 0;
    // Closes the sheet; the delegate then hears of a `canceled` error.
    virtual void cancel() = 0;

private:
    ControllerDelegate* delegate_ = nullptr;
    PresentationContextProvider* provider_ = nullptr;
};

class AuthorizationServices {
public:
    virtual ~AuthorizationServices() = default;
    // Main actor: a controller for this one request.
    virtual std::shared_ptr<Controller> makeController(AppleIDRequest request) = 0;
};

// Controllers whose outcome a test chooses.
class ModelAuthorizationServices : public AuthorizationServices {
public:
    class ModelController : public Controller {
    public:
        explicit ModelController(AppleIDRequest request) : request(std::move(request)) {}
        void performRequests() override { performed = true; }
        // Reports `canceled` on the main actor, as the system does.
        void cancel() override;
        // Main actor: report an outcome to the delegate now.
        void complete(const Credential& credential);
        void fail(const PlatformError& error);

        AppleIDRequest request;
        bool performed = false;
        bool cancelled = false;
    };

    std::shared_ptr<Controller> makeController(AppleIDRequest request) override;
    // Every controller made, in order.
    std::vector<std::shared_ptr<ModelController>> controllers;
};

// The desktop's services: every attempt fails at once with `notHandled`, saying that Sign in
// with Apple is not available on this system.
std::shared_ptr<AuthorizationServices> makeDesktopAuthorizationServices();

}  // namespace kivo::platform::authorization
