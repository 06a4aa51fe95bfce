// The LiteRT-LM runtime through the Runtime interface, against the stand-in library. Each test
// makes its own runtime object, so each loads the library anew.

#include "platform/core/PlatformError.h"
#include "platform/language/LiteRtLm.h"
#include "tests/support/Files.h"
#include "tests/support/litert/LiteRtLmStandIn.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

namespace fs = std::filesystem;
namespace json = boost::json;
using kivo::platform::PlatformError;
using namespace kivo::platform::language;

namespace {

// Runs `work` and returns the PlatformError it throws. Other exception types pass straight
// through. If nothing is thrown, it records a failure and returns an empty error, so the caller's
// EXPECTs still run and report against blank fields.
template <class Work>
PlatformError errorOf(Work&& work) {
    try {
        work();
    } catch (const PlatformError& error) {
        return error;
    }
    ADD_FAILURE() << "no PlatformError";
    return PlatformError("", 0, "");
}

class LiteRtLmTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX of `pattern` in place, so after it succeeds the string names
        // the new folder; a null return stops the test before anything is written.
        std::string pattern = (fs::temp_directory_path() / "kivo-litert-XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        folder_ = pattern;
    }
    void TearDown() override {
        EXPECT_EQ(standIn_.liveConversations(), 0);
        EXPECT_EQ(standIn_.liveEngines(), 0);
        fs::remove_all(folder_);
    }

    // A model file telling the stand-in how to behave.
    std::string model(const json::object& behaviour, const std::string& name = "model.litertlm") {
        // Each call writes `behaviour` as JSON under `name`. A second call with the same name
        // overwrites the file, which is why tests that keep an earlier model alive pass a
        // different name.
        auto path = folder_ / name;
        kivo::test::writeFile(path, json::serialize(behaviour));
        return path.string();
    }
    EngineSettings settings(const std::string& modelPath, Backend backend = Backend::gpu) {
        return {modelPath, backend, 1536, (folder_ / "cache").string()};
    }

    fs::path folder_;
    kivo::test::StandInLibrary standIn_;
    std::shared_ptr<Runtime> runtime_ = makeLiteRtLmRuntime();
};

// Code 1 marks a library that cannot be loaded. A variable naming a missing file yields an error
// naming both that file and kRuntimeLibraryName, while an empty variable names only the default.
TEST_F(LiteRtLmTest, MissingLibraryFailsEachCreationUntilItIsThere) {
    struct Case {
        std::string variable;
        std::vector<std::string> named;
    };
    const std::string missing = (folder_ / "liblitert-missing.so").string();
    // Both cases run against the same `runtime_`, so each creation attempt loads again rather than
    // reusing the first failure.
    for (const auto& [variable, named] : {Case{missing, {missing, kRuntimeLibraryName}}, Case{"", {kRuntimeLibraryName}}}) {
        SCOPED_TRACE(variable);
        ::setenv(kRuntimeLibraryVariable, variable.c_str(), 1);
        auto error = errorOf([&] { runtime_->createEngine(settings(model({}))); });
        EXPECT_EQ(error.domain, kRuntimeErrorDomain);
        EXPECT_EQ(error.code, 1);
        for (const auto& name : named) EXPECT_NE(std::string(error.what()).find(name), std::string::npos) << error.what();
    }
    // The failed load is not kept.
    ::setenv(kRuntimeLibraryVariable, standIn_.path().c_str(), 1);
    EXPECT_TRUE(runtime_->createEngine(settings(model({}))));
}

TEST_F(LiteRtLmTest, MissingFunctionIsNamed) {
    kivo::test::StandInLibrary lacking(KIVO_LITERT_STAND_IN_WITHOUT_CANCEL);
    auto error = errorOf([&] { runtime_->createEngine(settings(model({}))); });
    EXPECT_EQ(error.domain, kRuntimeErrorDomain);
    // Code 2 marks a library that loaded but lacks a required function, and no engine may be left
    // alive in it.
    EXPECT_EQ(error.code, 2);
    EXPECT_EQ(std::string(error.what()),
              "The LiteRT-LM runtime library lacks the function litert_lm_conversation_cancel_process.");
    EXPECT_EQ(lacking.liveEngines(), 0);
}

