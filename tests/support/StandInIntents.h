#pragma once
// An intent provider that stands in for the application's: a capture intent with a required,
// prompted title, choices that depend on another parameter, a date and files; an intent that
// opens the window; one that fails as the intents do when not signed in; one that throws; and
// one that waits until the test lets it finish.

#include "platform/core/Task.h"
#include "platform/intents/AppIntents.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

namespace kivo::test {

class StandInIntents : public platform::intents::IntentProvider {
public:
    std::vector<platform::intents::IntentDeclaration> intents() const override;
    std::vector<platform::intents::AppShortcut> shortcuts() const override;
    platform::Awaitable<std::vector<platform::intents::Option>> options(std::string intent, std::string parameter,
                                                                        boost::json::object given) override;
    // "KivoIntent" answers "Caught “<title>”." with the values it was given as its value.
    platform::Awaitable<platform::intents::IntentResult> run(std::string intent, boost::json::object values,
                                                             std::stop_token abandoned) override;

    // "Slow" runs wait until released; `slowRuns` counts the runs that have started waiting, and
    // `slowAbandoned` those that were told their caller had gone. Any thread.
    void releaseSlow();
    // Later "Slow" runs wait again.
    void holdSlow();
    std::atomic<int> slowRuns{0};
    std::atomic<int> slowAbandoned{0};
    // Whether every run and options call came on the main actor.
    std::atomic<bool> allOnMain{true};

private:
    std::mutex mutex_;
    bool slowReleased_ = false;
    std::vector<std::shared_ptr<platform::OneShot<void>>> slowWaiting_;
};

}  // namespace kivo::test
