#include "platform/core/PlatformError.h"
#include "platform/speech/DesktopSpeechFramework.h"
#include "platform/speech/ModelCatalogue.h"
#include "platform/speech/ModelCheck.h"
#include "tests/recognition/RecognitionSupport.h"
#include "tests/support/Files.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <csignal>

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using speech::AssetStatus;
using speech::Locale;

const fs::path kSystemModels = "/usr/share/pocketsphinx/model";

class RecogniserLocales : public ::testing::Test {
protected:
    TemporaryHome home;
    fs::path systemRoot = home.root() / "system-models";
    fs::path applicationRoot = home.root() / "application-models";

    void SetUp() override {
        fs::create_directories(systemRoot);
        fs::create_directories(applicationRoot);
    }

    std::shared_ptr<speech::DesktopSpeechFramework> framework() {
        return speech::makeDesktopSpeechFramework({systemRoot, applicationRoot});
    }
    // The framework with checks of its own, as a new process has.
    std::shared_ptr<speech::DesktopSpeechFramework> framework(std::shared_ptr<speech::ModelCheck> check) {
        return speech::makeDesktopSpeechFramework({systemRoot, applicationRoot}, std::move(check));
    }
    std::shared_ptr<speech::Module> module(speech::SpeechFramework& framework, const char* locale) {
        return framework.transcriber().make(Locale{locale}, speech::Preset::progressiveTranscription);
    }

    // A model folder named for its language, its files linked to Debian's model.
    static void makeModel(const fs::path& folder) {
        fs::create_directories(folder / "acoustic");
        for (const auto& file : fs::directory_iterator(kSystemModels / "en-us" / "en-us"))
            fs::create_symlink(file.path(), folder / "acoustic" / file.path().filename());
        auto name = folder.filename().string();
        fs::create_symlink(kSystemModels / "en-us" / "en-us.lm.bin", folder / (name + ".lm.bin"));
        fs::create_symlink(kSystemModels / "en-us" / "cmudict-en-us.dict", folder / (name + ".dict"));
    }
    // Replaces the model's `file` with the first `bytes` bytes of Debian's.
    static void cutShort(const fs::path& folder, const std::string& file, std::size_t bytes) {
        auto link = folder / "acoustic" / file;
        auto content = readFile(fs::read_symlink(link));
        fs::remove(link);
        writeFile(link, content.substr(0, bytes));
    }

    AssetStatus statusOf(speech::SpeechFramework& framework, std::shared_ptr<speech::Module> module) {
        std::vector<std::shared_ptr<speech::Module>> modules{std::move(module)};
        return await(framework.assets().status(modules));
    }
};

TEST_F(RecogniserLocales, EquivalentIdentifiersResolveToThePlatformsOne) {
    // Nothing installed: the packaged model alone makes en_US a locale.
    auto speech = framework();
    auto& transcriber = speech->transcriber();
    EXPECT_TRUE(transcriber.isAvailable());
    struct Case {
        std::string requested;
        std::optional<std::string> resolved;
    };
    for (const auto& c : std::vector<Case>{{"en-US", "en_US"},
                                           {"en_US", "en_US"},
                                           {"en-us", "en_US"},
                                           {"EN_us", "en_US"},
                                           {"", std::nullopt},
                                           {"xx-XX", std::nullopt},
                                           {"en", std::nullopt},
                                           {"en-US-x", std::nullopt}}) {
        auto locale = transcriber.supportedLocale(Locale{c.requested});
        EXPECT_EQ(locale ? std::optional(locale->identifier) : std::nullopt, c.resolved) << c.requested;
    }
    EXPECT_EQ(transcriber.supportedLocales(), std::vector<Locale>{Locale{"en_US"}});
}