// Each failure comes from the runtime itself and carries code 4, with the runtime's text passed on
// word for word: an unreadable file, a file that is not a JSON object, a forced failure and a gpu
// backend that is unavailable.
TEST_F(LiteRtLmTest, EngineCreationFailuresCarryTheRuntimesText) {
    const std::string absent = (folder_ / "absent.litertlm").string();
    const std::string notJson = (folder_ / "text.litertlm").string();
    kivo::test::writeFile(notJson, "not a model");
    struct Case {
        std::string path;
        std::string error;
    };
    for (const auto& c : {
             Case{absent, "stand-in: cannot read the model file " + absent},
             Case{notJson, "stand-in: the model file " + notJson + " is not a JSON object"},
             Case{model({{"create", "fail"}}), "stand-in: engine creation failed"},
             Case{model({{"create", "fail-on-gpu"}}, "gpu.litertlm"), "stand-in: the gpu backend is not available"},
         }) {
        SCOPED_TRACE(c.path);
        auto error = errorOf([&] { runtime_->createEngine(settings(c.path)); });
        EXPECT_EQ(error.domain, kRuntimeErrorDomain);
        EXPECT_EQ(error.code, 4);
        EXPECT_EQ(std::string(error.what()), c.error);
    }
}

TEST_F(LiteRtLmTest, SettingsAndSamplerReachTheRuntime) {
    // Engine creation runs on the caller's thread for as long as the runtime takes.
    standIn_.holdEngineCreate(true);
    const auto path = model({});
    auto creating = std::async(std::launch::async, [&] { return runtime_->createEngine(settings(path)); });
    ASSERT_TRUE(standIn_.waitForHeldCreate());
    EXPECT_EQ(creating.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // Vision and audio backends are sent as null, and the path, backend name, token limit and
    // cache folder arrive exactly as passed to `settings`.
    EXPECT_EQ(standIn_.lastSettings(), json::parse(R"({"modelPath":")" + path +
                                                   R"(","backend":"gpu","visionBackend":null,"audioBackend":null,)"
                                                   R"("maxNumTokens":1536,"cacheDir":")" +
                                                   (folder_ / "cache").string() + R"("})"));
    standIn_.holdEngineCreate(false);
    auto engine = creating.get();

    // The four values arrive as topK 40, topP 0.95, temperature 0.2 and seed 7; float fields are
    // compared with EXPECT_FLOAT_EQ because they pass through JSON numbers.
    engine->makeConversation({40, 0.95f, 0.2f, 7});
    auto sampler = standIn_.lastSampler().as_object();
    EXPECT_EQ(sampler.at("type"), 2);  // top-p sampling
    EXPECT_EQ(sampler.at("topK"), 40);
    EXPECT_FLOAT_EQ(sampler.at("topP").to_number<float>(), 0.95f);
    EXPECT_FLOAT_EQ(sampler.at("temperature").to_number<float>(), 0.2f);
    EXPECT_EQ(sampler.at("seed"), 7);

    // "fail-on-gpu" only fails on the gpu backend, so this creation succeeds, and the backend
    // recorded is "cpu". The separate file name keeps the first engine's model unchanged.
    runtime_->createEngine(settings(model({{"create", "fail-on-gpu"}}, "cpu.litertlm"), Backend::cpu));
    EXPECT_EQ(standIn_.lastSettings().at("backend"), "cpu");
}

