/*
 * Installs system packages through PackageKit over the system D-Bus, using sd-bus. Each
 * installation runs on a thread of its own with its own bus connection: it resolves the package
 * names into ids in one transaction, installs those not installed yet in a second, and reports its
 * end through a OneShot. Cancel and stop requests reach that thread through atomics and an eventfd
 * that wakes its poll. Request hands installations out as AssetInstallationRequest, and
 * PackageKitInstaller keeps the running ones in a list under its mutex. It drops finished ones on
 * each start or query, and stops the rest when it is destroyed.
 */
#include "platform/speech/PackageKit.h"

#include "platform/core/PlatformError.h"
#include "platform/core/Thread.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace kivo::platform::speech {

namespace {

constexpr const char* kName = "org.freedesktop.PackageKit";
constexpr const char* kPath = "/org/freedesktop/PackageKit";
constexpr const char* kTransaction = "org.freedesktop.PackageKit.Transaction";

// Bit fields and enumerations of PackageKit's interface.
constexpr std::uint64_t kFilterNone = 1u << 1;
// Sent as InstallPackages' transaction flags; the Resolve filter above is a separate argument that
// happens to use the same bit.
constexpr std::uint64_t kOnlyTrusted = 1u << 1;
// Values of the exit code carried by the transaction's Finished signal; any other exit ends in an
// error.
constexpr std::uint32_t kExitSuccess = 1;
constexpr std::uint32_t kExitCancelled = 3;
// A Percentage at or above this means the transaction cannot tell its progress.
constexpr std::uint32_t kNoTotal = 101;

// Owns a system bus connection; flushing before closing lets messages still queued, such as an
// asynchronous Cancel, go out.
struct Bus {
    sd_bus* bus = nullptr;
    ~Bus() {
        if (bus) sd_bus_flush_close_unref(bus);
    }
};

// Holds one synchronous call's error and reply and frees both, so every return or throw releases
// them.
struct Call {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    ~Call() {
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
    }
};

struct Message {
    sd_bus_message* message = nullptr;
    ~Message() { sd_bus_message_unref(message); }
};

// Dropping the slot removes its match or pending call, so its callback stops being called once the
// owner leaves scope.
struct Slot {
    sd_bus_slot* slot = nullptr;
    ~Slot() { sd_bus_slot_unref(slot); }
};

// A failed call as the bus words it.
PlatformError busError(const sd_bus_error& error, int r) {
    // An error set by the bus or the peer carries its own name and errno; otherwise the negative
    // return code becomes a POSIX error.
    if (sd_bus_error_is_set(&error)) {
        return PlatformError(error.name, sd_bus_error_get_errno(&error), error.message ? error.message : error.name);
    }
    return PlatformError::posix(-r, "PackageKit");
}

void check(int r, const sd_bus_error& error) {
    if (r < 0) throw busError(error, r);
}

void check(int r) {
    if (r < 0) throw PlatformError::posix(-r, "PackageKit");
}

// A null-terminated array of pointers into `texts`, for sd_bus_message_append_strv: `texts` must
// outlive the array, and the array must outlive the append.
std::vector<char*> strv(const std::vector<std::string>& texts) {
    std::vector<char*> list;
    for (const auto& text : texts) list.push_back(const_cast<char*>(text.c_str()));
    list.push_back(nullptr);
    return list;
}

// "name;version;arch;data": data "installed" (or "installed:<repo>") for an installed package.
std::string idName(const std::string& id) {
    // Example: "a;b;c;installed" gives "a"; an id without ';' is returned whole.
    return id.substr(0, id.find(';'));
}

bool idInstalled(const std::string& id) {
    // rfind gives npos for an id without ';', and npos + 1 wraps to 0, so the whole id is the
    // data; "a;b;c;installed:main" gives "installed:main", which counts as installed.
    auto data = id.substr(std::min(id.size(), id.rfind(';') + 1));
    return data == "installed" || data.rfind("installed:", 0) == 0;
}

}  // namespace

// ---- One installation: resolve the names, install the ids.

class PackageKitInstaller::Installation {
public:
    Installation(std::vector<std::string> packages, std::shared_ptr<Progress> progress,
                 std::shared_ptr<OneShot<void>> done)
        : packages_(std::move(packages)), progress_(std::move(progress)), done_(std::move(done)) {}

    // Stops and joins the thread before closing the eventfd it polls.
    ~Installation() {
        stop();
        if (wake_ >= 0) ::close(wake_);
    }

