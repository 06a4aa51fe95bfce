// Request acceptance against a public JSON parsing suite: every accepted text is answered, every
// refused one is dropped without a word.

#include "kivo_native.h"
#include "tests/support/ControlledHandler.h"
#include "tests/support/TestEnvironment.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kivo {
namespace {

namespace fs = std::filesystem;
using test::MessageLog;

// Checks request acceptance against the JSONTestSuite parsing files. suiteFiles gathers each file
// in test_parsing whose name is the given letter followed by an underscore, reads it as raw bytes,
// and sorts the name/text pairs so every run sends them in the same order; a missing folder sets
// the error code and yields an empty list. The fixture skips when the data is absent and clears
// the shared MessageLog around each test. The 'y' texts go in as args and must come back
// unchanged; the 'n' texts must produce no message at all.
std::vector<std::pair<std::string, std::string>> suiteFiles(char kind) {
    fs::path folder = fs::path(KIVO_TESTDATA_DIR) / "JSONTestSuite" / "test_parsing";
    std::vector<std::pair<std::string, std::string>> files;
    std::error_code error;
    for (auto& entry : fs::directory_iterator(folder, error)) {
        auto name = entry.path().filename().string();
        if (name.size() < 2 || name[0] != kind || name[1] != '_') continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        files.emplace_back(name, text.str());
    }
    std::sort(files.begin(), files.end());
    return files;
}

class RequestSuiteTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(fs::path(KIVO_TESTDATA_DIR) / "JSONTestSuite")) GTEST_SKIP() << "no shared test data";
        MessageLog::instance().clear();
        test::installControlledRouter();
    }
    void TearDown() override { MessageLog::instance().clear(); }
};

// Each accepted document, as the request's args, reaches the handler unchanged.
TEST_F(RequestSuiteTest, EveryValidDocumentAsArgsIsAccepted) {
    for (auto& [name, text] : suiteFiles('y')) {
        // The file name doubles as the request id, so each answer can be waited for by name.
        std::string request = R"({"id":")" + name + R"(","method":"x.y","args":)" + text + "}";
        kivo_native_request(request.c_str(), MessageLog::callback);
        auto final = MessageLog::instance().waitFinal(name).back();
        ASSERT_EQ(final.at("event"), "result") << name;
        auto parsed = boost::json::parse(text);
        // Args that are not an object reach the handler as an empty object, so only object
        // documents are expected back as they were sent.
        EXPECT_EQ(final.at("value"), parsed.is_object() ? parsed : boost::json::object{}) << name;
    }
}

// Each refused document, whether the whole request or its args, drops the request.
TEST_F(RequestSuiteTest, EveryInvalidDocumentIsDropped) {
    auto files = suiteFiles('n');
    // Guards against an empty list, which would let the test pass without sending anything.
    ASSERT_FALSE(files.empty());
    std::vector<std::string> answered;
    for (auto& [name, text] : files) {
        // Each refused text is sent twice: once as the whole request, and once as args, where it
        // makes the outer text invalid too.
        kivo_native_request(text.c_str(), MessageLog::callback);
        std::string request = R"({"id":")" + name + R"(","method":"x.y","args":)" + text + "}";
        kivo_native_request(request.c_str(), MessageLog::callback);
    }
    // Drops leave nothing to wait for. The queue is drained, and the final message of one last
    // valid request marks that everything sent before it has been handled.
    test::drainMain();
    kivo_native_request(R"({"id":"last","method":"x.y"})", MessageLog::callback);
    MessageLog::instance().waitFinal("last");
    // Any id other than "last" in the log belongs to a refused text that was answered.
    for (auto& message : MessageLog::instance().all())
        if (message.at("id") != "last") answered.emplace_back(message.at("id").as_string());
    EXPECT_TRUE(answered.empty()) << "answered: " << ::testing::PrintToString(answered);
}

}  // namespace
}  // namespace kivo