TEST_F(LiteRtLmTest, ReplyIsCollectedFromItsChunks) {
    // Quotes, a backslash, a newline, a tab, multibyte letters and an emoji test that text
    // survives escaping into the message JSON and reassembly from chunks.
    const std::string text = "She said \"hi\"\\\nthen\tleft: é ü 日本語 🙂 </end>";
    struct Case {
        json::object behaviour;
        std::string reply;
    };
    for (const auto& [behaviour, reply] : {
             Case{{}, text},
             Case{{{"chunks", 9}}, text},
             Case{{{"chunks", 5}, {"content", "string"}}, text},
             Case{{{"chunks", 3}, {"reply", "A fixed answer."}}, "A fixed answer."},
         }) {
        SCOPED_TRACE(json::serialize(behaviour));
        auto conversation = runtime_->createEngine(settings(model(behaviour)))->makeConversation({});
        EXPECT_EQ(conversation->send(text), reply);
        // The message is compared as parsed JSON, so key order and whitespace do not matter; the
        // string's escaping is produced by json::serialize.
        EXPECT_EQ(json::parse(standIn_.lastMessage()),
                  json::parse(R"({"role":"user","content":[{"type":"text","text":)" +
                              json::serialize(json::value(text)) + "}]}"));
        // A conversation carries on with the next message.
        EXPECT_EQ(conversation->send("again"), reply == text ? "again" : reply);
    }
}

TEST_F(LiteRtLmTest, FailedSendsThrowTheRuntimesError) {
    struct Case {
        std::string send;
        std::string error;
    };
    // "error" ends the send at an error chunk that is not final; the final chunk comes only when the
    // conversation goes, after `send` has returned.
    for (const auto& [send, expected] : {Case{"fail", "stand-in: the message could not be sent"},
                                         Case{"error", "stand-in: the stream failed"}}) {
        SCOPED_TRACE(send);
        auto conversation = runtime_->createEngine(settings(model({{"send", send}})))->makeConversation({});
        auto error = errorOf([&] { conversation->send("hello"); });
        EXPECT_EQ(error.domain, kRuntimeErrorDomain);
        // Both a refused send and a stream that errors mid-way surface as code 6 with the
        // runtime's text.
        EXPECT_EQ(error.code, 6);
        EXPECT_EQ(std::string(error.what()), expected);
    }
}

TEST_F(LiteRtLmTest, FailedConversationCreationKeepsNothing) {
    auto engine = runtime_->createEngine(settings(model({{"conversation", "fail"}})));
    auto error = errorOf([&] { engine->makeConversation({}); });
    EXPECT_EQ(error.domain, kRuntimeErrorDomain);
    // Code 5 marks conversation creation failing. TearDown then confirms no half-made conversation
    // is left alive.
    EXPECT_EQ(error.code, 5);
    EXPECT_EQ(std::string(error.what()), "stand-in: conversation creation failed");
}

TEST_F(LiteRtLmTest, CancelFromAnotherThreadEndsABlockedSend) {
    auto conversation = runtime_->createEngine(settings(model({{"send", "block"}})))->makeConversation({});
    auto sending = std::async(std::launch::async, [&] { return conversation->send("hello"); });
    ASSERT_TRUE(standIn_.waitForBlockedSend());
    conversation->cancel();
    auto error = errorOf([&] { sending.get(); });
    EXPECT_EQ(std::string(error.what()), "stand-in: cancelled");
    // Exactly one call reached the runtime's cancel function. The second cancel below also reaches
    // it, raising the count to 2, and throws nothing.
    EXPECT_EQ(standIn_.cancelCalls(), 1);
    // With nothing running a cancel is harmless.
    conversation->cancel();
    EXPECT_EQ(standIn_.cancelCalls(), 2);
}

TEST_F(LiteRtLmTest, EngineIsFreedOnlyAfterItsConversation) {
    auto engine = runtime_->createEngine(settings(model({{"reply", "still here"}})));
    auto conversation = engine->makeConversation({});
    engine.reset();
    // The conversation keeps the engine alive after the caller's handle is gone. Only when the
    // conversation goes are both counts back to zero.
    EXPECT_EQ(standIn_.liveEngines(), 1);
    EXPECT_EQ(conversation->send("hello"), "still here");
    conversation.reset();
    EXPECT_EQ(standIn_.liveConversations(), 0);
    EXPECT_EQ(standIn_.liveEngines(), 0);
}

}  // namespace
