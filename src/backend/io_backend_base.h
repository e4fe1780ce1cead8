// IOBackendBase: the native per-file state every backend shares.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "backend/file_core.h"
#include "backend/file_plan.h"
#include "backend/io_request.h"
#include "backend/operation_gate.h"
#include "base/task.h"
#include "interp/loop_binding.h"
#include "runtime/serial_chain.h"

namespace quorvex {

/// One per open file, under its Python front (FileFront), which checks,
/// plans and builds the requests on the loop thread; this part starts
/// them: now, or behind the operation gate's barriers. It touches no
/// Python object.
///
/// Every backend shares the position model, `plan`: the position and the
/// tracked size move when an operation is called, never when it completes.
/// What differs is how a planned transfer is carried out: `carry_read`
/// and `carry_write`.
///
/// Transfers come back through post and settle_now (io_request.h), which use
/// only the request and the shared FileCore, never the backend: a backend
/// may be gone by then.
class IOBackendBase {
public:
    virtual ~IOBackendBase() = default;
    IOBackendBase(const IOBackendBase&) = delete;
    IOBackendBase& operator=(const IOBackendBase&) = delete;

    int32_t fileno() const noexcept { return fd; }
    /// Names the file in the errors of its operations (the path it was opened by).
    void set_file_name(const std::string& path);
    /// Idempotent synchronous close: waits (interpreter lock released) for
    /// outstanding operations at most close_timeout_ms.
    virtual void close_impl() = 0;

    // ---- for the front: loop thread ----
    LoopBinding& loop_binding() noexcept { return binding; }
    FilePlan& file_plan() noexcept { return plan; }
    const std::shared_ptr<FileCore>& file_core() const noexcept { return core; }
    uint64_t pooled_limit() const noexcept { return buffer_size; }
    bool is_usable() const noexcept { return is_open.load() && fd != -1; }
    bool open_now() const noexcept { return is_open.load(); }
    /// Marks the file closing; false when it already was.
    bool begin_closing() noexcept {
        bool expected = true;
        return is_open.compare_exchange_strong(expected, false);
    }
    /// True for a descriptor that appends (mode "a" or O_APPEND on an adopted one).
    bool appends() const noexcept { return plan.appends(); }
    /// The mode appends, or the descriptor has O_APPEND now.
    bool appends_now() const noexcept;
    /// The size the file has now (one fstat), never below what writes in
    /// flight will leave unless nothing is in flight.
    int64_t refreshed_size() const noexcept;
    /// refreshed_size as the probe of a read: not while a barrier waits (a
    /// truncate queued there has not reached the file yet, and reads issued
    /// after it see what it leaves).
    int64_t read_probe() const noexcept;
    /// Whether a write of `size` bytes started now is carried out from the
    /// caller's data during the call (the transport copies it itself), so
    /// that its request needs no data area of its own.
    bool writes_from_caller(uint64_t size) const noexcept {
        return size < caller_write_below && !gate->blocked();
    }

    /// Reads `size` bytes at `offset` into the request's data, now or once
    /// the barriers before it have passed; `may_serve_inline` is false for readinto.
    void start_read(RequestPtr request, uint64_t offset, uint64_t size, bool may_serve_inline);
    /// Writes the request's data (or, when writes_from_caller said so,
    /// `caller_data`, valid during the call only) at `offset`.
    void start_write(RequestPtr request, const void* caller_data, uint64_t offset, uint64_t size);
    /// Reads and writes of a stream descriptor, in call order through its chain.
    void start_stream_read(RequestPtr request, uint64_t size, bool to_end);
    void start_stream_write(RequestPtr request, uint64_t size);
    /// Barriers: fsync (none on a stream), ftruncate to `size` (the tracked
    /// size moves now), and close, each after every operation issued before it.
    void start_flush(RequestPtr request);
    void start_truncate(RequestPtr request, int64_t size);
    /// The asynchronous close, once the front has begun closing: the file
    /// lets go of its core and (when owned) of its descriptor number.
    void start_close(RequestPtr request);

protected:
    explicit IOBackendBase(LoopCache& cache) : binding(cache) {}

    /// Carries out a planned read of `size` bytes at `offset` into the
    /// request's data, which is already counted in core->pending. Called
    /// only by an operation's call on the loop thread.
    virtual void carry_read(RequestPtr request, uint64_t offset, uint64_t size,
                            bool may_serve_inline) = 0;
    /// Carries out a planned write likewise: of `caller_data` when the
    /// request has no data of its own (writes_from_caller), else of its data.
    virtual void carry_write(RequestPtr request, const void* caller_data, uint64_t offset,
                             uint64_t size) = 0;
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
    /// Copies buffer_size and close_timeout_ms from the configuration.
    void load_settings();
    /// Sets up the per-file state of an adopted descriptor or one opened
    /// here, with its facts, once it is open.
    void adopt(int descriptor, bool owned, bool append_mode, bool is_stream, int64_t size,
               int64_t offset);

    /// Waits, interpreter lock released, until nothing is pending or
    /// close_timeout_ms has passed. True when nothing is pending.
    bool wait_idle();
    /// Lets go of the shared state at close: the descriptor closes now when
    /// nothing is outstanding, else when the last late operation finishes.
    void release_core(bool idle);

    LoopBinding binding;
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
    /// Writes below this size are carried from the caller's data (0: none are).
    uint64_t caller_write_below = 0;
    uint32_t close_timeout_ms = 4000;
    bool owns_fd = true;
    int32_t fd = -1;
    std::atomic<bool> is_open{false};
};

}  // namespace quorvex
