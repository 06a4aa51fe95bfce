/*
 * Builds a language framework from a runtime, a system model and a memory reader, and decides
 * which framework is in force. framework() fills the platform context's slot with the desktop
 * framework only while the slot is empty, so one placed there beforehand, such as a test's, is
 * used instead. The desktop framework pairs the LiteRT-LM runtime and the Ollama model with a
 * memory reader that asks the kernel once.
 */
#include "platform/language/Language.h"

#include "platform/core/Platform.h"
#include "platform/language/LiteRtLm.h"
#include "platform/language/OllamaModel.h"
#include "platform/language/PhysicalMemory.h"

#include <mutex>
#include <utility>

namespace kivo::platform::language {
namespace {

// Hands out the parts it was given, shared with the caller, and calls `memory` each time
// physicalMemory is asked.
class ComposedLanguageFramework final : public LanguageFramework {
public:
    ComposedLanguageFramework(std::shared_ptr<Runtime> runtime, std::shared_ptr<SystemModel> systemModel,
                              std::function<std::uint64_t()> memory)
        : runtime_(std::move(runtime)), systemModel_(std::move(systemModel)), memory_(std::move(memory)) {}

    std::shared_ptr<Runtime> runtime() override { return runtime_; }
    std::shared_ptr<SystemModel> systemModel() override { return systemModel_; }
    std::uint64_t physicalMemory() override { return memory_(); }

private:
    std::shared_ptr<Runtime> runtime_;
    std::shared_ptr<SystemModel> systemModel_;
    std::function<std::uint64_t()> memory_;
};

}  // namespace

LanguageFramework& framework() {
    auto& slot = Platform::current().language;
    // Filled at the first call only; later calls return the same framework for as long as the slot
    // holds it.
    if (!slot) slot = makeDesktopLanguageFramework();
    return *slot;
}

std::shared_ptr<LanguageFramework> composeLanguageFramework(std::shared_ptr<Runtime> runtime,
                                                            std::shared_ptr<SystemModel> systemModel,
                                                            std::function<std::uint64_t()> memory) {
    return std::make_shared<ComposedLanguageFramework>(std::move(runtime), std::move(systemModel), std::move(memory));
}

std::shared_ptr<LanguageFramework> makeDesktopLanguageFramework() {
    // The installed memory does not change while the process runs: read once, when first asked
    // (the status reads it; starting the library need not).
    auto memory = std::make_shared<std::once_flag>();
    // The flag and value are held by shared pointers, so every copy of the lambda reads one stored
    // value: the first call stores what installedMemory() returns, and later calls return it
    // without asking again.
    auto bytes = std::make_shared<std::uint64_t>(0);
    return composeLanguageFramework(makeLiteRtLmRuntime(), makeOllamaModel(OllamaSettings::fromEnvironment()),
                                    [memory, bytes] {
                                        std::call_once(*memory, [&] { *bytes = installedMemory(); });
                                        return *bytes;
                                    });
}

}  // namespace kivo::platform::language
