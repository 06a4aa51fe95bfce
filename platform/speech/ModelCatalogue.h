#pragma once
// Where PocketSphinx models are: one folder per language under the application's model folder and
// under the system's, plus the models that a system package installs. A folder counts only while
// the model's files are in it. Every question is answered from the file system as it is now, so a
// model installed elsewhere counts at once.

#include "platform/core/FileIdentity.h"
#include "platform/core/Task.h"
#include "platform/speech/Speech.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::platform::speech {

// A model that a system package installs into the system's model folder.
struct PackagedModel {
    const char* locale;   // "en_US"
    const char* package;  // "pocketsphinx-en-us"
};

std::span<const PackagedModel> packagedModels();

// Lower case with "-" for "_": the form in which locale identifiers are compared.
std::string localeKey(std::string_view identifier);
// The identifier, as the platform writes it, of a model folder's name ("en-us" → "en_US"), or
// nothing for a name that is not a language tag.
std::optional<std::string> localeIdentifier(std::string_view folderName);

// The files of one model folder as the decoder takes them.
struct ModelFiles {
    std::filesystem::path acousticModel;  // the folder holding "mdef"
    std::filesystem::path languageModel;  // "*.lm.bin"
    std::filesystem::path dictionary;     // "*.dict"
};

// The model's files inside `folder` (Debian's layout), or nothing when one the recogniser needs
// is missing: the acoustic model's "mdef", "means", "variances", "transition_matrices" and
// mixture weights ("sendump" or "mixture_weights"), a word language model and a dictionary. An
// acoustic model with anything but a regular file under a name the recogniser reads (a FIFO, a
// socket, a folder, a dangling link) is none.
std::optional<ModelFiles> findModelFiles(const std::filesystem::path& folder);

// What tells one version of a model from another: every file the recogniser reads, by path, with
// its identity. Whatever else the folders hold is no part of it.
using ModelIdentity = std::vector<std::pair<std::string, FileIdentity>>;
// The identity of the files as they are now, or nothing when they no longer make a model.
std::optional<ModelIdentity> modelIdentity(const ModelFiles& files);

class ModelCheck;

class ModelCatalogue {
public:
    // Models are proven by `check`; none: the process's own checks.
    ModelCatalogue(std::filesystem::path applicationRoot, std::filesystem::path systemRoot,
                   std::shared_ptr<ModelCheck> check = nullptr);

    // The locales of the model folders that hold a model, and the packaged ones, sorted, each once.
    // A model whose check failed is no model; one not checked yet counts.
    std::vector<Locale> locales() const;
    // The listed locale equivalent to `locale`, or nothing.
    std::optional<Locale> supportedLocale(const Locale& locale) const;
    // The locale's model folder that holds a model: the application's first, then the system's.
    // A model whose check failed is no model; one not checked yet counts.
    std::optional<std::filesystem::path> modelFolder(const Locale& locale) const;
    // The same, but only a model proven to load counts: checks the models not checked yet, and
    // awaits those checks (without holding a thread). Throws PlatformError when a check cannot run.
    Awaitable<std::optional<std::filesystem::path>> loadableModelFolder(Locale locale) const;
    // The package that installs the locale's model.
    std::optional<std::string> package(const Locale& locale) const;

private:
    // The locale's folders, in the order in which they are tried.
    std::vector<std::filesystem::path> folders(const Locale& locale) const;
    // Whether the folder's model has not failed its check.
    bool notKnownToFail(const std::filesystem::path& folder) const;

    std::filesystem::path roots_[2];
    std::shared_ptr<ModelCheck> check_;
};

}  // namespace kivo::platform::speech
