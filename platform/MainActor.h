#pragma once
// The main actor: one io_context run by the bridge's own thread. All bridge state is confined to
// it and every callback into the host runs on it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <utility>

namespace kivo::platform {

class MainActor {
public:
    // The context; its thread starts on first use and runs until the process ends.
    static boost::asio::io_context& context();
    static boost::asio::any_io_executor executor();

    static bool isOnMain();
    // Guards confined state in debug builds.
    static void assertOnMain();

    // Runs `work` on the main actor after everything posted before it.
    template <class Work>
    static void post(Work&& work) {
        boost::asio::post(context(), std::forward<Work>(work));
    }
};

}  // namespace kivo::platform
