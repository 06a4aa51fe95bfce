/*
 * Tests installing the missing en-US recognition model through a PackageKit mock on a private
 * system bus. Each test first configures and starts the mock, then asks the framework for an
 * installation request, and then checks the progress reports, the framework's error, the asset
 * status and the D-Bus calls the mock recorded. The mock must be running before request() is
 * called: with no PackageKit on the bus, request() returns null.
 */
#include "platform/core/PlatformError.h"
#include "platform/speech/DesktopSpeechFramework.h"
#include "tests/recognition/RecognitionSupport.h"
#include "tests/support/PackageKitMock.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <mutex>

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using platform::PlatformError;
using speech::AssetStatus;

// en-US with its model not installed, PackageKit (when a test starts it) on a private system bus.
class InstallingModels : public ::testing::Test {
protected:
    // Members initialise in declaration order, so home comes before the paths and the framework
    // that read home.root().
    TemporaryHome home;
    PrivateSystemBus bus;
    fs::path systemRoot = home.root() / "system-models";
    // Where the mock puts the package's files. It stays absent until an install succeeds, which is
    // why the status starts as supported.
    fs::path modelFolder = systemRoot / "en-us";
    std::shared_ptr<speech::DesktopSpeechFramework> framework =
        speech::makeDesktopSpeechFramework({systemRoot, home.root() / "application-models"});
    // The one module whose assets status() and request() ask about.
    std::vector<std::shared_ptr<speech::Module>> modules{
        framework->transcriber().make(speech::Locale{"en_US"}, speech::Preset::progressiveTranscription)};

    void SetUp() override {
        ASSERT_TRUE(bus.running()) << "dbus-daemon could not be started";
        // Only the root is created; the en-us folder must stay missing until an install creates
        // it.
        fs::create_directories(systemRoot);
    }

    // `how` picks the mock's install behaviour; these tests use succeed, fail, refuse and hang.
    PackageKitMock::Options installing(std::string how) {
        PackageKitMock::Options options;
        options.packages["pocketsphinx-en-us"] = modelFolder;
        options.install = std::move(how);
        return options;
    }

    AssetStatus status() { return await(framework->assets().status(modules)); }
    // Null when nothing is missing or PackageKit cannot be reached.
    std::shared_ptr<speech::AssetInstallationRequest> request() {
        return await(framework->assets().assetInstallationRequest(modules));
    }
};

// Every (fraction, total) a progress reports, the first one included.
struct ProgressLog {
    // The observer may run on another thread than the one calling seen(), so both sides lock.
    std::mutex mutex;
    std::vector<std::pair<double, std::int64_t>> values;
    // Holds the observation for the log's lifetime; the callback captures this, so the log must
    // not move while the token lives.
    std::shared_ptr<void> token;

    explicit ProgressLog(speech::Progress& progress) {
        token = progress.observe([this](double fraction, std::int64_t total) {
            std::lock_guard lock(mutex);
            values.emplace_back(fraction, total);
        });
    }
    std::vector<std::pair<double, std::int64_t>> seen() {
        std::lock_guard lock(mutex);
        return values;
    }
};

TEST_F(InstallingModels, AnInstallationReportsItsProgressAndTheModelAppears) {
    auto options = installing("succeed");
    // Traced against the expected log: the first entry {0,0} is the value reported on observing,
    // 101 gives {0,0}, 30 gives {0.3,100}, 70 gives {0.7,100}, 101 again gives {0,0}, and 100
    // gives {1,100}.
    options.percentages = {101, 30, 70, 101, 100};
    PackageKitMock packageKit(bus, options);
    ASSERT_TRUE(packageKit.running());
    EXPECT_EQ(status(), AssetStatus::supported);

    auto installation = request();
    ASSERT_NE(installation, nullptr);
    // Observing before downloadAndInstall starts is what puts the initial {0,0} into the log.
    ProgressLog progress(*installation->progress());
    await(installation->downloadAndInstall());

    EXPECT_EQ(status(), AssetStatus::installed);
    EXPECT_TRUE(fs::is_directory(modelFolder));
    // 101 is a percentage PackageKit cannot tell: no total, so no fraction.
    EXPECT_EQ(progress.seen(), (std::vector<std::pair<double, std::int64_t>>{
                                   {0, 0}, {0, 0}, {0.3, 100}, {0.7, 100}, {0, 0}, {1, 100}}));
    // One transaction per method, as PackageKit's transactions run one each.
    EXPECT_EQ(packageKit.calls(), (std::vector<std::string>{
                                      "1_mock SetHints interactive=true",
                                      "1_mock Resolve 2 pocketsphinx-en-us",
                                      "2_mock SetHints interactive=true",
                                      "2_mock InstallPackages 2 pocketsphinx-en-us;0.8-5;all;debian",
                                  }));
    EXPECT_EQ(request(), nullptr) << "nothing is missing any more";
}

// Each round starts a fresh mock that fails with the given code and details; the mock is destroyed
// at the end of the round, before the next one starts.
TEST_F(InstallingModels, PackageKitsRefusalIsPassedOnWithItsCode) {
    struct Case {
        std::uint32_t code;
        std::string details;
    };
    for (const auto& c : std::vector<Case>{{48, "Failed to obtain authentication."},
                                           {2, "Cannot download packages whilst offline"}}) {
        auto options = installing("fail");
        options.error = {c.code, c.details};
        PackageKitMock packageKit(bus, options);
        ASSERT_TRUE(packageKit.running());
        auto installation = request();
        ASSERT_NE(installation, nullptr);
        auto failure = failureOf(installation->downloadAndInstall());
        ASSERT_TRUE(failure) << c.details;
        try {
            std::rethrow_exception(failure);
        } catch (const PlatformError& e) {
            EXPECT_EQ(e.domain, "org.freedesktop.PackageKit");
            EXPECT_EQ(e.code, long(c.code));
            EXPECT_EQ(std::string(e.what()), c.details);
        }
        // A refused install leaves the model missing.
        EXPECT_EQ(status(), AssetStatus::supported);
    }
}

