#include "platform/Services.h"

#include "platform/MainActor.h"
#include "platform/Json.h"
#include "platform/Pasteboard.h"
#include "platform/SessionBus.h"
#include "platform/Url.h"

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
    ~ServicesBase() override { stopDeliveries(); }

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
    // Deliveries waiting for the main actor give up; later ones do not wait.
    void stopDeliveries() {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->stopping = true;
        }
        shared_->changed.notify_all();
    }

    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

class ModelServices final : public ServicesBase {
public:
    void updateDynamicServices() override { MainActor::assertOnMain(); }
    std::optional<std::string> busName() const override { return std::nullopt; }
};

constexpr const char* kPath = "/app/kivo/Services";
constexpr const char* kInterface = "app.kivo.Services";
constexpr const char* kWellKnownName = "app.kivo.Services";
constexpr const char* kFailed = "app.kivo.Services.Error.Failed";

int readStrings(sd_bus_message* message, std::vector<std::string>& out) {
    int r = sd_bus_message_enter_container(message, 'a', "s");
    if (r < 0) return r;
    const char* text = nullptr;
    while ((r = sd_bus_message_read(message, "s", &text)) > 0) out.emplace_back(text);
    if (r < 0) return r;
    return sd_bus_message_exit_container(message);
}

class DbusServices final : public ServicesBase {
public:
    ~DbusServices() override {
        // A call waiting for the main actor must end before the bus thread can be joined.
        stopDeliveries();
        loop_.stop();
    }

    void updateDynamicServices() override {
        MainActor::assertOnMain();
        if (published_) return;
        // Without a bus nothing is published; a later call tries again.
        sd_bus* bus = session_bus::open();
        if (!bus) return;
        const char* unique = nullptr;
        // Queued behind an owner already in place, never replacing it.
        if (sd_bus_add_object_vtable(bus, nullptr, kPath, kInterface, vtable, this) < 0 ||
            sd_bus_request_name_async(bus, nullptr, kWellKnownName, SD_BUS_NAME_QUEUE, nullptr, nullptr) < 0 ||
            sd_bus_get_unique_name(bus, &unique) < 0) {
            sd_bus_flush_close_unref(bus);
            return;
        }
        std::string name = unique;
        if (!loop_.start(bus)) return;
        published_ = true;
        std::lock_guard lock(nameMutex_);
        busName_ = std::move(name);
    }

    std::optional<std::string> busName() const override {
        std::lock_guard lock(nameMutex_);
        return busName_;
    }

private:
    // The bus thread: it may block here until the main actor has served the selection.
    static int onSelection(sd_bus_message* message, void* self, sd_bus_error* error) {
        std::vector<std::string> texts, urls, paths;
        int r;
        if ((r = readStrings(message, texts)) < 0 || (r = readStrings(message, urls)) < 0 ||
            (r = readStrings(message, paths)) < 0)
            return r;
        for (auto& path : paths)
            if (!path.starts_with('/'))
                return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "The path \"%s\" is not absolute.",
                                         path.c_str());
        std::vector<PasteboardItem> selection;
        for (auto& text : texts) selection.push_back({{{"public.utf8-plain-text", std::move(text)}}});
        for (auto& url : urls) selection.push_back({{{"public.url", std::move(url)}}});
        for (auto& path : paths) selection.push_back({{{"public.file-url", fileUrl(path)}}});
        if (auto failure = static_cast<DbusServices*>(self)->deliver(std::move(selection)))
            // A D-Bus text must be UTF-8; a provider's text is not bound to be.
            return sd_bus_error_set(error, kFailed, json::repairUtf8(std::move(*failure)).c_str());
        return sd_bus_reply_method_return(message, nullptr);
    }

    static constexpr sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("KivoSelection", "asasas", "", &DbusServices::onSelection, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };

    bool published_ = false;
    mutable std::mutex nameMutex_;
    std::optional<std::string> busName_;
    // Last: the bus thread calls into this object and stops before any other member goes.
    session_bus::EventLoop loop_;
};

}  // namespace

std::shared_ptr<Services> makeDbusServices() { return std::make_shared<DbusServices>(); }

std::shared_ptr<Services> makeModelServices() { return std::make_shared<ModelServices>(); }

}  // namespace kivo::platform
