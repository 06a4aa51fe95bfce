#include "platform/Background.h"

namespace kivo::platform {

boost::asio::thread_pool& backgroundPool() {
    // Never destroyed: work may still be queued when the process ends.
    static auto* pool = new boost::asio::thread_pool(4);
    return *pool;
}

}  // namespace kivo::platform
