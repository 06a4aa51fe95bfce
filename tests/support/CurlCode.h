#pragma once
// The curl error code a transfer failed with.

#include "platform/core/PlatformError.h"
#include "platform/network/Http.h"

#include <gtest/gtest.h>

#include <exception>

namespace kivo::test {

// The code of the transport error in `failure`; -1, and a test failure, when it holds none.
inline long curlCode(std::exception_ptr failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const platform::PlatformError& e) {
        EXPECT_EQ(e.domain, platform::http::kErrorDomain) << e.what();
        return e.code;
    }
    ADD_FAILURE() << "no PlatformError";
    return -1;
}

}  // namespace kivo::test
