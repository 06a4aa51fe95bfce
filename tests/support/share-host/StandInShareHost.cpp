// A stand-in host that the share program starts. It records how it was started in the file
// beside itself, "<its own path>.record" ("pid <pid>", then one "arg <argument>" line per
// argument, written whole), then stays running until it is told to end (SIGTERM), or for two
// minutes should a test never tell it. Copies of it at different places are different hosts.

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return 2;
    auto record = self.string() + ".record";
    {
        std::ofstream out(record + ".part");
        out << "pid " << ::getpid() << "\n";
        for (int i = 1; i < argc; ++i) out << "arg " << argv[i] << "\n";
    }
    std::filesystem::rename(record + ".part", record);
    for (int i = 0; i < 120; ++i) ::sleep(1);
    return 0;
}
