#include "kivo_native.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

TEST(Smoke, LoginStatus) {
    test::TemporaryHome home;
    test::MessageLog::instance().clear();
    kivo_native_request(R"({"id":"s1","method":"login.status"})", test::MessageLog::callback);
    auto messages = test::MessageLog::instance().waitFinal("s1");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].at("event"), "result");
}

}  // namespace
}  // namespace kivo
