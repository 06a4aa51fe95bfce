// Writers killed at any moment leave the inbox with whole envelopes only.

#include "Lib/Kivo3NativeInbox.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace kivo::lib {
namespace {

namespace fs = std::filesystem;
namespace inbox = Kivo3NativeInbox;

TEST(InboxCrash, KilledWritersLeaveOnlyWholeEnvelopes) {
    test::TemporaryHome home;
    auto folder = inbox::directory();
    std::random_device seed;
    std::mt19937 random(seed());
    std::uniform_int_distribution<int> pause(0, 1000);

    Kivo3PendingKivo kivo;
    kivo.entityType = "note";
    kivo.title = "A capture";
    kivo.description = std::string(20000, 'x');  // a write that takes more than one system call
    kivo.files = {{"a.png", "a.png", "image/png"}};

    std::set<std::string> verified, temporaries;
    for (int round = 0; round < 200; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            try {
                for (int i = 0;; ++i) {
                    inbox::append(kivo, i % 2 == 0);
                    // The kill is timed from the first write, so it lands among writes.
                    if (i == 0) ::close(ready[1]);
                }
            } catch (...) {
            }
            ::_exit(1);
        }
        ::close(ready[1]);
        char ignored;
        ASSERT_EQ(::read(ready[0], &ignored, 1), 0);
        ::close(ready[0]);
        ::usleep(static_cast<useconds_t>(pause(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own in round " << round;

        // Each envelope file is final once it appears, so each is checked once.
        for (const auto& entry : fs::directory_iterator(folder)) {
            auto name = entry.path().filename().string();
            // Temporary files of a killed write end in random letters and are never listed.
            if (entry.path().extension() != ".json") {
                temporaries.insert(name);
                continue;
            }
            if (!verified.insert(name).second) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            auto envelope = NativeInboxEnvelope::decode(text.str());
            ASSERT_TRUE(envelope && envelope->capture) << name << " in round " << round;
            EXPECT_EQ(envelope->id + ".json", name);
            EXPECT_EQ(envelope->capture, [&] {
                auto expected = kivo;
                expected.id = envelope->capture->id;
                return std::optional(expected);
            }());
        }
        auto listed = inbox::pending();
        EXPECT_EQ(listed.size(), std::min<std::size_t>(verified.size(), inbox::listingLimit));
    }
    EXPECT_GT(verified.size(), 0u);
    RecordProperty("envelopes", static_cast<int>(verified.size()));
    RecordProperty("writes cut short", static_cast<int>(temporaries.size()));
}

}  // namespace
}  // namespace kivo::lib
