#pragma once
// The physical memory installed in the machine. sysconf and MemTotal report what the kernel
// manages, which is less than what is installed (firmware and kernel reservations): a 6 GiB
// machine would read as under 6 GiB.

#include <cstdint>
#include <filesystem>

namespace kivo::platform::language {

// The online memory blocks under <sys>/devices/system/memory, times the block size; else
// MemTotal of <proc>/meminfo; else 0.
std::uint64_t installedMemory(const std::filesystem::path& sys = "/sys", const std::filesystem::path& proc = "/proc");

}  // namespace kivo::platform::language