TEST_F(RecogniserLocales, ModelFoldersOfBothRootsAreLocalesWrittenAsThePlatformWritesThem) {
    for (auto name : {"pt-br", "de", "zh-hant-tw", ".cache", "notalocale", "x"}) makeModel(applicationRoot / name);
    makeModel(systemRoot / "fr-FR");
    makeModel(systemRoot / "de");  // in both: listed once
    writeFile(systemRoot / "es-es", "a file is no model folder");
    auto speech = framework();
    EXPECT_EQ(speech->transcriber().supportedLocales(),
              (std::vector<Locale>{{"de"}, {"en_US"}, {"fr_FR"}, {"pt_BR"}, {"zh_Hant_TW"}}));
    EXPECT_EQ(speech->transcriber().supportedLocale(Locale{"pt-BR"}), Locale{"pt_BR"});
    // A model folder without a package is installed or nothing.
    EXPECT_EQ(statusOf(*speech, speech->transcriber().make(Locale{"fr_FR"}, speech::Preset::progressiveTranscription)),
              AssetStatus::installed);
    EXPECT_EQ(statusOf(*speech, speech->transcriber().make(Locale{"it_IT"}, speech::Preset::progressiveTranscription)),
              AssetStatus::unsupported);
}

// A folder without the model's files is no model: neither a locale nor installed, and it hides
// no model of the same language in the other folder.
TEST_F(RecogniserLocales, AFolderCountsOnlyWithTheModelsFiles) {
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* locale;
        AssetStatus status;
    };
    const Case cases[] = {
        {"an empty folder", [&] { fs::create_directories(applicationRoot / "fr-FR"); }, "fr_FR", AssetStatus::unsupported},
        {"a folder without its dictionary",
         [&] {
             makeModel(applicationRoot / "fr-FR");
             fs::remove(applicationRoot / "fr-FR" / "fr-FR.dict");
         },
         "fr_FR", AssetStatus::unsupported},
        {"an acoustic model without its means",
         [&] {
             makeModel(applicationRoot / "fr-FR");
             fs::remove(applicationRoot / "fr-FR" / "acoustic" / "means");
         },
         "fr_FR", AssetStatus::unsupported},
        {"an empty folder beside the system's model",
         [&] {
             fs::create_directories(applicationRoot / "en-us");
             fs::create_directory_symlink(kSystemModels / "en-us", systemRoot / "en-us");
         },
         "en_US", AssetStatus::installed},
    };
    for (const auto& c : cases) {
        for (const auto& root : {applicationRoot, systemRoot}) {
            fs::remove_all(root);
            fs::create_directories(root);
        }
        c.make();
        auto speech = framework();
        auto module = speech->transcriber().make(Locale{c.locale}, speech::Preset::progressiveTranscription);
        // Read from the files alone, before any model is loaded to check it.
        auto listed = speech->transcriber().supportedLocale(Locale{c.locale});
        auto analyzer = speech->makeAnalyzer(module);
        auto format = analyzer->bestAvailableAudioFormat();
        EXPECT_EQ(statusOf(*speech, module), c.status) << c.what;
        if (c.status == AssetStatus::installed) {
            EXPECT_EQ(listed, Locale{c.locale}) << c.what;
            EXPECT_TRUE(format) << c.what;
            // The decoder loads the model that is there.
            EXPECT_FALSE(failureOf(analyzer->start(platform::AsyncStream<speech::AnalyzerInput>::make()))) << c.what;
            await(analyzer->cancelAndFinishNow());
        } else {
            EXPECT_EQ(listed, std::nullopt) << c.what;
            EXPECT_EQ(format, std::nullopt) << c.what;
            EXPECT_EQ(speech->transcriber().supportedLocales(), std::vector<Locale>{Locale{"en_US"}}) << c.what;
        }
    }
}

