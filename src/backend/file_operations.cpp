// The file operations both backends share: planning on the loop thread.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

#include "backend/io_backend_base.h"
#include "interp/py_cache.h"

namespace nb = nanobind;

namespace quorvex {
namespace {

constexpr int64_t kMaxWriteLength = int64_t{1} << 32;

nb::object empty_bytes() { return nb::steal(PyBytes_FromStringAndSize(nullptr, 0)); }

}  // namespace

nb::object IOBackendBase::read(int64_t size) {
    nb::object future, early;
    if (!begin(future, early)) return early;
    if (nb::object closed = closed_check(future); closed.is_valid()) return closed;
    int64_t start = 0, planned = 0;
    {
        std::lock_guard lock(pos_mutex);
        start = position;
        planned = plan_read(start, size);
        position += planned;
    }
    return start_read(std::move(future), static_cast<uint64_t>(start), static_cast<uint64_t>(planned));
}

nb::object IOBackendBase::read_at(int64_t offset, int64_t size) {
    nb::object future, early;
    if (!begin(future, early)) return early;
    if (nb::object closed = closed_check(future); closed.is_valid()) return closed;
    if (offset < 0) {
        fail_now(future, py_cache.value_error, "negative offset not allowed");
        return future;
    }
    int64_t planned = 0;
    {
        std::lock_guard lock(pos_mutex);
        planned = plan_read(offset, size);
    }
    return start_read(std::move(future), static_cast<uint64_t>(offset), static_cast<uint64_t>(planned));
}

nb::object IOBackendBase::start_read(nb::object future, uint64_t offset, uint64_t size) {
    if (size == 0) {
        resolve_now(future, empty_bytes());
        return future;
    }
    RequestPtr request = make_bytes_read_request(size, future);
    core->begin_operation();
    dispatch_read(std::move(request), offset, size, true);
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
    int64_t start = 0, planned = 0;
    if (view.len > 0) {
        std::lock_guard lock(pos_mutex);
        start = position;
        planned = plan_read(start, view.len);
        position += planned;
    }
    if (planned == 0) {
        PyBuffer_Release(&view);
        resolve_now(future, nb::int_(0));
        return future;
    }
    RequestPtr request = make_readinto_request(target, view, static_cast<uint64_t>(planned), future);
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
    nb::object future = binding.create_future();
    if (nb::object closed = closed_check(future); closed.is_valid()) return closed;
    if (data.len == 0) {
        resolve_now(future, nb::int_(0));
        return future;
    }
    int64_t write_offset = offset;
    {
        std::lock_guard lock(pos_mutex);
        if (offset < 0) {
            // An adopted descriptor with O_APPEND lands at the end whatever the
            // mode said; the tracked position must follow it there.
            write_offset = appends() ? file_size : position;
            position = write_offset + data.len;
        }
        if (write_offset + data.len > file_size) file_size = write_offset + data.len;
    }
    dispatch_write(data, future, static_cast<uint64_t>(write_offset));
    return future;
}

nb::object IOBackendBase::seek(int64_t offset, int32_t whence) {
    nb::object future, early;
    if (!begin(future, early)) return early;
    int64_t target = 0;
    {
        std::lock_guard lock(pos_mutex);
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
    int64_t current = 0;
    {
        std::lock_guard lock(pos_mutex);
        current = position;
    }
    resolve_now(future, nb::int_(current));
    return future;
}

nb::object IOBackendBase::flush() {
    nb::object future, early;
    if (!begin(future, early)) return early;
    if (!is_usable()) {
        fail_now(future, py_cache.os_error, "flush on closed file");
    } else if (::fsync(fd) != 0) {
        fail_now(future, py_cache.os_error, errno, "fsync failed");
    } else {
        resolve_now(future, nb::none());
    }
    return future;
}

nb::object IOBackendBase::truncate(int64_t size) {
    nb::object future, early;
    if (!begin(future, early)) return early;
    if (size < 0) {
        fail_now(future, py_cache.value_error, "negative size not allowed");
    } else if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        fail_now(future, py_cache.os_error, errno, "truncate failed");
    } else {
        {
            std::lock_guard lock(pos_mutex);
            file_size = size;
            if (position > size) position = size;
        }
        resolve_now(future, nb::none());
    }
    return future;
}

nb::object IOBackendBase::close() {
    if (binding.bound()) {
        nb::object future = binding.create_future();
        close_impl();
        resolve_now(future, nb::none());
        return future;
    }
    nb::object loop = running_loop_or_none();
    if (!loop.is_valid()) {
        close_impl();
        return nb::none();
    }
    PyObject* raw = PyObject_CallMethodNoArgs(loop.ptr(), py_cache.str_create_future);
    if (!raw) {
        close_impl();
        throw nb::python_error();
    }
    nb::object future = nb::steal(raw);
    resolve_now(future, nb::none());
    close_impl();
    return future;
}

}  // namespace quorvex
