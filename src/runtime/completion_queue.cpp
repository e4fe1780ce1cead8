// CompletionQueue: finished operations waiting for their loop thread, and when to wake it.
#include "runtime/completion_queue.h"

#include <chrono>

#include "runtime/deadline_timer.h"

namespace quorvex {
namespace {

int64_t steady_now_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Completion* CompletionBatch::pop(int64_t& result) noexcept {
    Completion* first = head_;
    if (!first) return nullptr;
    head_ = std::exchange(first->next_, nullptr);
    --size_;
    result = first->result_;
    return first;
}

std::shared_ptr<CompletionQueue> CompletionQueue::create(BatchRule rule, Wake wake) {
    return std::make_shared<CompletionQueue>(Key{}, rule, std::move(wake));
}

CompletionQueue::CompletionQueue(Key, BatchRule rule, Wake wake)
    : wake_(std::move(wake)), target_latency_us_(rule.target_latency_us),
      sizer_(rule.max_batch, rule.adaptive, rule.target_latency_us) {}

// The operation is counted out under the same lock that queues it, so that
// in_flight never reads 0 while a completion has yet to be queued, and the
// last one out always finds every completion of its batch.
void CompletionQueue::post(Completion* completion, int64_t result) noexcept {
    completion->result_ = result;
    completion->next_ = nullptr;
    const int64_t now = steady_now_ns();
    bool send = false;
    bool arm = false;
    {
        std::lock_guard lock(mutex_);
        (tail_ ? tail_->next_ : head_) = completion;
        tail_ = completion;
        ++size_;
        sizer_.on_post(now);
        const bool opened = size_ == 1 && !wake_sent_;
        const bool full = size_ >= sizer_.limit();
        const bool last = in_flight_.fetch_sub(1, std::memory_order_acq_rel) == 1;
        if ((full || last) && !wake_sent_) {
            // A wake-up is out either way: sent now, or owed by the waiter.
            wake_sent_ = true;
            if (loop_waits_)
                wake_owed_ = true;
            else
                send = true;
        } else if (opened) {
            arm = true;
        }
    }
    if (send) send_wake();
    if (arm) arm_deadline();
}

void CompletionQueue::end_inline() noexcept {
    if (in_flight_.fetch_sub(1, std::memory_order_acq_rel) == 1) wake_if_pending();
}

// Both flags change under the mutex, as the poster reads them: a post
// either sees the loop waiting and owes it the wake-up, or sees it gone and
// sends it; the waiter learns which as it leaves.
CompletionQueue::QuickPost CompletionQueue::await_quick_post(std::chrono::nanoseconds limit) noexcept {
    if (in_flight() == 0) return QuickPost::signalled;
    {
        std::lock_guard lock(mutex_);
        loop_waits_ = true;
    }
    const int64_t until = steady_now_ns() + limit.count();
    // The count is read far more often than the clock, which costs more.
    for (uint32_t reads = 1; in_flight() != 0; ++reads) {
        if (reads % 8 == 0 && steady_now_ns() >= until) break;
    }
    bool owed = false;
    {
        std::lock_guard lock(mutex_);
        loop_waits_ = false;
        owed = std::exchange(wake_owed_, false);
    }
    if (owed) return QuickPost::owed;
    return in_flight() == 0 ? QuickPost::signalled : QuickPost::not_yet;
}

CompletionBatch CompletionQueue::take() noexcept {
    CompletionBatch batch;
    {
        std::lock_guard lock(mutex_);
        batch.head_ = std::exchange(head_, nullptr);
        batch.size_ = std::exchange(size_, 0);
        tail_ = nullptr;
        wake_sent_ = false;
    }
    drains_.fetch_add(1, std::memory_order_relaxed);
    return batch;
}

void CompletionQueue::wake_if_pending() noexcept {
    {
        std::lock_guard lock(mutex_);
        if (size_ == 0 || wake_sent_) return;
        wake_sent_ = true;
    }
    send_wake();
}

void CompletionQueue::wake_failed() noexcept {
    std::lock_guard lock(mutex_);
    wake_sent_ = false;
}

bool CompletionQueue::has_pending() const noexcept {
    std::lock_guard lock(mutex_);
    return size_ != 0;
}

uint64_t CompletionQueue::batch_limit() const noexcept {
    std::lock_guard lock(mutex_);
    return sizer_.limit();
}

void CompletionQueue::send_wake() noexcept {
    wakeups_.fetch_add(1, std::memory_order_relaxed);
    try {
        wake_();
    } catch (...) {
        // A wake-up that could not be sent leaves wake_sent_ set: the loop
        // finds the batch at its next drain, like one sent late.
    }
}

// The timer holds the queue weakly: a queue gone before its deadline has
// nothing left to flush.
void CompletionQueue::arm_deadline() noexcept {
    auto deadline = DeadlineTimer::Clock::now() + std::chrono::microseconds(target_latency_us_);
    try {
        DeadlineTimer::instance().arm(deadline, [weak = weak_from_this()]() {
            if (auto queue = weak.lock()) queue->wake_if_pending();
        });
    } catch (...) {
        wake_if_pending();  // no timer thread: deliver now rather than late
    }
}

}  // namespace quorvex
