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
#include "base/no_destroy.h"
#include "module/file_request.h"

namespace nb = nanobind;

namespace quorvex {
namespace {

nb::object empty_bytes() { return nb::steal(PyBytes_FromStringAndSize(nullptr, 0)); }

// The last loop bound by any file of a kind, one cache per kind.
LoopCache& loop_cache(BackendKind kind) {
    // The kind's value is used as the array index below, so thread_pool at 2 goes with three
    // slots. A kind added after it needs a larger array as well as a new number here.
    static_assert(static_cast<size_t>(BackendKind::thread_pool) == 2, "one cache per kind");
    static NoDestroy<LoopCache> caches[3];
    return caches[static_cast<size_t>(kind)].get();
}

}  // namespace

// The kind is read before the pointer is moved from. Members are initialised in the order the
// class declares them, whatever the order written here, so the backend pointer has to stay
// declared after binding_.
FileFront::FileFront(std::unique_ptr<NativeFile> backend) noexcept
    : binding_(loop_cache(backend->kind())), backend_(std::move(backend)) {}

// A file is fixed to the loop of its first operation. Used from another
// loop, the operation is refused before it has any effect: its future could
// never be awaited there, yet the work would be done.
bool FileFront::bind_or(nb::object& early) {
    try {
        binding_.bind();
    } catch (const NoRunningLoop&) {
        // The failure becomes the operation's return value instead of an exception: each caller
        // hands `early` straight back.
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
    // The slower path: the first operation, the first one after a fork, or a call from a thread
    // the bound loop does not run on.
    nb::object running = running_loop_or_none();
    if (!running.is_valid()) {  // bound earlier, used now outside any loop
        early = no_running_loop_result();
        return false;
    }
    // The first confirmed loop is remembered by address, and later calls are compared with it by
    // identity.
    if (!bound_loop_) {
        bound_loop_ = running.ptr();
    } else if (running.ptr() != bound_loop_) {
        early = make_failed_future(PyExc_RuntimeError, "AsyncFile is bound to a different event loop");
        return false;
    }
    binding_.batcher()->note_loop_thread();  // confirmed: this thread runs the loop
    // Recorded only once the checks above have passed, so a refused call never opens the short
    // path for the next one.
    confirmed_generation_ = fork_generation();
    return true;
}

// Exactly one of the two outputs matters to the caller: `future` when this returns true, `early`
// when it returns false.
bool FileFront::begin(nb::object& future, nb::object& early) {
    if (!bind_or(early)) return false;
    future = binding_.create_future();
    return true;
}

// An empty object means the file is usable and the caller goes on. Otherwise the returned future
// has already failed, so the error shows when it is awaited and not at the call.
nb::object FileFront::closed_check(const nb::object& future) const {
    if (backend_->is_usable()) return nb::object();
    settle_error_now(future, py_cache.value_error, "I/O operation on closed file.");
    return future;
}

nb::object FileFront::illegal_seek(const nb::object& future) const {
    settle_error_now(future, os_error_class(ESPIPE), ESPIPE, std::strerror(ESPIPE));
    return future;
}

// The request carries no data, and ResultKind::none turns a successful result into None.
// acquire_request has already counted the operation in the batcher, so the request must be handed
// on to the backend.
RequestPtr FileFront::barrier_request(const nb::object& future) {
    return acquire_request(backend_->file_core(), binding_.batcher(), future.ptr(),
                           ResultKind::none);
}

nb::object FileFront::read(int64_t size) {
    nb::object future, early;
    if (!begin(future, early)) return early;
    if (nb::object closed = closed_check(future); closed.is_valid()) return closed;
    FilePlan& plan = backend_->file_plan();
    // Streams branch off before anything is reserved, with the size still signed: a negative one
    // means reading to the end.
    if (plan.stream()) return read_stream(std::move(future), nullptr, size, nb::handle());
    // The probe is passed as a callable, so it costs nothing unless the plan calls it.
    const PlannedRange range = plan.reserve_read(size, [this] { return backend_->read_probe(); });
    return start_read(std::move(future), static_cast<uint64_t>(range.offset), static_cast<uint64_t>(range.length));
}

nb::object FileFront::read_at(int64_t offset, int64_t size) {
    nb::object future, early;
    if (!begin(future, early)) return early;
    if (nb::object closed = closed_check(future); closed.is_valid()) return closed;
    FilePlan& plan = backend_->file_plan();
    if (plan.stream()) return illegal_seek(future);
    // Must come before the cast to unsigned below, where -1 would turn into 18446744073709551615.
    if (offset < 0) {
        settle_error_now(future, py_cache.value_error, "negative offset not allowed");
        return future;
    }
    const int64_t planned = plan.plan_read_at(offset, size, [this] { return backend_->read_probe(); });
    return start_read(std::move(future), static_cast<uint64_t>(offset), static_cast<uint64_t>(planned));
}

nb::object FileFront::start_read(nb::object future, uint64_t offset, uint64_t size) {
    // Nothing to transfer, so no request is made and the backend is not involved.
    if (size == 0) {
        settle_within_budget(future, empty_bytes());
        return future;
    }
    NativeFile& file = *backend_;
    // The bytes object is allocated at its full size here and filled directly. If fewer bytes
    // arrive, make_result shortens it when the request settles. A failed allocation raises from
    // the call itself, and the future is dropped.
    file.start_read(make_bytes_read_request(file.file_core(), binding_.batcher(), future, size), offset,
                    size, true);
    return future;
}

// A stream read returns what the descriptor returns: no size to clip to,
// b"" only at its end of file. read(-1) reads until that end.
nb::object FileFront::read_stream(nb::object future, Py_buffer* into, int64_t size, nb::handle target) {
    NativeFile& file = *backend_;
    const std::shared_ptr<LoopBatcher>& batcher = binding_.batcher();
    RequestPtr request;
    bool to_end = false;
    uint64_t length = 0;
    // Tested before the size, because readinto passes size 0 along with its view; the other order
    // would answer it with empty bytes.
    if (into) {
        // Taken now because the factory on the next line takes the view over and leaves a zeroed
        // one behind.
        length = static_cast<uint64_t>(into->len);
        request = make_readinto_request(file.file_core(), batcher, future, target, *into, length);
    } else if (size < 0) {
        to_end = true;
        // Above the pooled limit: heap data, which grows.
        length = std::max<uint64_t>(file.pooled_limit() + 1, 65536);
        // make_read_request uses heap data only when the length is greater than the limit, hence
        // the added 1. With a limit of 1048576 the length is 1048577; with a limit of 4096 it is
        // 65536.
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
        // The exporter's own exception is replaced by the ValueError in the future. Left pending,
        // it would clash with the normal return of a result.
        PyErr_Clear();
        settle_error_now(future, py_cache.value_error, "readinto() requires a writable buffer");
        return future;
    }
    NativeFile& file = *backend_;
    FilePlan& plan = file.file_plan();
    // read_stream takes over the view, so it is not released here. An empty buffer does not go
    // this way, and no zero-length stream read is started.
    if (plan.stream() && view.len > 0) return read_stream(std::move(future), &view, 0, target);
    PlannedRange range;
    if (view.len > 0) range = plan.reserve_read(view.len, [&file] { return file.read_probe(); });
    const auto start = static_cast<uint64_t>(range.offset);
    const auto planned = static_cast<uint64_t>(range.length);
    if (planned == 0) {
        // No request will own the view on this path, so it is released here, before the future
        // resolves. Otherwise an object such as a bytearray would stay exported and could not be
        // resized.
        PyBuffer_Release(&view);
        settle_within_budget(future, nb::int_(0));
        return future;
    }
    // From here the view belongs to the request. The factory releases it even when it throws, so
    // releasing it here too would be wrong.
    RequestPtr request =
        make_readinto_request(file.file_core(), binding_.batcher(), future, target, view, planned);
    file.start_read(std::move(request), start, planned, false);
    return future;
}

nb::object FileFront::write(const Py_buffer& data, int64_t offset) {
    nb::object early;
    // Only binds; the future is made further down, because the refusals in between are raised at
    // the call.
    if (!bind_or(early)) return early;
    NativeFile& file = *backend_;
    FilePlan& plan = file.file_plan();
    const bool stream = plan.stream();
    if (offset >= 0 && file.appends_now()) throw nb::value_error("write_at() does not support append mode");
    // Probed before the range is reserved: an append lands at the real end,
    // and the tracked position must follow it there.
    const bool to_end = offset < 0 && file.appends() && !stream && file.is_usable();
    // The same `end` goes to check_write and to reserve_write, so the range checked is the range
    // reserved. It is -1 when the write does not append.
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
    // Comes after the argument checks: an overlong write to a closed file raises OverflowError
    // instead of returning a failed future.
    if (nb::object closed = closed_check(future); closed.is_valid()) return closed;
    if (stream && offset >= 0) return illegal_seek(future);
    if (data.len == 0) {
        settle_within_budget(future, nb::int_(0));
        return future;
    }
    const auto length = static_cast<uint64_t>(data.len);
    // Such a request holds no data of its own; the transport copies from data.buf during
    // start_write. start_stream_write is given no pointer to the caller's data, so a stream's
    // request must always hold it.
    const bool from_caller = !stream && file.writes_from_caller(length);
    RequestPtr request = make_write_request(file.file_core(), binding_.batcher(), future, data,
                                            file.pooled_limit(), from_caller);
    if (stream) {
        file.start_stream_write(std::move(request), length);
        return future;
    }
    // Reserved only after the request exists: if making it throws, no range has been taken for a
    // write that will never run.
    const auto at = static_cast<uint64_t>(plan.reserve_write(offset, data.len, end));
    file.start_write(std::move(request), data.buf, at, length);
    return future;
}

// No request is made: the plan works out the position and the future is settled before this
// returns. Only whence 2 asks the backend for the file's size.
nb::object FileFront::seek(int64_t offset, int32_t whence) {
    nb::object future, early;
    if (!begin(future, early)) return early;
    FilePlan& plan = backend_->file_plan();
    if (plan.stream()) return illegal_seek(future);
    // The end is where the file ends now, not where it ended at open.
    const SeekOutcome outcome = plan.seek(offset, whence, whence == 2 ? backend_->refreshed_size() : 0);
    // Unlike the refusals in write, these travel through the future.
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
    FilePlan& plan = backend_->file_plan();
    if (plan.stream()) return illegal_seek(future);
    // Answered from the plan, without asking the descriptor.
    settle_result_now(future, nb::int_(plan.position()));
    return future;
}

nb::object FileFront::flush() {
    nb::object future, early;
    if (!begin(future, early)) return early;
    // The core is tested as well because barrier_request puts it in the request.
    if (!backend_->is_usable() || !backend_->file_core()) {
        settle_error_now(future, py_cache.os_error, "flush on closed file");
        return future;
    }
    backend_->start_flush(barrier_request(future));
    return future;
}

nb::object FileFront::truncate(int64_t size) {
    nb::object future, early;
    if (!begin(future, early)) return early;
    // Tested before the file's state, so a negative size gives ValueError even on a closed file.
    if (size < 0) {
        settle_error_now(future, py_cache.value_error, "negative size not allowed");
        return future;
    }
    if (!backend_->is_usable() || !backend_->file_core()) {
        settle_error_now(future, os_error_class(EBADF), EBADF, "truncate failed");
        return future;
    }
    if (backend_->file_plan().stream()) return illegal_seek(future);
    backend_->start_truncate(barrier_request(future), size);
    return future;
}

nb::object FileFront::close() {
    nb::object early;
    if (!backend_->open_now()) {
        // Already closed (or closing): a completed awaitable of the running loop.
        nb::object loop = running_loop_or_none();
        // Without a running loop there is nothing to make a future with, so the caller gets a
        // plain None.
        if (!loop.is_valid()) return nb::none();
        nb::object future = loop.attr(py_cache.str_create_future)();
        settle_result_now(future, nb::none());
        return future;
    }
    nb::object loop = running_loop_or_none();
    // The order matters: bind_or comes last because it can bind a file that has not been used yet,
    // and it should do so only when a loop is running and is not a foreign one.
    if (!loop.is_valid() || (bound_loop_ && loop.ptr() != bound_loop_) || !bind_or(early)) {
        // Closes during the call, since the bound loop cannot deliver the completion here. The
        // future below comes from the running loop, the one its caller can await it on.
        backend_->close_impl();
        if (!loop.is_valid()) return nb::none();
        nb::object future = loop.attr(py_cache.str_create_future)();
        settle_result_now(future, nb::none());
        return future;
    }
    // When the backend declines to begin closing, the call starts over, so the open_now test at
    // the top decides again.
    if (!backend_->begin_closing()) return close();
    nb::object future = binding_.create_future();
    // The close travels as a barrier request, and its future resolves to None or to the error of
    // the close.
    backend_->start_close(barrier_request(future));
    return future;
}

}  // namespace quorvex
