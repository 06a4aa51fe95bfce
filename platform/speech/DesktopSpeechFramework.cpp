/*
 * Builds the desktop speech framework around one model catalogue that every part shares. The
 * transcriber answers locales from the catalogue and makes PocketSphinx modules, the dictation
 * recogniser offers nothing, and the inventory judges each module's model and collects the
 * packages to install. The inventory first awaits a load check for every module and then maps each
 * result, by position, to a status or a package. Analyzers are made from the catalogue and the
 * framework's decoder pool, so decodersMade counts the decoders loaded across all of them.
 */
#include "platform/speech/DesktopSpeechFramework.h"

#include "platform/core/Background.h"
#include "platform/files/Folders.h"
#include "platform/speech/ModelCatalogue.h"
#include "platform/speech/PackageKit.h"
#include "platform/speech/PocketSphinx.h"

#include <algorithm>

namespace kivo::platform::speech {

namespace {

// PocketSphinx with the models it finds.
class Transcriber final : public Recognizer {
public:
    explicit Transcriber(std::shared_ptr<const ModelCatalogue> catalogue) : catalogue_(std::move(catalogue)) {}
    bool isAvailable() override { return true; }
    std::optional<Locale> supportedLocale(const Locale& locale) override { return catalogue_->supportedLocale(locale); }
    std::vector<Locale> supportedLocales() override { return catalogue_->locales(); }
    // The preset is ignored; the false flag marks the module as the transcriber's, the only kind
    // the inventory looks up models for.
    std::shared_ptr<Module> make(const Locale& locale, Preset) override {
        return std::make_shared<PocketSphinxModule>(locale, false);
    }

private:
    std::shared_ptr<const ModelCatalogue> catalogue_;
};

// Linux has no second recogniser: no locale, nothing to install.
class Dictation final : public Recognizer {
public:
    bool isAvailable() override { return false; }
    std::optional<Locale> supportedLocale(const Locale&) override { return std::nullopt; }
    std::vector<Locale> supportedLocales() override { return {}; }
    // Dictation modules are still made, flagged true, so the inventory reports them unsupported
    // and never asks for a package for them.
    std::shared_ptr<Module> make(const Locale& locale, Preset) override {
        return std::make_shared<PocketSphinxModule>(locale, true);
    }
};

class Inventory final : public AssetInventory {
public:
    Inventory(std::shared_ptr<const ModelCatalogue> catalogue, std::shared_ptr<PackageKitInstaller> installer)
        : catalogue_(std::move(catalogue)), installer_(std::move(installer)) {}

    Awaitable<AssetStatus> status(const std::vector<std::shared_ptr<Module>>& modules) override {
        auto installed = co_await loadable(modules);
        co_return statusOf(modules, installed);
    }

    // The models are the system's, shared by every user: there is nothing to reserve.
    Awaitable<bool> reserve(const Locale&) override { co_return true; }

    Awaitable<std::shared_ptr<AssetInstallationRequest>> assetInstallationRequest(
        const std::vector<std::shared_ptr<Module>>& modules) override {
        std::vector<std::string> packages;
        auto installed = co_await loadable(modules);
        for (std::size_t i = 0; i < modules.size(); ++i) {
            const auto& module = modules[i];
            // Installed modules are skipped; each other module adds its locale's package once, so
            // two modules of one locale ask for a single package.
            if (statusOf(module, installed[i]) == AssetStatus::installed) continue;
            if (auto package = packageOf(module)) {
                if (std::find(packages.begin(), packages.end(), *package) == packages.end()) {
                    packages.push_back(std::move(*package));
                }
            }
        }
        // No request is made when nothing needs installing or when PackageKit is not available;
        // that check runs through inBackground, off the awaiting task's thread.
        if (packages.empty()) co_return nullptr;
        if (!co_await inBackground(&PackageKitInstaller::available)) co_return nullptr;
        co_return installer_->request(std::move(packages));
    }

private:
    // Null for modules of another framework and for dictation modules; otherwise the catalogue's
    // package for the locale, which may be absent too.
    std::optional<std::string> packageOf(const std::shared_ptr<Module>& module) const {
        auto* ours = dynamic_cast<PocketSphinxModule*>(module.get());
        if (!ours || ours->isDictation()) return std::nullopt;
        return catalogue_->package(ours->locale());
    }

    static PocketSphinxModule* transcriberOf(const std::shared_ptr<Module>& module) {
        auto* ours = dynamic_cast<PocketSphinxModule*>(module.get());
        return ours && !ours->isDictation() ? ours : nullptr;
    }

