#pragma once
// Landing a file in a folder: its body grows in a file of its own in the folder it is meant for,
// and takes its name, or the first free name derived from it, only once complete. Nothing is
// replaced, and nothing partial stays behind (see PartialFiles). For any download that must never
// replace a file or leave a partial one.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::platform::files {

// `name` with " (number)" before its extension (after its last dot, unless that dot begins or
// ends it): "photo.jpg" gives "photo (2).jpg", "Attachment" "Attachment (2)". Cut on a character
// to fit kMaxNameBytes.
std::string numberedName(std::string_view name, unsigned number);
inline constexpr unsigned kMaxNameNumber = 10000;
inline constexpr std::size_t kMaxNameBytes = 255;

// The free space that landing files leave on a file system of `fileSystemBytes`: a sixteenth of
// it, at most 256 MiB, so that a small stick still takes small files; unless set (tests).
inline constexpr std::uint64_t kFreeSpaceReserve = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kReserveShare = 16;
std::uint64_t freeSpaceReserve(std::uint64_t fileSystemBytes);
// A reserve of `bytes` on every file system; none: the scaled one again.
void setFreeSpaceReserve(std::optional<std::uint64_t> bytes);

// Where a body grows until it is complete: an unnamed file of the folder's file system, linked
// into place by its descriptor, or by its name under /proc/self/fd where the kernel refuses that
// (before Linux 6.10, without CAP_DAC_READ_SEARCH); where the file system has no unnamed files
// (FUSE, ntfs-3g), a hidden ".kivo-part-" file, locked (flock) while it is written and removed at
// a normal exit of the process that made it or the library's unload; one left by a killed process
// goes with the next removeAbandonedPartialFiles() of its folder. Where the file system offers
// neither a rename that never replaces nor hard links (FAT through FUSE), the file takes its name
// by creating it empty, exclusively, and renaming itself over that placeholder once it has checked
// that the placeholder is still its own and empty. Tests choose the later ways.
enum class PartialFiles { unnamed, unnamedLinkedThroughProc, hidden };
void setPartialFiles(PartialFiles partialFiles);

// Tests: called on the landing thread, with the folder and the name, while a file takes a name
// through a placeholder (the record of hidden files held): before the placeholder is made, and
// once it is made and closed. None: nothing.
enum class PlaceholderStep { before, made };
using PlaceholderStepHook = std::function<void(PlaceholderStep step, int folder, const std::string& name)>;
void setPlaceholderSteps(PlaceholderStepHook hook);

// Where files land as hidden files, removes from `folder` those that landing files of this library
// made and killed processes left, and only those: a name of that shape whose check holds, a
// regular file of this user with one link, whose lock can be taken. Nothing else, however like
// one it looks. Never fails.
void removeAbandonedPartialFiles(int folder);

// A file being written in the folder `folder` (a descriptor that must outlive it), removed unless
// it has landed.
class LandingFile {
public:
    // Throws PlatformError.
    explicit LandingFile(int folder);
    ~LandingFile();
    LandingFile(const LandingFile&) = delete;
    LandingFile& operator=(const LandingFile&) = delete;

    // Where the body is written.
    int fd() const;
    // Puts the complete file in place under `name`, or the first free numberedName(name, 2, 3,
    // ...), never replacing anything; returns the name used. Throws PlatformError: EEXIST when
    // every name up to kMaxNameNumber is taken, ECANCELED when the process is ending.
    std::string land(const std::string& name);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// The room that every landing file of the process may still write on the file system of `fd`,
// counted against one reserve per file system. Each holds a share of what is free beyond the
// reserve, taken as it writes: at most 4 MiB at a time and never more than the rest of an
// announced length, so that files that fit together land together.
class SpaceShare {
public:
    // Throws PlatformError.
    explicit SpaceShare(int fd);
    ~SpaceShare();
    SpaceShare(const SpaceShare&) = delete;
    SpaceShare& operator=(const SpaceShare&) = delete;

    // Before the body: nothing when not one byte is free beyond the reserve and the others'
    // shares, else the most a body could take now. Takes no share.
    std::optional<std::uint64_t> begin();
    // Whether `bytes` more may be written, with the body's length where one was announced.
    bool admit(std::size_t bytes, std::optional<std::uint64_t> announced);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::platform::files
