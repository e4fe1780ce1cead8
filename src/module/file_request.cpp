// FileRequest: the Python half of a file operation's record: set-up, the
// result it resolves to, and release on the loop thread.
#include "module/file_request.h"

#include <sys/sysinfo.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "base/transfer_limits.h"
#include "interp/errors.h"
#include "interp/future_calls.h"
#include "interp/inline_budget.h"
#include "interp/py_cache.h"
#include "runtime/loop_thread.h"

namespace nb = nanobind;

namespace quorvex {
namespace {

constexpr size_t kRequestCacheSize = 64;

// Whether a result of `size` bytes could ever be held: at most the
// machine's memory and swap. The allocator's own refusal is not enough: one
// that reserves address space without committing it (mimalloc, which the
// free-threaded interpreter's bytes objects come from) grants 8 TiB at
// once, and the read filling it would end the process for want of memory.
bool could_ever_hold(uint64_t size) noexcept {
    static const uint64_t limit = [] {
        struct sysinfo info {};
        if (::sysinfo(&info) != 0) return UINT64_MAX;
        return (static_cast<uint64_t>(info.totalram) + info.totalswap) * info.mem_unit;
    }();
    return size <= limit;
}

std::vector<RequestPtr>& request_cache() {
    thread_local std::vector<RequestPtr> cache;
    return cache;
}

// The record's fields back to their cleared state; interpreter lock held.
void clear(FileRequest& r) noexcept {
    Py_CLEAR(r.future);
    Py_CLEAR(r.bytes_obj);
    // Keyed on view.obj, not view.buf: an exporter may hand out a null
    // address for an empty area and still count the export. A record
    // without a view holds a zeroed one, which this leaves alone.
    PyBuffer_Release(&r.view);
    r.view = Py_buffer{};
    Py_CLEAR(r.keep_alive);
    if (r.buffer) give_buffer(std::move(r.buffer));
    r.heap_data.reset();
    r.outside_data = nullptr;
    r.core.reset();
    r.port.reset();
    r.size = 0;
    r.result_kind = ResultKind::none;
    r.is_readinto = false;
    r.awaited = false;
    r.never_inline = false;
    r.settling_now = false;
}

// Releases every reference and data area and recycles the record.
void release(RequestPtr request) noexcept {
    clear(front_of(*request));
    auto& cache = request_cache();
    if (cache.size() < kRequestCacheSize) cache.push_back(std::move(request));
}

PyObject* shortened_bytes(FileRequest& r, uint64_t count) {
    PyObject* full = std::exchange(r.bytes_obj, nullptr);
    if (count >= r.size) return full;
    // Shrunk in place when nothing else holds it (the usual case): no copy.
    if (Py_REFCNT(full) == 1 && _PyBytes_Resize(&full, static_cast<Py_ssize_t>(count)) == 0) return full;
    if (!full) return nullptr;
    PyObject* shorter = PyBytes_FromStringAndSize(PyBytes_AS_STRING(full), static_cast<Py_ssize_t>(count));
    Py_DECREF(full);
    return shorter;
}

// Result object for a byte count (new reference, or null with an error pending).
PyObject* make_result(FileRequest& r, uint64_t count) {
    switch (r.result_kind) {
        case ResultKind::count: return PyLong_FromUnsignedLongLong(count);
        case ResultKind::none: Py_RETURN_NONE;
        case ResultKind::bytes:
            if (r.is_readinto) return PyLong_FromUnsignedLongLong(count);
            if (r.bytes_obj) return shortened_bytes(r, count);
            return PyBytes_FromStringAndSize(static_cast<const char*>(data_ptr(r)),
                                             static_cast<Py_ssize_t>(count));
    }
    return nullptr;
}

// The call that settles a request's future, and its argument: `name` is
// the interned method name (borrowed from py_cache), the others are owned.
// No bound method is made for it: the call looks the method up as
// future.set_result(value) would, without the allocation.
struct Resolution {
    PyObject* future = nullptr;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
};

// set_exception(exception). An exception that could not be made is replaced
// by the error that prevented it (MemoryError, typically): a future left
// unresolved would hang its awaiting coroutine for good.
Resolution failure(FileRequest& r, PyObject* exception) {
    if (!exception) exception = take_pending_exception();
    if (!exception) {
        PyErr_PrintEx(0);  // nothing can reach the future: say so rather than lose it
        return {};
    }
    return {Py_NewRef(r.future), py_cache.str_set_exception, exception};
}

// set_result(value), or failure when the value could not be made.
Resolution success(FileRequest& r, PyObject* value) {
    if (!value) return failure(r, nullptr);
    return {Py_NewRef(r.future), py_cache.str_set_result, value};
}

Resolution outcome_of(FileRequest& r, int64_t result) {
    if (result < 0) {
        int error = static_cast<int>(-result);
        return failure(r, r.core ? make_operation_error(*r.core, error) : make_os_error(error, "I/O operation failed"));
    }
    return success(r, make_result(r, static_cast<uint64_t>(result)));
}

// Calls future.name(value), taking the references: the step that settles
// a future on its loop thread (a cancelled one is skipped).
void settle_outcome_now(Resolution outcome) {
    if (!outcome.name) return;
    settle_now(outcome.future, outcome.name, outcome.value);
    Py_DECREF(outcome.future);
    Py_DECREF(outcome.value);
}

}  // namespace

// The request is let go before its outcome can be seen: a coroutine resumed
// by the result must find its buffer no longer exported by us.
void FileRequest::settle(int64_t result) noexcept {
    const bool now = settling_now;
    if (port)
        port->require_loop_thread(now ? "inline completion" : "request settle");
    else
        require_interpreter_lock("inline completion");
    RequestPtr self(this);
    // Settled inline only within the loop thread's budget of inline completions.
    std::shared_ptr<FileCore> deferred;
    const InlineCost cost = result > 0 && result_kind != ResultKind::none
                                ? inline_cost_of_transfer(static_cast<uint64_t>(result))
                                : InlineCost::operation;
    if (now && port && !inline_budget_take(LoopBatcher::of(*port).loop(), cost)) deferred = core;
    Resolution outcome = outcome_of(*this, result);
    // A posted record was counted out of its loop's queue when it was posted.
    std::shared_ptr<LoopPort> counted = now ? std::move(port) : nullptr;
    release(std::move(self));
    // The loop is awake; completions posted while this one was in flight
    // waited for the last operation, which this may be.
    if (counted) counted->end_operation();
    if (deferred) {
        // The loop's turn comes first. The operation stays counted in its
        // file until then: a flush, truncate or close issued after it waits
        // for the turn too, and settles after it.
        deferred->begin_operation();  // balanced by settle_now's end, before it can reach zero
        // At the turn; a null name settles nothing there and only ends the operation.
        settle_at_turn(outcome.future, outcome.name, outcome.value, [deferred] { deferred->end_operation(); });
        return;
    }
    settle_outcome_now(outcome);
}

void FileRequest::abandon() noexcept {
    require_interpreter_lock("request abandon");
    port.reset();  // counted out by its post already
    release(RequestPtr(this));
}

RequestPtr acquire_request(std::shared_ptr<FileCore> core, std::shared_ptr<LoopBatcher> batcher,
                           PyObject* future, ResultKind kind) {
    auto& cache = request_cache();
    RequestPtr request;
    if (cache.empty()) {
        request = RequestPtr(std::make_unique<FileRequest>().release());
    } else {
        request = std::move(cache.back());
        cache.pop_back();
    }
    FileRequest& r = front_of(*request);
    r.core = std::move(core);
    r.port = std::move(batcher);
    r.future = Py_NewRef(future);
    r.result_kind = kind;
    r.awaited = true;
    if (r.port) r.port->begin_operation();
    return request;
}

void discard_request(RequestPtr request) noexcept {
    require_interpreter_lock("request release");
    if (request->port) request->port->end_operation();
    release(std::move(request));
}

RequestPtr make_read_request(std::shared_ptr<FileCore> core, std::shared_ptr<LoopBatcher> batcher,
                             const nb::object& future, uint64_t size, uint64_t pooled_limit, ResultKind kind) {
    RequestPtr request = acquire_request(std::move(core), std::move(batcher), future.ptr(), kind);
    request->size = size;
    try {
        if (size > pooled_limit) {
            if (!could_ever_hold(size)) throw std::bad_alloc();
            request->heap_data.reset(std::malloc(size));
            if (!request->heap_data) throw std::bad_alloc();
        } else {
            request->buffer = take_buffer(size);
        }
    } catch (...) {
        discard_request(std::move(request));
        throw;
    }
    return request;
}

RequestPtr make_bytes_read_request(std::shared_ptr<FileCore> core, std::shared_ptr<LoopBatcher> batcher,
                                   const nb::object& future, uint64_t size) {
    PyObject* bytes = could_ever_hold(size) ? PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size))
                                            : PyErr_NoMemory();
    if (!bytes) throw nb::python_error();
    RequestPtr request = acquire_request(std::move(core), std::move(batcher), future.ptr(), ResultKind::bytes);
    FileRequest& r = front_of(*request);
    r.size = size;
    r.bytes_obj = bytes;
    r.outside_data = PyBytes_AS_STRING(bytes);
    return request;
}

