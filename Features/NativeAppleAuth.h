#pragma once
// Sign in with Apple for the host's sign-in page: one attempt at a time, each with a fresh nonce
// of which the request carries only the SHA-256, answered with the identity token, the nonce
// itself and the user's name when the system gives one.

#include "platform/core/Json.h"
#include "platform/core/Task.h"
#include "platform/signin/Authorization.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace kivo::features {

struct NativeAppleCredential {
    // Never empty.
    std::string identityToken;
    // The attempt's raw nonce: 64 lower-case hexadecimal digits.
    std::string nonce;
    std::optional<std::string> fullName;

    // The three keys; `fullName` is null when there is no name.
    platform::json::object toJSON() const;
};

// Main actor: made and used there; only the cancellation of a waiting request may come from
// elsewhere.
class NativeAppleAuth final : public platform::authorization::ControllerDelegate,
                              public platform::authorization::PresentationContextProvider {
public:
    // How an attempt ends: the credential or the error thrown into the waiting request.
    using Result = std::variant<NativeAppleCredential, std::exception_ptr>;

    NativeAppleAuth() = default;
    // Ends a running attempt with the cancellation error; the controller no longer reports here.
    ~NativeAppleAuth() override;
    NativeAppleAuth(const NativeAppleAuth&) = delete;
    NativeAppleAuth& operator=(const NativeAppleAuth&) = delete;

    // All empty when no attempt runs; `controller` tells that one does.
    std::shared_ptr<platform::authorization::Controller> controller;
    std::optional<std::int64_t> window;
    std::shared_ptr<platform::OneShot<NativeAppleCredential>> continuation;
    std::optional<std::string> attempt;
    std::optional<std::string> nonce;

    // Shows the system's sheet and waits for its outcome. Throws NativeFailure ("busy",
    // "unavailable", "auth_failed", "cancelled") or CancellationError when the request was
    // cancelled before the sheet was shown. Cancelling the request while it waits closes the sheet.
    platform::Awaitable<NativeAppleCredential> signIn();

    std::optional<std::int64_t> presentationAnchor(platform::authorization::Controller& controller) override;
    void didComplete(platform::authorization::Controller& controller,
                     const platform::authorization::Credential& credential) override;
    void didCompleteWithError(platform::authorization::Controller& controller,
                              const platform::PlatformError& error) override;

    // Ends the running attempt: back to idle first, then the waiting request resumes. A second
    // end of the same attempt does nothing.
    void finish(Result result);

private:
    // Outlived only by weak references: a cancellation that arrives after the object is gone
    // finds it expired.
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace kivo::features
