// ChannelCore: a channel's shared state, kept alive by its operations.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/dispatch/channel_types.h"
#include "platform/dispatch/queue.h"

namespace quorvex::dispatch::detail {

/// What the core holds of an outstanding operation: ownership until it
/// ends, and a way to stop it early. The operations themselves (channel_ops)
/// build on this; the core needs nothing else of them.
class TrackedOperation {
public:
    virtual ~TrackedOperation() = default;
    TrackedOperation(const TrackedOperation&) = delete;
    TrackedOperation& operator=(const TrackedOperation&) = delete;

    /// Makes the operation end early with ECANCELED at its next step. Any
    /// thread; called with the core's lock held, so it must not call back in.
    virtual void cancel() noexcept = 0;

protected:
    TrackedOperation() = default;
};

/// What outlives the Channel handle while operations are still running: the
/// descriptor, the set of outstanding operations and the cleanup handler.
/// Decides the one moment the cleanup handler is due: closed, and no
/// operation left. Due inside close, it may run there (Queue::run_or_post).
class ChannelCore {
public:
    ChannelCore(int fd, Queue cleanup_queue, ChannelCleanupHandler cleanup) noexcept;
    ChannelCore(const ChannelCore&) = delete;
    ChannelCore& operator=(const ChannelCore&) = delete;

    int fd() const noexcept { return fd_; }

    void set_high_water(size_t bytes);
    size_t high_water() const;

    /// Registers `op` as outstanding; false (and not registered) once closed.
    bool admit(const std::shared_ptr<TrackedOperation>& op);

    /// Called after `op`'s last handler call has returned.
    void operation_ended(const TrackedOperation* op);

    void close(CloseMode mode);

private:
    bool take_cleanup_locked(ChannelCleanupHandler& cleanup);
    static Task cleanup_task(ChannelCleanupHandler cleanup);

    const int fd_;
    const Queue cleanup_queue_;
    mutable std::mutex mutex_;                 // guards every field below
    ChannelCleanupHandler cleanup_;          // guarded by mutex_; moved out once due
    std::unordered_map<const TrackedOperation*, std::shared_ptr<TrackedOperation>> outstanding_;  // guarded by mutex_
    size_t high_water_ = kChannelDefaultHighWater;  // guarded by mutex_
    bool closed_ = false;                      // guarded by mutex_
    bool cleanup_taken_ = false;               // guarded by mutex_
};

}  // namespace quorvex::dispatch::detail