RequestPtr make_readinto_request(std::shared_ptr<FileCore> core, std::shared_ptr<LoopBatcher> batcher,
                                 const nb::object& future, nb::handle target, Py_buffer& view, uint64_t size) {
    RequestPtr request;
    try {
        request = acquire_request(std::move(core), std::move(batcher), future.ptr(), ResultKind::bytes);
    } catch (...) {
        PyBuffer_Release(&view);  // the caller's buffer is not left exported
        throw;
    }
    FileRequest& r = front_of(*request);
    r.size = size;
    r.is_readinto = true;
    r.never_inline = true;  // its caller asked for a completion later
    r.keep_alive = Py_NewRef(target.ptr());
    r.view = std::exchange(view, Py_buffer{});
    r.outside_data = r.view.buf;
    return request;
}

RequestPtr make_write_request(std::shared_ptr<FileCore> core, std::shared_ptr<LoopBatcher> batcher,
                              const nb::object& future, const Py_buffer& data, uint64_t pooled_limit,
                              bool from_caller) {
    const auto length = static_cast<uint64_t>(data.len);
    if (from_caller) {
        RequestPtr request = acquire_request(std::move(core), std::move(batcher), future.ptr(), ResultKind::count);
        request->size = length;
        return request;
    }
    // A small write of a mutable buffer is copied now: the caller may reuse
    // the buffer as soon as write returns. A bytes object cannot change.
    if (is_small_transfer(length) && !PyBytes_Check(data.obj)) {
        RequestPtr copy =
            make_read_request(std::move(core), std::move(batcher), future, length, pooled_limit, ResultKind::count);
        std::memcpy(data_ptr(*copy), data.buf, length);
        return copy;
    }
    RequestPtr request = acquire_request(std::move(core), std::move(batcher), future.ptr(), ResultKind::count);
    FileRequest& r = front_of(*request);
    r.size = length;
    // A view of our own keeps the data exported (and so unresizable) until
    // the write has finished, after the caller has released its view.
    if (PyObject_GetBuffer(data.obj, &r.view, PyBUF_SIMPLE) != 0) {
        discard_request(std::move(request));
        throw nb::python_error();
    }
    r.outside_data = r.view.buf;
    r.keep_alive = Py_NewRef(data.obj);
    return request;
}

PyObject* make_operation_error(const FileCore& file, int error) {
    constexpr std::string_view kMessage = "I/O operation failed";
    if (file.name.empty()) return make_os_error(error, kMessage);
    return make_os_error(error, kMessage, file.name);
}

}  // namespace quorvex
