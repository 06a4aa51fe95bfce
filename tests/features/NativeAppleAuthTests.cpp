/*
 * Drives the native Sign in with Apple handler against model authorization services and a model
 * window server placed in a temporary home. A typical test starts a sign-in and lets the main
 * actor run until the handler waits on a controller. It then completes, fails or cancels that
 * controller inside onMain and checks the outcome as a NativeFailure code and message. expectIdle
 * then confirms that the handler dropped every piece of per-attempt state and detached itself from
 * each controller made. Handler fields are read only on the main actor, and the fixture resets the
 * handler there before the home and services it uses go away.
 */
#include "Features/NativeAppleAuth.h"

#include "Lib/NativeFailure.h"
#include "platform/core/MainActor.h"
#include "platform/desktop/Windows.h"
#include "platform/signin/Authorization.h"
#include "tests/support/RunningTask.h"
#include "tests/support/TestEnvironment.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::features {
namespace {

namespace asio = boost::asio;
namespace authorization = platform::authorization;
using authorization::Credential;
using authorization::ModelAuthorizationServices;
using authorization::PersonNameComponents;
using ModelController = ModelAuthorizationServices::ModelController;
using platform::PlatformError;
using test::drainMain;
using test::onMain;
using SignIn = test::RunningTask<NativeAppleCredential>;

// Messages the handler is expected to produce word for word.
constexpr const char* kUnreadable = "Could not read the Apple sign-in credentials. Please try again.";
constexpr const char* kUnprovisioned = "Native Apple sign-in requires a provisioned App Store or development build.";
constexpr const char* kNoWindow = "Open the Kivo window before signing in with Apple.";

// Makes a credential with the given token and name. Every other field keeps the Credential
// defaults, which the cases treat as an Apple ID until one turns isAppleID off.
Credential appleID(std::optional<std::string> token, std::optional<PersonNameComponents> name = std::nullopt) {
    Credential credential;
    credential.identityToken = std::move(token);
    credential.fullName = std::move(name);
    return credential;
}

PersonNameComponents name(std::optional<std::string> given, std::optional<std::string> family,
                          std::optional<std::string> middle = std::nullopt) {
    PersonNameComponents components;
    components.givenName = std::move(given);
    components.familyName = std::move(family);
    components.middleName = std::move(middle);
    return components;
}

// ASSERT_TRUE leaves only this helper, so the caller carries on. Rethrowing is how the exception
// inside an exception_ptr is inspected, and any std::exception other than NativeFailure counts as
// a failure rather than a match.
void expectFailure(std::exception_ptr error, const std::string& code, const std::string& message) {
    ASSERT_TRUE(error) << "expected " << code;
    try {
        std::rethrow_exception(error);
    } catch (const bridge::NativeFailure& failure) {
        EXPECT_EQ(failure.code, code);
        EXPECT_EQ(failure.message, message);
    } catch (const std::exception& other) {
        ADD_FAILURE() << "unexpected error: " << other.what();
    }
}

// A cancellation of the request itself is the platform's kind, checked with isCancellation, not a
// NativeFailure with code cancelled.
void expectCancellation(std::exception_ptr error) {
    ASSERT_TRUE(error);
    EXPECT_TRUE(platform::isCancellation(error));
}

// Returns the lower-case hex SHA-256 of the text's bytes, 64 characters long. Each byte is printed
// into a three-byte buffer holding two digits and the terminator.
std::string sha256Hex(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    std::string hex;
    char pair[3];
    for (unsigned char byte : digest) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        hex += pair;
    }
    return hex;
}

// A sign-in begun from within a main-actor block, with a cancellation signal of its own.
struct Spawned {
    std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
    std::shared_ptr<std::promise<std::exception_ptr>> outcome = std::make_shared<std::promise<std::exception_ptr>>();
    std::future<std::exception_ptr> result = outcome->get_future();

    // Waits at most test::patience for the completion handler. On a timeout it records a failure
    // and returns null.
    std::exception_ptr failure() {
        if (result.wait_for(test::patience) != std::future_status::ready) {
            ADD_FAILURE() << "the sign-in did not end";
            return nullptr;
        }
        return result.get();
    }
};

// Lets a request cancelled before it ever waited end with its own error, as the router's tasks do.
platform::Awaitable<NativeAppleCredential> signInOf(NativeAppleAuth& auth) {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_return co_await auth.signIn();
}

