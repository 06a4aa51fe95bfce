#pragma once
// The file inbox in the app-group container: one JSON envelope per captured item or queued
// change, the staged files they name, and the review-launch marker. No state in memory: the
// files are the whole state. Operations throw PlatformError.

#include "Lib/NativeInboxEnvelope.h"
#include "platform/files/FileMove.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::lib::Kivo3NativeInbox {

using Clock = std::chrono::system_clock;

inline constexpr std::string_view inboxChanged = "KivoNativeInboxChanged";
inline constexpr std::string_view reviewRequested = "KivoNativeReviewRequested";
inline constexpr std::string_view errorDomain = "KivoNativeInbox";
inline constexpr std::size_t listingLimit = 50;
// An envelope file larger than one host message can carry is never read, not even in part: the
// host could never be told its id, and reading it would only cost every listing its size.
inline constexpr std::size_t envelopeLimit = 34'603'008;
// What a writer leaves of that limit to the listing: the framing of the host's message around the
// envelope, its request id, and a user id that a claim adds to an envelope written without one.
inline constexpr std::size_t envelopeReserve = 64 * 1024;
// The largest envelope text a writer writes; every writer refuses a larger capture (checkCapture).
inline constexpr std::size_t writeLimit = envelopeLimit - envelopeReserve;
inline constexpr long tooLargeCode = 2;
inline constexpr std::string_view tooLargeText =
    "This capture is too large for Kivo: shorten its text or share fewer files, then try again.";

std::filesystem::path directory();
std::filesystem::path file(std::string_view id);

// Throws the error (errorDomain, tooLargeCode, tooLargeText) when the envelope that
// append(capture, review) writes would be larger than writeLimit: the host could never list it,
// nor remove it. Writers call it with the capture as it will be (a staged file's record has the
// same length before the file exists) before they stage anything; append checks again, and then
// writes nothing either.
void checkCapture(const Kivo3PendingKivo& capture, bool review);

// Both refuse, writing nothing, an envelope whose text would be larger than writeLimit.
void append(Kivo3PendingKivo capture, bool review);
void append(const Kivo3PendingMutation& mutation);
// Writes `envelope` as it is (an envelope already in the inbox, rewritten).
void write(const NativeInboxEnvelope& envelope);

// What one listing may look at, whatever becomes of what it looks at: envelope files opened and
// bytes read from them. A file is begun only while its size fits what is left, except the first,
// so any envelope can be read. The folder's names are all listed, but of those not passed over
// only the `files` smallest are kept.
struct ListingBounds {
    std::size_t files = 1'000;
    std::uint64_t bytes = 2 * std::uint64_t{envelopeLimit};
};

// One walk of the inbox in ascending name order.
struct Listing {
    std::vector<NativeInboxEnvelope> envelopes;
    std::size_t filesRead = 0;
    std::uint64_t bytesRead = 0;
    // Stopped at its bounds before it had looked at every envelope file it could list.
    bool cut = false;
    // Files it passed over and the process now remembers (unreadable, not envelopes, or another
    // user's): later walks recognise them by their identity and do not read them again until they
    // change, so they cannot keep valid envelopes behind them out of reach.
    std::size_t passedOver = 0;
    // The name of the last file it read; a later walk may go on after it.
    std::string last;
    // Envelopes without an owner that it claimed for its user.
    std::size_t claimed = 0;
};

// Walks share what they remember and run one at a time within the process; they may block, and
// belong off the main actor.
std::vector<NativeInboxEnvelope> pending();
std::vector<NativeInboxEnvelope> pending(std::string_view userId);
// pending() or, with a user, pending(userId), within `bounds`. The claims of one listing post
// inboxChanged once, in this process only.
Listing listPending(const std::optional<std::string>& userId, const ListingBounds& bounds = {});
// The first capture that asks for review and belongs to nobody or to `captureUser`, among the
// names after `after`; nothing is claimed.
Listing findWaitingReview(const std::optional<std::string>& captureUser, std::string_view after = {},
                          const ListingBounds& bounds = {});

// A staged file held open for reading, and its record.
struct StagedFile {
    platform::files::Fd file;
    Kivo3StagedFile record;
};

// The staged file `index` of the envelope, after the owner and range checks. What counts as a
// staged file is one rule for every reader: a regular file named by one path component, opened
// relative to the staging folder (itself reached without following links) without following a
// link and without blocking, and checked on the opened descriptor. A name that is not one
// component, or a link, is refused as leading outside (no permission); a folder, FIFO or device
// as not a file.
StagedFile stagedFile(std::string_view deliveryId, std::int64_t index);
void recordAsset(std::string_view deliveryId, std::int64_t index, const std::map<std::string, std::string>& asset);
void acknowledge(std::string_view deliveryId);

bool takeReviewLaunch(const std::optional<std::filesystem::path>& folder = std::nullopt, Clock::time_point now = Clock::now());
void markReviewLaunch(const std::optional<std::filesystem::path>& folder = std::nullopt, Clock::time_point now = Clock::now());

}  // namespace kivo::lib::Kivo3NativeInbox
