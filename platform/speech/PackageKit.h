#pragma once
// Installs model packages through PackageKit on the system bus, the desktop's own installer (it
// asks polkit, which may ask the user). Each installation runs on a thread of its own with its
// own connection: the bus calls block and PackageKit reports through signals.

#include "platform/speech/Speech.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kivo::platform::speech {

// PackageKit's errors keep PackageKit's own codes (its ErrorCode signal) in this domain.
namespace packagekit_error {
inline constexpr const char* domain = "org.freedesktop.PackageKit";
enum : long { unknown = 0, packageNotFound = 8 };
}  // namespace packagekit_error

class PackageKitInstaller : public std::enable_shared_from_this<PackageKitInstaller> {
public:
    static std::shared_ptr<PackageKitInstaller> make();
    // Stops waiting for the transactions still running (PackageKit carries them on) and ends
    // their threads.
    ~PackageKitInstaller();
    PackageKitInstaller(const PackageKitInstaller&) = delete;
    PackageKitInstaller& operator=(const PackageKitInstaller&) = delete;

    // Whether PackageKit is on the system bus, running or started by the bus on demand. Blocks on
    // the bus: call it off the main actor.
    static bool available();

    // Whether an installation of ours that includes `package` is running.
    bool installing(const std::string& package);

    // A request that installs `packages`: resolves them to package ids and installs those.
    std::shared_ptr<AssetInstallationRequest> request(std::vector<std::string> packages);

private:
    class Installation;
    class Request;
    PackageKitInstaller() = default;
    std::shared_ptr<Installation> start(const std::vector<std::string>& packages, std::shared_ptr<Progress> progress,
                                        std::shared_ptr<OneShot<void>> done);
    // Joins the threads of installations that have finished. With the lock held.
    void reapLocked();

    std::mutex mutex_;
    std::vector<std::shared_ptr<Installation>> installations_;
};

}  // namespace kivo::platform::speech
