#pragma once
// One inbox envelope holding one file staged through the store's own stager, for tests that
// need a delivery to upload.

#include "Lib/Kivo3NativeInbox.h"
#include "Lib/KivoSharedDefaults.h"
#include "Lib/NativeReviewPreparation.h"
#include "platform/core/Uuid.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kivo::test {

// Writes an envelope of no user whose file 0 holds `bytes`; returns the delivery id.
inline std::string writeStagedDelivery(const TemporaryHome& home, const std::string& bytes) {
    auto folder = lib::KivoSharedDefaults::sharedCapturesDirectory();
    EXPECT_TRUE(folder);
    if (!folder) return {};
    lib::NativeReviewPreparation::prepareDirectory(*folder);
    auto source = home.root() / "staged-source.bin";
    std::ofstream(source, std::ios::binary) << bytes;
    lib::Kivo3PendingKivo kivo;
    kivo.entityType = "note";
    kivo.title = "Staged";
    kivo.files.push_back(lib::NativeReviewPreparation::stageFile(source, *folder, "staged.bin", "public.data"));
    std::filesystem::remove(source);
    lib::NativeInboxEnvelope envelope;
    envelope.id = platform::newUuidString();
    envelope.capture = std::move(kivo);
    lib::Kivo3NativeInbox::write(envelope);
    return envelope.id;
}

}  // namespace kivo::test
