// KivoNativeShare: shares what its command line names with Kivo, as one kivo in the inbox that
// asks the host for review, and wakes the host. A desktop file makes it a target of "Open With".

#include "extensions/KivoNativeShare/ShareProgram.h"

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    auto status = kivo::share::runProgram(std::vector<std::string>(argv + 1, argv + argc));
    // The main actor's thread and the GLib pump run on: the process ends here, not through the
    // static destructors they may still need.
    std::fflush(nullptr);
    ::_exit(status);
}
