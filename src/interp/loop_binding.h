// Loop binding: attaching a file to the running event loop on first use.
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "interp/loop_batcher.h"

namespace quorvex {

/// What an operation takes from its loop: its create_future, the future
/// class to call directly (empty: call create_future) and its batcher.
struct LoopTarget {
    nanobind::object create_future;
    nanobind::object future_class;
    std::shared_ptr<LoopBatcher> batcher;
};

/// The last loop bound by any file or os call, so that further ones on the
/// same loop look nothing up on it. One per process: loop_cache().
class LoopCache {
public:
    /// `loop`'s target: the cached one while `loop` is the cached loop and
    /// its batcher is not retired, else looked up now and cached.
    /// Interpreter lock held; throws nanobind::python_error.
    LoopTarget target_for(const nanobind::object& loop);

private:
    std::mutex mutex_;       // taken after a binding's bind mutex; held only to copy fields
    nanobind::object loop_;  // guarded by mutex_
    LoopTarget target_;      // guarded by mutex_
};

/// The process's one loop cache.
LoopCache& loop_cache();

/// What bind throws when no loop runs: told apart from the other failures of
/// a first bind (no memory for the batcher, no thread for the pool), which
/// are reported as what they are.
struct NoRunningLoop : std::runtime_error {
    NoRunningLoop() : std::runtime_error("No running event loop") {}
};

/// A file's binding: fixed to the loop of its first operation. Its fields
/// are used on loop threads with the interpreter lock held.
class LoopBinding {
public:
    explicit LoopBinding(LoopCache& cache) noexcept : cache_(cache) {}

    /// Binds on first use and renews a batcher that was retired since
    /// (cleanup, or the loop closed), restarting the worker pool when it has
    /// stopped. Throws NoRunningLoop when no loop runs, and the errors of
    /// batcher creation and pool start.
    void bind();

    bool bound() const noexcept { return bound_.load(std::memory_order_acquire); }
    /// The loop bound to (borrowed), or null before the first bind.
    PyObject* loop() const noexcept { return bound() ? loop_.ptr() : nullptr; }
    /// A new future of the bound loop; throws nanobind::python_error.
    nanobind::object create_future() const;
    /// A new future of the bound loop for an operation whose waiter may
    /// abandon it (a read into a buffer of ours): a trio run's task then
    /// leaves it at once when cancelled, and its completion is dropped.
    /// asyncio's futures are as create_future makes them.
    nanobind::object create_abandonable_future() const;
    const std::shared_ptr<LoopBatcher>& batcher() const noexcept { return batcher_; }
    /// Whether the bound loop runs on the calling thread now, as the loop
    /// itself says (asyncio's own loops); false when it cannot tell. No
    /// error may be pending; none is left.
    bool runs_on_this_thread() const noexcept;

private:
    void bind_first_time();
    void refresh_batcher();

    LoopCache& cache_;
    std::atomic<bool> bound_{false};
    std::mutex bind_mutex_;  // serialises the first bind
    nanobind::object loop_;
    nanobind::object create_future_;
    nanobind::object future_class_;  // called as future_class_(loop=loop_) when set
    bool tells_its_thread_ = false;  // the loop's _thread_id names the thread running it
    bool found_loop_ = false;  // the loop finder's (a trio run's), not asyncio's
    std::shared_ptr<LoopBatcher> batcher_;
};

/// The running loop, or an empty object (the interpreter's error cleared).
/// asyncio's running loop first; only where there is none is the package's
/// loop finder asked (the loop-like object of a trio run on this thread).
nanobind::object running_loop_or_none();
/// The running loop, as running_loop_or_none finds it; throws asyncio's
/// RuntimeError ("no running event loop") as nanobind::python_error when
/// there is none.
nanobind::object running_loop();
/// Sets the finder running_loop_or_none asks when asyncio has no running
/// loop, and the class of the loops it finds (None unsets them).
void set_loop_finder(nanobind::handle finder, nanobind::handle loop_type);
/// Whether `loop` is of the class of the loops the loop finder finds (a trio run's).
bool is_found_loop(PyObject* loop) noexcept;

/// Starts the process-wide worker pool unless it runs (one atomic load when
/// it does). Throws std::bad_alloc when not even its first thread can be
/// made for want of memory or threads (EAGAIN, ENOMEM), std::system_error
/// for any other refusal.
void ensure_worker_pool();

/// A future of the running loop already failed with `cls(message)`, or an
/// empty object when no loop runs (the interpreter's error cleared).
/// Throws nanobind::python_error when the loop cannot make a future.
nanobind::object make_failed_future(PyObject* cls, const char* message);

/// The outcome of an operation whose binding failed: a future failed with
/// ValueError "No running event loop", or that ValueError raised when no
/// loop runs at all.
nanobind::object no_running_loop_result();

/// Settles `future` (made by the call, so never cancelled yet) with the
/// result `value` / the error `exception`, now, on the loop thread. Throws
/// nanobind::python_error when the future refuses.
void settle_result_now(const nanobind::object& future, nanobind::handle value);
void settle_error_now(const nanobind::object& future, nanobind::handle exception);
/// Fails `future` with cls(message) or cls(error, message).
void settle_error_now(const nanobind::object& future, PyObject* cls, const char* message);
void settle_error_now(const nanobind::object& future, PyObject* cls, int error, const char* message);

}  // namespace quorvex
