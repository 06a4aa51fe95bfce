/*
 * Finds the machine's installed physical memory: online memory blocks in sysfs times their block
 * size, else MemTotal from procfs. Each reader returns 0 for a missing file, a file over 1 MiB or
 * a number that does not parse, so installedMemory uses the first nonzero answer.
 */
#include "platform/language/PhysicalMemory.h"

#include <charconv>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kivo::platform::language {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> readSmallFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    char buffer[4096];
    // The gcount test keeps the last short chunk, which fails the read yet still fills the buffer.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > (1 << 20)) return std::nullopt;
    }
    return text;
}

std::string_view trimmed(std::string_view text) {
    auto start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return {};
    return text.substr(start, text.find_last_not_of(" \t\r\n") - start + 1);
}

// Returns 0 for empty text, trailing characters or a value past 64 bits, so callers read 0 as
// unknown.
std::uint64_t parseNumber(std::string_view text, int base) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

// The memory blocks the kernel has online, in bytes; 0 when it does not say.
std::uint64_t onlineBlocks(const fs::path& sys) {
    auto folder = sys / "devices/system/memory";
    auto size = readSmallFile(folder / "block_size_bytes");
    if (!size) return 0;
    auto text = trimmed(*size);
    // The block size is hexadecimal with or without a prefix: "8000000" parses to 134217728 (128
    // MiB).
    if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
    std::uint64_t blockSize = parseNumber(text, 16);
    if (blockSize == 0) return 0;
    std::uint64_t online = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        std::string_view number(name);
        if (!number.starts_with("memory")) continue;
        number.remove_prefix(6);
        // Only "memory" followed by digits names a block, such as memory32.
        if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) continue;
        auto state = readSmallFile(it->path() / "online");
        if (state && trimmed(*state) == "1") ++online;
    }
    // For example, 48 online blocks of 128 MiB give 6 GiB.
    return blockSize * online;
}

std::uint64_t memTotal(const fs::path& proc) {
    auto info = readSmallFile(proc / "meminfo");
    if (!info) return 0;
    std::string_view rest(*info);
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.starts_with("MemTotal:")) continue;
        line = trimmed(line.substr(9));
        // MemTotal counts units of 1024 bytes; any other unit yields 0.
        if (!line.ends_with("kB")) return 0;
        return parseNumber(trimmed(line.substr(0, line.size() - 2)), 10) * 1024;
    }
    return 0;
}

}  // namespace

std::uint64_t installedMemory(const fs::path& sys, const fs::path& proc) {
    // A zero from sysfs falls back to meminfo.
    if (auto blocks = onlineBlocks(sys)) return blocks;
    return memTotal(proc);
}

}  // namespace kivo::platform::language
