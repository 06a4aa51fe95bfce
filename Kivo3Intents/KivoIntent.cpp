#include "Kivo3Intents/KivoIntent.h"

#include "Kivo3Intents/Kivo3IntentText.h"
#include "Lib/Kivo3Ingest.h"
#include "Lib/Kivo3NativeInbox.h"
#include "Lib/KivoSharedDefaults.h"
#include "Lib/StagedName.h"
#include "platform/core/Ascii.h"
#include "platform/core/Json.h"
#include "platform/core/Text.h"
#include "platform/core/Uuid.h"
#include "platform/files/FileMove.h"
#include "platform/files/Folders.h"
#include "platform/types/TypeIdentifiers.h"

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace kivo::intents {

namespace {

using Clock = std::chrono::system_clock;
using platform::intents::IntentFile;
using platform::intents::IntentResult;

// Both keys stand for the inbox: choosing it routes nowhere.
bool isAutoRouted(const std::optional<KivoAppEntity>& app) {
    return app && app->id != "kivo3" && app->id != "inbox";
}

// Always UTC, whatever the device's zone: the text names an instant.
std::string utcText(Clock::time_point when) {
    auto seconds = std::chrono::floor<std::chrono::seconds>(when);
    std::time_t time = seconds.time_since_epoch().count();
    std::tm utc{};
    ::gmtime_r(&time, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

// The name the attachment is known by: only its last component, so that it can name a file in
// the staging folder and nowhere else.
std::string attachmentName(const IntentFile& file) {
    auto name = lib::lastPathComponent(file.filename);
    if (!platform::folders::isFolderName(name)) return "attachment";
    // It is written into JSON records.
    return platform::json::repairUtf8(std::string(name));
}

// Writes `data` as the new file `name` of `folder`; false, leaving nothing behind, when it cannot.
bool writeStaged(int folder, const std::string& name, std::string_view data) {
    platform::files::Fd out;
    if (platform::folders::openIn(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, out, 0600) != 0) return false;
    bool written = platform::files::writeAll(out.fd, data) == 0 && ::fsync(out.fd) == 0;
    written = ::close(out.fd) == 0 && written;
    out.fd = -1;
    if (!written) ::unlinkat(folder, name.c_str(), 0);
    return written;
}

// Attachments that cannot be staged are left out: the capture itself matters more than a file.
std::vector<lib::Kivo3StagedFile> stage(const std::vector<IntentFile>& attachments) {
    std::vector<lib::Kivo3StagedFile> staged;
    if (attachments.empty()) return staged;
    auto path = lib::KivoSharedDefaults::sharedCapturesDirectory();
    if (!path) return staged;
    platform::files::Fd folder;
    if (platform::folders::openFolder(*path, false, folder) != 0) return staged;
    for (const auto& attachment : attachments) {
        auto name = attachmentName(attachment);
        auto filename = lib::stagedFileName(name);
        if (!writeStaged(folder.fd, filename, attachment.data)) continue;
        std::optional<std::string> mime;
        if (attachment.type) mime = platform::types::preferredMimeType(*attachment.type);
        staged.push_back({std::move(filename), std::move(name), mime.value_or("")});
    }
    return staged;
}

platform::Awaitable<IntentResult> capture(KivoIntent intent) {
    auto title = std::string(platform::text::trimmed(intent.title.value_or("")));
    if (title.empty()) co_return IntentResult{"There was nothing to kivo.", nullptr};

    const auto& app = intent.app;
    bool autoRouted = isAutoRouted(app);

    lib::Kivo3PendingKivo kivo;
    kivo.id = "kivo-" + platform::ascii::lowercased(platform::newUuidString());
    kivo.entityType = intent.type ? *intent.type : autoRouted ? "task" : "note";
    kivo.title = title;
    kivo.description = Kivo3IntentText::normalizedBody(intent.notes);
    kivo.files = stage(intent.attachments);
    kivo.createdAt = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
    if (app) kivo.destinationTarget = app->id;
    if (const auto& destination = intent.destination) {
        kivo.destinationName = destination->name;
        kivo.destinationId = destination->destinationId;
        kivo.destinationParentId = destination->destinationParentId;
    } else if (app) {
        kivo.destinationName = app->name;
    }
    kivo.priority = intent.priority;
    kivo.status = intent.status;
    if (intent.when) kivo.scheduledDateIso = utcText(*intent.when);
    if (intent.assignee) kivo.assigneeId = intent.assignee->memberId;
    kivo.autoRoute = autoRouted;

    lib::Kivo3NativeInbox::append(kivo, false);

    // Best effort beside the inbox, which keeps the kivo whatever the answer.
    auto delivery = intent.deliver ? intent.deliver(kivo) : lib::Kivo3Ingest::deliver(kivo);
    co_await std::move(delivery);

    std::string dialog = "Caught \u201C" + title + "\u201D";
    if (autoRouted) dialog += " for " + app->name;
    dialog += ".";
    co_return IntentResult{std::move(dialog), nullptr};
}

}  // namespace

platform::Awaitable<IntentResult> KivoIntent::perform() const& { return capture(*this); }

platform::Awaitable<IntentResult> KivoIntent::perform() && { return capture(std::move(*this)); }

}  // namespace kivo::intents
