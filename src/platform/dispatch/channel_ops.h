// Channel operations: the I/O steps of one read or write and their delivery.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/dispatch/channel_core.h"
#include "platform/dispatch/channel_types.h"
#include "platform/dispatch/data.h"
#include "platform/dispatch/queue.h"

namespace quorvex::dispatch::detail {

/// One read or write, from admission until its last handler call returned.
/// Its work runs as steps on io_threads(); a step schedules the next one
/// itself (or, for a read waiting on its consumer, the delivery does), so
/// steps of one operation never overlap and need no lock for their progress.
class Operation : public TrackedOperation, public std::enable_shared_from_this<Operation> {
public:
    /// Hands the first step to the I/O threads.
    void start() { resume(); }

    /// Ends an operation that was never started with one `error` call.
    void reject(int error);

    /// Makes the next step end the operation with ECANCELED. Any thread.
    void cancel() noexcept override { cancelled_.store(true, std::memory_order_relaxed); }

protected:
    Operation(std::shared_ptr<ChannelCore> core, Queue queue) noexcept
        : core_(std::move(core)), queue_(std::move(queue)) {}

    bool cancelled() const noexcept { return cancelled_.load(std::memory_order_relaxed); }
    void schedule_step();
    /// schedule_step for callers outside a step: ends the operation instead
    /// when the step cannot even be queued.
    void resume();
    void ended() { core_->operation_ended(this); }

    /// The operation's I/O work; may throw std::bad_alloc.
    virtual void step() = 0;
    /// Ends the operation with `error` when a step could not go on.
    virtual void fail(int error) = 0;

    const std::shared_ptr<ChannelCore> core_;
    const Queue queue_;  // where every handler call of the operation runs

private:
    void run_step();

    std::atomic<bool> cancelled_{false};
};

class ReadOperation final : public Operation {
public:
    ReadOperation(std::shared_ptr<ChannelCore> core, uint64_t offset, uint64_t length,
                  size_t piece_size, Queue queue, ChannelReadHandler handler);

private:
    void step() override;
    void fail(int error) override { post_last(Data(), error); }
    bool post_piece(Data piece);
    void post_last(Data piece, int error);
    void deliver(bool done, const Data& piece, int error);
    std::shared_ptr<ReadOperation> self() {
        return std::static_pointer_cast<ReadOperation>(shared_from_this());
    }

    const ChannelReadHandler handler_;  // called only on queue_, so one call at a time
    const size_t piece_size_;
    uint64_t next_offset_;                // step only
    uint64_t remaining_;                  // step only
    std::mutex mutex_;                    // guards undelivered_ and parked_
    unsigned undelivered_ = 0;            // guarded by mutex_: pieces posted, handler not yet returned
    bool parked_ = false;                 // guarded by mutex_: steps wait for a delivery to resume them
};

/// A read into the caller's memory, reported once on the I/O thread.
class DirectReadOperation final : public Operation {
public:
    DirectReadOperation(std::shared_ptr<ChannelCore> core, uint64_t offset, uint64_t length,
                        void* destination, size_t piece_size, ChannelDirectReadHandler handler);

private:
    void step() override;
    void fail(int error) override { finish(error); }
    void finish(int error);

    const ChannelDirectReadHandler handler_;  // called once
    std::byte* const destination_;
    const size_t piece_size_;
    const uint64_t offset_;
    const uint64_t length_;
    uint64_t done_ = 0;  // step only: bytes read so far
};

class WriteOperation final : public Operation {
public:
    WriteOperation(std::shared_ptr<ChannelCore> core, uint64_t offset, Data data, Queue queue,
                   ChannelWriteHandler handler);

private:
    void step() override;
    void fail(int error) override { finish(error); }
    void finish(int error);

    const ChannelWriteHandler handler_;  // called once, on queue_
    uint64_t next_offset_;                 // step only
    Data remaining_;                       // step only, then read by the one delivery
};

}  // namespace quorvex::dispatch::detail
