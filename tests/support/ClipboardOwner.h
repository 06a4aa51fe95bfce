#pragma once
// An owner of an X display's CLIPBOARD selection inside the test process, served on a thread of
// its own, for what xclip cannot play: several targets at once, data sent in parts over INCR, and
// owners that refuse a target or never answer.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace kivo::test {

class ClipboardOwner {
public:
    enum class Answer {
        data,       // the data; over INCR when larger than one part
        refuse,     // an answer without a property
        never,      // no answer at all
        stallIncr,  // starts INCR, sends the first part, then nothing more
    };
    struct Target {
        std::string name;
        std::string data;
        Answer answer = Answer::data;
        // Over INCR, how long after the requestor asked for it each part is sent.
        std::chrono::milliseconds partDelay{0};
    };

    // Owns the clipboard of `display` once constructed. TARGETS lists "TARGETS" and every
    // target's name, answered as `targetsAnswer` says.
    ClipboardOwner(const std::string& display, std::vector<Target> targets, Answer targetsAnswer = Answer::data,
                   std::size_t partBytes = 64 << 10);
    // Stops serving and gives the clipboard up.
    ~ClipboardOwner();
    ClipboardOwner(const ClipboardOwner&) = delete;
    ClipboardOwner& operator=(const ClipboardOwner&) = delete;

    // The targets asked for so far, by name, in order.
    std::vector<std::string> requested() const;
    // Transfers that went over INCR so far.
    int incrTransfers() const;
    // Requestors whose window has gone (their connection closed) since they asked.
    int requestorsGone() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kivo::test
