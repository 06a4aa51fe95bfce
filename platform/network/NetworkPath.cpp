#include "platform/network/NetworkPath.h"

#include "platform/core/Thread.h"

#include <thread>

namespace kivo::platform {
namespace {

// Reports arrive from a thread other than the caller's, as from a system monitor's queue.
void deliver(const std::function<void(NetworkPath)>& handler, NetworkPath path) {
    if (handler) startThread([&handler, path] { handler(path); }).join();
}

}  // namespace

void ModelNetworkPathMonitor::start(std::function<void(NetworkPath)> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    deliver(handler_, NetworkPath{true, false, false});
}

void ModelNetworkPathMonitor::update(NetworkPath path) {
    std::lock_guard lock(mutex_);
    deliver(handler_, path);
}

std::shared_ptr<ModelNetworkPathMonitor> makeModelNetworkPathMonitor() {
    return std::make_shared<ModelNetworkPathMonitor>();
}

}  // namespace kivo::platform