// A model that crashes the recogniser or makes it exit is found out in a process of its own: it
// is not installed, and it hides no model of the same language in the other folder.
TEST_F(RecogniserLocales, AModelThatCannotBeLoadedIsNotInstalled) {
    struct Case {
        const char* file;
        std::size_t bytes;
    };
    const Case cases[] = {{"mdef", 20'000}, {"mdef", 2}, {"sendump", 100'000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " of " + std::to_string(c.bytes) + " bytes");
        for (const auto& root : {applicationRoot, systemRoot}) {
            fs::remove_all(root);
            fs::create_directories(root);
        }
        makeModel(applicationRoot / "fr-FR");
        cutShort(applicationRoot / "fr-FR", c.file, c.bytes);
        makeModel(applicationRoot / "en-us");
        cutShort(applicationRoot / "en-us", c.file, c.bytes);
        fs::create_directory_symlink(kSystemModels / "en-us", systemRoot / "en-us");

        auto speech = framework();
        auto french = speech->transcriber().make(Locale{"fr_FR"}, speech::Preset::progressiveTranscription);
        auto english = speech->transcriber().make(Locale{"en_US"}, speech::Preset::progressiveTranscription);
        EXPECT_EQ(statusOf(*speech, french), AssetStatus::unsupported);
        EXPECT_EQ(statusOf(*speech, english), AssetStatus::installed);
        // Once found out, the folder is no model at all.
        EXPECT_EQ(speech->transcriber().supportedLocales(), std::vector<Locale>{Locale{"en_US"}});
        EXPECT_EQ(speech->makeAnalyzer(french)->bestAvailableAudioFormat(), std::nullopt);
        auto failure = failureOf(speech->makeAnalyzer(french)->start(platform::AsyncStream<speech::AnalyzerInput>::make()));
        try {
            ASSERT_TRUE(failure);
            std::rethrow_exception(failure);
        } catch (const platform::PlatformError& e) {
            EXPECT_STREQ(e.what(), "The speech model for fr_FR is not installed.");
        }
        // The system's model serves English.
        auto analyzer = speech->makeAnalyzer(english);
        EXPECT_FALSE(failureOf(analyzer->start(platform::AsyncStream<speech::AnalyzerInput>::make())));
        await(analyzer->cancelAndFinishNow());
        EXPECT_EQ(speech->decodersMade(), 1u);
    }
}

