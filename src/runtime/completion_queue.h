// CompletionQueue: finished operations waiting for their loop thread, and when to wake it.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/adaptive_batch.h"

namespace quorvex {

/// One finished operation on its way to the loop thread. The types above
/// (a file request, an open) implement it; the queue only links them.
/// Whoever takes a completion out of a queue must call exactly one of
/// settle or abandon, which hand the object back to its owner.
class Completion {
public:
    /// Loop thread, interpreter lock held: delivers `result` (a count, or
    /// -errno) and lets go of everything the completion held.
    virtual void settle(int64_t result) noexcept = 0;
    /// Lets go without delivering (its loop is gone). Interpreter lock held.
    virtual void abandon() noexcept = 0;

protected:
    Completion() = default;
    ~Completion() = default;
    Completion(const Completion&) = default;
    Completion& operator=(const Completion&) = default;

private:
    friend class CompletionQueue;
    friend class CompletionBatch;
    Completion* next_ = nullptr;  // owned by the queue or batch the completion is in
    int64_t result_ = 0;
};

/// Completions taken out of a queue, in posting order.
class CompletionBatch {
public:
    CompletionBatch() noexcept = default;
    CompletionBatch(CompletionBatch&& other) noexcept
        : head_(std::exchange(other.head_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    CompletionBatch& operator=(CompletionBatch&&) = delete;
    CompletionBatch(const CompletionBatch&) = delete;
    /// A batch must be emptied by its taker (settle or abandon each).
    ~CompletionBatch() = default;

    bool empty() const noexcept { return head_ == nullptr; }
    uint64_t size() const noexcept { return size_; }
    /// The next completion and its result; null when none is left.
    Completion* pop(int64_t& result) noexcept;

private:
    friend class CompletionQueue;
    Completion* head_ = nullptr;
    uint64_t size_ = 0;
};

/// Batch limit, adaptive rule and deadline of one queue.
struct BatchRule {
    uint64_t max_batch = 256;
    bool adaptive = true;
    uint32_t target_latency_us = 1000;
};

/// One per event loop. Any thread posts finished operations without the
/// interpreter lock; the loop thread takes them in batches. Posting decides
/// when the loop is woken: at most one wake-up per batch, sent when the
/// batch reaches the limit, when the operation posted was the last one in
/// flight, or, for a batch waiting on neither, once the target latency has
/// passed (the deadline is armed on DeadlineTimer when the batch opens).
///
/// Lock rule: mutex_ guards the list, the batch state and the sizer, and is
/// never held while `wake_` runs or while a completion is settled.
class CompletionQueue : public std::enable_shared_from_this<CompletionQueue> {
public:
    /// Sends one wake-up; any thread; must not wait for the loop thread.
    using Wake = std::function<void()>;

    static std::shared_ptr<CompletionQueue> create(BatchRule rule, Wake wake);
    CompletionQueue(const CompletionQueue&) = delete;
    CompletionQueue& operator=(const CompletionQueue&) = delete;
    /// Completions still queued are neither settled nor abandoned here (that
    /// needs the interpreter lock): their owner takes them first.
    ~CompletionQueue() = default;

    /// Counts an operation in flight; it ends by `post` or `end_inline`.
    void begin_operation() noexcept { in_flight_.fetch_add(1, std::memory_order_relaxed); }
    /// Any thread: queues `completion` with `result`, counts its operation
    /// out, and wakes the loop when the rule says so. Never fails.
    void post(Completion* completion, int64_t result) noexcept;
    /// Loop thread: an operation completed there, without a record. Wakes the
    /// loop when it was the last in flight and completions wait.
    void end_inline() noexcept;
    /// Loop thread: everything queued; the next post may wake again.
    CompletionBatch take() noexcept;
    /// Wakes the loop unless nothing waits or a wake-up is already out.
    void wake_if_pending() noexcept;
    /// The wake-up sent could not reach the loop: the next post, or
    /// wake_if_pending, may send another.
    void wake_failed() noexcept;

    int64_t in_flight() const noexcept { return in_flight_.load(std::memory_order_acquire); }
    bool has_pending() const noexcept;
    /// How a brief wait for a post ended (see await_quick_post).
    enum class QuickPost : uint8_t {
        not_yet,   ///< nothing posted within the limit: the wake-up comes as usual
        signalled, ///< posted, with its wake-up sent as usual
        owed,      ///< posted while the loop waited: its wake-up was not sent,
                   ///< and the waiter takes the batch or calls send_owed_wake
    };
    /// Loop thread, right after handing the loop's only operation in flight
    /// to a worker that was awake: waits without sleeping until that
    /// operation is posted or `limit` has passed. A loop that then settles
    /// the record on the call spares the whole round trip, a sleep and a
    /// wake-up (tens of microseconds on a virtual machine); the poster,
    /// seeing the loop wait, leaves out the wake-up's write too.
    QuickPost await_quick_post(std::chrono::nanoseconds limit) noexcept;
    /// After QuickPost::owed, when the waiter does not take the batch itself.
    void send_owed_wake() noexcept { send_wake(); }
    /// How long `await_quick_post` is worth waiting: a little more than a
    /// hand-off to an awake worker plus a metadata call of a cached inode or
    /// a small page-cache write (rename, unlink, mkdir: 6 to 16 us), and
    /// less than the sleep and wake-up it spares.
    static constexpr std::chrono::microseconds kQuickPostWait{20};
    /// The wait of a loop that cannot tell whether other work is ready: a
    /// stat of a cached inode posts within it.
    static constexpr std::chrono::microseconds kBlindQuickPostWait{3};
    /// Wake-ups sent and batches taken, for tests and the benchmark.
    uint64_t wakeups() const noexcept { return wakeups_.load(std::memory_order_relaxed); }
    uint64_t drains() const noexcept { return drains_.load(std::memory_order_relaxed); }
    /// The limit a batch is compared against now.
    uint64_t batch_limit() const noexcept;

    struct Key {
    private:
        Key() = default;
        friend class CompletionQueue;
    };
    CompletionQueue(Key, BatchRule rule, Wake wake);

private:
    void arm_deadline() noexcept;
    void send_wake() noexcept;

    const Wake wake_;
    const uint32_t target_latency_us_;
    std::atomic<int64_t> in_flight_{0};
    std::atomic<uint64_t> wakeups_{0};
    std::atomic<uint64_t> drains_{0};
    mutable std::mutex mutex_;        // guards the seven fields below
    Completion* head_ = nullptr;      // guarded by mutex_
    Completion* tail_ = nullptr;      // guarded by mutex_
    uint64_t size_ = 0;               // guarded by mutex_
    bool wake_sent_ = false;          // guarded by mutex_: a wake-up is out and not yet drained
    bool loop_waits_ = false;         // guarded by mutex_: the loop spins in await_quick_post
    bool wake_owed_ = false;          // guarded by mutex_: a post left its wake-up to the waiter
    AdaptiveBatchSizer sizer_;        // guarded by mutex_
};

/// The deleter of an owner of a completion on its way (a request, an open,
/// an os call): owning one is owning its outcome. One destroyed before it
/// was posted (its task dropped unrun, a handler never called) is posted as
/// cancelled (-ECANCELED), from whatever thread drops it, so its future
/// never stays pending. `Record::queue_when_dropped()` undoes whatever the
/// record counts besides its queue's count and names the queue; null when
/// the record reaches no loop (not set up yet, or cleared), which is then
/// destroyed here.
template <typename Record>
struct CancelledWhenDropped {
    void operator()(Record* record) const noexcept {
        if (CompletionQueue* queue = record->queue_when_dropped()) {
            queue->post(record, -ECANCELED);
            return;
        }
        delete record;
    }
};

}  // namespace quorvex
