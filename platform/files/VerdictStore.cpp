#include "platform/files/VerdictStore.h"

#include "platform/files/Folders.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kivo::platform::verdicts {

namespace {

constexpr std::string_view kHeader = "kivo-verdict 1\n";

// The folder `name` inside `parent`, made when missing; never a link, and the user's own.
bool openOwnFolder(int parent, const char* name, files::Fd& folder) {
    if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return false;
    if (folders::openIn(parent, name, O_RDONLY | O_DIRECTORY, folder) != 0) return false;
    struct stat info {};
    return ::fstat(folder.fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

bool openKind(std::string_view kind, files::Fd& folder) {
    files::Fd top, verdicts;
    if (!folders::isFolderName(kind)) return false;
    if (folders::openFolder(folders::cacheHome() / "KivoNativeBridge", true, top) != 0) return false;
    return openOwnFolder(top.fd, "verdicts", verdicts) && openOwnFolder(verdicts.fd, std::string(kind).c_str(), folder);
}

// The file name of an identity: its FNV-1a hash. Two identities of one hash share the file, and
// the one not in it is checked again.
std::string nameOf(std::string_view identity) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : identity) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    char name[17];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
    return name;
}

std::string contentsOf(std::string_view identity, bool verdict) {
    std::string text(kHeader);
    text += identity;
    text += verdict ? "\n1\n" : "\n0\n";
    return text;
}

}  // namespace

std::optional<bool> read(std::string_view kind, std::string_view identity) {
    files::Fd folder;
    if (!openKind(kind, folder)) return std::nullopt;
    std::string text;
    auto name = nameOf(identity);
    if (folders::readRegularIn(folder.fd, name.c_str(), text, kHeader.size() + identity.size() + 3) != 0)
        return std::nullopt;
    if (text == contentsOf(identity, true)) return true;
    if (text == contentsOf(identity, false)) return false;
    return std::nullopt;
}

void write(std::string_view kind, std::string_view identity, bool verdict) {
    files::Fd folder;
    if (!openKind(kind, folder)) return;
    auto name = nameOf(identity);
    // Temporary files of interrupted writes are among the names, and go with the rest.
    if (auto names = folders::namesIn(folder.fd); names.size() >= kMostKept)
        for (const auto& old : names) ::unlinkat(folder.fd, old.c_str(), 0);
    try {
        folders::writeAtomically(folder.fd, name, contentsOf(identity, verdict), 0600);
    } catch (...) {
    }
}

}  // namespace kivo::platform::verdicts
