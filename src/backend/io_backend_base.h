// IOBackendBase: what every per-file backend shares.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>

#include "backend/file_core.h"
#include "backend/file_plan.h"
#include "backend/io_request.h"
#include "backend/operation_gate.h"
#include "base/task.h"
#include "runtime/serial_chain.h"
#include "interp/loop_binding.h"

namespace quorvex {

/// One per open AsyncFile. The file operations run on the loop thread with
/// the interpreter lock held and return a future of the bound loop (or
/// throw nanobind::python_error for the errors raised at the call). Every
/// outcome of the operation itself travels through that future.
///
/// Every backend shares the position model, `plan`: the position and the
/// tracked size move when an operation is called, never when it completes.
/// What differs is how a planned transfer is carried out: `carry_read`
/// and `carry_write`.
///
/// Transfers come back through the completion operations, which use only the
/// request and the shared FileCore, never the backend: a backend may be gone
/// by then.
class IOBackendBase {
public:
    virtual ~IOBackendBase() = default;
    IOBackendBase(const IOBackendBase&) = delete;
    IOBackendBase& operator=(const IOBackendBase&) = delete;

    nanobind::object read(int64_t size);
    nanobind::object read_at(int64_t offset, int64_t size);
    /// `data` is the caller's view, valid only during the call; offset -1
    /// writes at the tracked position.
    nanobind::object write(const Py_buffer& data, int64_t offset);
    nanobind::object seek(int64_t offset, int32_t whence);
    /// Resolves once every write issued before it has landed and fsync has
    /// run (off the loop thread).
    nanobind::object flush();
    /// A future of the running loop that resolves once the operations issued
    /// before it have ended and the descriptor is closed (close(2)'s failure
    /// included); the waiting happens off the loop thread. With no loop
    /// running the file closes at once and None is returned.
    nanobind::object close();
    nanobind::object tell();
    nanobind::object truncate(int64_t size);
    nanobind::object readinto(nanobind::handle target);
    int32_t fileno() const noexcept { return fd; }
    /// Names the file in the errors of its operations (the path it was opened by).
    void set_file_name(const std::string& path);
    /// Idempotent synchronous close: waits (interpreter lock released) for
    /// outstanding operations at most close_timeout_ms.
    virtual void close_impl() = 0;

    // ---- completion operations: any thread, no interpreter lock needed: they
    // post the request to its loop's queue, which settles it on the loop thread ----
    /// Fails the request with `error` when it is not 0, else completes it with `count`.
    static void finish_async(RequestPtr request, int error, uint64_t count) {
        post_outcome(std::move(request), transfer_outcome(error, count));
    }
    /// finish_async of an outcome in one value: a count, or a negated errno.
    static void post_outcome(RequestPtr request, int64_t outcome);
    // ---- loop thread, interpreter lock held ----
    /// `result` is a count, or a negated errno.
    static void complete_inline(RequestPtr request, int64_t result);

    /// A transfer's outcome in one value: the negated `error` when it is
    /// not 0, else `count`.
    static int64_t transfer_outcome(int error, uint64_t count) noexcept {
        return error != 0 ? -static_cast<int64_t>(error) : static_cast<int64_t>(count);
    }

protected:
    explicit IOBackendBase(LoopCache& cache) : binding(cache) {}

    /// Carries out a planned read of `size` bytes at `offset` into the
    /// request's data. Called only by an operation's call on the loop
    /// thread; `may_serve_inline` is false for readinto.
    virtual void carry_read(RequestPtr request, uint64_t offset, uint64_t size,
                               bool may_serve_inline) = 0;
    /// Carries out a planned write of the caller's `data` at `offset`.
    virtual void carry_write(const Py_buffer& data, const nanobind::object& future,
                                uint64_t offset) = 0;
    /// Loop thread, at an asynchronous close: lets go of what the backend
    /// holds beyond the descriptor; returns the part that may block, run
    /// off the loop once nothing is pending (it must not use the backend).
    virtual Task detach_resources() { return Task(); }

