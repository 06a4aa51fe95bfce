/*
 * Stands in for an Ollama server on a LoopbackServer. GET /api/tags returns the list from
 * setModels. POST /api/chat records each request body and plays back the Chat from setChat as a
 * chunked ndjson stream. One mutex guards all shared state, and one condition variable, changed_,
 * wakes both handlers waiting for release and tests waiting on counters. The constructor registers
 * the handlers before start.
 */
#include "tests/support/OllamaServer.h"

#include "tests/support/Eventually.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <thread>

namespace kivo::test {

namespace json = boost::json;

std::string OllamaServer::line(std::string_view content) {
    json::object message{{"role", "assistant"}, {"content", content}};
    return json::serialize(json::object{{"model", "stand-in"}, {"message", message}, {"done", false}}) + "\n";
}

std::string OllamaServer::doneLine() {
    json::object message{{"role", "assistant"}, {"content", ""}};
    return json::serialize(json::object{{"model", "stand-in"}, {"message", message}, {"done", true}, {"done_reason", "stop"}}) +
           "\n";
}

OllamaServer::Chat OllamaServer::answer(const std::vector<std::string>& contents) {
    Chat chat;
    // answer({"a","b"}) gives three chunks: two content lines and one closing done line.
    for (auto& content : contents) chat.chunks.push_back(line(content));
    chat.chunks.push_back(doneLine());
    return chat;
}

OllamaServer::OllamaServer() {
    auto& h = server_.http();
    h.Get("/api/tags", [this](const httplib::Request&, httplib::Response& response) {
        std::string body;
        {
            std::unique_lock lock(mutex_);
            // The request is counted before it waits, so waitTagsRequests also sees a held
            // request.
            ++tagsRequests_;
            changed_.notify_all();
            // With holdTags_ set, the request blocks until release(). released_ is never reset, so
            // every later request passes straight through.
            changed_.wait(lock, [this] { return !holdTags_ || released_; });
            body = tags_;
        }
        response.set_content(body, "application/json; charset=utf-8");
    });
    h.Post("/api/chat", [this](const httplib::Request& request, httplib::Response& response) {
        Chat chat;
        {
            std::lock_guard lock(mutex_);
            chatBodies_.push_back(request.body);
            // Copied under the lock, so a setChat during streaming does not change this response;
            // the stream lambda captures its own copy.
            chat = chat_;
        }
        // For a non-200 status, the chunks are joined into one plain body; gap, hold markers,
        // flood and drop are ignored.
        if (chat.status != 200) {
            response.status = chat.status;
            std::string body;
            for (auto& chunk : chat.chunks) body += chunk;
            response.set_content(body, "application/json; charset=utf-8");
            return;
        }
        response.set_chunked_content_provider("application/x-ndjson",
                                              [this, chat](std::size_t, httplib::DataSink& sink) {
                                                  for (auto& chunk : chat.chunks) {
                                                      if (chunk == kHold) {
                                                          // A blank line now and then: a write fails
                                                          // once the client has gone.
                                                          if (!hold([&] { return sink.write("\n", 1); })) return false;
                                                          // Stops at a hold marker until release(), probing
                                                          // the client with newlines meanwhile.
                                                          continue;
                                                      }
                                                      if (!sink.write(chunk.data(), chunk.size())) return false;
                                                      // The gap is slept after each written chunk.
                                                      if (chat.gap.count() > 0) std::this_thread::sleep_for(chat.gap);
                                                  }
                                                  if (!chat.flood.empty()) {
                                                      // The flood text is repeated until 256 MiB is
                                                      // written or a write fails; for example, a 1 KiB
                                                      // flood is written 262,144 times.
                                                      for (std::size_t sent = 0; sent < (std::size_t(256) << 20);
                                                           sent += chat.flood.size()) {
                                                          if (!sink.write(chat.flood.data(), chat.flood.size())) {
                                                              std::lock_guard lock(mutex_);
                                                              ++hungUp_;
                                                              changed_.notify_all();
                                                              return false;
                                                          }
                                                      }
                                                  }
                                                  // Returning false without done() ends the stream
                                                  // without its terminating chunk.
                                                  if (chat.drop) return false;
                                                  sink.done();
                                                  return true;
                                              });
    });
    // Handlers must be registered before the server starts.
    server_.start();
}

OllamaServer::~OllamaServer() {
    // Wakes any handler blocked on release so it can finish.
    release();
}

bool OllamaServer::hold(const std::function<bool()>& stillThere) {
    std::unique_lock lock(mutex_);
    // Wakes at least every 10 ms to probe the client. Returns true once released, or false at the
    // first failed probe, counting the hang-up.
    while (!released_) {
        changed_.wait_for(lock, std::chrono::milliseconds(10));
        // The lock is dropped during the probe because a sink write can block, and release() needs
        // the mutex.
        lock.unlock();
        bool there = stillThere();
        lock.lock();
        if (!there) {
            ++hungUp_;
            changed_.notify_all();
            return false;
        }
    }
    return true;
}

std::string OllamaServer::host() const {
    return "127.0.0.1:" + std::to_string(server_.port());
}

void OllamaServer::setModels(const std::vector<std::string>& names, const std::string& key) {
    json::array models;
    for (auto& name : names) {
        // With an empty key, each entry carries both "name" and "model"; otherwise the name goes
        // under `key` alone.
        if (key.empty()) models.push_back(json::object{{"name", name}, {"model", name}, {"size", 1234}});
        else models.push_back(json::object{{key, name}, {"size", 1234}});
    }
    std::lock_guard lock(mutex_);
    tags_ = json::serialize(json::object{{"models", models}});
}

void OllamaServer::holdTags(bool hold) {
    std::lock_guard lock(mutex_);
    holdTags_ = hold;
}

void OllamaServer::setChat(Chat chat) {
    std::lock_guard lock(mutex_);
    chat_ = std::move(chat);
}

void OllamaServer::release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    // released_ stays true for the rest of the object's life.
    changed_.notify_all();
}

void OllamaServer::stop() {
    release();
    // Releases first so that handlers blocked on hold or tags return.
    server_.http().stop();
}

int OllamaServer::tagsRequests() {
    std::lock_guard lock(mutex_);
    return tagsRequests_;
}

std::vector<std::string> OllamaServer::chatBodies() {
    std::lock_guard lock(mutex_);
    return chatBodies_;
}

bool OllamaServer::waitHungUp(int n) {
    std::unique_lock lock(mutex_);
    // Returns false when patience runs out first; the predicate also covers a count already
    // reached and spurious wakeups.
    return changed_.wait_for(lock, patience, [&] { return hungUp_ >= n; });
}

bool OllamaServer::waitTagsRequests(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return tagsRequests_ >= n; });
}

}  // namespace kivo::test