    // Throws when the installation cannot begin.
    void start() {
        // Non-blocking, so the drain in wait() never blocks; it must exist before the thread
        // starts, since the thread polls it.
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ < 0) throw PlatformError::posix(errno, "PackageKit");
        thread_ = startThread([this] { run(); });
    }

    // Asks PackageKit to cancel; the thread runs until PackageKit has finished the transaction.
    void cancel() {
        // Set before the wake, so the woken thread sees the request when it checks after
        // sd_bus_process finds nothing.
        cancelRequested_ = true;
        wake();
    }

    // Stops waiting for PackageKit and ends the thread.
    void stop() {
        stopRequested_ = true;
        wake();
        // Not joinable when start() failed or the thread was already joined, so stop() may run
        // more than once, as reapLocked and the destructor both call it.
        if (thread_.joinable()) thread_.join();
    }

    // Set on the thread just before done_ is resumed or failed; reapLocked relies on it.
    bool finished() const { return finished_; }
    bool includes(const std::string& package) const {
        return std::find(packages_.begin(), packages_.end(), package) != packages_.end();
    }

private:
    // What one transaction has reported.
    struct Transaction {
        // The callbacks reach the installation's progress through this.
        Installation* owner = nullptr;
        // Only InstallPackages watches progress; Resolve's property changes are ignored.
        bool watchProgress = false;
        // The ids from the Package signals, in the order received.
        std::vector<std::string> ids;
        std::optional<std::pair<std::uint32_t, std::string>> error;
        std::optional<std::uint32_t> exit;
        // The method's own reply, when it is an error.
        std::optional<PlatformError> refused;
    };

    // Thrown only inside the thread, to unwind from the wait loop once stop() was asked for; run()
    // turns it into a CancellationError.
    struct Stopped {};

    void wake() {
        std::uint64_t one = 1;
        // The result is ignored: one pending wake is enough to end a poll.
        if (wake_ >= 0) [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
    }

    void run() {
        try {
            Bus bus;
            // A connection of its own, used only on this thread.
            check(sd_bus_open_system(&bus.bus));
            bus_ = bus.bus;
            Slot vanished;
            // Watches for PackageKit losing its bus name, so a wait does not run on forever after
            // the daemon exits.
            check(sd_bus_match_signal(bus.bus, &vanished.slot, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "NameOwnerChanged", onNameOwnerChanged, this));

            // With filter none, Resolve reports each matching package as a Package signal,
            // installed or not.
            auto names = packages_;
            auto resolved = transaction("Resolve", false, [&names](sd_bus_message* m) {
                auto list = strv(names);
                int r = sd_bus_message_append(m, "t", kFilterNone);
                return r < 0 ? r : sd_bus_message_append_strv(m, list.data());
            });
            std::vector<std::string> install;
            // Example: for name "x" with ids "x;1;all;repo" and "x;1;all;installed", nothing is
            // installed; with only the first, that id is installed; with neither, packageNotFound
            // is thrown.
            for (const auto& name : packages_) {
                std::optional<std::string> available;
                bool installed = false;
                for (const auto& id : resolved.ids) {
                    if (idName(id) != name) continue;
                    if (idInstalled(id)) installed = true;
                    else if (!available) available = id;
                }
                // An installed package has nothing more to give; whether its model is there is
                // for the caller to see.
                if (available && !installed) install.push_back(*available);
                else if (!installed) {
                    throw PlatformError(packagekit_error::domain, packagekit_error::packageNotFound,
                                        "The package " + name + " was not found.");
                }
            }
            // Checked between the two transactions, so a cancel during Resolve does not go on to
            // install.
            if (cancelRequested_) throw CancellationError{};
            // When every package is installed already, there is no install transaction and the
            // installation succeeds.
            if (!install.empty()) {
                transaction("InstallPackages", true, [&install](sd_bus_message* m) {
                    auto list = strv(install);
                    int r = sd_bus_message_append(m, "t", kOnlyTrusted);
                    return r < 0 ? r : sd_bus_message_append_strv(m, list.data());
                });
            }
            // Cleared before finished_ is set; the connection itself closes when `bus` leaves
            // scope.
            bus_ = nullptr;
            finished_ = true;
            done_->resume();
        } catch (const Stopped&) {
            bus_ = nullptr;
            finished_ = true;
            // A stop reaches the waiter as a cancellation.
            done_->fail(CancellationError{});
        } catch (...) {
            bus_ = nullptr;
            finished_ = true;
            // Any other failure, a PlatformError or a CancellationError, reaches the waiter as it
            // was thrown.
            done_->fail(std::current_exception());
        }
    }

    // Runs `method` (its arguments appended by `arguments`) on a new transaction and waits until
    // the transaction has finished. Throws the transaction's error.
    Transaction transaction(const char* method, bool watchProgress,
                            const std::function<int(sd_bus_message*)>& arguments) {
        Call created;
        // CreateTransaction answers with the object path of a new transaction, on which the method
        // below then runs.
        check(sd_bus_call_method(bus_, kName, kPath, kName, "CreateTransaction", &created.error, &created.reply, ""),
              created.error);
        const char* path = nullptr;
        check(sd_bus_message_read(created.reply, "o", &path));
        std::string transactionPath = path;
        // PackageKit's unique name: sd-bus matches a sender by the name a message carries.
        const char* sender = sd_bus_message_get_sender(created.reply);
        // Falls back to the well-known name when the reply carries no sender.
        std::string owner = sender ? sender : kName;

        // The slots below hold pointers to this local and are released when the function leaves,
        // which ends their callbacks.
        Transaction transaction;
        transaction.owner = this;
        transaction.watchProgress = watchProgress;
        // Signals are matched before the method runs, so none is missed.
        Slot signals;
        check(sd_bus_match_signal(bus_, &signals.slot, owner.c_str(), transactionPath.c_str(), nullptr, nullptr,
                                  onTransactionSignal, &transaction));
        // Lets polkit ask the user for the administrator's password.
        {
            Call hints;
            // Its result is not checked: the installation goes on when the hints are refused.
            sd_bus_call_method(bus_, kName, transactionPath.c_str(), kTransaction, "SetHints", &hints.error,
                               &hints.reply, "as", 1, "interactive=true");
        }
        Message call;
        check(sd_bus_message_new_method_call(bus_, &call.message, kName, transactionPath.c_str(), kTransaction,
                                             method));
        // The lambda returns sd-bus's negative errno on failure, which check() throws.
        check(arguments(call.message));
        // The reply is awaited with the signals, without a time limit: the transaction's own end
        // (or PackageKit's) is what ends the wait.
        Slot pending;
        check(sd_bus_call_async(bus_, &pending.slot, call.message, onMethodReply, &transaction, UINT64_MAX));

        bool cancelSent = false;
        // Each pass first acts on what the callbacks recorded, then processes a message; only when
        // nothing was processed does it look at stop and cancel, and then sleep.
        while (!transaction.exit) {
            if (transaction.refused) throw *transaction.refused;
            if (vanished_) {
                throw PlatformError(packagekit_error::domain, packagekit_error::unknown,
                                    "PackageKit stopped before the installation finished.");
            }
            // Positive when a message was dispatched, so the loop runs again before sleeping; the
            // callbacks fire inside this call.
            int r = sd_bus_process(bus_, nullptr);
            check(r);
            if (r > 0) continue;
            if (stopRequested_) throw Stopped{};
            if (cancelRequested_ && !cancelSent) {
                // Sent once and not awaited; the loop keeps running until PackageKit's Finished
                // signal arrives.
                check(sd_bus_call_method_async(bus_, nullptr, kName, transactionPath.c_str(), kTransaction, "Cancel",
                                               ignoreReply, nullptr, ""));
                cancelSent = true;
                continue;
            }
            wait();
        }
        if (*transaction.exit == kExitSuccess) return transaction;
        // A cancelled exit counts as a cancellation only when this side asked for it; otherwise it
        // falls through to the errors below.
        if (*transaction.exit == kExitCancelled && cancelRequested_) throw CancellationError{};
        // The ErrorCode signal's code and details become the error.
        if (transaction.error) {
            throw PlatformError(packagekit_error::domain, transaction.error->first, transaction.error->second);
        }
        throw PlatformError(packagekit_error::domain, packagekit_error::unknown,
                            "PackageKit did not finish the installation.");
    }

    // Until the bus has something to process or the thread is woken.
    void wait() {
        // The events sd-bus wants on its descriptor; the eventfd is polled beside it.
        int events = sd_bus_get_events(bus_);
        check(events);
        pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(events), 0}, {wake_, POLLIN, 0}};
        std::uint64_t until = 0;
        int timeout = -1;
        // Only a finite deadline of the bus's own, such as a pending call's, becomes a poll
        // timeout; otherwise poll waits without limit. Example: until 5,000,001 µs and now
        // 5,000,000 µs give (1 + 999) / 1000 = 1 ms, rounded up so poll does not end before the
        // deadline. The wait is capped at 60,000 ms.
        if (sd_bus_get_timeout(bus_, &until) > 0 && until != UINT64_MAX) {
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            auto nowUsec = std::uint64_t(now.tv_sec) * 1'000'000 + std::uint64_t(now.tv_nsec) / 1'000;
            timeout = until <= nowUsec ? 0 : int(std::min<std::uint64_t>((until - nowUsec + 999) / 1'000, 60'000));
        }
        // EINTR just ends this wait; the caller's loop polls again.
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR) throw PlatformError::posix(errno, "PackageKit");
        if (fds[1].revents & POLLIN) {
            std::uint64_t count;
            // Reading resets the counter, so the next poll sleeps until a new wake.
            [[maybe_unused]] auto n = ::read(wake_, &count, sizeof count);
        }
    }

    static int ignoreReply(sd_bus_message*, void*, sd_bus_error*) { return 0; }

    static int onMethodReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
        if (const sd_bus_error* error = sd_bus_message_get_error(m)) {
            // Only an error reply is recorded; a success carries nothing the loop needs, since it
            // waits for Finished.
            static_cast<Transaction*>(userdata)->refused = busError(*error, -EIO);
        }
        return 0;
    }

    static int onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
        const char* name = nullptr;
        const char* before = nullptr;
        const char* after = nullptr;
        // An empty new owner means PackageKit's name was released.
        if (sd_bus_message_read(m, "sss", &name, &before, &after) >= 0 && std::string_view(name) == kName &&
            !*after) {
            static_cast<Installation*>(userdata)->vanished_ = true;
        }
        return 0;
    }

    static int onTransactionSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto& transaction = *static_cast<Transaction*>(userdata);
        const char* interface = sd_bus_message_get_interface(m);
        const char* member = sd_bus_message_get_member(m);
        if (!interface || !member) return 0;
        std::string_view signal(member);
        // PropertiesChanged comes from the transaction's path on the Properties interface, not the
        // transaction interface.
        if (std::string_view(interface) == "org.freedesktop.DBus.Properties") {
            if (signal == "PropertiesChanged" && transaction.watchProgress) transaction.owner->readProgress(m);
            return 0;
        }
        if (std::string_view(interface) != kTransaction) return 0;
        if (signal == "Package") {
            std::uint32_t info = 0;
            const char* id = nullptr;
            const char* summary = nullptr;
            // The info and summary are read and dropped; only the id is kept.
            if (sd_bus_message_read(m, "uss", &info, &id, &summary) >= 0) transaction.ids.emplace_back(id);
        } else if (signal == "ErrorCode") {
            std::uint32_t code = 0;
            const char* details = nullptr;
            if (sd_bus_message_read(m, "us", &code, &details) >= 0) transaction.error.emplace(code, details);
        } else if (signal == "Finished") {
            std::uint32_t exit = 0;
            std::uint32_t runtime = 0;
            // Setting exit ends the wait loop in transaction().
            if (sd_bus_message_read(m, "uu", &exit, &runtime) >= 0) transaction.exit = exit;
        }
        return 0;
    }

    // Percentage from 0 to 100, or 101 while the transaction cannot tell.
    void readProgress(sd_bus_message* m) {
        const char* interface = nullptr;
        // PropertiesChanged's first argument names the interface whose properties changed; only
        // the transaction's own are read.
        if (sd_bus_message_read(m, "s", &interface) < 0 || std::string_view(interface) != kTransaction) return;
        if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return;
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* name = nullptr;
            if (sd_bus_message_read(m, "s", &name) < 0) return;
            std::uint32_t percentage = 0;
            // Example: Percentage 42 reports 0.42 of 100; 101 reports 0 of 0, an unknown total.
            if (std::string_view(name) == "Percentage" && sd_bus_message_read(m, "v", "u", &percentage) >= 0) {
                if (percentage >= kNoTotal) progress_->update(0, 0);
                else progress_->update(percentage / 100.0, 100);
            } else if (sd_bus_message_skip(m, "v") < 0) {
                return;
            }
            // Leaves the dict entry before the next one; any failure stops the reading and leaves
            // the remaining properties unread.
            if (sd_bus_message_exit_container(m) < 0) return;
        }
    }

    const std::vector<std::string> packages_;
    const std::shared_ptr<Progress> progress_;
    const std::shared_ptr<OneShot<void>> done_;
    int wake_ = -1;
    std::thread thread_;
    // The connection, while the thread runs; it belongs to the thread.
    sd_bus* bus_ = nullptr;
    std::atomic<bool> cancelRequested_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> finished_{false};
    // Written by the NameOwnerChanged callback, which runs inside sd_bus_process on the
    // installation's thread, so it is plain rather than atomic.
    bool vanished_ = false;
};

