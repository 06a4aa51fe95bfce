#include "platform/core/Background.h"

#include <boost/asio/strand.hpp>

namespace kivo::platform {

boost::asio::io_context& backgroundPool() {
    // Never destroyed: work may still be queued when the process ends.
    static auto* pool = new ThreadPool(4);
    return pool->context();
}

boost::asio::any_io_executor backgroundSequence() { return boost::asio::make_strand(backgroundPool().get_executor()); }

boost::asio::any_io_executor ownSequence() {
    // Never destroyed: work may still be queued on it while static destructors run.
    auto* thread = new ThreadPool(1);
    try {
        return thread->executor();
    } catch (...) {
        delete thread;
        throw;
    }
}

}  // namespace kivo::platform
