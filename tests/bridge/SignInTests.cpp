// auth.signInWithApple through the C functions: the desktop's answer, the result's shape and a
// cancellation from the host.

#include "kivo_native.h"
#include "platform/desktop/Windows.h"
#include "platform/signin/Authorization.h"
#include "tests/support/ControlledHandler.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/VirtualDisplay.h"
#include "tests/support/WindowFlood.h"
#include "tests/support/X11Host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kivo {
namespace {

using boost::json::object;
using platform::authorization::ModelAuthorizationServices;
using test::callAnew;
using test::errorMessage;
using test::onMain;

class SignIn : public ::testing::Test {
protected:
    SignIn() {
        test::installProductionRouter();
        test::MessageLog::instance().clear();
    }

    // The model's controller of the first attempt, once the request has made it.
    std::shared_ptr<ModelAuthorizationServices::ModelController> firstController(ModelAuthorizationServices& model) {
        auto deadline = std::chrono::steady_clock::now() + test::patience;
        for (;;) {
            std::shared_ptr<ModelAuthorizationServices::ModelController> controller;
            onMain([&] {
                if (!model.controllers.empty() && model.controllers[0]->performed) controller = model.controllers[0];
            });
            if (controller || std::chrono::steady_clock::now() > deadline) return controller;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    test::TemporaryHome home;
};

TEST_F(SignIn, TheDesktopHasNoSheetAndSaysSo) {
    EXPECT_EQ(callAnew("signin", "auth.signInWithApple"),
              errorMessage("auth_failed", "Sign in with Apple is not available on this system."));
    // The channel is checked first, and nothing is left running: a second attempt is no "busy".
    home.setBundle({{"BundleIdentifier", "app.kivo.test"}, {"KivoDistributionChannel", "release"}});
    EXPECT_EQ(callAnew("signin", "auth.signInWithApple"),
              errorMessage("unavailable", "Native Apple sign-in requires a provisioned App Store or development build."));
}

TEST_F(SignIn, OnAnXDisplayTheHostMustHaveAWindowOpen) {
    test::ScopedVariable x11Session("WAYLAND_DISPLAY", std::nullopt);
    test::VirtualDisplay display("800x600x24");
    test::X11Host host(display.name());
    home->windowServer = platform::makeX11WindowServer(display.name(), test::patience);
    EXPECT_EQ(callAnew("signin", "auth.signInWithApple"),
              errorMessage("unavailable", "Open the Kivo window before signing in with Apple."));
    // Another program's window is not the host's.
    host.map({.width = 50, .height = 50, .pid = 1});
    EXPECT_EQ(callAnew("signin", "auth.signInWithApple"),
              errorMessage("unavailable", "Open the Kivo window before signing in with Apple."));
    // With the host's window open, the attempt goes on to the desktop's sheet.
    host.map({.width = 300, .height = 200});
    EXPECT_EQ(callAnew("signin", "auth.signInWithApple"),
              errorMessage("auth_failed", "Sign in with Apple is not available on this system."));
}

TEST_F(SignIn, WindowsOfAnotherProgramClaimingTheHostHoldNeitherTheAttemptNorTheMainActor) {
    test::ScopedVariable x11Session("WAYLAND_DISPLAY", std::nullopt);
    test::VirtualDisplay display("800x600x24");
    test::X11Host host(display.name());
    home->windowServer = platform::makeX11WindowServer(display.name());
    host.map({.width = 300, .height = 200});
    test::WindowFlood flood(display.name(), {.windows = 20'000});
    test::sendRequest("signin.flood", "auth.signInWithApple");
    // Sent behind the attempt, answered once the main actor is free: each question to the display
    // waits 100 ms at most, where reading every window would take seconds. A second is far above
    // the first and far below the second, even on a loaded machine.
    auto sent = std::chrono::steady_clock::now();
    callAnew("status", "login.status");
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(1));
    // The host's own window is found among them; a loaded display may let a question's time run
    // out, and the user then tries again.
    const auto found = errorMessage("auth_failed", "Sign in with Apple is not available on this system.");
    auto attempt = test::finalMessage("signin.flood");
    test::waitUntil([&] { return attempt == found || (attempt = callAnew("signin", "auth.signInWithApple")) == found; });
    EXPECT_EQ(attempt, found);
}

TEST_F(SignIn, TheCredentialAnswersWithItsThreeKeys) {
    auto model = std::make_shared<ModelAuthorizationServices>();
    home->authorization = model;
    test::sendRequest("signin.ok", "auth.signInWithApple");
    auto controller = firstController(*model);
    ASSERT_TRUE(controller);
    onMain([&] {
        platform::authorization::Credential credential;
        credential.identityToken = "header.payload.signature";
        controller->complete(credential);
    });
    auto answer = test::finalMessage("signin.ok");
    ASSERT_EQ(answer.at("event"), "result") << answer;
    auto& value = answer.at("value").as_object();
    EXPECT_EQ(value.at("identityToken"), "header.payload.signature");
    EXPECT_EQ(value.at("nonce").as_string().size(), 64u);
    EXPECT_TRUE(value.at("fullName").is_null());
    EXPECT_EQ(value.size(), 3u);
}

TEST_F(SignIn, CancellingTheRequestClosesTheSheet) {
    auto model = std::make_shared<ModelAuthorizationServices>();
    home->authorization = model;
    test::sendRequest("signin.cancel", "auth.signInWithApple");
    auto controller = firstController(*model);
    ASSERT_TRUE(controller);
    kivo_native_cancel("signin.cancel");
    EXPECT_EQ(test::finalMessage("signin.cancel"), errorMessage("cancelled", "Operation cancelled."));
    onMain([&] { EXPECT_TRUE(controller->cancelled); });
}

}  // namespace
}  // namespace kivo