// ---- The request the inventory hands out.

class PackageKitInstaller::Request final : public AssetInstallationRequest {
public:
    // Each request has a Progress of its own, shared with every installation it starts.
    Request(std::shared_ptr<PackageKitInstaller> installer, std::vector<std::string> packages)
        : installer_(std::move(installer)), packages_(std::move(packages)) {}

    std::shared_ptr<Progress> progress() override { return progress_; }

    Awaitable<void> downloadAndInstall() override {
        // A request cancelled before this point starts nothing.
        co_await throwIfCancelled();
        auto done = OneShot<void>::make();
        auto installation = installer_->start(packages_, progress_, done);
        // Fails done at once rather than waiting for the thread, which goes on until PackageKit
        // finishes the transaction.
        std::function<void()> onCancel = [installation, done] {
            installation->cancel();
            done->fail(CancellationError{});
        };
        co_await done->wait(std::move(onCancel));
    }

private:
    std::shared_ptr<PackageKitInstaller> installer_;
    std::vector<std::string> packages_;
    std::shared_ptr<Progress> progress_ = std::make_shared<Progress>();
};

// ---- The installer

std::shared_ptr<PackageKitInstaller> PackageKitInstaller::make() {
    // Returned as a shared_ptr, which request() needs for shared_from_this.
    return std::shared_ptr<PackageKitInstaller>(new PackageKitInstaller);
}

