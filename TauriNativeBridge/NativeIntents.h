#pragma once
// The application's intents as the process that loaded the bridge serves them: values read from
// their transport form, entities found by identifier, each intent run with typed parameters.

#include "platform/core/Task.h"
#include "platform/intents/AppIntents.h"

namespace kivo::bridge {

class NativeIntents final : public platform::intents::IntentProvider {
public:
    // The process's one provider, made on first use and never destroyed.
    static NativeIntents& shared();

    std::vector<platform::intents::IntentDeclaration> intents() const override;
    std::vector<platform::intents::AppShortcut> shortcuts() const override;
    platform::Awaitable<std::vector<platform::intents::Option>> options(std::string intent, std::string parameter,
                                                              boost::json::object given) override;
    // Failures of the bridge (a sync request's NativeFailure) come back as failed intents with
    // their message.
    platform::Awaitable<platform::intents::IntentResult> run(std::string intent, boost::json::object values,
                                                             std::stop_token abandoned) override;
};

}  // namespace kivo::bridge