// Main actor: begins at once, within the caller.
std::shared_ptr<Spawned> spawnSignIn(NativeAppleAuth& auth,
                                     std::shared_ptr<Spawned> spawned = std::make_shared<Spawned>()) {
    // The sign-in is spawned on the main-actor executor with this Spawned's signal bound as the
    // cancellation slot, so emitting that signal cancels this sign-in alone. The handler captures
    // the shared pointer, which keeps the promise alive, and records only the error.
    asio::co_spawn(platform::MainActor::executor(), signInOf(auth),
                   asio::bind_cancellation_slot(spawned->signal->slot(),
                                                [spawned](std::exception_ptr error, NativeAppleCredential) {
                                                    spawned->outcome->set_value(error);
                                                }));
    return spawned;
}

// Runs a hook of the test as each controller is made, before the attempt is stored.
class HookedServices final : public ModelAuthorizationServices {
public:
    // The hook runs before the base makes the controller, so a test can cancel the request while
    // the attempt is being set up. controllersMade counts services->controllers, the base's list.
    std::shared_ptr<authorization::Controller> makeController(authorization::AppleIDRequest request) override {
        if (onMake) onMake();
        return ModelAuthorizationServices::makeController(std::move(request));
    }
    std::function<void()> onMake;
};

class NativeAppleAuthTest : public ::testing::Test {
protected:
    // Every test starts with the model services and window server installed and a provisioned
    // app-store channel. There is a single window numbered 7 that is also the key window, so the
    // sheet's anchor is 7 unless a test changes the list.
    NativeAppleAuthTest() {
        home->authorization = services;
        home->windowServer = windows;
        home.setBundle({{"KivoDistributionChannel", "appstore"}});
        platform::WindowInfo window;
        window.number = 7;
        windows->list = {window};
        windows->key = 7;
    }

    // The handler is released on the main actor and the queue drained before the members are
    // destroyed. home is declared first, so it outlives the services and the handler.
    ~NativeAppleAuthTest() override {
        onMain([&] { auth.reset(); });
        drainMain();
    }

    SignIn start() { return SignIn::start(auth->signIn()); }

    // The attempt's controller once the sign-in waits for the sheet; null when none runs.
    std::shared_ptr<ModelController> current() {
        // Draining first lets a just-started sign-in run up to the point where it waits for the
        // sheet. The cast gives null when no controller is held.
        drainMain();
        std::shared_ptr<ModelController> controller;
        onMain([&] { controller = std::dynamic_pointer_cast<ModelController>(auth->controller); });
        return controller;
    }

    std::size_t controllersMade() {
        std::size_t count = 0;
        onMain([&] { count = services->controllers.size(); });
        return count;
    }

    // Each field is per-attempt state that must be cleared once an attempt ends. Every controller,
    // including stray ones a test made, must be left with no delegate or presentation provider.
    void expectIdle() {
        onMain([&] {
            EXPECT_FALSE(auth->controller);
            EXPECT_FALSE(auth->window);
            EXPECT_FALSE(auth->continuation);
            EXPECT_FALSE(auth->attempt);
            EXPECT_FALSE(auth->nonce);
            for (const auto& controller : services->controllers) {
                EXPECT_EQ(controller->delegate(), nullptr);
                EXPECT_EQ(controller->presentationContextProvider(), nullptr);
            }
        });
    }

    test::TemporaryHome home;
    std::shared_ptr<HookedServices> services = std::make_shared<HookedServices>();
    std::shared_ptr<platform::ModelWindowServer> windows = std::make_shared<platform::ModelWindowServer>();
    std::unique_ptr<NativeAppleAuth> auth = std::make_unique<NativeAppleAuth>();
};