    /// Hands a read or write to the worker pool (or the stream's chain);
    /// worker-safe, used for operations released by the gate: never
    /// completed inline, whichever thread releases them.
    Task deferred_read(RequestPtr request, uint64_t offset, uint64_t size, bool to_end) const;
    Task deferred_write(RequestPtr request, uint64_t offset, uint64_t size) const;
    /// Starts a read or write now, or queues it behind a barrier.
    void start_or_defer(Task start);
    /// Reads of a stream descriptor (not positional, never clipped).
    nanobind::object read_stream(nanobind::object future, Py_buffer* into, int64_t size,
                                 nanobind::handle target);
    /// Fails `future` with OSError ESPIPE: positional use of a stream.
    nanobind::object illegal_seek(const nanobind::object& future) const;
    /// The size the file has now (one fstat), never below what writes in
    /// flight will leave unless nothing is in flight.
    int64_t refreshed_size() const noexcept;
    /// refreshed_size as the probe of a read: not while a barrier waits (a
    /// truncate queued there has not reached the file yet, and reads issued
    /// after it see what it leaves).
    int64_t read_probe() const noexcept;
    /// A barrier request settled with None or the errno of its system call.
    RequestPtr make_barrier_request(const nanobind::object& future);
    /// Reads `size` bytes planned at `offset` (a zero-length plan resolves
    /// at once with empty bytes).
    nanobind::object start_read(nanobind::object future, uint64_t offset, uint64_t size);
    /// True for a descriptor that appends (mode "a" or O_APPEND on an adopted one).
    bool appends() const noexcept { return plan.appends(); }
    /// Copies buffer_size and close_timeout_ms from the configuration.
    void load_settings();
    /// Sets up the per-file state of an adopted descriptor or one opened
    /// here, with its facts, once it is open.
    void adopt(int descriptor, bool owned, bool append_mode, bool is_stream, int64_t size,
               int64_t offset);

    // ---- request factories: loop thread, interpreter lock held ----
    RequestPtr make_read_request(uint64_t size, const nanobind::object& future, ResultKind kind);
    /// Takes over `view`, which the request releases from then on.
    RequestPtr make_readinto_request(nanobind::handle target, Py_buffer& view, uint64_t size,
                                     const nanobind::object& future);
    /// Throws nanobind::python_error (MemoryError) when the bytes cannot be made.
    RequestPtr make_bytes_read_request(uint64_t size, const nanobind::object& future);
    /// Throws nanobind::python_error when a view of the data cannot be taken.
    RequestPtr make_write_request(const Py_buffer& data, const nanobind::object& future);

    /// Binds to the loop. Returns false with `early` set to the operation's
    /// result when binding failed.
    bool bind_or(nanobind::object& early);
    /// bind_or, then the operation's future.
    bool begin(nanobind::object& future, nanobind::object& early);
    /// The failed future of an operation on a closed file, or an empty object.
    nanobind::object closed_check(const nanobind::object& future) const;
    bool is_usable() const noexcept { return is_open.load() && fd != -1; }

    /// Waits, interpreter lock released, until nothing is pending or
    /// close_timeout_ms has passed. True when nothing is pending.
    bool wait_idle();
    /// Lets go of the shared state at close: the descriptor closes now when
    /// nothing is outstanding, else when the last late operation finishes.
    void release_core(bool idle);

    LoopBinding binding;
    PyObject* bound_loop = nullptr;  // borrowed: the binding holds the loop
    std::shared_ptr<FileCore> core;  // empty before construction succeeds and after close
    std::shared_ptr<OperationGate> gate;  // also core's idle listener
    /// Position, size and mode. A stream (not a regular file) reads and
    /// writes at the descriptor's offset, in call order through
    /// stream_chain; its positional operations fail with ESPIPE.
    FilePlan plan;
    std::shared_ptr<SerialChain> stream_chain;
    /// The descriptor's own offset at construction; an adopted descriptor
    /// that is not ours is left at the tracked position when closed.
    bool restore_offset = false;
    uint64_t buffer_size = 65536;
    uint32_t close_timeout_ms = 4000;
    bool owns_fd = true;
    int32_t fd = -1;
    std::atomic<bool> is_open{false};
};

/// Result object for a byte count (new reference, or null with an error pending).
PyObject* make_result(IORequest& request, uint64_t count);

/// The exception of a failed operation of `file`: os_error_class(error)
/// called with (error, "I/O operation failed", file name) when the file has
/// a name, else without it. New reference, or null with the error pending.
/// Interpreter lock held.
PyObject* make_operation_error(const FileCore& file, int error);

}  // namespace quorvex
