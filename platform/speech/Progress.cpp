/*
 * Keeps the last fraction and total under a mutex, with observers held only weakly, so dropping
 * the token returned by observe removes its observer. Both observe and update take a snapshot
 * under the lock and call observers after releasing it, so an observer may read the getters
 * without deadlocking.
 */
#include "platform/speech/Speech.h"

namespace kivo::platform::speech {

struct Progress::Entry {
    Observer observer;
};

std::shared_ptr<void> Progress::observe(Observer observer) {
    auto entry = std::make_shared<Entry>(Entry{std::move(observer)});
    double fraction;
    std::int64_t total;
    {
        std::lock_guard lock(mutex_);
        // Expired entries are pruned only here, when an observer joins; update just skips them.
        std::erase_if(observers_, [](const auto& weak) { return weak.expired(); });
        observers_.push_back(entry);
        fraction = fraction_;
        total = total_;
    }
    entry->observer(fraction, total);
    return entry;
}

void Progress::update(double fractionCompleted, std::int64_t totalUnitCount) {
    std::vector<std::shared_ptr<Entry>> entries;
    {
        std::lock_guard lock(mutex_);
        fraction_ = fractionCompleted;
        total_ = totalUnitCount;
        for (const auto& weak : observers_) {
            // Strong references taken under the lock keep each observer alive through this call.
            if (auto entry = weak.lock()) entries.push_back(std::move(entry));
        }
    }
    for (const auto& entry : entries) entry->observer(fractionCompleted, totalUnitCount);
}

double Progress::fractionCompleted() const {
    std::lock_guard lock(mutex_);
    return fraction_;
}

std::int64_t Progress::totalUnitCount() const {
    std::lock_guard lock(mutex_);
    return total_;
}

}  // namespace kivo::platform::speech