PackageKitInstaller::~PackageKitInstaller() {
    std::vector<std::shared_ptr<Installation>> installations;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the lock and stopped outside it, so the mutex is not held while each
        // thread is joined.
        installations.swap(installations_);
    }
    for (auto& installation : installations) installation->stop();
}

bool PackageKitInstaller::available() {
    Bus bus;
    // No system bus means no PackageKit.
    if (sd_bus_open_system(&bus.bus) < 0) return false;
    {
        Call call;
        int has = 0;
        if (sd_bus_call_method(bus.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", &call.error, &call.reply, "s", kName) < 0 ||
            sd_bus_message_read(call.reply, "b", &has) < 0) {
            return false;
        }
        if (has) return true;
    }
    // Not running: the bus starts it on the first call when it is installed.
    Call call;
    if (sd_bus_call_method(bus.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ListActivatableNames", &call.error, &call.reply, "") < 0 ||
        sd_bus_message_enter_container(call.reply, 'a', "s") < 0) {
        return false;
    }
    const char* name = nullptr;
    while (sd_bus_message_read(call.reply, "s", &name) > 0) {
        if (std::string_view(name) == kName) return true;
    }
    return false;
}

bool PackageKitInstaller::installing(const std::string& package) {
    std::lock_guard lock(mutex_);
    // Finished installations are dropped first, so a package whose installation has ended no
    // longer counts.
    reapLocked();
    return std::any_of(installations_.begin(), installations_.end(),
                       [&](const auto& installation) { return installation->includes(package); });
}

std::shared_ptr<AssetInstallationRequest> PackageKitInstaller::request(std::vector<std::string> packages) {
    return std::make_shared<Request>(shared_from_this(), std::move(packages));
}

std::shared_ptr<PackageKitInstaller::Installation> PackageKitInstaller::start(const std::vector<std::string>& packages,
                                                                              std::shared_ptr<Progress> progress,
                                                                              std::shared_ptr<OneShot<void>> done) {
    auto installation = std::make_shared<Installation>(packages, std::move(progress), done);
    std::lock_guard lock(mutex_);
    reapLocked();
    try {
        // Started under the lock, so installing() cannot see the installation before it is listed.
        installation->start();
    } catch (const PlatformError&) {
        // A failed start is reported through done, not thrown; the installation is still returned,
        // but it is never listed.
        done->fail(std::current_exception());
        return installation;
    }
    installations_.push_back(installation);
    return installation;
}

void PackageKitInstaller::reapLocked() {
    for (auto it = installations_.begin(); it != installations_.end();) {
        if ((*it)->finished()) {
            // Its thread is past its last step: the join is immediate.
            (*it)->stop();
            it = installations_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace kivo::platform::speech
