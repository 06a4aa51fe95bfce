#pragma once
// Stages what the user hands over (files, images, texts, links) into one pending kivo, and
// removes every file it staged when anything fails.

#include "Lib/Kivo3PendingKivo.h"
#include "platform/core/Task.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::platform {
class ItemProvider;
class Pasteboard;
struct ExtensionItem;
struct PasteboardItem;
}  // namespace kivo::platform

namespace kivo::lib {

class NativeReviewPreparation {
public:
    static constexpr std::string_view captureErrorDomain = "KivoNativeCapture";

    NativeReviewPreparation() = default;
    NativeReviewPreparation(const NativeReviewPreparation&) = delete;
    NativeReviewPreparation& operator=(const NativeReviewPreparation&) = delete;

    // Every file this preparation created, in order of creation.
    std::vector<std::filesystem::path> staged;

    // Shared with the share program.
    static void prepareDirectory(const std::filesystem::path& root);
    static Kivo3StagedFile stageFile(const std::filesystem::path& source, const std::filesystem::path& root,
                                     const std::optional<std::string>& suggested, std::string_view type);
    static Kivo3PendingKivo capture(const std::vector<std::string>& texts, const std::vector<std::string>& links,
                                    const std::vector<Kivo3StagedFile>& files);
    // Before anything is staged: refuses the capture of `texts`, `links` and `files` files still
    // to stage (their names count as empty) when the inbox would refuse it for its size
    // (Kivo3NativeInbox::checkCapture). Nothing to capture passes; capture() reports it.
    static void checkSize(const std::vector<std::string>& texts, const std::vector<std::string>& links,
                          std::size_t files);
    void discard();

    // The pasteboard path of the bridge.
    Kivo3PendingKivo prepare(const platform::Pasteboard& pasteboard, const std::filesystem::path& root);
    Kivo3StagedFile stagePNG(std::string_view data, std::string_view name, const std::filesystem::path& root);
    std::pair<std::optional<std::string>, std::vector<Kivo3StagedFile>> stageEmbedded(
        const platform::PasteboardItem& item, const std::filesystem::path& root);

    // The share program's path, on the main actor: the shared items as one pending kivo whose files
    // are staged under `root` and listed in `staged`. Throws, after discard(), on any failure.
    platform::Awaitable<Kivo3PendingKivo> prepare(std::vector<platform::ExtensionItem> items,
                                                  std::filesystem::path root);
    // The provider's value of `type` as text, untrimmed; waits at most 30 s.
    static platform::Awaitable<std::string> readText(std::shared_ptr<platform::ItemProvider> provider,
                                                     std::string type);
    // One image as a PNG file, or one file of `type` copied as it is; each appended to `staged`.
    platform::Awaitable<Kivo3StagedFile> stageImage(std::shared_ptr<platform::ItemProvider> provider,
                                                    std::filesystem::path root);
    platform::Awaitable<Kivo3StagedFile> stage(std::shared_ptr<platform::ItemProvider> provider, std::string type,
                                               std::filesystem::path root);
};

}  // namespace kivo::lib
