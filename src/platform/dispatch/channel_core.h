// ChannelCore: a channel's shared state, kept alive by its operations.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/dispatch/channel.h"

namespace quorvex::dispatch::detail {

class Operation;

/// What outlives the Channel handle while operations are still running: the
/// descriptor, the set of outstanding operations and the cleanup handler.
/// Decides the one moment the cleanup handler is due: closed, and no
/// operation left. Due inside close, it may run there (Queue::run_or_post).
class ChannelCore {
public:
    ChannelCore(int fd, Queue cleanup_queue, Channel::CleanupHandler cleanup) noexcept;
    ChannelCore(const ChannelCore&) = delete;
    ChannelCore& operator=(const ChannelCore&) = delete;

    int fd() const noexcept { return fd_; }

    void set_high_water(size_t bytes);
    size_t high_water() const;

    /// Registers `op` as outstanding; false (and not registered) once closed.
    bool admit(const std::shared_ptr<Operation>& op);

    /// Called after `op`'s last handler call has returned.
    void operation_ended(const Operation* op);

    void close(CloseMode mode);

private:
    bool take_cleanup_locked(Channel::CleanupHandler& cleanup);
    static Task cleanup_task(Channel::CleanupHandler cleanup);

    const int fd_;
    const Queue cleanup_queue_;
    mutable std::mutex mutex_;                 // guards every field below
    Channel::CleanupHandler cleanup_;          // guarded by mutex_; moved out once due
    std::unordered_map<const Operation*, std::shared_ptr<Operation>> outstanding_;  // guarded by mutex_
    size_t high_water_ = Channel::kDefaultHighWater;  // guarded by mutex_
    bool closed_ = false;                      // guarded by mutex_
    bool cleanup_taken_ = false;               // guarded by mutex_
};

}  // namespace quorvex::dispatch::detail
