#include "platform/core/Background.h"

#include <boost/asio/strand.hpp>

namespace kivo::platform {

boost::asio::thread_pool& backgroundPool() {
    // Never destroyed: work may still be queued when the process ends.
    static auto* pool = new boost::asio::thread_pool(4);
    return *pool;
}

boost::asio::any_io_executor backgroundSequence() { return boost::asio::make_strand(backgroundPool().get_executor()); }

boost::asio::any_io_executor ownSequence() {
    // Never destroyed: work may still be queued on it while static destructors run.
    auto* thread = new boost::asio::thread_pool(1);
    return thread->get_executor();
}

}  // namespace kivo::platform