TEST_F(NativeAppleAuthTest, CredentialsGiveTheTokenTheNonceAndANonEmptyNameOrFailAsUnreadable) {
    struct Case {
        const char* label;
        Credential credential;
        std::optional<std::string> fullName;
        bool unreadable = false;
    };
    Credential password = appleID("token");
    password.isAppleID = false;
    // The credential must be an Apple ID whose token is present, non-empty and valid UTF-8,
    // otherwise the attempt fails as unreadable. A name whose formatting is empty, such as an
    // empty given name with only a middle name, gives no name rather than an empty one.
    const std::vector<Case> cases{
        {"named", appleID("eyJ.token", name("Ada", "Lovelace")), "Ada Lovelace"},
        {"given name only", appleID("eyJ.token", name("Ada", std::nullopt)), "Ada"},
        {"no name", appleID("eyJ.token"), std::nullopt},
        {"name that formats empty", appleID("eyJ.token", name("", std::nullopt, "Q")), std::nullopt},
        {"not an Apple ID", password, std::nullopt, true},
        {"no token", appleID(std::nullopt), std::nullopt, true},
        {"empty token", appleID(""), std::nullopt, true},
        {"token not UTF-8", appleID("ey\xC3\x28"), std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto signIn = start();
        auto controller = current();
        ASSERT_TRUE(controller);
        std::string nonce;
        // Checks the request before completing it: it was performed with the email and full-name
        // scopes, the handler is its delegate, and the anchor is the key window 7. The nonce is
        // copied now because the handler clears it when the attempt ends.
        onMain([&] {
            EXPECT_TRUE(controller->performed);
            EXPECT_EQ(controller->request.requestedScopes, (std::vector<std::string>{"email", "full_name"}));
            EXPECT_EQ(controller->delegate(), auth.get());
            EXPECT_EQ(controller->presentationContextProvider()->presentationAnchor(*controller), 7);
            nonce = auth->nonce.value_or("");
            controller->complete(c.credential);
        });
        auto error = signIn.failure([&](NativeAppleCredential& credential) {
            EXPECT_EQ(credential.identityToken, *c.credential.identityToken);
            EXPECT_EQ(credential.nonce, nonce);
            EXPECT_EQ(credential.fullName, c.fullName);
            // The JSON form always carries fullName, set to null when there is none.
            boost::json::object expected{{"identityToken", *c.credential.identityToken},
                                         {"nonce", nonce},
                                         {"fullName", nullptr}};
            if (c.fullName) expected["fullName"] = *c.fullName;
            EXPECT_EQ(credential.toJSON(), expected);
        });
        // An unreadable credential still ends the attempt and leaves the handler idle.
        if (c.unreadable) expectFailure(error, "auth_failed", kUnreadable);
        else EXPECT_FALSE(error);
        expectIdle();
    }
}

TEST_F(NativeAppleAuthTest, EachAttemptHasItsOwnNonceAndTheRequestCarriesTheHashOfItsText) {
    std::vector<std::string> nonces, attempts;
    // Runs two attempts in a row. Each raw nonce is 64 lower-case hex characters, the request
    // carries only its SHA-256 in hex, and neither the nonce nor the attempt id repeats.
    for (int i = 0; i < 2; ++i) {
        auto signIn = start();
        auto controller = current();
        ASSERT_TRUE(controller);
        std::string hashed;
        onMain([&] {
            attempts.push_back(auth->attempt.value_or(""));
            hashed = controller->request.nonce;
            controller->complete(appleID("token"));
        });
        auto credential = signIn.value();
        EXPECT_EQ(credential.nonce.size(), 64u);
        EXPECT_EQ(credential.nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << credential.nonce;
        EXPECT_EQ(hashed, sha256Hex(credential.nonce));
        nonces.push_back(credential.nonce);
    }
    EXPECT_NE(nonces[0], nonces[1]);
    EXPECT_FALSE(attempts[0].empty());
    EXPECT_NE(attempts[0], attempts[1]);
}

TEST_F(NativeAppleAuthTest, ASecondSignInIsBusyWhileTheFirstGoesOn) {
    auto first = start();
    auto controller = current();
    ASSERT_TRUE(controller);
    std::optional<std::string> attempt;
    onMain([&] { attempt = auth->attempt; });

    // The second sign-in fails at once as busy without making a controller. The first attempt's
    // controller and attempt id are left untouched, and it then completes normally.
    expectFailure(start().failure(), "busy", "Apple sign-in is already in progress.");
    EXPECT_EQ(controllersMade(), 1u);
    onMain([&] {
        EXPECT_EQ(auth->controller, controller);
        EXPECT_EQ(auth->attempt, attempt);
        EXPECT_FALSE(controller->cancelled);
        controller->complete(appleID("token"));
    });
    EXPECT_EQ(first.value().identityToken, "token");
    expectIdle();
}

TEST_F(NativeAppleAuthTest, OnlyTheAppStoreAndDevelopmentChannelsMaySignIn) {
    // Only the exact strings appstore and development pass. Capitalisation, other channels, a
    // number and a missing key fail as unprovisioned without a controller being made, so exactly
    // two are made across the loop.
    const std::vector<std::pair<std::optional<boost::json::value>, bool>> cases{
        {std::nullopt, false},      {boost::json::value("AppStore"), false},
        {boost::json::value("release"), false}, {boost::json::value("production"), false},
        {boost::json::value(1), false},         {boost::json::value("appstore"), true},
        {boost::json::value("development"), true},
    };
    for (const auto& [channel, passes] : cases) {
        SCOPED_TRACE(channel ? boost::json::serialize(*channel) : "missing");
        boost::json::object keys;
        if (channel) keys["KivoDistributionChannel"] = *channel;
        home.setBundle(keys);
        auto signIn = start();
        if (passes) {
            auto controller = current();
            ASSERT_TRUE(controller);
            onMain([&] { controller->complete(appleID("token")); });
            EXPECT_FALSE(signIn.failure());
        } else {
            expectFailure(signIn.failure(), "unavailable", kUnprovisioned);
        }
        expectIdle();
    }
    EXPECT_EQ(controllersMade(), 2u);
}

TEST_F(NativeAppleAuthTest, TheSheetGoesOverTheKeyThenTheMainThenTheFirstVisibleWindowThatIsNoSheet) {
    auto window = [](std::int64_t number, bool visible, bool sheet) {
        platform::WindowInfo info;
        info.number = number;
        info.visible = visible;
        info.isSheet = sheet;
        return info;
    };
    // Window 1 is hidden and 2 is a sheet, so with no key or main window the choice falls to 3,
    // the first visible window that is no sheet. Key 9 and main 8 are taken even though the list
    // does not contain them.
    const std::vector<platform::WindowInfo> list{window(1, false, false), window(2, true, true), window(3, true, false),
                                                 window(4, true, false)};
    struct Case {
        std::optional<std::int64_t> key, main;
        std::vector<platform::WindowInfo> list;
        std::optional<std::int64_t> chosen;
    };
    const std::vector<Case> cases{
        {9, 8, list, 9},
        {std::nullopt, 8, list, 8},
        {std::nullopt, std::nullopt, list, 3},
        {std::nullopt, std::nullopt, {window(2, true, true), window(1, false, false)}, std::nullopt},
        {std::nullopt, std::nullopt, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chosen ? std::to_string(*c.chosen) : "none");
        onMain([&] {
            windows->key = c.key;
            windows->main = c.main;
            windows->list = c.list;
        });
        auto signIn = start();
        if (c.chosen) {
            auto controller = current();
            ASSERT_TRUE(controller);
            onMain([&] {
                EXPECT_EQ(auth->window, c.chosen);
                EXPECT_EQ(auth->presentationAnchor(*controller), c.chosen);
                controller->complete(appleID("token"));
            });
            EXPECT_FALSE(signIn.failure());
        } else {
            expectFailure(signIn.failure(), "unavailable", kNoWindow);
        }
        expectIdle();
    }
}

TEST_F(NativeAppleAuthTest, ErrorsOfTheSheetEndTheAttempt) {
    struct Case {
        PlatformError error;
        const char* code;
        const char* message;
    };
    // Only the code canceled in the authorization domain becomes a user cancellation with a fixed
    // message. Any other error is auth_failed carrying the platform's own text, even the same code
    // from another domain.
    const std::vector<Case> cases{
        {PlatformError(authorization::errorDomain, authorization::canceled, "The operation couldn't be completed."),
         "cancelled", "Apple sign-in cancelled."},
        {PlatformError(authorization::errorDomain, authorization::failed, "The sign-in request failed."), "auth_failed",
         "The sign-in request failed."},
        {PlatformError("OtherDomain", authorization::canceled, "Something else went wrong."), "auth_failed",
         "Something else went wrong."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto signIn = start();
        auto controller = current();
        ASSERT_TRUE(controller);
        onMain([&] { controller->fail(c.error); });
        expectFailure(signIn.failure(), c.code, c.message);
        expectIdle();
    }
}

TEST_F(NativeAppleAuthTest, CancellingTheRequestClosesTheSheet) {
    auto signIn = start();
    auto controller = current();
    ASSERT_TRUE(controller);
    // Cancelling the waiting request cancels the controller and ends with the handler's own
    // NativeFailure with code cancelled.
    signIn.cancel();
    expectFailure(signIn.failure(), "cancelled", "Apple sign-in cancelled.");
    onMain([&] { EXPECT_TRUE(controller->cancelled); });
    expectIdle();
}

TEST_F(NativeAppleAuthTest, ARequestCancelledBeforeTheSheetIsShownShowsNone) {
    // Cancelled before it begins.
    expectCancellation(SignIn::start(auth->signIn(), true).failure());
    EXPECT_EQ(controllersMade(), 0u);
    expectIdle();

    // Cancelled while the attempt is being set up.
    auto spawned = std::make_shared<Spawned>();
    // The hook emits the cancellation while makeController runs, so the controller exists but is
    // never performed and the request ends cancelled.
    services->onMake = [signal = spawned->signal] { signal->emit(asio::cancellation_type::terminal); };
    onMain([&] { spawnSignIn(*auth, spawned); });
    expectCancellation(spawned->failure());
    onMain([&] {
        ASSERT_EQ(services->controllers.size(), 1u);
        EXPECT_FALSE(services->controllers[0]->performed);
    });
    expectIdle();
}

TEST_F(NativeAppleAuthTest, ALateCancellationOfAnEarlierAttemptLeavesTheNextOneAlone) {
    auto first = start();
    auto earlier = current();
    ASSERT_TRUE(earlier);
    std::shared_ptr<Spawned> next;
    onMain([&] {
        // All of this runs in one main-actor block: the first attempt completes, a second begins,
        // and only then does the first request's signal fire. The late signal must not reach the
        // second attempt, which stays uncancelled and keeps its continuation.
        earlier->complete(appleID("first"));
        next = spawnSignIn(*auth);
        // The earlier request is cancelled after its attempt ended and the next began.
        first.signal->emit(asio::cancellation_type::terminal);
    });
    EXPECT_EQ(first.value().identityToken, "first");
    auto later = current();
    ASSERT_TRUE(later);
    EXPECT_NE(later, earlier);
    onMain([&] {
        EXPECT_FALSE(later->cancelled);
        EXPECT_TRUE(auth->continuation);
        later->complete(appleID("second"));
    });
    EXPECT_FALSE(next->failure());
    expectIdle();
}

TEST_F(NativeAppleAuthTest, AReportFromAnotherControllerChangesNothing) {
    auto signIn = start();
    auto controller = current();
    ASSERT_TRUE(controller);
    onMain([&] {
        // A second controller is made outside the handler but reports to it, first with a forged
        // credential and then with an error. The handler ignores both because they do not come
        // from its own controller. The delegate is removed again so that expectIdle's check on
        // every controller holds.
        auto other = std::static_pointer_cast<ModelController>(services->makeController({}));
        other->setDelegate(auth.get());
        other->complete(appleID("forged"));
        other->fail(PlatformError(authorization::errorDomain, authorization::canceled, "closed"));
        other->setDelegate(nullptr);
        EXPECT_EQ(auth->controller, controller);
        EXPECT_TRUE(auth->continuation);
        EXPECT_TRUE(auth->nonce);
        controller->complete(appleID("genuine"));
    });
    EXPECT_EQ(signIn.value().identityToken, "genuine");
    expectIdle();
}

TEST_F(NativeAppleAuthTest, DroppingTheHandlerEndsItsAttempt) {
    auto signIn = start();
    auto controller = current();
    ASSERT_TRUE(controller);
    // Destroying the handler in the middle of an attempt must cancel its controller, detach the
    // handler as delegate and end the request with a platform cancellation.
    onMain([&] { auth.reset(); });
    expectCancellation(signIn.failure());
    onMain([&] {
        EXPECT_TRUE(controller->cancelled);
        EXPECT_EQ(controller->delegate(), nullptr);
    });
}

// A delegate that records what a controller reports.
class RecordingDelegate final : public authorization::ControllerDelegate {
public:
    void didComplete(authorization::Controller&, const Credential&) override { ++credentials; }
    void didCompleteWithError(authorization::Controller&, const PlatformError& error) override {
        errors.push_back(error);
    }
    int credentials = 0;
    std::vector<PlatformError> errors;
};

TEST(DesktopAuthorization, TheSheetIsUnavailableOnThisSystem) {
    test::TemporaryHome home;
    home->authorization = authorization::makeDesktopAuthorizationServices();
    auto auth = std::make_shared<NativeAppleAuth>();
    // The desktop services cannot show the sheet, so the sign-in fails as auth_failed with that
    // message.
    expectFailure(SignIn::start(auth->signIn(), false, auth).failure(), "auth_failed",
                  "Sign in with Apple is not available on this system.");

    // A cancelled controller reports `canceled`, as the system's does.
    RecordingDelegate delegate;
    onMain([&] {
        auto controller = home->authorization->makeController({});
        controller->setDelegate(&delegate);
        controller->cancel();
    });
    // The report is read only after the main actor drains, which gives any queued delivery time to
    // arrive.
    drainMain();
    onMain([&] {
        ASSERT_EQ(delegate.errors.size(), 1u);
        EXPECT_EQ(delegate.errors[0].domain, authorization::errorDomain);
        EXPECT_EQ(delegate.errors[0].code, authorization::canceled);
        EXPECT_EQ(delegate.credentials, 0);
    });
    // The handler is released on the main actor before home goes out of scope.
    onMain([&] { auth.reset(); });
}

}  // namespace
}  // namespace kivo::features
