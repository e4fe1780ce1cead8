// Queue: serial handlers as a strand over queue_threads().
#include "platform/dispatch/queue.h"

#include <deque>
#include <latch>
#include <mutex>
#include <stdexcept>

#include "platform/dispatch/executor.h"

namespace quorvex::dispatch {
namespace detail {
namespace {

// Handlers run back to back per turn on a thread before the queue goes to the
// back of the line, so that one busy queue cannot starve the others.
constexpr int kHandlersPerTurn = 64;

}  // namespace

class QueueState : public std::enable_shared_from_this<QueueState> {
public:
    QueueState(std::string label, Qos qos) : label_(std::move(label)), qos_(qos) {}

    const std::string& label() const noexcept { return label_; }
    Qos qos() const noexcept { return qos_; }

    void post(Task handler);
    void barrier_sync();
    bool is_current() const noexcept { return current_ == this; }

private:
    void run_turn();
    bool idle_locked() const noexcept { return !scheduled_; }

    // The queue whose handler this thread is running, for is_current and for
    // refusing a barrier_sync that would wait for itself.
    static thread_local const QueueState* current_;

    const std::string label_;
    const Qos qos_;
    std::mutex mutex_;             // guards pending_ and scheduled_
    std::deque<Task> pending_;     // guarded by mutex_
    // Guarded by mutex_: a turn is queued or running. True whenever pending_
    // is non-empty, so a post that finds it false must start a turn.
    bool scheduled_ = false;
};

thread_local const QueueState* QueueState::current_ = nullptr;

void QueueState::post(Task handler) {
    bool start_turn = false;
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(handler));
        start_turn = !std::exchange(scheduled_, true);
    }
    if (start_turn) queue_threads().submit([self = shared_from_this()] { self->run_turn(); });
}

void QueueState::run_turn() {
    const QueueState* const outer = std::exchange(current_, this);
    for (int ran = 0;; ++ran) {
        Task handler;
        {
            std::lock_guard lock(mutex_);
            if (pending_.empty()) {
                scheduled_ = false;
                break;
            }
            if (ran == kHandlersPerTurn) {
                // Still scheduled: hand the rest to a later turn.
                queue_threads().submit([self = shared_from_this()] { self->run_turn(); });
                break;
            }
            handler = std::move(pending_.front());
            pending_.pop_front();
        }
        try {
            handler();
        } catch (...) {
            // Dropped: the handlers behind it must still run.
        }
    }
    current_ = outer;
}

void QueueState::barrier_sync() {
    if (is_current()) {
        throw std::logic_error("barrier_sync called from a handler of queue '" + label_ + "'");
    }
    {
        std::lock_guard lock(mutex_);
        if (idle_locked()) return;  // nothing queued, nothing running
    }
    std::latch passed(1);
    post([&passed] { passed.count_down(); });
    ThreadSet::BlockingScope blocking;
    passed.wait();
}

}  // namespace detail

Queue Queue::create_serial(std::string label, Qos qos) {
    queue_threads().ensure_started();
    return Queue(std::make_shared<detail::QueueState>(std::move(label), qos));
}

void Queue::async(Task handler) const {
    if (!state_) throw std::logic_error("async on a null dispatch queue");
    state_->post(std::move(handler));
}

void Queue::barrier_sync() const {
    if (!state_) throw std::logic_error("barrier_sync on a null dispatch queue");
    state_->barrier_sync();
}

bool Queue::is_current() const noexcept { return state_ && state_->is_current(); }

const std::string& Queue::label() const noexcept { return state_->label(); }

Qos Queue::qos() const noexcept { return state_->qos(); }

}  // namespace quorvex::dispatch
