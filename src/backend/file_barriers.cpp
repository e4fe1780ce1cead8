// flush, truncate and close: barriers ordered by the file's OperationGate,
// their system calls run on the worker pool.
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "backend/io_backend_base.h"
#include "interp/errors.h"
#include "interp/py_cache.h"
#include "platform/posix_io.h"

namespace nb = nanobind;

namespace quorvex {
namespace {

// Puts an adopted descriptor back at the handle's position (restore_to >= 0)
// and closes an owned one. Returns the errno of close(2), or 0; the
// descriptor is released either way, and EINTR is not retried (it is gone).
int close_descriptor(FileCore& file, int64_t restore_to) noexcept {
    if (restore_to >= 0) (void)::lseek(file.fd, static_cast<off_t>(restore_to), SEEK_SET);
    if (!file.owns_fd) return 0;
    int descriptor = file.fd_guard.release();
    return descriptor >= 0 && ::close(descriptor) != 0 ? errno : 0;
}

}  // namespace

// fsync runs on a worker once every operation issued before the flush has
// ended; operations issued after it wait only for those, not for the fsync.
nb::object IOBackendBase::flush() {
    nb::object future, early;
    if (!begin(future, early)) return early;
    if (!is_usable() || !core) {
        fail_now(future, py_cache.os_error, "flush on closed file");
        return future;
    }
    RequestPtr request = make_barrier_request(future);
    const bool sync = !plan.stream();  // a pipe or device holds nothing for fsync to write
    gate->add_barrier(may_block([release = GateRelease(gate), request = std::move(request), sync]() mutable {
        release();
        int error = sync ? sys::fsync_retrying(request->core->fd) : 0;
        finish_async(std::move(request), error, 0);
    }));
    return future;
}

// The tracked size moves at the call, like a write's; ftruncate runs on a
// worker after every operation issued before it, and later ones wait for it.
nb::object IOBackendBase::truncate(int64_t size) {
    nb::object future, early;
    if (!begin(future, early)) return early;
    if (size < 0) {
        fail_now(future, py_cache.value_error, "negative size not allowed");
        return future;
    }
    if (!is_usable() || !core) {
        fail_now(future, os_error_class(EBADF), EBADF, "truncate failed");
        return future;
    }
    if (plan.stream()) return illegal_seek(future);
    plan.truncate(size);
    RequestPtr request = make_barrier_request(future);
    gate->add_barrier([release = GateRelease(gate), request = std::move(request), size]() mutable {
        int error = sys::ftruncate_retrying(request->core->fd, size);
        release();
        finish_async(std::move(request), error, 0);
    });
    return future;
}

nb::object IOBackendBase::close() {
    nb::object early;
    if (!is_open.load()) {
        // Already closed (or closing): a completed awaitable of the running loop.
        nb::object loop = running_loop_or_none();
        if (!loop.is_valid()) return nb::none();
        nb::object future = loop.attr(py_cache.str_create_future)();
        resolve_now(future, nb::none());
        return future;
    }
    nb::object loop = running_loop_or_none();
    if (!loop.is_valid() || (bound_loop && loop.ptr() != bound_loop) || !bind_or(early)) {
        close_impl();
        if (!loop.is_valid()) return nb::none();
        nb::object future = loop.attr(py_cache.str_create_future)();
        resolve_now(future, nb::none());
        return future;
    }
    bool expected = true;
    if (!is_open.compare_exchange_strong(expected, false)) return close();
    nb::object future = binding.create_future();
    const int64_t restore_to = restore_offset ? plan.position() : -1;
    RequestPtr request = make_barrier_request(future);
    Task resources = detach_resources();
    if (!resources && core->pending.load() == 0 && !gate->blocked()) {
        // Nothing in flight, nothing queued and nothing to release off the
        // loop: closing the descriptor is one cheap system call, made here as
        // the built-in file does, instead of a round trip through the pool.
        // The outcome is still posted, not settled here: completions of
        // earlier operations may be waiting in the loop's queue, and close
        // must resolve after them.
        core->begin_operation();  // ended by the completion, as a barrier's is
        finish_async(std::move(request), close_descriptor(*request->core, restore_to), 0);
    } else {
        gate->add_barrier([release = GateRelease(gate), request = std::move(request),
                           resources = std::move(resources), restore_to]() mutable {
            if (resources) resources();
            int error = close_descriptor(*request->core, restore_to);
            release();
            finish_async(std::move(request), error, 0);
        });
    }
    core.reset();
    if (owns_fd) fd = -1;
    return future;
}

}  // namespace quorvex
