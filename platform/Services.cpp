#include "platform/Services.h"

#include "platform/MainActor.h"
#include "platform/Pasteboard.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>

namespace kivo::platform {
namespace {

constexpr const char* kUnavailable = "The Services entry is not available.";

// What a delivery and the main-actor task that serves it share; outlives the Services object.
struct Shared {
    std::atomic<ServicesProvider*> provider{nullptr};
    std::mutex mutex;
    std::condition_variable changed;
    // Set when the object goes away: waiting deliveries give up.
    bool stopping = false;
};

struct Delivery {
    bool done = false;
    std::optional<std::string> error;
};

// Main actor: hands the selection to the provider in place and returns its error text.
std::optional<std::string> runProvider(Shared& shared, std::vector<PasteboardItem> selection) {
    MainActor::assertOnMain();
    auto* provider = shared.provider.load();
    if (!provider) return kUnavailable;
    auto pasteboard = makeModelPasteboard();
    pasteboard->writeItems(std::move(selection));
    // A provider reports failure by writing the text, possibly an empty one: a value it cannot
    // write tells an untouched text from a written one.
    static const std::string untouched("\0untouched", 10);
    std::string error = untouched;
    try {
        provider->kivoSelection(*pasteboard, std::nullopt, &error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return kUnavailable;
    }
    if (error == untouched) return std::nullopt;
    return error;
}

class ServicesBase : public Services {
public:
    ~ServicesBase() override {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->stopping = true;
        }
        shared_->changed.notify_all();
    }

    void setServicesProvider(ServicesProvider* provider) override {
        MainActor::assertOnMain();
        shared_->provider.store(provider);
    }

    ServicesProvider* servicesProvider() const override { return shared_->provider.load(); }

    std::optional<std::string> deliver(std::vector<PasteboardItem> selection) override {
        if (MainActor::isOnMain()) return runProvider(*shared_, std::move(selection));
        auto delivery = std::make_shared<Delivery>();
        MainActor::post([shared = shared_, delivery, selection = std::move(selection)]() mutable {
            auto error = runProvider(*shared, std::move(selection));
            {
                std::lock_guard lock(shared->mutex);
                delivery->error = std::move(error);
                delivery->done = true;
            }
            shared->changed.notify_all();
        });
        std::unique_lock lock(shared_->mutex);
        shared_->changed.wait(lock, [&] { return delivery->done || shared_->stopping; });
        if (!delivery->done) return kUnavailable;
        return std::move(delivery->error);
    }

protected:
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

class ModelServices final : public ServicesBase {
public:
    void updateDynamicServices() override { MainActor::assertOnMain(); }
    std::optional<std::string> busName() const override { return std::nullopt; }
};

}  // namespace

std::shared_ptr<Services> makeDbusServices() { return std::make_shared<ModelServices>(); }

std::shared_ptr<Services> makeModelServices() { return std::make_shared<ModelServices>(); }

}  // namespace kivo::platform
