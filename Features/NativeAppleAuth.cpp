/*
 * Runs one Sign in with Apple attempt at a time on the main actor. `signIn` checks for a running
 * attempt, the distribution channel and a window to present over. It makes a random nonce and its
 * SHA-256, stores the controller, window, attempt identity and raw nonce, starts the request and
 * suspends on a one-shot. The delegate callbacks accept reports only from the stored controller
 * and hand their outcome to `finish`, which empties every field before resuming or failing the
 * one-shot. A cancellation reaches the controller only through the main actor, and only while the
 * same attempt identity is current.
 */
#include "Features/NativeAppleAuth.h"

#include "Lib/NativeFailure.h"
#include "platform/core/MainActor.h"
#include "platform/core/Platform.h"
#include "platform/core/Uuid.h"
#include "platform/desktop/Windows.h"
#include "platform/files/Bundle.h"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <functional>
#include <string_view>
#include <sys/random.h>

namespace kivo::features {

namespace asio = boost::asio;
namespace authorization = platform::authorization;
using bridge::NativeFailure;
using platform::CancellationError;
using platform::MainActor;
using platform::OneShot;
using platform::Platform;

namespace {

constexpr const char* kBusy = "Apple sign-in is already in progress.";
constexpr const char* kUnprovisioned = "Native Apple sign-in requires a provisioned App Store or development build.";
constexpr const char* kNoWindow = "Open the Kivo window before signing in with Apple.";
constexpr const char* kNoRandom = "Could not securely start Apple sign-in. Please try again.";
constexpr const char* kUnreadable = "Could not read the Apple sign-in credentials. Please try again.";
constexpr const char* kCancelled = "Apple sign-in cancelled.";

// 32 random bytes give a nonce of 64 hexadecimal digits through `lowerHex`.
constexpr std::size_t kNonceBytes = 32;

std::exception_ptr failure(const char* code, std::string message) {
    return std::make_exception_ptr(NativeFailure(code, std::move(message)));
}

// Each byte becomes two digits, high nibble first: 0xA7 gives "a7". The text is always exactly 2 ×
// `count` characters.
std::string lowerHex(const unsigned char* bytes, std::size_t count) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * count);
    for (std::size_t i = 0; i < count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

// None when the kernel has no random bytes to give.
std::optional<std::string> randomNonce() {
    std::array<unsigned char, kNonceBytes> bytes{};
    // `getrandom` may return fewer bytes than asked, so the loop goes on from `done`. An
    // interrupted call is retried; any other error gives none.
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        done += static_cast<std::size_t>(n);
    }
    return lowerHex(bytes.data(), bytes.size());
}

// The hash is taken over the nonce's text, not over the random bytes: the identity token carries
// it back and the backend hashes the text the host gives it.
std::optional<std::string> sha256Hex(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // `EVP_Digest` returns 1 on success and sets `length` to 32 for SHA-256, so the result is 64
    // digits.
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) return std::nullopt;
    return lowerHex(digest.data(), length);
}

// Preference order is the key window, then the main window, then the first visible window that is
// not a sheet. A missing server or no candidate gives none.
std::optional<std::int64_t> presentationWindow(const platform::WindowServer* server) {
    if (!server) return std::nullopt;
    if (auto key = server->keyWindow()) return key;
    if (auto main = server->mainWindow()) return main;
    for (const auto& info : server->windows())
        if (info.visible && !info.isSheet) return info.number;
    return std::nullopt;
}

// A missing bundle or key leaves `channel` empty, which equals neither name and counts as
// unprovisioned.
bool isProvisionedChannel(const std::optional<std::string>& channel) {
    return channel == "appstore" || channel == "development";
}

}  // namespace

platform::json::object NativeAppleCredential::toJSON() const {
    platform::json::object object;
    object["identityToken"] = identityToken;
    object["nonce"] = nonce;
    if (fullName) object["fullName"] = *fullName;
    else object["fullName"] = nullptr;
    return object;
}

NativeAppleAuth::~NativeAppleAuth() {
    // The controller is copied before `finish` resets the field, so the sheet can still be
    // cancelled after the delegate is detached.
    auto running = controller;
    finish(std::make_exception_ptr(CancellationError{}));
    if (running) running->cancel();
}

