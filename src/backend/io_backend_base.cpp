// IOBackendBase: request factories, binding prologue and the bounded close wait.
#include "backend/io_backend_base.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "backend/file_open.h"
#include "backend/stream_transfers.h"
#include "backend/worker_transfers.h"
#include "base/transfer_limits.h"
#include "config/config.h"
#include "interp/errors.h"
#include "interp/py_cache.h"
#include "runtime/worker_pool.h"

namespace nb = nanobind;

namespace quorvex {

RequestPtr IOBackendBase::make_read_request(uint64_t size, const nb::object& future, ResultKind kind) {
    RequestPtr request = acquire_request(core, binding.batcher(), future.ptr());
    request->size = size;
    request->result_kind = kind;
    try {
        if (size > buffer_size) {
            request->heap_data.reset(std::malloc(size));
            if (!request->heap_data) throw std::bad_alloc();
        } else {
            request->buffer = take_buffer(size);
        }
    } catch (...) {
        if (request->batcher) request->batcher->end_operation();
        release_request(std::move(request));
        throw;
    }
    return request;
}

RequestPtr IOBackendBase::make_readinto_request(nb::handle target, Py_buffer& view, uint64_t size,
                                                const nb::object& future) {
    RequestPtr request = acquire_request(core, binding.batcher(), future.ptr());
    request->size = size;
    request->result_kind = ResultKind::bytes;
    request->is_readinto = true;
    request->keep_alive = Py_NewRef(target.ptr());
    request->view = std::exchange(view, Py_buffer{});
    return request;
}

RequestPtr IOBackendBase::make_bytes_read_request(uint64_t size, const nb::object& future) {
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (!bytes) throw nb::python_error();
    RequestPtr request = acquire_request(core, binding.batcher(), future.ptr());
    request->size = size;
    request->result_kind = ResultKind::bytes;
    request->bytes_obj = bytes;
    return request;
}

RequestPtr IOBackendBase::make_write_request(const Py_buffer& data, const nb::object& future) {
    // A small write of a mutable buffer is copied now: the caller may reuse
    // the buffer as soon as write returns. A bytes object cannot change.
    const auto length = static_cast<uint64_t>(data.len);
    if (length < kSmallTransferLimit && !PyBytes_Check(data.obj)) {
        RequestPtr copy = make_read_request(length, future, ResultKind::count);
        std::memcpy(data_ptr(*copy), data.buf, length);
        return copy;
    }
    RequestPtr request = acquire_request(core, binding.batcher(), future.ptr());
    request->size = static_cast<uint64_t>(data.len);
    request->result_kind = ResultKind::count;
    // A view of our own keeps the data exported (and so unresizable) until
    // the write has finished, after the caller has released its view.
    if (PyObject_GetBuffer(data.obj, &request->view, PyBUF_SIMPLE) != 0) {
        if (request->batcher) request->batcher->end_operation();
        release_request(std::move(request));
        throw nb::python_error();
    }
    request->has_write_view = true;
    request->keep_alive = Py_NewRef(data.obj);
    return request;
}

// A file is fixed to the loop of its first operation. Used from another
// loop, the operation is refused before it has any effect: its future could
// never be awaited there, yet the work would be done.
bool IOBackendBase::bind_or(nb::object& early) {
    try {
        binding.bind();
    } catch (const std::runtime_error&) {
        early = no_running_loop_result();
        return false;
    }
    nb::object running = running_loop_or_none();
    if (!running.is_valid()) {  // bound earlier, used now outside any loop
        early = no_running_loop_result();
        return false;
    }
    if (!bound_loop) {
        bound_loop = running.ptr();
    } else if (running.ptr() != bound_loop) {
        early = make_failed_future(PyExc_RuntimeError, "AsyncFile is bound to a different event loop");
        return false;
    }
    binding.batcher()->note_loop_thread();  // confirmed: this thread runs the loop
    return true;
}

bool IOBackendBase::begin(nb::object& future, nb::object& early) {
    if (!bind_or(early)) return false;
    future = binding.create_future();
    return true;
}

nb::object IOBackendBase::closed_check(const nb::object& future) const {
    if (is_usable()) return nb::object();
    fail_now(future, py_cache.value_error, "I/O operation on closed file.");
    return future;
}

bool IOBackendBase::wait_idle() {
    if (!core) return true;
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::milliseconds(close_timeout_ms);
    auto busy = [this] { return core->pending.load() > 0 || (gate && gate->blocked()); };
    nb::gil_scoped_release unlocked;
    while (busy()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left < std::chrono::milliseconds(1)) break;
        (void)core->completion_signal.try_acquire_for(left);
    }
    return !busy();
}

