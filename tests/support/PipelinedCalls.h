#pragma once
// Calls sent one after another on one connection of the session bus without waiting for their
// answers, as a busy program sends them: the bus hands them on in the order sent, so the answer
// to the last one tells that every earlier one has arrived. Answers are gathered as they come.

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kivo::test {

class PipelinedCalls {
public:
    struct Answer {
        bool arrived = false;
        // The D-Bus error's name, empty on success, and its text.
        std::string error;
        std::string text;
    };

    PipelinedCalls() {
        if (sd_bus_open_user(&bus_) < 0) bus_ = nullptr;
    }
    ~PipelinedCalls() { leave(); }
    PipelinedCalls(const PipelinedCalls&) = delete;
    PipelinedCalls& operator=(const PipelinedCalls&) = delete;

    sd_bus* connection() const { return bus_; }

    std::string uniqueName() const {
        const char* unique = nullptr;
        return bus_ && sd_bus_get_unique_name(bus_, &unique) >= 0 ? unique : "";
    }

    // A call of `method` on the Intents object of `destination` with string arguments.
    sd_bus_message* intentsCall(const std::string& destination, const char* method,
                                const std::vector<std::string>& arguments) const {
        sd_bus_message* message = nullptr;
        sd_bus_message_new_method_call(bus_, &message, destination.c_str(), "/app/kivo/Intents", "app.kivo.Intents",
                                       method);
        for (auto& argument : arguments) sd_bus_message_append(message, "s", argument.c_str());
        return message;
    }

    // A KivoSelection of `texts`, `urls` and `paths` for `destination`.
    sd_bus_message* selection(const std::string& destination, const std::vector<std::string>& texts,
                              const std::vector<std::string>& urls = {},
                              const std::vector<std::string>& paths = {}) const {
        sd_bus_message* message = nullptr;
        sd_bus_message_new_method_call(bus_, &message, destination.c_str(), "/app/kivo/Services", "app.kivo.Services",
                                       "KivoSelection");
        for (auto* list : {&texts, &urls, &paths}) {
            sd_bus_message_open_container(message, 'a', "s");
            for (auto& text : *list) sd_bus_message_append(message, "s", text.c_str());
            sd_bus_message_close_container(message);
        }
        return message;
    }

    // Sends `message` (taken over) and answers its index among the calls sent.
    std::size_t send(sd_bus_message* message) {
        auto index = answers_.size();
        answers_.push_back(std::make_unique<Answer>());
        // The largest calls take a while through the bus of a loaded machine.
        sd_bus_call_async(bus_, nullptr, message, &PipelinedCalls::onAnswer, answers_.back().get(), 300'000'000);
        sd_bus_message_unref(message);
        sd_bus_flush(bus_);
        return index;
    }

    // Serves the connection until the answer to call `index` has come; false after `limit`.
    bool waitFor(std::size_t index, std::chrono::seconds limit = std::chrono::seconds(120)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!answers_.at(index)->arrived) {
            if (std::chrono::steady_clock::now() > deadline || !bus_) return false;
            int r = sd_bus_process(bus_, nullptr);
            if (r < 0) return false;
            if (r == 0) sd_bus_wait(bus_, 100'000);
        }
        return true;
    }

    // Serves the connection until every call sent has its answer.
    bool waitForAll(std::chrono::seconds limit = std::chrono::seconds(120)) {
        for (std::size_t i = 0; i < answers_.size(); ++i)
            if (!waitFor(i, limit)) return false;
        return true;
    }

    const Answer& answer(std::size_t index) const { return *answers_.at(index); }
    std::size_t sent() const { return answers_.size(); }

    // Leaves the bus with every call unanswered.
    void leave() {
        if (bus_) sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
    }

private:
    static int onAnswer(sd_bus_message* reply, void* data, sd_bus_error*) {
        auto* answer = static_cast<Answer*>(data);
        answer->arrived = true;
        if (const sd_bus_error* error = sd_bus_message_get_error(reply); error && sd_bus_error_is_set(error)) {
            answer->error = error->name ? error->name : "";
            answer->text = error->message ? error->message : "";
        } else {
            const char* text = nullptr;
            if (sd_bus_message_read(reply, "s", &text) > 0 && text) answer->text = text;
        }
        return 0;
    }

    sd_bus* bus_ = nullptr;
    std::vector<std::unique_ptr<Answer>> answers_;
};

}  // namespace kivo::test
