// Loop binding: attaching a backend to the running event loop on first use.
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "interp/loop_batcher.h"

namespace quorvex {

/// The last loop bound by any backend of one class, so that further files of
/// the same loop bind without looking anything up on it.
struct LoopCache {
    std::mutex mutex;  // taken after a backend's bind mutex; held only to copy fields
    nanobind::object loop;           // guarded by mutex
    nanobind::object create_future;  // guarded by mutex
    nanobind::object future_class;   // guarded by mutex; empty: call create_future
    std::shared_ptr<LoopBatcher> batcher;  // guarded by mutex
};

/// What bind throws when no loop runs: told apart from the other failures of
/// a first bind (no memory for the batcher, no thread for the pool), which
/// are reported as what they are.
struct NoRunningLoop : std::runtime_error {
    NoRunningLoop() : std::runtime_error("No running event loop") {}
};

/// A backend's binding: fixed to the loop of its first operation. Its fields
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
    /// A new future of the bound loop; throws nanobind::python_error.
    nanobind::object create_future() const;
    const std::shared_ptr<LoopBatcher>& batcher() const noexcept { return batcher_; }
    /// Whether the bound loop runs on the calling thread now, as the loop
    /// itself says (asyncio's own loops); false when it cannot tell. No
    /// error may be pending; none is left.
    bool runs_on_this_thread() const noexcept;

private:
    void bind_first_time();
    void refresh_batcher();
    void remember_in_cache(const nanobind::object& loop, const nanobind::object& create_future,
                           const nanobind::object& future_class, const std::shared_ptr<LoopBatcher>& batcher);

    LoopCache& cache_;
    std::atomic<bool> bound_{false};
    std::mutex bind_mutex_;  // serialises the first bind
    nanobind::object loop_;
    nanobind::object create_future_;
    nanobind::object future_class_;  // called as future_class_(loop=loop_) when set
    bool tells_its_thread_ = false;  // the loop's _thread_id names the thread running it
    std::shared_ptr<LoopBatcher> batcher_;
};

/// The running loop, or an empty object (the interpreter's error cleared).
nanobind::object running_loop_or_none();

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
