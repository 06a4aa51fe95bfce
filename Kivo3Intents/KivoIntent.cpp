#include "Kivo3Intents/KivoIntent.h"

#include "Kivo3Intents/Kivo3IntentText.h"
#include "Lib/Kivo3Ingest.h"
#include "Lib/Kivo3NativeInbox.h"
#include "Lib/KivoSharedDefaults.h"
#include "Lib/StagedCopy.h"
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
std::string utcText(std::chrono::sys_seconds when) {
    auto day = std::chrono::floor<std::chrono::days>(when);
    std::chrono::year_month_day date(day);
    std::chrono::hh_mm_ss time(when - day);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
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

// The attachment opened and copied into the new file `name` of `folder`; false, leaving nothing
// behind, when it cannot be. Only this one attachment is open meanwhile.
bool writeStaged(int folder, const std::string& name, const IntentFile& attachment) {
    if (!attachment.open) return false;
    try {
        auto source = attachment.open();
        if (source.fd < 0) return false;
        lib::copyToStaging(source.fd, folder, name, attachment.filename);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The record each attachment is staged under, in order, before anything is written.
std::vector<lib::Kivo3StagedFile> plan(const std::vector<IntentFile>& attachments) {
    std::vector<lib::Kivo3StagedFile> planned;
    for (const auto& attachment : attachments) {
        auto name = attachmentName(attachment);
        auto filename = lib::stagedFileName(name);
        std::optional<std::string> mime;
        if (attachment.type) mime = platform::types::preferredMimeType(*attachment.type);
        if (!mime) mime = attachment.mimeType;
        planned.push_back({std::move(filename), std::move(name), mime.value_or("")});
    }
    return planned;
}

// The attachments copied into the staging folder so far, which stay only once the envelope that
// names them is written.
struct Staging {
    platform::files::Fd folder;
    std::vector<lib::Kivo3StagedFile> files;

    void discard() {
        for (const auto& file : files) ::unlinkat(folder.fd, file.filename.c_str(), 0);
        files.clear();
    }

    // Ends the run, taking its staged files with it, when its caller has gone.
    void stopIfAbandoned(const std::stop_token& abandoned) {
        if (!abandoned.stop_requested()) return;
        discard();
        throw platform::CancellationError{};
    }
};

// Stages the planned attachments. Those that cannot be staged are left out: the capture itself
// matters more than a file.
Staging stage(const std::vector<IntentFile>& attachments, std::vector<lib::Kivo3StagedFile> planned,
              const std::stop_token& abandoned) {
    Staging staging;
    if (attachments.empty()) return staging;
    auto path = lib::KivoSharedDefaults::sharedCapturesDirectory();
    if (!path) return staging;
    if (platform::folders::openFolder(*path, false, staging.folder) != 0) return staging;
    for (std::size_t i = 0; i < attachments.size(); ++i) {
        staging.stopIfAbandoned(abandoned);
        if (writeStaged(staging.folder.fd, planned[i].filename, attachments[i]))
            staging.files.push_back(std::move(planned[i]));
    }
    return staging;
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
    kivo.files = plan(intent.attachments);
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

    // A capture the host could never list is refused before any attachment is staged.
    lib::Kivo3NativeInbox::checkCapture(kivo, false);
    auto staging = stage(intent.attachments, std::move(kivo.files), intent.abandoned);
    kivo.files = staging.files;
    kivo.createdAt = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
    staging.stopIfAbandoned(intent.abandoned);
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
