// The small module functions: cleanup, worker count, pools, in-flight count.
#include "module/module_functions.h"

#include <nanobind/nanobind.h>

#include <stdexcept>

#include "config/backend_info.h"
#include "config/config.h"
#include "interp/py_cache.h"
#include "runtime/buffer_pool.h"
#include "runtime/deadline_timer.h"
#include "interp/loop_batcher.h"
#include "runtime/worker_pool.h"

namespace nb = nanobind;

namespace quorvex {

void cleanup() {
    {
        nb::gil_scoped_release unlocked;
        WorkerPool::instance().stop();
        DeadlineTimer::instance().stop();
    }
    destroy_all_batchers();
}

int64_t debug_batcher_outstanding() {
    nb::object loop = nb::steal(PyObject_CallNoArgs(py_cache.get_running_loop));
    if (!loop.is_valid()) throw nb::python_error();
    return batcher_for_loop(loop.ptr())->in_flight.load();
}

nb::dict get_backend_info() {
    nb::dict info;
    info["platform"] = platform_name();
    bool available = dispatch_io_available();
    info["backend"] = available ? "dispatch_io" : "thread_pool";
    info["is_truly_async"] = available;
    info["description"] = available ? "Dispatch I/O (GCD) - native async I/O"
                                    : "Thread pool - fallback mode (Dispatch I/O not available)";
    return info;
}

void drain_buffer_pool() { BufferPool::instance().clear(); }

void set_worker_count(uint32_t count) {
    if (count > 128) throw std::runtime_error("worker count must be 0 (auto) or 1-128");
    requested_worker_count.exchange(count);
}

}  // namespace quorvex
