// The data and position operations every backend shares: planning on the loop thread.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <mutex>

#include "backend/io_backend_base.h"
#include "interp/errors.h"
#include "interp/py_cache.h"

namespace nb = nanobind;

namespace quorvex {
namespace {

constexpr int64_t kMaxWriteLength = int64_t{1} << 32;
constexpr int64_t kMaxPosition = std::numeric_limits<int64_t>::max();

nb::object empty_bytes() { return nb::steal(PyBytes_FromStringAndSize(nullptr, 0)); }

// Reads are planned against the tracked size, an upper bound kept without a
// system call, so a read inside it costs nothing more. A read the tracked
// size would clip (or one to the end) looks at the real size first: another
// process may have appended, or a truncate that moved the tracked size may
// have failed. Not while a barrier waits: a truncate queued there has not
// reached the file yet, and reads issued after it see what it leaves.
bool worth_a_refresh(int64_t size, int64_t planned, const OperationGate& gate) noexcept {
    return (size < 0 || planned < size) && !gate.blocked();
}

}  // namespace

void IOBackendBase::reserve_read(int64_t size, int64_t& start, int64_t& planned) {
    for (bool refreshed = false;; refreshed = true) {
        {
            std::lock_guard lock(pos_mutex);
            start = position;
            planned = plan_read(start, size);
            if (refreshed || !worth_a_refresh(size, planned, *gate)) {
                position += planned;
                return;
            }
        }
        grow_to(refreshed_size());
    }
}

void IOBackendBase::grow_to(int64_t size) {
    std::lock_guard lock(pos_mutex);
    if (size > file_size) file_size = size;
}

nb::object IOBackendBase::read(int64_t size) {
    nb::object future, early;
    if (!begin(future, early)) return early;
    if (nb::object closed = closed_check(future); closed.is_valid()) return closed;
    if (stream) return read_stream(std::move(future), nullptr, size, nb::handle());
    int64_t start = 0, planned = 0;
    reserve_read(size, start, planned);
    return start_read(std::move(future), static_cast<uint64_t>(start), static_cast<uint64_t>(planned));
}

nb::object IOBackendBase::read_at(int64_t offset, int64_t size) {
    nb::object future, early;
    if (!begin(future, early)) return early;
    if (nb::object closed = closed_check(future); closed.is_valid()) return closed;
    if (stream) return illegal_seek(future);
    if (offset < 0) {
        fail_now(future, py_cache.value_error, "negative offset not allowed");
        return future;
    }
    int64_t planned = 0;
    for (bool refreshed = false;; refreshed = true) {
        {
            std::lock_guard lock(pos_mutex);
            planned = plan_read(offset, size);
        }
        if (refreshed || !worth_a_refresh(size, planned, *gate)) break;
        grow_to(refreshed_size());
    }
    return start_read(std::move(future), static_cast<uint64_t>(offset), static_cast<uint64_t>(planned));
}

nb::object IOBackendBase::start_read(nb::object future, uint64_t offset, uint64_t size) {
    if (size == 0) {
        resolve_now(future, empty_bytes());
        return future;
    }
    RequestPtr request = make_bytes_read_request(size, future);
    if (gate->blocked()) {
        Task start = deferred_read(std::move(request), offset, size, false);
        if (gate->defer(start)) return future;
        start();
        return future;
    }
    core->begin_operation();
    dispatch_read(std::move(request), offset, size, true);
    return future;
}

// A stream read returns what the descriptor returns: no size to clip to,
// b"" only at its end of file. read(-1) reads until that end.
nb::object IOBackendBase::read_stream(nb::object future, Py_buffer* into, int64_t size, nb::handle target) {
    RequestPtr request;
    bool to_end = false;
    uint64_t length = 0;
    if (into) {
        length = static_cast<uint64_t>(into->len);
        request = make_readinto_request(target, *into, length, future);
    } else if (size < 0) {
        to_end = true;
        length = std::max<uint64_t>(buffer_size + 1, 65536);  // above buffer_size: heap data, which grows
        request = make_read_request(length, future, ResultKind::bytes);
    } else if (size == 0) {
        resolve_now(future, empty_bytes());
        return future;
    } else {
        length = static_cast<uint64_t>(size);
        request = make_bytes_read_request(length, future);
    }
    start_or_defer(deferred_read(std::move(request), 0, length, to_end));
    return future;
}

nb::object IOBackendBase::readinto(nb::handle target) {
    nb::object future, early;
    if (!begin(future, early)) return early;
    if (nb::object closed = closed_check(future); closed.is_valid()) return closed;
    Py_buffer view{};
    if (PyObject_GetBuffer(target.ptr(), &view, PyBUF_WRITABLE) != 0) {
        PyErr_Clear();
        fail_now(future, py_cache.value_error, "readinto() requires a writable buffer");
        return future;
    }
    if (stream && view.len > 0) return read_stream(std::move(future), &view, 0, target);
    int64_t start = 0, planned = 0;
    if (view.len > 0) reserve_read(view.len, start, planned);
    if (planned == 0) {
        PyBuffer_Release(&view);
        resolve_now(future, nb::int_(0));
        return future;
    }
    RequestPtr request = make_readinto_request(target, view, static_cast<uint64_t>(planned), future);
    if (gate->blocked()) {
        start_or_defer(deferred_read(std::move(request), static_cast<uint64_t>(start),
                                     static_cast<uint64_t>(planned), false));
        return future;
    }
    core->begin_operation();
    dispatch_read(std::move(request), static_cast<uint64_t>(start), static_cast<uint64_t>(planned), false);
    return future;
}

nb::object IOBackendBase::write(const Py_buffer& data, int64_t offset) {
    nb::object early;
    if (!bind_or(early)) return early;
    if (offset >= 0) {
        int status = fd == -1 ? -1 : ::fcntl(fd, F_GETFL);
        if (append || (status != -1 && (status & O_APPEND)))
            throw nb::value_error("write_at() does not support append mode");
    }
    if (data.len >= kMaxWriteLength) {
        PyErr_SetString(PyExc_OverflowError, "write buffer exceeds 4 GiB - 1");
        throw nb::python_error();
    }
    // Refreshed before the range is reserved: an append lands at the real
    // end, and the tracked position must follow it there.
    const bool to_end = offset < 0 && appends() && !stream && is_usable();
    const int64_t real_size = to_end ? refreshed_size() : 0;
    if (offset < 0 && !stream) {
        std::lock_guard lock(pos_mutex);
        int64_t base = to_end ? std::max(file_size, real_size) : position;
        if (base > kMaxPosition - data.len) {
            PyErr_SetString(PyExc_OverflowError, "offset + buffer size exceeds INT64_MAX");
            throw nb::python_error();
        }
    }
    nb::object future = binding.create_future();
    if (nb::object closed = closed_check(future); closed.is_valid()) return closed;
    if (stream && offset >= 0) return illegal_seek(future);
    if (data.len == 0) {
        resolve_now(future, nb::int_(0));
        return future;
    }
    if (stream) {
        RequestPtr request = make_write_request(data, future);
        start_or_defer(deferred_write(std::move(request), 0, static_cast<uint64_t>(data.len)));
        return future;
    }
    int64_t write_offset = offset;
    {
        std::lock_guard lock(pos_mutex);
        if (to_end && real_size > file_size) file_size = real_size;
        if (offset < 0) {
            // An adopted descriptor with O_APPEND lands at the end whatever the
            // mode said; the tracked position must follow it there.
            write_offset = appends() ? file_size : position;
            position = write_offset + data.len;
        }
        if (write_offset + data.len > file_size) file_size = write_offset + data.len;
    }
    if (gate->blocked()) {
        RequestPtr request = make_write_request(data, future);
        start_or_defer(deferred_write(std::move(request), static_cast<uint64_t>(write_offset),
                                      static_cast<uint64_t>(data.len)));
        return future;
    }
    dispatch_write(data, future, static_cast<uint64_t>(write_offset));
    return future;
}

nb::object IOBackendBase::seek(int64_t offset, int32_t whence) {
    nb::object future, early;
    if (!begin(future, early)) return early;
    if (stream) return illegal_seek(future);
    // The end is where the file ends now, not where it ended at open.
    const int64_t real_size = whence == 2 ? refreshed_size() : 0;
    int64_t target = 0;
    {
        std::lock_guard lock(pos_mutex);
        if (whence == 2) file_size = real_size;
        int64_t base = whence == 0 ? 0 : whence == 1 ? position : whence == 2 ? file_size : -1;
        if (base < 0) {
            fail_now(future, py_cache.value_error, "Invalid whence value");
            return future;
        }
        if (__builtin_add_overflow(base, offset, &target) || target < 0) {
            fail_now(future, py_cache.value_error, "negative seek position");
            return future;
        }
        position = target;
    }
    resolve_now(future, nb::int_(target));
    return future;
}

nb::object IOBackendBase::tell() {
    nb::object future, early;
    if (!begin(future, early)) return early;
    if (stream) return illegal_seek(future);
    int64_t current = 0;
    {
        std::lock_guard lock(pos_mutex);
        current = position;
    }
    resolve_now(future, nb::int_(current));
    return future;
}

}  // namespace quorvex
