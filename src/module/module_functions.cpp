// The small module functions: cleanup, worker count, pools, in-flight count.
#include "module/module_functions.h"

#include <nanobind/nanobind.h>

#include <stdexcept>

#include "config/backend_choice.h"
#include "config/backend_info.h"
#include "config/config.h"
#include "interp/inline_budget.h"
#include "interp/loop_batcher.h"
#include "interp/loop_binding.h"
#include "interp/py_cache.h"
#include "platform/dispatch/executor.h"
#include "platform/io_uring/ring_abi.h"
#include "runtime/buffer_pool.h"
#include "runtime/deadline_timer.h"
#include "runtime/worker_pool.h"

namespace nb = nanobind;

namespace quorvex {
namespace {

std::shared_ptr<LoopBatcher> running_loop_batcher() {
    nb::object loop = running_loop();
    return batcher_for_loop(loop.ptr());
}

}  // namespace

// Work still queued on the pool is not left behind: each dropped task
// settles its operation as cancelled (OSError ECANCELED) through its loop,
// and the operations already running finish and post their results. So no
// future of a live loop stays pending. The interpreter lock is released
// meanwhile: nothing the pool runs needs it, but a task may run long.
void cleanup() {
    cleanup_rings();
    {
        nb::gil_scoped_release unlocked;
        WorkerPool& pool = WorkerPool::instance();
        pool.stop();
        pool.drop_queued();
        DeadlineTimer::instance().stop();
    }
    cleanup_batchers();
}

int64_t debug_batcher_outstanding() { return running_loop_batcher()->in_flight(); }

nb::dict debug_wakeups() {
    auto batcher = running_loop_batcher();
    nb::dict counts;
    counts["wakeups"] = batcher->queue().wakeups();
    counts["drains"] = batcher->queue().drains();
    counts["reader"] = batcher->uses_reader();
    return counts;
}

void after_fork_in_child() {
    WorkerPool::renew_after_fork();
    BufferPool::renew_after_fork();
    DeadlineTimer::renew_after_fork();
    dispatch::renew_thread_sets_after_fork();
    forget_batchers_after_fork();
    forget_inline_budget_after_fork();
}

nb::dict get_backend_info() {
    nb::dict info;
    info["platform"] = platform_name();
    BackendKind kind = selected_backend();
    bool forced = backend_from_environment().has_value();
    info["backend"] = backend_name(kind);
    info["is_truly_async"] = kind != BackendKind::thread_pool;
    switch (kind) {
        case BackendKind::io_uring:
            info["description"] = "io_uring - native async I/O (one submission ring per event loop)";
            break;
        case BackendKind::dispatch_io:
            info["description"] =
                "Dispatch I/O - native async I/O (an I/O channel per file on a serial queue)";
            break;
        case BackendKind::thread_pool:
            info["description"] = forced && dispatch_io_available()
                                      ? "Thread pool - selected by QUORVEX_BACKEND"
                                      : "Thread pool - fallback mode (Dispatch I/O not available)";
            break;
    }
    // Present only when something fell back: which backend was passed over, and why.
    if (std::string reason = fallback_reason(); !reason.empty()) info["fallback_reason"] = nb::str(reason.data(), reason.size());
    return info;
}

void force_io_uring_setup_error(int error) {
    uring::set_forced_setup_error(error);
    forget_ring_probe();
}

uint64_t ring_enter_count() noexcept {
#if QUORVEX_HAVE_IO_URING
    return uring::enter_count();
#else
    return 0;
#endif
}

void drain_buffer_pool() { BufferPool::instance().clear(); }

void set_worker_count(uint32_t count) {
    if (count > 128) throw std::runtime_error("worker count must be 0 (auto) or 1-128");
    requested_worker_count.exchange(count);
}

}  // namespace quorvex
