// ChannelCore: outstanding operations and the one-time cleanup.
#include "platform/dispatch/channel_core.h"

#include <algorithm>

namespace quorvex::dispatch::detail {

ChannelCore::ChannelCore(int fd, Queue cleanup_queue, ChannelCleanupHandler cleanup) noexcept
    : fd_(fd), cleanup_queue_(std::move(cleanup_queue)), cleanup_(std::move(cleanup)) {}

void ChannelCore::set_high_water(size_t bytes) {
    std::lock_guard lock(mutex_);
    high_water_ = std::max<size_t>(bytes, 1);
}

size_t ChannelCore::high_water() const {
    std::lock_guard lock(mutex_);
    return high_water_;
}

bool ChannelCore::admit(const std::shared_ptr<TrackedOperation>& op) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    outstanding_.emplace(op.get(), op);
    return true;
}

void ChannelCore::operation_ended(const TrackedOperation* op) {
    std::shared_ptr<TrackedOperation> ended;  // dropped after the lock: its handler's captures may call back in
    ChannelCleanupHandler cleanup;
    bool due = false;
    {
        std::lock_guard lock(mutex_);
        if (auto it = outstanding_.find(op); it != outstanding_.end()) {
            ended = std::move(it->second);
            outstanding_.erase(it);
        }
        due = take_cleanup_locked(cleanup);
    }
    if (due) cleanup_queue_.async(cleanup_task(std::move(cleanup)));
}

void ChannelCore::close(CloseMode mode) {
    ChannelCleanupHandler cleanup;
    bool due = false;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        if (mode == CloseMode::stop) {
            for (auto& entry : outstanding_) entry.second->cancel();
        }
        due = take_cleanup_locked(cleanup);
    }
    // Nothing outstanding: on an idle queue the cleanup runs right here as
    // that queue's handler, which spares the closer a hop and a wait.
    if (due) cleanup_queue_.run_or_post(cleanup_task(std::move(cleanup)));
}

bool ChannelCore::take_cleanup_locked(ChannelCleanupHandler& cleanup) {
    if (!closed_ || !outstanding_.empty() || cleanup_taken_) return false;
    cleanup_taken_ = true;
    cleanup = std::move(cleanup_);
    return true;
}

Task ChannelCore::cleanup_task(ChannelCleanupHandler cleanup) {
    return [cleanup = std::move(cleanup)] {
        if (cleanup) cleanup(0);
    };
}

}  // namespace quorvex::dispatch::detail