platform::Awaitable<NativeAppleCredential> NativeAppleAuth::signIn() {
    MainActor::assertOnMain();
    // Cancellation is checked before the busy check, so a cancelled request throws
    // CancellationError even while another attempt runs.
    auto state = co_await asio::this_coro::cancellation_state;
    if (platform::isCancelled(state)) throw CancellationError{};
    if (controller) throw NativeFailure("busy", kBusy);

    auto& context = Platform::current();
    std::optional<std::string> channel;
    if (context.bundle) channel = context.bundle->string("KivoDistributionChannel");
    if (!isProvisionedChannel(channel)) throw NativeFailure("unavailable", kUnprovisioned);

    auto chosen = presentationWindow(context.windowServer.get());
    if (!chosen) throw NativeFailure("unavailable", kNoWindow);

    auto raw = randomNonce();
    if (!raw) throw NativeFailure("auth_failed", kNoRandom);
    auto hashed = sha256Hex(*raw);
    if (!hashed) throw NativeFailure("auth_failed", kNoRandom);
    // The attempt's identity comes from the same generator; made before anything is stored, so a
    // failure leaves the object idle.
    std::string identity;
    try {
        identity = platform::newUuidString();
    } catch (const platform::PlatformError&) {
        throw NativeFailure("auth_failed", kNoRandom);
    }

    authorization::AppleIDRequest request;
    request.requestedScopes = {std::string(authorization::scopeEmail), std::string(authorization::scopeFullName)};
    request.nonce = std::move(*hashed);
    // The platform context's services are used when set; otherwise the desktop default is used.
    auto services = context.authorization ? context.authorization : authorization::makeDesktopAuthorizationServices();
    auto made = services->makeController(std::move(request));
    made->setDelegate(this);
    made->setPresentationContextProvider(this);

    // From here the object is busy, and every exit must pass through `finish` to return it to
    // idle.
    controller = made;
    window = chosen;
    attempt = identity;
    nonce = std::move(*raw);

    auto wait = OneShot<NativeAppleCredential>::make();
    continuation = wait;
    // A cancellation that arrived during setup ends the attempt before `performRequests`, so the
    // sheet is never shown.
    if (platform::isCancelled(state)) {
        finish(std::make_exception_ptr(CancellationError{}));
        throw CancellationError{};
    }
    // May run on the thread that cancels: it only hands the work to the main actor, where the
    // attempt's identity decides whether the cancellation still applies.
    std::function<void()> onCancel = [this, life = std::weak_ptr<int>(life_), identity] {
        MainActor::post([this, life, identity] {
            if (life.expired() || attempt != identity || !controller) return;
            controller->cancel();
        });
    };
    // The outcome arrives through `didComplete` or `didCompleteWithError`, and both end in
    // `finish`, which resumes `wait`.
    made->performRequests();
    auto waiting = wait->wait(std::move(onCancel));
    co_return co_await std::move(waiting);
}

// This is the window chosen in `signIn`, or none when no attempt runs.
std::optional<std::int64_t> NativeAppleAuth::presentationAnchor(authorization::Controller&) { return window; }

void NativeAppleAuth::didComplete(authorization::Controller& reporter, const authorization::Credential& credential) {
    // Reports from any controller but the current one are ignored, such as one from an attempt
    // that has already ended.
    if (!controller || controller.get() != &reporter) return;
    const auto& token = credential.identityToken;
    // A non-Apple-ID credential, a missing, empty or non-UTF-8 token, or a missing nonce ends the
    // attempt with "auth_failed".
    if (!credential.isAppleID || !token || token->empty() || !platform::json::isValidUtf8(*token) || !nonce) {
        finish(failure("auth_failed", kUnreadable));
        return;
    }
    std::optional<std::string> name;
    if (credential.fullName) {
        auto text = authorization::formatted(*credential.fullName);
        // An empty formatted name is kept as none, which `toJSON` writes as null.
        if (!text.empty()) name = std::move(text);
    }
    finish(NativeAppleCredential{*token, *nonce, std::move(name)});
}

void NativeAppleAuth::didCompleteWithError(authorization::Controller& reporter, const platform::PlatformError& error) {
    if (!controller || controller.get() != &reporter) return;
    // Only the authorization domain's cancel code becomes "cancelled"; every other error carries
    // the platform's message.
    if (error.domain == authorization::errorDomain && error.code == authorization::canceled) {
        finish(failure("cancelled", kCancelled));
    } else {
        finish(failure("auth_failed", error.what()));
    }
}

void NativeAppleAuth::finish(Result result) {
    // The continuation is moved out first, so a second `finish` finds nothing to resume. Delegates
    // are detached before the reset so the old controller no longer calls back.
    auto resumption = std::move(continuation);
    continuation.reset();
    if (controller) {
        controller->setDelegate(nullptr);
        controller->setPresentationContextProvider(nullptr);
    }
    controller.reset();
    window.reset();
    attempt.reset();
    nonce.reset();
    // With no waiting request, as in a destructor with no attempt running, the state is cleared
    // and the result is dropped.
    if (!resumption) return;
    if (auto* credential = std::get_if<NativeAppleCredential>(&result)) {
        resumption->resume(std::move(*credential));
    } else {
        resumption->fail(std::get<std::exception_ptr>(result));
    }
}

}  // namespace kivo::features
