// Queue: serial handlers as a strand over queue_threads().
#include "platform/dispatch/queue.h"

#include "base/run_guarded.h"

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
    bool run_or_post(Task handler);
    void barrier_sync();
    bool is_current() const noexcept { return current_ == this; }

private:
    void run_turn();
    void start_turn();
    bool try_take_strand();
    void release_strand();

    // The queue whose handler this thread is running, for is_current and for
    // refusing a barrier_sync that would wait for itself.
    static thread_local const QueueState* current_;

    const std::string label_;
    const Qos qos_;
    std::mutex mutex_;             // guards pending_ and scheduled_
    std::deque<Task> pending_;     // guarded by mutex_
    // Guarded by mutex_: some thread holds the strand, that is a turn is
    // queued or running, or a caller runs a handler inline. True whenever
    // pending_ is non-empty, so a post that finds it false must start a turn;
    // false means the queue is idle.
    bool scheduled_ = false;
};

thread_local const QueueState* QueueState::current_ = nullptr;

void QueueState::post(Task handler) {
    bool was_idle = false;
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(handler));
        was_idle = !std::exchange(scheduled_, true);
    }
    if (was_idle) start_turn();
}

void QueueState::start_turn() {
    queue_threads().submit([self = shared_from_this()] { self->run_turn(); });
}

bool QueueState::try_take_strand() {
    std::lock_guard lock(mutex_);
    return !std::exchange(scheduled_, true);
}

// Gives the strand back after an inline handler. Handlers posted meanwhile
// found the strand taken and left the turn to us.
void QueueState::release_strand() {
    {
        std::lock_guard lock(mutex_);
        if (pending_.empty()) {
            scheduled_ = false;
            return;
        }
    }
    start_turn();
}

bool QueueState::run_or_post(Task handler) {
    // An idle queue has nothing queued before this handler, so running it
    // right here keeps the order a post would give, without the hop.
    if (!try_take_strand()) {
        post(std::move(handler));
        return false;
    }
    const std::shared_ptr<QueueState> self = shared_from_this();  // the handler may drop the last handle
    const QueueState* const outer = std::exchange(current_, this);
    run_guarded(handler);  // an exception is dropped, as on the shared threads
    handler = Task{};  // its captures go while the strand is still held, as in a turn
    current_ = outer;
    release_strand();
    return true;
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
                start_turn();
                break;
            }
            handler = std::move(pending_.front());
            pending_.pop_front();
        }
        run_guarded(handler);  // an exception is dropped: the handlers behind it must still run
    }
    current_ = outer;
}

void QueueState::barrier_sync() {
    if (is_current()) {
        throw std::logic_error("barrier_sync called from a handler of queue '" + label_ + "'");
    }
    {
        // Idle: every handler submitted before us has finished (and the
        // thread that ran it released the strand under this lock after
        // destroying it), so there is nothing to wait for and no hop to make.
        std::lock_guard lock(mutex_);
        if (!scheduled_) return;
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

bool Queue::run_or_post(Task handler) const {
    if (!state_) throw std::logic_error("run_or_post on a null dispatch queue");
    return state_->run_or_post(std::move(handler));
}

void Queue::barrier_sync() const {
    if (!state_) throw std::logic_error("barrier_sync on a null dispatch queue");
    state_->barrier_sync();
}

bool Queue::is_current() const noexcept { return state_ && state_->is_current(); }

const std::string& Queue::label() const noexcept { return state_->label(); }

Qos Queue::qos() const noexcept { return state_->qos(); }

}  // namespace quorvex::dispatch
