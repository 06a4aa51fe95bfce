// Every writer of the inbox is held to one size, which a listing can always carry to the host.

#include "tests/bridge/CaptureFixture.h"

#include "platform/core/PlatformError.h"
#include "tests/support/ControlledHandler.h"

#include <boost/json/serialize.hpp>

#include <filesystem>

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
namespace inbox = lib::Kivo3NativeInbox;
using boost::json::object;

class InboxWriteLimit : public CaptureTest {
protected:
    InboxWriteLimit() { installProductionRouter(); }

    // A note whose envelope, as append writes it, is `size` bytes long.
    static lib::Kivo3PendingKivo noteOfEnvelopeSize(std::size_t size) {
        lib::Kivo3PendingKivo kivo;
        kivo.id = "kivo-" + platform::newUuidString();
        kivo.entityType = "note";
        kivo.description = "";
        kivo.createdAt = 1'765'000'000.25;
        lib::NativeInboxEnvelope envelope;
        envelope.id = platform::newUuidString();
        envelope.review = true;
        envelope.capture = kivo;
        kivo.description = std::string(size - envelope.encode().size(), 'x');
        return kivo;
    }

    static std::size_t inboxFiles() {
        return std::distance(fs::directory_iterator(inbox::directory()), fs::directory_iterator{});
    }
};

TEST_F(InboxWriteLimit, AnEnvelopeAtTheLimitIsListedAndOneByteMoreIsNeverWritten) {
    // Written without an owner: the listing's claim adds a long user id, and the request id is
    // long too.
    inbox::append(noteOfEnvelopeSize(inbox::writeLimit), true);
    const std::string user(1000, 'u');
    lib::KivoSharedDefaults::writeCaptureUserId(user);
    auto listed = callAnew(std::string(1000, 'r'), "capture.pending", object{{"userId", user}});
    ASSERT_EQ(listed.at("event"), "result");
    ASSERT_EQ(listed.at("value").as_array().size(), 1u);
    EXPECT_EQ(listed.at("value").as_array()[0].at("userId"), boost::json::value(user));
    EXPECT_EQ(inboxFiles(), 1u);

    try {
        inbox::append(noteOfEnvelopeSize(inbox::writeLimit + 1), true);
        ADD_FAILURE() << "an envelope over the limit was written";
    } catch (const platform::PlatformError& error) {
        EXPECT_EQ(error.domain, inbox::errorDomain);
        EXPECT_EQ(error.code, inbox::tooLargeCode);
        EXPECT_EQ(error.what(), inbox::tooLargeText);
    }
    EXPECT_EQ(inboxFiles(), 1u);
}

}  // namespace
}  // namespace kivo::test