// Here the bus error's name becomes the domain, and only its message is compared.
TEST_F(InstallingModels, AMethodPackageKitRefusesFailsWithTheBusError) {
    PackageKitMock packageKit(bus, installing("refuse"));
    ASSERT_TRUE(packageKit.running());
    // request() is dereferenced unchecked, since a running mock with a known package yields a
    // request.
    auto failure = failureOf(request()->downloadAndInstall());
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.domain, "org.freedesktop.PackageKit.Transaction.PackageIdInvalid");
        EXPECT_EQ(std::string(e.what()), "The package id is not valid");
    }
    EXPECT_EQ(status(), AssetStatus::supported);
}

// With no packages, Resolve finds nothing. The failure carries code 8, and only the first
// transaction's SetHints and Resolve are recorded.
TEST_F(InstallingModels, APackageThatCannotBeFoundFailsWithoutAnInstallation) {
    PackageKitMock::Options options;  // knows no package
    PackageKitMock packageKit(bus, options);
    ASSERT_TRUE(packageKit.running());
    auto installation = request();
    ASSERT_NE(installation, nullptr);
    auto failure = failureOf(installation->downloadAndInstall());
    try {
        std::rethrow_exception(failure);
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.domain, "org.freedesktop.PackageKit");
        EXPECT_EQ(e.code, 8);  // package-not-found
    }
    EXPECT_EQ(packageKit.calls().size(), 2u) << "no InstallPackages";
}

TEST_F(InstallingModels, WhileOurTransactionRunsTheStatusIsDownloadingAndCancellingCancelsIt) {
    auto options = installing("hang");
    // A single 5 percent report arrives as {0.05,100}; waiting for a total of 100 proves the
    // transaction is running.
    options.percentages = {5};
    PackageKitMock packageKit(bus, options);
    ASSERT_TRUE(packageKit.running());
    auto installation = request();
    ASSERT_NE(installation, nullptr);
    ProgressLog progress(*installation->progress());
    // completing turns the void work into a bool task that can run, and be cancelled, while the
    // test goes on.
    auto running = RunningTask<bool>::start(completing(installation->downloadAndInstall()));
    ASSERT_TRUE(eventually([&] { return progress.seen().back().second == 100; }));

    // Asking takes no part of the installation: a host may poll.
    EXPECT_EQ(status(), AssetStatus::downloading);
    // Asked twice, so repeated polling is shown not to disturb the transaction.
    EXPECT_EQ(status(), AssetStatus::downloading);

    running.cancel();
    auto failure = running.failure();
    EXPECT_TRUE(failure && platform::isCancellation(failure));
    // Transaction 2 is the install; transaction 1 was the Resolve.
    EXPECT_TRUE(eventually([&] { return packageKit.calls().back() == "2_mock Cancel"; }));
    EXPECT_TRUE(eventually([&] { return status() == AssetStatus::supported; }));
    EXPECT_FALSE(fs::exists(modelFolder));
}

TEST_F(InstallingModels, APackageInstalledWithoutItsModelSucceedsAndLeavesTheStatus) {
    auto options = installing("succeed");
    // An empty path makes the package install no model folder, so the install succeeds while the
    // status stays supported.
    options.packages["pocketsphinx-en-us"] = "";
    PackageKitMock packageKit(bus, options);
    ASSERT_TRUE(packageKit.running());
    await(request()->downloadAndInstall());
    EXPECT_EQ(status(), AssetStatus::supported);
}

// No mock is started here. The second request points the system bus at a socket path that does not
// exist.
TEST_F(InstallingModels, WithoutPackageKitOnTheBusNoRequestComesBack) {
    EXPECT_EQ(request(), nullptr);
    EXPECT_EQ(status(), AssetStatus::supported);
    // Nor without a system bus at all.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (home.root() / "no-bus").string()).c_str(), 1);
    EXPECT_EQ(request(), nullptr);
}

TEST_F(InstallingModels, PackageKitGoingAwayFailsTheInstallation) {
    auto options = installing("hang");
    options.percentages = {5};
    // Held in a unique_ptr so the mock can be stopped in the middle of the hanging transaction.
    auto packageKit = std::make_unique<PackageKitMock>(bus, options);
    ASSERT_TRUE(packageKit->running());
    auto installation = request();
    ProgressLog progress(*installation->progress());
    auto running = RunningTask<bool>::start(completing(installation->downloadAndInstall()));
    ASSERT_TRUE(eventually([&] { return progress.seen().back().second == 100; }));
    // Destroying the mock removes PackageKit from the bus while the install waits.
    packageKit.reset();
    auto failure = running.failure();
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.domain, "org.freedesktop.PackageKit");
        EXPECT_EQ(std::string(e.what()), "PackageKit stopped before the installation finished.");
    }
    EXPECT_EQ(status(), AssetStatus::supported);
}

}  // namespace
}  // namespace kivo::test
