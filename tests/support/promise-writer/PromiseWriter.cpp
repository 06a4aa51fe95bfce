// A host's process in miniature for the promised-file tests: it downloads one promised file into a
// folder as the library does for a drop, and returns from main once its standard input closes.
// The tests end it mid-download, by a signal or normally, and look at what it left.
//
// Arguments: the certificate authority's PEM file, a curl "connect to" entry, the file's URL, the
// folder, and "unnamed", "proc" (an unnamed file linked through /proc) or "hidden" (where the body
// grows meanwhile).

#include "Features/NativeFilePromise.h"
#include "platform/core/Background.h"
#include "platform/core/Url.h"
#include "platform/core/Uuid.h"
#include "platform/files/Landing.h"
#include "platform/network/Http.h"

#include <boost/asio/co_spawn.hpp>

#include <cstdio>
#include <exception>
#include <memory>
#include <string_view>
#include <unistd.h>

int main(int argc, char** argv) {
    using namespace kivo;
    if (argc != 6) {
        std::fputs("usage: kivo_promise_writer CA-FILE CONNECT-TO URL FOLDER unnamed|proc|hidden\n", stderr);
        return 2;
    }
    auto url = platform::Url::parse(argv[3]);
    if (!url) return 2;
    platform::http::setTestTransport(platform::http::TestTransport{argv[1], {argv[2]}});
    using Partial = platform::files::PartialFiles;
    std::string_view partial = argv[5];
    platform::files::setPartialFiles(partial == "hidden" ? Partial::hidden
                                                 : partial == "proc" ? Partial::unnamedLinkedThroughProc
                                                                     : Partial::unnamed);
    auto promise = std::make_shared<features::NativeFilePromise>(platform::newUuidString(), *url, "file.pdf",
                                                                 "application/pdf", "", std::nullopt);
    boost::asio::co_spawn(platform::backgroundSequence(),
                          promise->download(std::make_shared<platform::DropFolder>(argv[4])),
                          [promise](std::exception_ptr) {});
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}
