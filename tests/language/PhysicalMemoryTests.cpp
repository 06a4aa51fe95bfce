// The installed memory read from small trees shaped as sysfs and procfs.

#include "platform/language/PhysicalMemory.h"
#include "tests/support/Files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <unistd.h>

namespace kivo {
namespace {

namespace fs = std::filesystem;
using platform::language::installedMemory;

constexpr std::uint64_t kMiB = 1024 * 1024;

struct Case {
    const char* name;
    // block_size_bytes, or none for a machine without the memory folder.
    std::optional<std::string> blockSize;
    // memoryN -> its `online` (none: the folder without the file).
    std::map<std::string, std::optional<std::string>> blocks;
    std::optional<std::string> meminfo;
    std::uint64_t expected;
};

TEST(PhysicalMemoryTest, CountsOnlineBlocksElseMemTotal) {
    const std::string meminfo = "MemTotal:        6006168 kB\nMemFree:         1000000 kB\n";
    const Case cases[] = {
        {"online blocks", "8000000\n", {{"memory0", "1\n"}, {"memory1", "1\n"}, {"memory2", "1\n"}}, meminfo, 3 * 128 * kMiB},
        {"offline and odd entries left out", "0x8000000",
         {{"memory0", "1\n"}, {"memory1", "0\n"}, {"memory7", std::nullopt}, {"memoryx", "1\n"}, {"power", "1\n"}},
         meminfo,
         128 * kMiB},
        {"no memory folder", std::nullopt, {}, meminfo, 6006168ull * 1024},
        {"block size zero", "0\n", {{"memory0", "1\n"}}, meminfo, 6006168ull * 1024},
        {"block size not hex", "lots\n", {{"memory0", "1\n"}}, meminfo, 6006168ull * 1024},
        {"no block online", "8000000\n", {{"memory0", "0\n"}}, meminfo, 6006168ull * 1024},
        {"nothing", std::nullopt, {}, std::nullopt, 0},
        {"meminfo without MemTotal", std::nullopt, {}, "MemFree: 12 kB\n", 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto root = fs::temp_directory_path() / ("kivo-memory-" + std::to_string(::getpid()));
        fs::remove_all(root);
        auto sys = root / "sys", proc = root / "proc";
        fs::create_directories(proc);
        if (c.blockSize) {
            auto folder = sys / "devices/system/memory";
            fs::create_directories(folder);
            test::writeFile(folder / "block_size_bytes", *c.blockSize);
            for (auto& [name, online] : c.blocks) {
                fs::create_directories(folder / name);
                if (online) test::writeFile(folder / name / "online", *online);
            }
        }
        if (c.meminfo) test::writeFile(proc / "meminfo", *c.meminfo);
        EXPECT_EQ(installedMemory(sys, proc), c.expected);
        fs::remove_all(root);
    }
}

// The machine's own: whatever the kernel says, some memory is installed.
TEST(PhysicalMemoryTest, TheMachineHasSome) {
    EXPECT_GT(installedMemory(), 0u);
}

}  // namespace
}  // namespace kivo
