#pragma once
// What the user shares, read from the share program's command line: files and links as a file
// manager or a browser passes them, texts and links given as options, and extension items of any
// shape described in a JSON file.

#include "platform/intents/ItemProvider.h"

#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivo::share {

// Arguments that name nothing to share: the message says which and why.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The extension items the arguments describe: the files, links and texts given directly make one
// item, in command-line order, followed by the items of each `--items` file. No arguments give no
// items. `standardInput` is read for `--items -`. Throws UsageError.
std::vector<platform::ExtensionItem> sharedItems(const std::vector<std::string>& arguments,
                                                 std::istream& standardInput = std::cin);

// The text of `KivoNativeShare --help`.
std::string usage();

}  // namespace kivo::share
