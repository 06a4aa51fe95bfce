#include "platform/MainActor.h"

#include <boost/asio/executor_work_guard.hpp>

#include <cassert>
#include <thread>

namespace kivo::platform {
namespace {

struct MainThread {
    boost::asio::io_context context{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{context.get_executor()};
    std::thread::id threadId;

    MainThread() {
        std::thread thread([this] { context.run(); });
        threadId = thread.get_id();
        thread.detach();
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