// A model is checked once for the files it has: again only once one of them changes.
TEST_F(RecogniserLocales, AModelIsCheckedOnceForTheFilesItHas) {
    makeModel(applicationRoot / "fr-FR");
    cutShort(applicationRoot / "fr-FR", "sendump", 1'969'024);  // a whole copy, of its own identity
    auto speech = framework();
    auto french = speech->transcriber().make(Locale{"fr_FR"}, speech::Preset::progressiveTranscription);
    auto& check = *speech::ModelCheck::shared();
    auto before = check.checksRun();
    EXPECT_EQ(statusOf(*speech, french), AssetStatus::installed);
    EXPECT_EQ(statusOf(*speech, french), AssetStatus::installed);
    auto analyzer = speech->makeAnalyzer(french);
    EXPECT_FALSE(failureOf(analyzer->start(platform::AsyncStream<speech::AnalyzerInput>::make())));
    await(analyzer->cancelAndFinishNow());
    EXPECT_EQ(check.checksRun(), before + 1);

    cutShort(applicationRoot / "fr-FR", "mdef", 20'000);
    EXPECT_EQ(statusOf(*speech, french), AssetStatus::unsupported);
    EXPECT_EQ(statusOf(*speech, french), AssetStatus::unsupported);
    EXPECT_EQ(check.checksRun(), before + 2);
}

// An idle decoder serves only the files it was loaded from: once a file of the model is replaced
// (its package upgraded, say), the next analysis loads the files that are there now.
TEST_F(RecogniserLocales, ADecoderOfReplacedFilesIsNeverLentAgain) {
    makeModel(applicationRoot / "fr-FR");
    auto speech = framework();
    auto french = speech->transcriber().make(Locale{"fr_FR"}, speech::Preset::progressiveTranscription);
    auto analyse = [&] {
        auto analyzer = speech->makeAnalyzer(french);
        EXPECT_FALSE(failureOf(analyzer->start(platform::AsyncStream<speech::AnalyzerInput>::make())));
        await(analyzer->cancelAndFinishNow());
    };
    analyse();
    analyse();
    EXPECT_EQ(speech->decodersMade(), 1u);

    cutShort(applicationRoot / "fr-FR", "sendump", 1'969'024);  // a whole copy, of its own identity
    analyse();
    EXPECT_EQ(speech->decodersMade(), 2u);
    analyse();
    EXPECT_EQ(speech->decodersMade(), 2u);
}

// A host may ignore SIGCHLD, and the kernel then reaps the check before anyone can ask how it
// ended: the answer still comes from the check, so an intact model is installed and a damaged one
// is not.
TEST_F(RecogniserLocales, AHostThatIgnoresChildrenStillGetsEachChecksAnswer) {
    makeModel(applicationRoot / "fr-FR");
    makeModel(applicationRoot / "de-DE");
    cutShort(applicationRoot / "de-DE", "mdef", 20'000);
    struct sigaction ignore {}, saved {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &saved), 0);
    auto check = std::make_shared<speech::ModelCheck>(KIVO_MODEL_CHECK_HOOKED);
    auto speech = framework(check);
    EXPECT_EQ(statusOf(*speech, module(*speech, "fr_FR")), AssetStatus::installed);
    EXPECT_EQ(statusOf(*speech, module(*speech, "de_DE")), AssetStatus::unsupported);
    EXPECT_EQ(statusOf(*speech, module(*speech, "fr_FR")), AssetStatus::installed);
    EXPECT_EQ(check->checksRun(), 2u);
    ::sigaction(SIGCHLD, &saved, nullptr);
}

// A check that outlasts its time limit, as on a loaded machine, is no answer about the model: the
// model is not served this once, and is checked again at the next question.
TEST_F(RecogniserLocales, ACheckPastItsTimeLimitIsNoAnswer) {
    makeModel(applicationRoot / "fr-FR");
    // Far above a real check's second or two on a loaded machine, which the later asks must pass.
    auto check = std::make_shared<speech::ModelCheck>(KIVO_MODEL_CHECK_HOOKED, std::chrono::seconds(30));
    auto speech = framework(check);
    {
        ScopedVariable slow("KIVO_MODEL_CHECK_DELAY_MS", "600000");
        EXPECT_EQ(statusOf(*speech, module(*speech, "fr_FR")), AssetStatus::unsupported);
    }
    EXPECT_EQ(statusOf(*speech, module(*speech, "fr_FR")), AssetStatus::installed);
    EXPECT_EQ(statusOf(*speech, module(*speech, "fr_FR")), AssetStatus::installed);
    EXPECT_EQ(check->checksRun(), 2u);
}

// Answers outlive the process: a new one asks no check of an unchanged model, and checks a model
// again once one of its files has changed.
TEST_F(RecogniserLocales, AnUnchangedModelIsCheckedOnceAcrossStarts) {
    makeModel(applicationRoot / "fr-FR");
    makeModel(applicationRoot / "de-DE");
    cutShort(applicationRoot / "de-DE", "mdef", 20'000);
    const auto kept = fs::path(std::getenv("XDG_CACHE_HOME")) / "KivoNativeBridge" / "verdicts" / "speech-models";
    auto first = std::make_shared<speech::ModelCheck>(KIVO_MODEL_CHECK_HOOKED);
    auto speech = framework(first);
    EXPECT_EQ(statusOf(*speech, module(*speech, "fr_FR")), AssetStatus::installed);
    EXPECT_EQ(statusOf(*speech, module(*speech, "de_DE")), AssetStatus::unsupported);
    EXPECT_EQ(first->checksRun(), 2u);
    // Both answers written whole (a temporary file begins with a dot).
    ASSERT_TRUE(eventually([&] {
        std::error_code error;
        int written = 0;
        for (fs::directory_iterator it(kept, error), end; !error && it != end; it.increment(error))
            written += it->path().filename().string()[0] != '.';
        return written == 2;
    }));

    auto second = std::make_shared<speech::ModelCheck>(KIVO_MODEL_CHECK_HOOKED);
    speech = framework(second);
    EXPECT_EQ(statusOf(*speech, module(*speech, "fr_FR")), AssetStatus::installed);
    EXPECT_EQ(statusOf(*speech, module(*speech, "de_DE")), AssetStatus::unsupported);
    EXPECT_EQ(second->checksRun(), 0u);

    // Another identity: the file rewritten with its own bytes.
    cutShort(applicationRoot / "fr-FR", "sendump", 1'969'024);
    auto third = std::make_shared<speech::ModelCheck>(KIVO_MODEL_CHECK_HOOKED);
    speech = framework(third);
    EXPECT_EQ(statusOf(*speech, module(*speech, "fr_FR")), AssetStatus::installed);
    EXPECT_EQ(third->checksRun(), 1u);
}

// A verdict speaks for the files the check read, never for the names it was given: a damaged model
// whose folder is swapped for a good copy while it is checked, and back before the check ends, is
// not taken for good, now or at the next start.
TEST_F(RecogniserLocales, AVerdictHoldsOnlyForTheFilesTheCheckRead) {
    const auto model = applicationRoot / "fr-FR";
    makeModel(model);
    cutShort(model, "mdef", 4096);
    const auto good = home.root() / "good" / "fr-FR";
    const auto held = home.root() / "held";
    makeModel(good);
    const auto swapIn = home.root() / "swap-in";
    const auto swapBack = home.root() / "swap-back";
    writeFile(swapIn, "mv '" + model.string() + "' '" + held.string() + "' && mv '" + good.string() + "' '" +
                          model.string() + "'\n");
    writeFile(swapBack, "mv '" + model.string() + "' '" + good.string() + "' && mv '" + held.string() + "' '" +
                            model.string() + "'\n");

    auto first = std::make_shared<speech::ModelCheck>(KIVO_MODEL_CHECK_HOOKED);
    auto speech = framework(first);
    {
        // The check opens the good copy's files; the damaged ones are back before it answers.
        ScopedVariable before("KIVO_MODEL_CHECK_BEFORE_OPEN", "sh '" + swapIn.string() + "'");
        ScopedVariable after("KIVO_MODEL_CHECK_AFTER_LOAD", "sh '" + swapBack.string() + "'");
        EXPECT_EQ(statusOf(*speech, module(*speech, "fr_FR")), AssetStatus::unsupported);
    }
    ASSERT_TRUE(fs::exists(good / "acoustic" / "mdef"));
    EXPECT_EQ(first->checksRun(), 1u);
    EXPECT_EQ(first->known(*speech::findModelFiles(model)), std::nullopt);

    // A new start checks the damaged model itself.
    auto second = std::make_shared<speech::ModelCheck>(KIVO_MODEL_CHECK_HOOKED);
    speech = framework(second);
    EXPECT_EQ(statusOf(*speech, module(*speech, "fr_FR")), AssetStatus::unsupported);
    EXPECT_EQ(second->checksRun(), 1u);
    EXPECT_EQ(second->known(*speech::findModelFiles(model)), false);
}

// A check program that ends before it has said a word says nothing about the model: the
// installation is broken.
TEST_F(RecogniserLocales, ACheckThatEndsBeforeItBeginsIsABrokenInstallation) {
    makeModel(applicationRoot / "fr-FR");
    auto files = speech::findModelFiles(applicationRoot / "fr-FR");
    ASSERT_TRUE(files);
    for (const char* end : {"exit 0", "exit 1", "kill -KILL $$"}) {
        SCOPED_TRACE(end);
        const auto program = home.root() / "ends-at-once";
        writeFile(program, std::string("#!/bin/sh\n") + end + "\n");
        fs::permissions(program, fs::perms::owner_all);
        auto check = std::make_shared<speech::ModelCheck>(program);
        try {
            await(check->loads(*files));
            ADD_FAILURE() << "an answer";
        } catch (const platform::PlatformError& e) {
            EXPECT_EQ(e.domain, "KivoInstallation");
            EXPECT_EQ(std::string(e.what()),
                      "The installation is broken: the program " + program.string() + " ended before it began its work.");
        }
        EXPECT_EQ(check->known(*files), std::nullopt);
    }
}

TEST_F(RecogniserLocales, LinuxHasNoDictationModule) {
    fs::create_directory_symlink(kSystemModels / "en-us", applicationRoot / "en-us");
    auto speech = framework();
    auto& dictation = speech->dictation();
    EXPECT_FALSE(dictation.isAvailable());
    EXPECT_EQ(dictation.supportedLocale(Locale{"en-US"}), std::nullopt);
    EXPECT_TRUE(dictation.supportedLocales().empty());
    // Its module, had anyone made one, has nothing installed and no audio format.
    auto module = dictation.make(Locale{"en_US"}, speech::Preset::progressiveLongDictation);
    EXPECT_EQ(statusOf(*speech, module), AssetStatus::unsupported);
    EXPECT_EQ(speech->makeAnalyzer(module)->bestAvailableAudioFormat(), std::nullopt);
}

TEST_F(RecogniserLocales, StatusFollowsTheModelFolderAsItComesAndGoes) {
    auto speech = framework();
    auto module = speech->transcriber().make(Locale{"en_US"}, speech::Preset::progressiveTranscription);
    auto analyzer = speech->makeAnalyzer(module);
    EXPECT_EQ(statusOf(*speech, module), AssetStatus::supported);
    EXPECT_EQ(analyzer->bestAvailableAudioFormat(), std::nullopt);

    fs::create_directory_symlink(kSystemModels / "en-us", applicationRoot / "en-us");
    EXPECT_EQ(statusOf(*speech, module), AssetStatus::installed);
    EXPECT_EQ(analyzer->bestAvailableAudioFormat(),
              (platform::audio::AudioFormat{16000, 1, platform::audio::SampleFormat::int16, true}));
    // Nothing is missing: no request, and no bus is asked.
    std::vector<std::shared_ptr<speech::Module>> modules{module};
    EXPECT_EQ(await(speech->assets().assetInstallationRequest(modules)), nullptr);
    EXPECT_TRUE(await(speech->assets().reserve(Locale{"en_US"})));

    fs::remove(applicationRoot / "en-us");
    EXPECT_EQ(statusOf(*speech, module), AssetStatus::supported);
    EXPECT_EQ(analyzer->bestAvailableAudioFormat(), std::nullopt);
}

TEST_F(RecogniserLocales, TheLeastReadyModuleTellsTheStatusOfSeveral) {
    makeModel(systemRoot / "de");
    auto speech = framework();
    auto make = [&](const char* id) { return speech->transcriber().make(Locale{id}, speech::Preset::progressiveTranscription); };
    std::vector<std::shared_ptr<speech::Module>> installedAndDownloadable{make("de"), make("en_US")};
    std::vector<std::shared_ptr<speech::Module>> withUnsupported{make("de"), make("en_US"), make("it_IT")};
    EXPECT_EQ(await(speech->assets().status(installedAndDownloadable)), AssetStatus::supported);
    EXPECT_EQ(await(speech->assets().status(withUnsupported)), AssetStatus::unsupported);
}

TEST(ModelFiles, TheWordLanguageModelIsChosenOverThePhoneticOne) {
    TemporaryHome home;
    auto folder = home.root() / "xx-yy";
    fs::create_directories(folder / "acoustic");
    for (auto name : {"acoustic/mdef", "acoustic/means", "acoustic/variances", "acoustic/transition_matrices",
                      "acoustic/mixture_weights", "xx-yy-phone.lm.bin", "words.lm.bin", "b.dict", "a.dict"})
        writeFile(folder / name, "");
    auto files = speech::findModelFiles(folder);
    ASSERT_TRUE(files);
    EXPECT_EQ(files->acousticModel, folder / "acoustic");
    EXPECT_EQ(files->languageModel, folder / "words.lm.bin");
    EXPECT_EQ(files->dictionary, folder / "a.dict");

    // Debian's model: the language model named for its folder.
    auto real = speech::findModelFiles(kSystemModels / "en-us");
    ASSERT_TRUE(real);
    EXPECT_EQ(real->languageModel, kSystemModels / "en-us" / "en-us.lm.bin");

    fs::remove(folder / "words.lm.bin");
    EXPECT_EQ(speech::findModelFiles(folder), std::nullopt) << "only a phonetic model is no model";
}

}  // namespace
}  // namespace kivo::test
