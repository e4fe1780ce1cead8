// The data and position operations every backend shares: planning on the loop thread.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "backend/io_backend_base.h"
#include "interp/errors.h"
#include "interp/py_cache.h"

namespace nb = nanobind;

namespace quorvex {
namespace {

// The call returns a new reference, which steal takes over without adding another count.
nb::object empty_bytes() { return nb::steal(PyBytes_FromStringAndSize(nullptr, 0)); }

}  // namespace

// The position moves here, at the call, before any byte is read: two read(100) calls issued back
// to back at position 0 of a 1000-byte file get 0..100 and 100..200. Streams branch off first
// because the plan holds no position for them.
nb::object IOBackendBase::read(int64_t size) {
    nb::object future, early;
    if (!begin(future, early)) return early;
    if (nb::object closed = closed_check(future); closed.is_valid()) return closed;
    if (plan.stream()) return read_stream(std::move(future), nullptr, size, nb::handle());
    // With a tracked size of 100 and the position at 80, read(50) would be clipped to 20, so the
    // probe runs; if it reports 200, the range becomes 80..130.
    const PlannedRange range = plan.reserve_read(size, [this] { return read_probe(); });
    return start_read(std::move(future), static_cast<uint64_t>(range.offset), static_cast<uint64_t>(range.length));
}

nb::object IOBackendBase::read_at(int64_t offset, int64_t size) {
    nb::object future, early;
    if (!begin(future, early)) return early;
    if (nb::object closed = closed_check(future); closed.is_valid()) return closed;
    if (plan.stream()) return illegal_seek(future);
    // Must precede the planning: with a size of 100, offset -10 would count 110 bytes as
    // available, and the cast to uint64_t below would wrap.
    if (offset < 0) {
        fail_now(future, py_cache.value_error, "negative offset not allowed");
        return future;
    }
    const int64_t planned = plan.plan_read_at(offset, size, [this] { return read_probe(); });
    return start_read(std::move(future), static_cast<uint64_t>(offset), static_cast<uint64_t>(planned));
}

nb::object IOBackendBase::start_read(nb::object future, uint64_t offset, uint64_t size) {
    // Reached for read(0) and for a range at or past the end, where the plan clips the length to
    // 0.
    if (size == 0) {
        resolve_now(future, empty_bytes());
        return future;
    }
    RequestPtr request = make_bytes_read_request(size, future);
    if (gate->blocked()) {
        Task start = deferred_read(std::move(request), offset, size, false);
        // defer can still decline after blocked() said yes; the task then has to run here, or the
        // future would never resolve.
        if (gate->defer(start)) return future;
        start();
        return future;
    }
    core->begin_operation();
    carry_read(std::move(request), offset, size, true);
    return future;
}

// A stream read returns what the descriptor returns: no size to clip to,
// b"" only at its end of file. read(-1) reads until that end.
nb::object IOBackendBase::read_stream(nb::object future, Py_buffer* into, int64_t size, nb::handle target) {
    RequestPtr request;
    bool to_end = false;
    uint64_t length = 0;
    // With a buffer given, `size` is ignored; its length alone sets the request.
    if (into) {
        length = static_cast<uint64_t>(into->len);
        request = make_readinto_request(target, *into, length, future);
    } else if (size < 0) {
        to_end = true;
        // A buffer_size of 4096 gives 65536 here, and one of 65536 gives 65537.
        length = std::max<uint64_t>(buffer_size + 1, 65536);  // above buffer_size: heap data, which grows
        request = make_read_request(length, future, ResultKind::bytes);
    } else if (size == 0) {
        // Answered without touching the descriptor, so read(0) cannot wait on a silent pipe; this
        // b"" does not mean end of file.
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
        // The failure reaches the caller through the future, and returning normally with a Python
        // exception still set would break the interpreter's calling rules.
        PyErr_Clear();
        fail_now(future, py_cache.value_error, "readinto() requires a writable buffer");
        return future;
    }
    // An empty buffer on a stream falls through instead: its range stays zero and it resolves to 0
    // below.
    if (plan.stream() && view.len > 0) return read_stream(std::move(future), &view, 0, target);
    PlannedRange range;
    if (view.len > 0) range = plan.reserve_read(view.len, [this] { return read_probe(); });
    const auto start = static_cast<uint64_t>(range.offset);
    const auto planned = static_cast<uint64_t>(range.length);
    if (planned == 0) {
        // No request exists to hold the view, so it is released here; until then the exporter
        // stays pinned (a bytearray could not be resized).
        PyBuffer_Release(&view);
        resolve_now(future, nb::int_(0));
        return future;
    }
    // `planned` may be shorter than the buffer: 4096 bytes of room with 100 left in the file makes
    // a request for 100.
    RequestPtr request = make_readinto_request(target, view, planned, future);
    if (gate->blocked()) {
        start_or_defer(deferred_read(std::move(request), start, planned, false));
        return future;
    }
    core->begin_operation();
    carry_read(std::move(request), start, planned, false);
    return future;
}

// A negative `offset` means a write at the position, or at the end for a file that appends; from 0
// up the position stays where it is.
nb::object IOBackendBase::write(const Py_buffer& data, int64_t offset) {
    nb::object early;
    if (!bind_or(early)) return early;
    const bool stream = plan.stream();
    if (offset >= 0) {
        // The flags are asked afresh because F_SETFL can set O_APPEND after the open, and Linux
        // then appends even a positioned write, ignoring its offset.
        int status = fd == -1 ? -1 : ::fcntl(fd, F_GETFL);
        if (plan.append_mode() || (status != -1 && (status & O_APPEND)))
            throw nb::value_error("write_at() does not support append mode");
    }
    // Probed before the range is reserved: an append lands at the real end,
    // and the tracked position must follow it there.
    const bool to_end = offset < 0 && appends() && !stream && is_usable();
    // With a tracked size of 100 and a real one of 150, an appended 10 bytes lands at 150 and
    // leaves the position at 160. With -1 the tracked size stands.
    const int64_t end = to_end ? refreshed_size() : -1;
    // Refusals are raised directly, as no future exists yet. Ten bytes at INT64_MAX - 5 are
    // past_max_offset.
    switch (plan.check_write(offset, data.len, end)) {
        case WriteRefusal::none: break;
        case WriteRefusal::too_long:
            PyErr_SetString(PyExc_OverflowError, "write buffer exceeds 4 GiB - 1");
            throw nb::python_error();
        case WriteRefusal::past_max_offset:
            PyErr_SetString(PyExc_OverflowError, "offset + buffer size exceeds INT64_MAX");
            throw nb::python_error();
    }
    nb::object future = binding.create_future();
    if (nb::object closed = closed_check(future); closed.is_valid()) return closed;
    if (stream && offset >= 0) return illegal_seek(future);
    // Returns before reserve_write, which would move an appending file's position to the end even
    // for no bytes.
    if (data.len == 0) {
        resolve_now(future, nb::int_(0));
        return future;
    }
    if (stream) {
        RequestPtr request = make_write_request(data, future);
        start_or_defer(deferred_write(std::move(request), 0, static_cast<uint64_t>(data.len)));
        return future;
    }
    // Reserved before the gate is looked at, so a write that has to wait keeps the place it had at
    // its call. It takes the same `end` that check_write judged.
    const auto at = static_cast<uint64_t>(plan.reserve_write(offset, data.len, end));
    if (gate->blocked()) {
        RequestPtr request = make_write_request(data, future);
        start_or_defer(deferred_write(std::move(request), at, static_cast<uint64_t>(data.len)));
        return future;
    }
    carry_write(data, future, at);
    return future;
}

nb::object IOBackendBase::seek(int64_t offset, int32_t whence) {
    nb::object future, early;
    if (!begin(future, early)) return early;
    if (plan.stream()) return illegal_seek(future);
    // The end is where the file ends now, not where it ended at open.
    const SeekOutcome outcome = plan.seek(offset, whence, whence == 2 ? refreshed_size() : 0);
    switch (outcome.refusal) {
        case SeekRefusal::none: break;
        case SeekRefusal::bad_whence:
            fail_now(future, py_cache.value_error, "Invalid whence value");
            return future;
        // A sum that overflows int64_t is reported this way too.
        case SeekRefusal::negative:
            fail_now(future, py_cache.value_error, "negative seek position");
            return future;
    }
    // A position past the end is accepted: at 500 in a 100-byte file, a read plans 0 bytes unless
    // the file has grown, while a write not in append mode starts at 500.
    resolve_now(future, nb::int_(outcome.position));
    return future;
}

// Counts operations already called, finished or not: right after an unawaited read that reserved
// 100 bytes from 0, it gives 100.
nb::object IOBackendBase::tell() {
    nb::object future, early;
    if (!begin(future, early)) return early;
    if (plan.stream()) return illegal_seek(future);
    resolve_now(future, nb::int_(plan.position()));
    return future;
}

}  // namespace quorvex
