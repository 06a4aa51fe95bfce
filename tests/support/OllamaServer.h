#pragma once
// A stand-in local model server on 127.0.0.1 at a free port: /api/tags lists the models it is
// given, /api/chat answers with a script of body chunks. It records what it was asked and sees
// a client hang up while it holds an answer.

#include "tests/support/LoopbackServer.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::test {

class OllamaServer {
public:
    // One answer of /api/chat.
    struct Chat {
        int status = 200;
        // The body as it goes on the wire, each chunk sent on its own; kHold holds the answer
        // there until `release` (or until the client hangs up).
        std::vector<std::string> chunks;
        // Cut the connection after the chunks instead of ending the body.
        bool drop = false;
        // Between chunks, so that the client reads them apart.
        std::chrono::milliseconds gap{0};
        // After the chunks, sent again and again until the client hangs up (or 256 MiB have gone).
        std::string flood = {};
    };
    static inline const std::string kHold = "\x01hold";

    // One NDJSON line of generated text, and the last line.
    static std::string line(std::string_view content);
    static std::string doneLine();
    // The lines of `contents` and the last line.
    static Chat answer(const std::vector<std::string>& contents);

    OllamaServer();
    ~OllamaServer();

    // "127.0.0.1:<port>", as OLLAMA_HOST would give it.
    std::string host() const;

    // The models /api/tags lists, each under "name" and "model", or under `key` alone.
    void setModels(const std::vector<std::string>& names, const std::string& key = {});
    // /api/tags holds its answer until `release`.
    void holdTags(bool hold);
    void setChat(Chat chat);

    // Lets held answers go on.
    void release();
    // The server goes away: connections are refused from now on.
    void stop();

    int tagsRequests();
    std::vector<std::string> chatBodies();
    // Waits (up to a minute) until `n` held or flooding answers have seen their client hang up.
    bool waitHungUp(int n);
    // Waits (up to a minute) until /api/tags has been asked `n` times.
    bool waitTagsRequests(int n);

private:
    // Holds until released or the client is gone; false when it is gone.
    bool hold(const std::function<bool()>& stillThere);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::string tags_ = R"({"models":[]})";
    bool holdTags_ = false;
    bool released_ = false;
    Chat chat_;
    int tagsRequests_ = 0;
    int hungUp_ = 0;
    std::vector<std::string> chatBodies_;
    // Last: stopped and joined before the state above goes.
    LoopbackServer server_;
};

}  // namespace kivo::test
