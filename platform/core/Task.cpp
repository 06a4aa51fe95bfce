#include "platform/core/Task.h"

#include <boost/asio/error.hpp>

namespace kivo::platform {

bool isCancellation(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (const boost::system::system_error& e) {
        return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

bool isCancelled(const boost::asio::cancellation_state& state) {
    return state.cancelled() != boost::asio::cancellation_type::none;
}

Awaitable<void> throwIfCancelled() {
    // A named local: g++ 12 miscompiles the state as a temporary of the co_await expression (the
    // resumed coroutine runs into an unreachable trap).
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (isCancelled(state)) throw CancellationError{};
}

}  // namespace kivo::platform
