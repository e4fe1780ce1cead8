// FileFront: checking, planning and building each operation on the loop thread.
#include "module/file_front.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "interp/errors.h"
#include "interp/inline_budget.h"
#include "interp/loop_binding.h"
#include "interp/py_cache.h"
#include "module/file_request.h"

namespace nb = nanobind;

namespace quorvex {
namespace {

nb::object empty_bytes() { return nb::steal(PyBytes_FromStringAndSize(nullptr, 0)); }

}  // namespace

FileFront::FileFront(std::unique_ptr<NativeFile> file) noexcept
    : binding_(loop_cache()), file_(std::move(file)) {}

// A file is fixed to the loop of its first operation. Used from another
// loop, the operation is refused before it has any effect: its future could
// never be awaited there, yet the work would be done.
bool FileFront::bind_or(nb::object& early) {
    try {
        binding_.bind();
    } catch (const NoRunningLoop&) {
        early = no_running_loop_result();
        return false;
    }
    // The bound loop says it runs on this thread, and no fork came since
    // asyncio last confirmed it: the running loop is the bound one, known
    // without asking asyncio (which makes a system call to rule out a fork).
    if (confirmed_generation_ == fork_generation() && binding_.runs_on_this_thread()) {
        binding_.batcher()->note_loop_thread();
        return true;
    }
    nb::object running = running_loop_or_none();
    if (!running.is_valid()) {  // bound earlier, used now outside any loop
        early = no_running_loop_result();
        return false;
    }
    if (running.ptr() != binding_.loop()) {
        early = make_failed_future(PyExc_RuntimeError, "AsyncFile is bound to a different event loop");
        return false;
    }
    binding_.batcher()->note_loop_thread();  // confirmed: this thread runs the loop
    confirmed_generation_ = fork_generation();
    return true;
}

bool FileFront::begin(nb::object& future, nb::object& early, Abandon abandon) {
    if (!bind_or(early)) return false;
    future = abandon == Abandon::allowed ? binding_.create_abandonable_future() : binding_.create_future();
    return true;
}

nb::object FileFront::closed_check(const nb::object& future) const {
    if (file_->is_usable()) return nb::object();
    settle_error_now(future, py_cache.value_error, "I/O operation on closed file.");
    return future;
}

nb::object FileFront::illegal_seek(const nb::object& future) const {
    settle_error_now(future, os_error_class(ESPIPE), ESPIPE, std::strerror(ESPIPE));
    return future;
}

RequestPtr FileFront::barrier_request(const nb::object& future) {
    return acquire_request(file_->file_core(), binding_.batcher(), future.ptr(),
                           ResultKind::none);
}

nb::object FileFront::read(int64_t size) {
    nb::object future, early;
    if (!begin(future, early, Abandon::allowed)) return early;
    if (nb::object closed = closed_check(future); closed.is_valid()) return closed;
    FilePlan& plan = file_->file_plan();
    if (plan.stream()) return read_stream(std::move(future), nullptr, size, nb::handle());
    const PlannedRange range = plan.reserve_read(size, [this] { return file_->read_probe(); });
    return start_read(std::move(future), static_cast<uint64_t>(range.offset), static_cast<uint64_t>(range.length));
}

nb::object FileFront::read_at(int64_t offset, int64_t size) {
    nb::object future, early;
    if (!begin(future, early, Abandon::allowed)) return early;
    if (nb::object closed = closed_check(future); closed.is_valid()) return closed;
    FilePlan& plan = file_->file_plan();
    if (plan.stream()) return illegal_seek(future);
    if (offset < 0) {
        settle_error_now(future, py_cache.value_error, "negative offset not allowed");
        return future;
    }
    const int64_t planned = plan.plan_read_at(offset, size, [this] { return file_->read_probe(); });
    return start_read(std::move(future), static_cast<uint64_t>(offset), static_cast<uint64_t>(planned));
}

nb::object FileFront::start_read(nb::object future, uint64_t offset, uint64_t size) {
    if (size == 0) {
        settle_within_budget(future, empty_bytes());
        return future;
    }
    NativeFile& file = *file_;
    file.start_read(make_bytes_read_request(file.file_core(), binding_.batcher(), future, size), offset, size);
    return future;
}

// A stream read returns what the descriptor returns: no size to clip to,
// b"" only at its end of file. read(-1) reads until that end.
nb::object FileFront::read_stream(nb::object future, Py_buffer* into, int64_t size, nb::handle target) {
    NativeFile& file = *file_;
    const std::shared_ptr<LoopBatcher>& batcher = binding_.batcher();
    RequestPtr request;
    bool to_end = false;
    uint64_t length = 0;
    if (into) {
        length = static_cast<uint64_t>(into->len);
        request = make_readinto_request(file.file_core(), batcher, future, target, *into, length);
    } else if (size < 0) {
        to_end = true;
        // Above the pooled limit: heap data, which grows.
        length = std::max<uint64_t>(file.pooled_limit() + 1, 65536);
        request = make_read_request(file.file_core(), batcher, future, length, file.pooled_limit(), ResultKind::bytes);
    } else if (size == 0) {
        settle_within_budget(future, empty_bytes());
        return future;
    } else {
        length = static_cast<uint64_t>(size);
        request = make_bytes_read_request(file.file_core(), batcher, future, length);
    }
    file.start_stream_read(std::move(request), length, to_end);
    return future;
}

nb::object FileFront::readinto(nb::handle target) {
    nb::object future, early;
    if (!begin(future, early)) return early;
    if (nb::object closed = closed_check(future); closed.is_valid()) return closed;
    Py_buffer view{};
    if (PyObject_GetBuffer(target.ptr(), &view, PyBUF_WRITABLE) != 0) {
        PyErr_Clear();
        settle_error_now(future, py_cache.value_error, "readinto() requires a writable buffer");
        return future;
    }
    NativeFile& file = *file_;
    FilePlan& plan = file.file_plan();
    if (plan.stream() && view.len > 0) return read_stream(std::move(future), &view, 0, target);
    PlannedRange range;
    if (view.len > 0) range = plan.reserve_read(view.len, [&file] { return file.read_probe(); });
    const auto start = static_cast<uint64_t>(range.offset);
    const auto planned = static_cast<uint64_t>(range.length);
    if (planned == 0) {
        PyBuffer_Release(&view);
        settle_within_budget(future, nb::int_(0));
        return future;
    }
    RequestPtr request =
        make_readinto_request(file.file_core(), binding_.batcher(), future, target, view, planned);
    file.start_read(std::move(request), start, planned);
    return future;
}

nb::object FileFront::write(const Py_buffer& data, int64_t offset) {
    nb::object early;
    if (!bind_or(early)) return early;
    NativeFile& file = *file_;
    FilePlan& plan = file.file_plan();
    const bool stream = plan.stream();
    if (offset >= 0 && file.appends_now()) throw nb::value_error("write_at() does not support append mode");
    // Probed before the range is reserved: an append lands at the real end,
    // and the tracked position must follow it there.
    const bool to_end = offset < 0 && file.appends() && !stream && file.is_usable();
    const int64_t end = to_end ? file.refreshed_size() : -1;
    switch (plan.check_write(offset, data.len, end)) {
        case WriteRefusal::none: break;
        case WriteRefusal::too_long:
            PyErr_SetString(PyExc_OverflowError, "write buffer exceeds 4 GiB - 1");
            throw nb::python_error();
        case WriteRefusal::past_max_offset:
            PyErr_SetString(PyExc_OverflowError, "offset + buffer size exceeds INT64_MAX");
            throw nb::python_error();
    }
    nb::object future = binding_.create_future();
    if (nb::object closed = closed_check(future); closed.is_valid()) return closed;
    if (stream && offset >= 0) return illegal_seek(future);
    if (data.len == 0) {
        settle_within_budget(future, nb::int_(0));
        return future;
    }
    const auto length = static_cast<uint64_t>(data.len);
    const bool from_caller = !stream && file.writes_from_caller(length);
    RequestPtr request = make_write_request(file.file_core(), binding_.batcher(), future, data,
                                            file.pooled_limit(), from_caller);
    if (stream) {
        file.start_stream_write(std::move(request), length);
        return future;
    }
    const auto at = static_cast<uint64_t>(plan.reserve_write(offset, data.len, end));
    file.start_write(std::move(request), data.buf, at, length);
    return future;
}

SeekOutcome FileFront::planned_seek(int64_t offset, int32_t whence) {
    FilePlan& plan = file_->file_plan();
    return plan.seek(offset, whence, whence == 2 ? file_->refreshed_size() : 0);
}

nb::object FileFront::seek(int64_t offset, int32_t whence) {
    nb::object future, early;
    if (!begin(future, early)) return early;
    if (file_->file_plan().stream()) return illegal_seek(future);
    const SeekOutcome outcome = planned_seek(offset, whence);
    switch (outcome.refusal) {
        case SeekRefusal::none: break;
        case SeekRefusal::bad_whence:
            settle_error_now(future, py_cache.value_error, "Invalid whence value");
            return future;
        case SeekRefusal::negative:
            settle_error_now(future, py_cache.value_error, "negative seek position");
            return future;
    }
    settle_result_now(future, nb::int_(outcome.position));
    return future;
}

nb::object FileFront::tell() {
    nb::object future, early;
    if (!begin(future, early)) return early;
    FilePlan& plan = file_->file_plan();
    if (plan.stream()) return illegal_seek(future);
    settle_result_now(future, nb::int_(plan.position()));
    return future;
}

int64_t FileFront::position() const {
    const FilePlan& plan = file_->file_plan();
    if (plan.stream()) raise_os_call_error(ESPIPE);
    return plan.position();
}

int64_t FileFront::set_position(int64_t offset, int32_t whence) {
    if (file_->file_plan().stream()) raise_os_call_error(ESPIPE);
    const SeekOutcome outcome = planned_seek(offset, whence);
    if (outcome.refusal != SeekRefusal::none) raise_os_call_error(EINVAL);
    return outcome.position;
}

nb::object FileFront::flush() {
    nb::object future, early;
    if (!begin(future, early)) return early;
    if (!file_->is_usable() || !file_->file_core()) {
        settle_error_now(future, py_cache.os_error, "flush on closed file");
        return future;
    }
    file_->start_flush(barrier_request(future));
    return future;
}

nb::object FileFront::truncate(int64_t size) {
    nb::object future, early;
    if (!begin(future, early)) return early;
    if (size < 0) {
        settle_error_now(future, py_cache.value_error, "negative size not allowed");
        return future;
    }
    if (!file_->is_usable() || !file_->file_core()) {
        settle_error_now(future, os_error_class(EBADF), EBADF, "truncate failed");
        return future;
    }
    if (file_->file_plan().stream()) return illegal_seek(future);
    file_->start_truncate(barrier_request(future), size);
    return future;
}

nb::object FileFront::close() {
    nb::object early;
    if (!file_->open_now()) {
        // Already closed (or closing): a completed awaitable of the running loop.
        nb::object loop = running_loop_or_none();
        if (!loop.is_valid()) return nb::none();
        nb::object future = loop.attr(py_cache.str_create_future)();
        settle_result_now(future, nb::none());
        return future;
    }
    nb::object loop = running_loop_or_none();
    if (!loop.is_valid() || (binding_.bound() && loop.ptr() != binding_.loop()) || !bind_or(early)) {
        file_->close_impl();
        if (!loop.is_valid()) return nb::none();
        nb::object future = loop.attr(py_cache.str_create_future)();
        settle_result_now(future, nb::none());
        return future;
    }
    if (!file_->begin_closing()) return close();
    nb::object future = binding_.create_future();
    file_->start_close(barrier_request(future));
    return future;
}

}  // namespace quorvex