    // Whether each module's model is there and proven to load: a model is checked by loading it
    // in a process of its own, whose end is awaited without holding a thread.
    Awaitable<std::vector<bool>> loadable(std::vector<std::shared_ptr<Module>> modules) const {
        // After this copy the loop reads only the local catalogue, the by-value modules and the
        // static transcriberOf, so nothing it uses is a member of the inventory while it is
        // suspended.
        auto catalogue = catalogue_;
        std::vector<bool> installed;
        for (const auto& module : modules) {
            auto* ours = transcriberOf(module);
            // Modules that are not the transcriber's count as not loadable without any check; the
            // result keeps one entry per module, in order.
            bool loads = false;
            if (ours) {
                // A named local, not a temporary of the co_await expression: g++ 12 destroys those twice.
                auto finding = catalogue->loadableModelFolder(ours->locale());
                loads = (co_await std::move(finding)).has_value();
            }
            installed.push_back(loads);
        }
        co_return installed;
    }

    // A proven load means installed; otherwise a locale with no package is unsupported, and one
    // whose package the installer is installing now is downloading.
    AssetStatus statusOf(const std::shared_ptr<Module>& module, bool installed) const {
        auto* ours = transcriberOf(module);
        if (!ours) return AssetStatus::unsupported;
        if (installed) return AssetStatus::installed;
        auto package = catalogue_->package(ours->locale());
        if (!package) return AssetStatus::unsupported;
        return installer_->installing(*package) ? AssetStatus::downloading : AssetStatus::supported;
    }

    // The least ready module tells: all installed is installed, one unsupported is unsupported.
    AssetStatus statusOf(const std::vector<std::shared_ptr<Module>>& modules, const std::vector<bool>& installed) const {
        // Starting at installed means an empty module list reports installed; the comparison
        // relies on the enum's numbering putting less ready statuses lower.
        auto status = AssetStatus::installed;
        for (std::size_t i = 0; i < modules.size(); ++i) {
            auto one = statusOf(modules[i], installed[i]);
            if (static_cast<int>(one) < static_cast<int>(status)) status = one;
        }
        return status;
    }

    std::shared_ptr<const ModelCatalogue> catalogue_;
    std::shared_ptr<PackageKitInstaller> installer_;
};

class Framework final : public DesktopSpeechFramework {
public:
    // Members are built in their declared order, so catalogue_ is set before transcriber_ and
    // assets_ receive it; moving those members above it would hand them a null catalogue.
    Framework(const DesktopSpeechOptions& options, std::shared_ptr<ModelCheck> check)
        : catalogue_(std::make_shared<ModelCatalogue>(options.applicationModels, options.systemModels, std::move(check))),
          transcriber_(catalogue_), assets_(catalogue_, PackageKitInstaller::make()),
          longestUtterance_(options.longestUtterance) {}

    Recognizer& transcriber() override { return transcriber_; }
    Recognizer& dictation() override { return dictation_; }
    AssetInventory& assets() override { return assets_; }
    std::shared_ptr<Analyzer> makeAnalyzer(std::shared_ptr<Module> module) override {
        return makePocketSphinxAnalyzer(catalogue_, pool_, std::move(module), longestUtterance_);
    }
    // Every analyzer shares pool_, so this count covers all of them.
    std::size_t decodersMade() const override { return pool_->made(); }

private:
    std::shared_ptr<const ModelCatalogue> catalogue_;
    std::shared_ptr<DecoderPool> pool_ = DecoderPool::make();
    Transcriber transcriber_;
    Dictation dictation_;
    Inventory assets_;
    double longestUtterance_;
};

}  // namespace

std::shared_ptr<DesktopSpeechFramework> makeDesktopSpeechFramework(DesktopSpeechOptions options) {
    // A null check makes the catalogue fall back to ModelCheck::shared().
    return makeDesktopSpeechFramework(std::move(options), nullptr);
}

std::shared_ptr<DesktopSpeechFramework> makeDesktopSpeechFramework(DesktopSpeechOptions options,
                                                                   std::shared_ptr<ModelCheck> check) {
    // Only the application folder gets a default; systemModels is used as given.
    if (options.applicationModels.empty()) options.applicationModels = folders::applicationSupport() / "speech-models";
    return std::make_shared<Framework>(options, std::move(check));
}

std::shared_ptr<SpeechFramework> makeDesktopSpeechFramework() {
    return makeDesktopSpeechFramework(DesktopSpeechOptions{});
}

}  // namespace kivo::platform::speech
