#pragma once
// The system language model as a local model server that speaks Ollama's HTTP interface, on
// loopback only.

#include "platform/language/Language.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace kivo::platform::language {

// The bundle key naming the model to use; absent, the system model is unavailable.
inline constexpr const char* kSystemModelKey = "KivoSystemLanguageModel";

struct OllamaSettings {
    // As OLLAMA_HOST gives it: "host", "host:port" or "scheme://host:port"; empty for the default
    // "127.0.0.1:11434".
    std::string host;
    // The model's name; one without a tag means its ":latest".
    std::optional<std::string> model;
    // How long a look at the server's models may take before the model counts as unavailable.
    std::chrono::milliseconds lookTimeout{1500};
    // How long a found answer holds before a read starts a new look.
    std::chrono::milliseconds staleAfter{30'000};

    // OLLAMA_HOST (read with secure_getenv) and the bundle's KivoSystemLanguageModel text.
    static OllamaSettings fromEnvironment();
};

std::shared_ptr<SystemModel> makeOllamaModel(OllamaSettings settings);

}  // namespace kivo::platform::language
