#pragma once
// The system language model as a local model server that speaks Ollama's HTTP interface, on
// loopback only.

#include "platform/language/Language.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::platform::language {

// The bundle key naming the model to use; absent, the system model is unavailable.
inline constexpr const char* kSystemModelKey = "KivoSystemLanguageModel";

// The longest reply taken from the server, in bytes of text. A real reply ends long before: a
// model's whole context window is a few hundred KiB of text. Bounded, a reply still fits one
// message to the host however its JSON escapes it; a longer one fails.
inline constexpr std::size_t kSystemModelReplyLimit = 4 << 20;
// The longest line of the server's stream. A line carries one piece of the reply (a token) and a
// few fields about it.
inline constexpr std::size_t kSystemModelLineLimit = 1 << 20;

// The longest answer read from the server for one reply, in bytes as they come. A real answer
// streams each token on a line of about 150 bytes: a reply as long as a model's context window
// is a few dozen MiB. It bounds what a stream of lines that carry no text may cost.
inline constexpr std::size_t kSystemModelAnswerLimit = 256 << 20;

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
    // The most a reply's answer may read from the server.
    std::size_t answerLimit = kSystemModelAnswerLimit;

    // OLLAMA_HOST (read with secure_getenv) and the bundle's KivoSystemLanguageModel text.
    static OllamaSettings fromEnvironment();
};

// The server's base URL for an OLLAMA_HOST value, read as the server itself reads it: quotes and
// spaces around it dropped; "host", "host:port", "[v6]:port", "scheme://host:port/path"; no
// host means 127.0.0.1; no port, or one that is not a number up to 65535, means 11434, or 80
// and 443 when the scheme is given. The unspecified addresses (0.0.0.0, ::) mean this machine and
// become loopback. None for a host outside loopback (127.0.0.0/8, ::1, "localhost") and for a
// scheme other than http and https.
std::optional<std::string> ollamaBaseUrl(std::string_view host);

// Codes of kSystemModelErrorDomain. An answer that is not 2xx has its HTTP status as its code.
namespace system_model_error {
enum : long {
    unusableAddress = 1,
    noModel = 2,
    // The stream's own `error` line; its text is the description.
    reported = 3,
    malformed = 4,
    endedEarly = 5,
    // The reply grew past kSystemModelReplyLimit.
    tooLong = 6,
    // The answer grew past the settings' answerLimit.
    answerTooLong = 7,
};
}  // namespace system_model_error

std::shared_ptr<SystemModel> makeOllamaModel(OllamaSettings settings);

}  // namespace kivo::platform::language
