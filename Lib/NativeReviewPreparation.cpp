#include "Lib/NativeReviewPreparation.h"

#include "Lib/Kivo3NativeInbox.h"
#include "Lib/StagedCopy.h"
#include "Lib/StagedName.h"
#include "platform/core/Ascii.h"
#include "platform/core/Json.h"
#include "platform/core/PlatformError.h"
#include "platform/core/Text.h"
#include "platform/core/Uuid.h"
#include "platform/files/FileMove.h"
#include "platform/files/Folders.h"
#include "platform/types/TypeIdentifiers.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::lib {

using platform::PlatformError;
namespace file_error = platform::file_error;

namespace {

constexpr const char* nothingToCapture = "There was nothing to kivo in that selection.";
constexpr const char* cannotPrepareFolder =
    "Kivo cannot prepare its shared files folder. Update or reinstall Kivo, then try sharing again.";

constexpr std::size_t maxTitleCharacters = 120;

// The extension of a file name as the type registry takes it: after the last dot, where a leading
// dot (a hidden file's) does not start one.
std::string_view pathExtension(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

// Cuts `text` to at most `bytes` bytes without splitting a UTF-8 sequence.
std::string_view cutUtf8(std::string_view text, std::size_t bytes) {
    if (text.size() <= bytes) return text;
    while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
    return text.substr(0, bytes);
}

// Whether `text` (valid UTF-8) holds at most `limit` user-perceived characters.
bool fitsCharacters(const std::string& text, std::size_t limit) {
    return platform::text::leadingCharacters(text, limit).size() == text.size();
}

}  // namespace

std::string_view lastPathComponent(std::string_view path) {
    auto end = path.find_last_not_of('/');
    if (end == std::string_view::npos) return {};
    auto slash = path.rfind('/', end);
    auto start = slash == std::string_view::npos ? 0 : slash + 1;
    return path.substr(start, end + 1 - start);
}

std::string imageBaseName(std::string_view name) {
    auto base = lastPathComponent(name);
    if (auto dot = base.rfind('.'); dot != std::string_view::npos && dot > 0) base = base.substr(0, dot);
    // A NUL cannot stand in a file name.
    if (base.empty() || base.find('\0') != std::string_view::npos) return "image";
    return std::string(base);
}

std::string stagedFileName(std::string_view name, std::size_t limit) {
    auto prefix = platform::newUuidString() + "-";
    auto valid = platform::json::repairUtf8(std::string(name));
    if (prefix.size() + valid.size() <= limit) return prefix + valid;

    std::size_t room = limit > prefix.size() ? limit - prefix.size() : 0;
    auto extension = pathExtension(valid);
    // An extension that would crowd out the stem is not one worth keeping.
    std::string_view kept = extension.empty() || extension.size() + 1 > room / 2
                                ? std::string_view()
                                : std::string_view(valid).substr(valid.size() - extension.size() - 1);
    auto stem = cutUtf8(std::string_view(valid).substr(0, valid.size() - kept.size()), room - kept.size());
    return prefix + std::string(stem) + std::string(kept);
}

void NativeReviewPreparation::prepareDirectory(const std::filesystem::path& root) {
    // A staging folder that is a link, or another user's, is not prepared: the files would leave
    // the container.
    platform::files::Fd folder;
    int error = platform::folders::openFolder(root, true, folder);
    if (error == 0) return;
    PlatformError failure(std::string(captureErrorDomain), 2, cannotPrepareFolder);
    failure.underlying = std::make_shared<PlatformError>(PlatformError::posix(error, "Cannot create " + root.string()));
    throw failure;
}

Kivo3StagedFile NativeReviewPreparation::stageFile(const std::filesystem::path& source,
                                                   const std::filesystem::path& root,
                                                   const std::optional<std::string>& suggested,
                                                   std::string_view type) {
    const auto& sourceText = source.native();
    auto sourceName = std::string(lastPathComponent(sourceText));
    auto name = stagedFileName(sourceName);
    auto destination = root / name;

    auto in = openStagingSource(source);
    // Never replaces or follows anything already in the staging folder, nor the folder itself.
    auto folder = platform::folders::openFolderToWrite(root, destination);
    copyToStaging(in.fd, folder.fd, name, source);

    std::optional<std::string> mime;
    if (auto extension = pathExtension(sourceName); !extension.empty())
        if (auto identifier = platform::types::typeForExtension(extension, platform::types::data))
            mime = platform::types::preferredMimeType(*identifier);
    if (!mime) mime = platform::types::preferredMimeType(type);

    return Kivo3StagedFile{
        std::move(name),
        platform::json::repairUtf8(suggested ? *suggested : sourceName),
        mime.value_or("application/octet-stream"),
    };
}

namespace {

// The pending note of `texts`, `links` and `files`; none when nothing remains of them.
std::optional<Kivo3PendingKivo> draft(const std::vector<std::string>& texts, const std::vector<std::string>& links,
                                      const std::vector<Kivo3StagedFile>& files) {
    // Texts from other programs may carry broken UTF-8; the record must stay readable JSON.
    std::vector<std::string> keptLinks;
    for (auto& link : links) {
        auto text = std::string(platform::text::trimmed(platform::json::repairUtf8(link)));
        if (!text.empty()) keptLinks.push_back(std::move(text));
    }
    std::vector<std::string> parts;
    for (auto& raw : texts) {
        auto text = std::string(platform::text::trimmed(platform::json::repairUtf8(raw)));
        if (text.empty() || std::find(keptLinks.begin(), keptLinks.end(), text) != keptLinks.end()) continue;
        parts.push_back(std::move(text));
    }
    if (keptLinks.size() > 1) parts.insert(parts.end(), keptLinks.begin() + 1, keptLinks.end());

    std::string body;
    for (auto& part : parts) {
        if (!body.empty()) body += "\n\n";
        body += part;
    }
    if (keptLinks.empty() && body.empty() && files.empty()) return std::nullopt;

    Kivo3PendingKivo kivo;
    kivo.id = "kivo-" + platform::ascii::lowercased(platform::newUuidString());
    kivo.entityType = "note";
    if (body.find('\n') == std::string::npos && fitsCharacters(body, maxTitleCharacters)) {
        kivo.title = std::move(body);
    } else {
        kivo.description = std::move(body);
    }
    if (!keptLinks.empty()) kivo.url = keptLinks.front();
    kivo.files = files;
    kivo.createdAt =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return kivo;
}

}  // namespace

Kivo3PendingKivo NativeReviewPreparation::capture(const std::vector<std::string>& texts,
                                                  const std::vector<std::string>& links,
                                                  const std::vector<Kivo3StagedFile>& files) {
    auto kivo = draft(texts, links, files);
    if (!kivo) throw PlatformError(std::string(captureErrorDomain), 1, nothingToCapture);
    return std::move(*kivo);
}

void NativeReviewPreparation::checkSize(const std::vector<std::string>& texts, const std::vector<std::string>& links,
                                        std::size_t files) {
    // A staged name is a UUID, "-" and the file's own name, which is not known yet.
    std::vector<Kivo3StagedFile> unnamed(files, Kivo3StagedFile{platform::newUuidString() + "-", "", ""});
    if (auto kivo = draft(texts, links, unnamed)) Kivo3NativeInbox::checkCapture(*kivo, true);
}

void NativeReviewPreparation::discard() {
    // Removed by name from the folder held open, as they were written.
    for (auto& path : staged) {
        platform::files::Fd folder;
        if (platform::folders::openFolder(path.parent_path(), false, folder) == 0)
            ::unlinkat(folder.fd, path.filename().c_str(), 0);
    }
    staged.clear();
}

}  // namespace kivo::lib
