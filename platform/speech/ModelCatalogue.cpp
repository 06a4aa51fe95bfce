/*
 * Finds PocketSphinx models in folders named for locales under an application root and a system
 * root, and answers which locales are supported, which folders serve a locale and which package
 * provides one. A folder counts as a model when it, or its first subfolder by name, holds an
 * acoustic model, and it itself holds a word language model and a dictionary. Each model file's
 * identity, taken from its status, lets a ModelCheck remember results; a folder is listed unless
 * the check knows it to fail. The locales of packaged models are listed even without a folder.
 * Locales are matched through localeKey, so case and '-' versus '_' do not matter.
 */
#include "platform/speech/ModelCatalogue.h"

#include "platform/core/Ascii.h"
#include "platform/speech/AcousticFiles.h"
#include "platform/speech/ModelCheck.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <sys/stat.h>
#include <system_error>

namespace kivo::platform::speech {

namespace fs = std::filesystem;

namespace {

// Each packaged locale is listed by locales() whether installed or not, and package() maps it to
// its package name.
constexpr std::array<PackagedModel, 1> kPackagedModels{{
    {"en_US", "pocketsphinx-en-us"},
}};

constexpr bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isLetterOrDigit(char c) { return isLetter(c) || (c >= '0' && c <= '9'); }
constexpr char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool isDirectory(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

bool isFile(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The folders directly inside `root` (links followed: a model may be linked in), by name.
std::vector<std::string> folderNames(const fs::path& root) {
    std::vector<std::string> names;
    std::error_code error;
    // Any error ends the listing quietly: a missing or unreadable root gives an empty list. Hidden
    // names are skipped, and sorting makes "first match" the same on every scan.
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        auto name = it->path().filename().string();
        if (!name.empty() && name[0] != '.' && isDirectory(it->path())) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The regular files directly inside `folder` whose names end with `suffix`, by name.
std::vector<std::string> fileNames(const fs::path& folder, std::string_view suffix) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        auto name = it->path().filename().string();
        if (endsWith(name, suffix) && isFile(it->path())) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

std::span<const PackagedModel> packagedModels() {
    return kPackagedModels;
}

// For example "en_US" and "EN-us" both give "en-us".
std::string localeKey(std::string_view identifier) {
    std::string key(identifier);
    for (auto& c : key) c = c == '_' ? '-' : ascii::lower(c);
    return key;
}

std::optional<std::string> localeIdentifier(std::string_view folderName) {
    // language[-_]subtag...: two or three letters, then subtags of letters and digits.
    std::string identifier;
    std::size_t start = 0;
    bool first = true;
    // Using <= lets a trailing separator yield an empty part, which fails the length checks; an
    // empty name fails the same way. "zh-hant-tw" gives "zh_Hant_TW", while a first part of four
    // or more letters rejects the name.
    while (start <= folderName.size()) {
        auto end = folderName.find_first_of("-_", start);
        if (end == std::string_view::npos) end = folderName.size();
        auto part = folderName.substr(start, end - start);
        bool letters = std::all_of(part.begin(), part.end(), isLetter);
        bool alphanumeric = std::all_of(part.begin(), part.end(), isLetterOrDigit);
        // The first part takes two or three letters; each later part takes two to eight letters or
        // digits.
        if (first ? !(letters && part.size() >= 2 && part.size() <= 3) : !(alphanumeric && part.size() >= 2 && part.size() <= 8)) {
            return std::nullopt;
        }
        std::string written(part);
        for (auto& c : written) c = ascii::lower(c);
        // Two letters are written as a region in upper case, four letters as a script with a
        // capital; any other subtag stays lower case.
        if (!first && letters && part.size() == 2) {
            for (auto& c : written) c = upper(c);  // region
        } else if (!first && letters && part.size() == 4) {
            written[0] = upper(written[0]);  // script
        }
        if (!first) identifier += '_';
        identifier += written;
        first = false;
        start = end + 1;
    }
    return identifier;
}

namespace {

// What is at `path`, links followed: nothing, a regular file (with its status), or anything else.
enum class Entry { absent, file, other };
Entry entryAt(const fs::path& path, struct stat& info) {
    // lstat first so a link can be told apart; an lstat failure other than ENOENT, or a dangling
    // link whose stat fails, counts as other rather than absent.
    if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT ? Entry::absent : Entry::other;
    if (S_ISLNK(info.st_mode) && ::stat(path.c_str(), &info) != 0) return Entry::other;
    return S_ISREG(info.st_mode) ? Entry::file : Entry::other;
}

// The acoustic model in `folder`, by the identity of each file the recogniser will read, or
// nothing when it is no model. An entry of another kind under one of those names (a FIFO the
// recogniser would block on, a socket, a folder) has no identity that tells what it would read.
std::optional<ModelIdentity> acousticModel(const fs::path& folder) {
    ModelIdentity identity;
    bool weights = false;
    // Entries are checked in table order: a missing one among the first four rejects the folder, a
    // missing later one is skipped, and any entry that is not a regular file rejects the whole
    // folder.
    for (std::size_t i = 0; i < kAcousticFiles.size(); ++i) {
        const auto path = folder / kAcousticFiles[i].name;
        struct stat info {};
        switch (entryAt(path, info)) {
        case Entry::absent:
            if (i < kRequiredAcousticFiles) return std::nullopt;
            break;
        case Entry::other:
            return std::nullopt;
        case Entry::file: {
            identity.emplace_back(path.string(), FileIdentity::of(info));
            // Either mixture_weights or sendump satisfies the weights rule; neither is among the
            // required four.
            weights = weights || isMixtureWeights(kAcousticFiles[i].name);
            break;
        }
        }
    }
    if (!weights) return std::nullopt;
    return identity;
}

bool isAcousticModel(const fs::path& folder) { return acousticModel(folder).has_value(); }

}  // namespace

// The language model and dictionary are looked for in `folder` itself, even when the acoustic
// model is found in a subfolder; failing to find any of the three gives nothing.
std::optional<ModelFiles> findModelFiles(const fs::path& folder) {
    ModelFiles files;
    if (isAcousticModel(folder)) {
        files.acousticModel = folder;
    } else {
        for (const auto& name : folderNames(folder)) {
            if (isAcousticModel(folder / name)) {
                files.acousticModel = folder / name;
                break;
            }
        }
    }
    // A model folder may hold a phonetic language model beside the word one (e.g.
    // "en-us-phone.lm.bin"); it recognises phones, not words. The one named for the folder wins.
    auto models = fileNames(folder, ".lm.bin");
    auto named = folder.filename().string() + ".lm.bin";
    if (std::find(models.begin(), models.end(), named) != models.end()) {
        files.languageModel = folder / named;
    } else {
        // Without the folder-named model, the first by name not ending in "-phone.lm.bin" is used:
        // of "a-phone.lm.bin" and "b.lm.bin", "b.lm.bin".
        for (const auto& name : models) {
            if (!endsWith(name, "-phone.lm.bin")) {
                files.languageModel = folder / name;
                break;
            }
        }
    }
    auto dictionaries = fileNames(folder, ".dict");
    if (!dictionaries.empty()) files.dictionary = folder / dictionaries.front();
    if (files.acousticModel.empty() || files.languageModel.empty() || files.dictionary.empty()) return std::nullopt;
    return files;
}

std::optional<ModelIdentity> modelIdentity(const ModelFiles& files) {
    auto identity = acousticModel(files.acousticModel);
    if (!identity) return std::nullopt;
    // The language model and dictionary are re-read here, so a file removed or replaced by another
    // kind since findModelFiles makes the whole identity absent.
    for (const auto& path : {files.languageModel, files.dictionary}) {
        struct stat info {};
        if (entryAt(path, info) != Entry::file) return std::nullopt;
        identity->emplace_back(path.string(), FileIdentity::of(info));
    }
    return identity;
}

ModelCatalogue::ModelCatalogue(fs::path applicationRoot, fs::path systemRoot, std::shared_ptr<ModelCheck> check)
    : roots_{std::move(applicationRoot), std::move(systemRoot)}, check_(check ? std::move(check) : ModelCheck::shared()) {}

bool ModelCatalogue::notKnownToFail(const fs::path& folder) const {
    auto files = findModelFiles(folder);
    // The check may not know the model yet; only a known failure excludes the folder.
    return files && check_->known(*files) != false;
}

// Both roots are rescanned on every call; the same locale from both roots and the packaged list
// appears once after sorting and unique.
std::vector<Locale> ModelCatalogue::locales() const {
    std::vector<std::string> identifiers;
    for (const auto& root : roots_) {
        for (const auto& name : folderNames(root)) {
            auto identifier = localeIdentifier(name);
            if (identifier && notKnownToFail(root / name)) identifiers.push_back(std::move(*identifier));
        }
    }
    for (const auto& model : kPackagedModels) identifiers.emplace_back(model.locale);
    std::sort(identifiers.begin(), identifiers.end());
    identifiers.erase(std::unique(identifiers.begin(), identifiers.end()), identifiers.end());
    std::vector<Locale> locales;
    locales.reserve(identifiers.size());
    for (auto& identifier : identifiers) locales.push_back(Locale{std::move(identifier)});
    return locales;
}

std::optional<Locale> ModelCatalogue::supportedLocale(const Locale& locale) const {
    if (locale.identifier.empty()) return std::nullopt;
    auto key = localeKey(locale.identifier);
    // The catalogue's own spelling is returned, e.g. "en-us" gives en_US.
    for (auto& candidate : locales()) {
        if (localeKey(candidate.identifier) == key) return candidate;
    }
    return std::nullopt;
}

std::vector<fs::path> ModelCatalogue::folders(const Locale& locale) const {
    std::vector<fs::path> out;
    if (locale.identifier.empty()) return out;
    auto key = localeKey(locale.identifier);
    for (const auto& root : roots_) {
        for (const auto& name : folderNames(root)) {
            // Folders match by key, so "EN_us" serves en-US; the name must also parse as a locale,
            // but its files are not checked here.
            if (localeKey(name) == key && localeIdentifier(name)) out.push_back(root / name);
        }
    }
    return out;
}

// Returns the first candidate not known to fail, without loading it.
std::optional<fs::path> ModelCatalogue::modelFolder(const Locale& locale) const {
    for (auto& folder : folders(locale))
        if (notKnownToFail(folder)) return folder;
    return std::nullopt;
}

Awaitable<std::optional<fs::path>> ModelCatalogue::loadableModelFolder(Locale locale) const {
    // Candidates are checked one at a time in roots order, each load awaited before the next, and
    // the first that loads wins; the locale is taken by value so it survives the suspensions.
    const auto candidates = folders(locale);
    for (const auto& folder : candidates) {
        auto files = findModelFiles(folder);
        if (!files) continue;
        // A named local, not a temporary of the co_await expression: g++ 12 destroys those twice.
        auto checking = check_->loads(*files);
        if (co_await std::move(checking)) co_return folder;
    }
    co_return std::nullopt;
}

std::optional<std::string> ModelCatalogue::package(const Locale& locale) const {
    auto key = localeKey(locale.identifier);
    for (const auto& model : kPackagedModels) {
        if (localeKey(model.locale) == key) return std::string(model.package);
    }
    return std::nullopt;
}

}  // namespace kivo::platform::speech
