// ThreadSet: lazily started, never-joined threads serving a FIFO of tasks.
#include "platform/dispatch/executor.h"

#include "platform/signal_mask.h"
#include "base/fork_fresh.h"
#include "base/no_destroy.h"
#include "base/run_guarded.h"

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <thread>
#include <utility>

namespace quorvex::dispatch {
namespace {

// The set whose thread is running here; null on every other thread.
thread_local ThreadSet* tls_owner = nullptr;

void name_current_thread([[maybe_unused]] const char* name) noexcept {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), name);  // only a debugging aid: elsewhere threads stay unnamed
#endif
}

// The thread sets are never destroyed: their threads may still be inside a
// handler while static destructors run at process exit, and joining them
// there could hang the exit on a handler waiting for something that is
// already gone. Leaving the sets (and their parked threads) to the end of the
// process is safe because the module is unloaded only at interpreter exit.
template <typename T>
using Immortal = NoDestroy<T>;

// A thread that has just finished a task looks for the next one this long
// before it sleeps. Work comes in chains (a read's piece posted to its queue,
// the caller's next read after a completion), and waking a sleeping thread
// costs tens of microseconds on an idle machine: far more than a cached
// pread. The look yields the core at every turn, so a busy machine loses
// little to it.
constexpr auto kLookBeforeSleeping = std::chrono::microseconds(50);

unsigned cores() noexcept { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

ThreadSet::ThreadSet(const char* name, unsigned thread_limit)
    : name_(name), thread_limit_(std::max(1u, thread_limit)) {}

void ThreadSet::ensure_started() {
    std::lock_guard lock(mutex_);
    if (threads_ == 0) start_thread_locked();
}

void ThreadSet::submit(Task task) {
    bool wake = true;
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        queued_.store(tasks_.size(), std::memory_order_relaxed);
        // A looking thread re-checks tasks_ under the lock before it sleeps,
        // so a lone task is safe with it and a sleeper need not be woken.
        wake = !looking_ || tasks_.size() > 1;
        maybe_start_thread_locked();
    }
    if (wake) work_available_.notify_one();
}

unsigned ThreadSet::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

bool ThreadSet::wait_for_thread_count_at_most(unsigned count, TimePoint deadline) const {
    std::unique_lock lock(mutex_);
    return thread_exited_.wait_until(lock, deadline, [&] { return threads_ <= count; });
}

bool ThreadSet::owns_current_thread() const noexcept { return tls_owner == this; }

void ThreadSet::maybe_start_thread_locked() noexcept {
    if (tasks_.size() <= idle_ || threads_ >= thread_limit_ + blocked_) return;
    try {
        start_thread_locked();
    } catch (...) {
        // The threads already running will get to the task; one fewer thread
        // only costs parallelism.
    }
}

void ThreadSet::start_thread_locked() {
    sys::AsyncSignalsBlocked inherited_mask;
    std::thread thread(&ThreadSet::worker_loop, this);
    ++threads_;
    thread.detach();  // never joined: the set outlives every static destructor
}

void ThreadSet::worker_loop() {
    tls_owner = this;
    name_current_thread(name_);
    std::unique_lock lock(mutex_);
    bool just_ran = false;
    while (!surplus_locked()) {
        if (tasks_.empty()) {
            if (std::exchange(just_ran, false) && !looking_) {
                look_for_work(lock);
                continue;
            }
            ++idle_;
            work_available_.wait(lock, [this] { return !tasks_.empty() || surplus_locked(); });
            --idle_;
            continue;
        }
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        queued_.store(tasks_.size(), std::memory_order_relaxed);
        lock.unlock();
        run_guarded(task);
        task = Task{};  // the task's captures are destroyed outside the lock
        just_ran = true;
        lock.lock();
    }
    --threads_;
    if (!tasks_.empty()) work_available_.notify_one();
    thread_exited_.notify_all();
}

void ThreadSet::look_for_work(std::unique_lock<std::mutex>& lock) {
    ++idle_;  // a task submitted meanwhile is ours: no new thread for it
    looking_ = true;
    lock.unlock();
    const TimePoint give_up = Clock::now() + kLookBeforeSleeping;
    while (queued_.load(std::memory_order_relaxed) == 0 && Clock::now() < give_up) {
        std::this_thread::yield();
    }
    lock.lock();
    looking_ = false;
    --idle_;
}

ThreadSet::BlockingScope::BlockingScope() noexcept : set_(tls_owner) {
    if (set_ == nullptr) return;
    std::lock_guard lock(set_->mutex_);
    ++set_->blocked_;
    set_->maybe_start_thread_locked();
}

ThreadSet::BlockingScope::~BlockingScope() {
    if (set_ == nullptr) return;
    bool surplus = false;
    {
        std::lock_guard lock(set_->mutex_);
        --set_->blocked_;
        surplus = set_->surplus_locked();
    }
    if (surplus) set_->work_available_.notify_all();
}

namespace {

ForkFresh<ThreadSet>& queue_set() {
    static Immortal<ForkFresh<ThreadSet>> set(
        [] { return std::make_unique<ThreadSet>("qvx-queue", std::clamp(cores(), 2u, 8u)); });
    return set.get();
}

ForkFresh<ThreadSet>& io_set() {
    static Immortal<ForkFresh<ThreadSet>> set(
        [] { return std::make_unique<ThreadSet>("qvx-io", std::clamp(cores(), 4u, 8u)); });
    return set.get();
}

}  // namespace

ThreadSet& queue_threads() { return queue_set().get(); }

ThreadSet& io_threads() { return io_set().get(); }

void renew_thread_sets_after_fork() {
    queue_set().renew();
    io_set().renew();
}

}  // namespace quorvex::dispatch
