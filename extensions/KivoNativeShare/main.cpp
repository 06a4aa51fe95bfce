// KivoNativeShare: shares what its command line names with Kivo, as one kivo in the inbox that
// asks the host for review, and wakes the host. A desktop file makes it a target of "Open With".

#include "extensions/KivoNativeShare/ShareProgram.h"
#include "extensions/KivoNativeShare/SharedItems.h"

#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    namespace share = kivo::share;
    std::vector<std::string> arguments(argv + 1, argv + argc);
    for (auto& argument : arguments) {
        if (argument == "--") break;
        if (argument == "--help") {
            std::cout << share::usage() << '\n' << share::programHelp();
            return 0;
        }
    }

    std::vector<kivo::platform::ExtensionItem> items;
    try {
        items = share::sharedItems(arguments);
    } catch (const share::UsageError& error) {
        std::cerr << "KivoNativeShare: " << error.what() << '\n';
        return share::usageError;
    }
    auto status = share::runShare(std::move(items));
    // The main actor's thread and the GLib pump run on: the process ends here, not through the
    // static destructors they may still need.
    std::fflush(nullptr);
    ::_exit(status);
}