void IOBackendBase::load_settings() {
    const Config& config = Config::instance();
    buffer_size = config.buffer_size();
    close_timeout_ms = config.close_timeout_ms();
}

void IOBackendBase::adopt(int descriptor, bool owned, bool append_mode, bool is_stream, int64_t size,
                          int64_t offset) {
    fd = descriptor;
    owns_fd = owned;
    int status = ::fcntl(descriptor, F_GETFL);
    const bool descriptor_appends = status != -1 && (status & O_APPEND) != 0;
    plan.reset(size, offset, append_mode, descriptor_appends, is_stream);
    core = std::make_shared<FileCore>(descriptor, owned);
    if (plan.appends()) core->append_chain = SerialChain::create(WorkerPool::instance());
    gate = std::make_shared<OperationGate>(*core, WorkerPool::instance());
    core->idle_listener = gate;
    if (is_stream) stream_chain = SerialChain::create(WorkerPool::instance());
    restore_offset = !owned && !is_stream;
    is_open.store(true);
}

void IOBackendBase::release_core(bool idle) {
    if (!core) return;
    // With work still outstanding the descriptor must stay open, and its
    // number unreused, until the last late operation lets go of the core.
    if (idle && restore_offset) (void)::lseek(fd, static_cast<off_t>(plan.position()), SEEK_SET);
    if (idle && owns_fd) core->fd_guard.reset();
    core.reset();
}

void IOBackendBase::set_file_name(const std::string& path) {
    if (core) core->name = path;
}

PyObject* make_operation_error(const FileCore& file, int error) {
    constexpr std::string_view kMessage = "I/O operation failed";
    if (file.name.empty()) return make_os_error(error, kMessage);
    return make_os_error(error, kMessage, file.name);
}

Task IOBackendBase::deferred_read(RequestPtr request, uint64_t offset, uint64_t size, bool to_end) const {
    return [request = std::move(request), chain = stream_chain, offset, size, to_end]() mutable {
        request->core->begin_operation();
        if (chain)
            post_stream_read(*chain, std::move(request), size, to_end);
        else
            submit_read_task(std::move(request), offset, size, InlinePermit::none());
    };
}

Task IOBackendBase::deferred_write(RequestPtr request, uint64_t offset, uint64_t size) const {
    return [request = std::move(request), chain = stream_chain, offset, size]() mutable {
        request->core->begin_operation();
        if (chain)
            post_stream_write(*chain, std::move(request), size);
        else
            submit_write_task(std::move(request), offset, size);
    };
}

void IOBackendBase::start_or_defer(Task start) {
    if (gate->blocked() && gate->defer(start)) return;
    start();
}

RequestPtr IOBackendBase::make_barrier_request(const nb::object& future) {
    RequestPtr request = acquire_request(core, binding.batcher(), future.ptr());
    request->result_kind = ResultKind::none;
    return request;
}

nb::object IOBackendBase::illegal_seek(const nb::object& future) const {
    fail_now(future, os_error_class(ESPIPE), ESPIPE, std::strerror(ESPIPE));
    return future;
}

int64_t IOBackendBase::refreshed_size() const noexcept {
    const int64_t tracked = plan.size();
    if (plan.stream() || !core) return tracked;
    int64_t real = current_size(fd);
    if (real < 0) return tracked;
    // Writes in flight have already raised the tracked size past the file's.
    bool quiet = core->pending.load() == 0 && !gate->blocked();
    return quiet ? real : std::max(real, tracked);
}

int64_t IOBackendBase::read_probe() const noexcept { return gate->blocked() ? -1 : refreshed_size(); }

}  // namespace quorvex
