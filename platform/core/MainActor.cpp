#include "platform/core/MainActor.h"

#include "platform/core/Thread.h"

#include <boost/asio/executor_work_guard.hpp>

#include <cassert>
#include <chrono>
#include <thread>

namespace kivo::platform {
namespace {

struct MainThread {
    boost::asio::io_context context{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{context.get_executor()};
    std::thread::id threadId;

    // Throws ThreadError when the thread cannot be made; the next use tries again.
    MainThread() {
        auto thread = startThread([this] { serve(); });
        threadId = thread.get_id();
        thread.detach();
    }

    // Waking a sleeping thread costs tens of microseconds, more than most requests take; a host
    // that sends its next request right after a reply should find the thread still awake. So the
    // thread keeps looking for work for a short while after its last piece before it sleeps.
    void serve() {
        using Clock = std::chrono::steady_clock;
        constexpr auto kStayAwake = std::chrono::microseconds(50);
        for (;;) {
            try {
                auto lastWork = Clock::now();
                while (Clock::now() - lastWork < kStayAwake) {
                    if (context.poll() > 0) lastWork = Clock::now();
                }
                context.run_one();
            } catch (const ThreadError& e) {
                // Work no request awaits (a request's own failure is its answer): it is left
                // undone, and the host is served on.
                warnLeftUndone(e);
            }
        }
    }
};

// Never destroyed: the thread serves until the process ends, and host callbacks may still be
// running while static destructors run.
MainThread& mainThread() {
    static MainThread* instance = new MainThread;
    return *instance;
}

}  // namespace

boost::asio::io_context& MainActor::context() { return mainThread().context; }

boost::asio::any_io_executor MainActor::executor() { return mainThread().context.get_executor(); }

bool MainActor::isOnMain() { return std::this_thread::get_id() == mainThread().threadId; }

void MainActor::assertOnMain() { assert(isOnMain() && "main-actor state touched off the main thread"); }

}  // namespace kivo::platform
