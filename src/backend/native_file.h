// NativeFile: the native per-file state under a file's Python front.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "backend/file_core.h"
#include "backend/file_open.h"
#include "backend/file_plan.h"
#include "backend/io_request.h"
#include "backend/open_mode.h"
#include "backend/operation_gate.h"
#include "backend/transport.h"
#include "base/task.h"
#include "base/transfer_limits.h"
#include "config/backend_choice.h"
#include "runtime/serial_chain.h"

namespace quorvex {

/// What a file and its transport start from: the descriptor, its mode and
/// facts, and the settings of the moment.
struct FileSetup {
    /// Reads the configuration and the descriptor's O_APPEND.
    FileSetup(int fd, bool owns_fd, const OpenMode& mode, const FileFacts& facts);

    int fd;
    bool owns_fd;
    OpenMode mode;
    FileFacts facts;
    bool descriptor_appends = false;  // O_APPEND on the descriptor
    uint64_t buffer_size = 65536;
    uint32_t close_timeout_ms = 4000;

    /// Writes land at the end: mode "a", or O_APPEND on the descriptor.
    bool appends() const noexcept { return mode.append || descriptor_appends; }
};

/// One per open file, under its Python front (FileFront), which checks,
/// plans and builds the requests on the loop thread; this part starts
/// them, now or behind the operation gate's barriers, through its
/// Transport, and runs the close protocol. It touches no Python object.
///
/// The position model, `plan`, is the same whatever the transport: the
/// position and the tracked size move when an operation is called, never
/// when it completes.
class NativeFile {
public:
    /// Takes `setup.fd` (closing it at close only when owned) with the
    /// transport of `kind` made for it.
    NativeFile(BackendKind kind, const FileSetup& setup, std::unique_ptr<Transport> transport);
    ~NativeFile() { close_impl(); }
    NativeFile(const NativeFile&) = delete;
    NativeFile& operator=(const NativeFile&) = delete;

    int32_t fileno() const noexcept { return fd_; }
    /// Names the file in the errors of its operations (the path it was opened by).
    void set_file_name(const std::string& path);
    /// Idempotent synchronous close: waits (interpreter lock released) for
    /// outstanding operations at most close_timeout_ms.
    void close_impl();

    // ---- for the front: loop thread ----
    BackendKind kind() const noexcept { return kind_; }
    FilePlan& file_plan() noexcept { return plan_; }
    const FilePlan& file_plan() const noexcept { return plan_; }
    const std::shared_ptr<FileCore>& file_core() const noexcept { return core_; }
    uint64_t pooled_limit() const noexcept { return buffer_size_; }
    bool is_usable() const noexcept { return is_open_.load() && fd_ != -1; }
    bool open_now() const noexcept { return is_open_.load(); }
    /// Marks the file closing; false when it already was.
    bool begin_closing() noexcept {
        bool expected = true;
        return is_open_.compare_exchange_strong(expected, false);
    }
    /// True for a descriptor that appends (mode "a" or O_APPEND on an adopted one).
    bool appends() const noexcept { return plan_.appends(); }
    /// The mode appends, or the descriptor has O_APPEND now.
    bool appends_now() const noexcept;
    /// The size the file has now (one fstat, or the kernel's cached size on
    /// a file system that may wait: see current_size), never below what
    /// writes in flight will leave unless nothing is in flight.
    int64_t refreshed_size() const noexcept;
    /// refreshed_size as the probe of a read: not while a barrier waits (a
    /// truncate queued there has not reached the file yet, and reads issued
    /// after it see what it leaves).
    int64_t read_probe() const noexcept;
    /// Whether a write of `size` bytes started now is carried out from the
    /// caller's data during the call (the transport copies it itself), so
    /// that its request needs no data area of its own.
    bool writes_from_caller(uint64_t size) const noexcept {
        return transport_->small_writes_from_caller() && is_small_transfer(size) && !gate_->blocked();
    }

    /// Reads `size` bytes at `offset` into the request's data, now or once
    /// the barriers before it have passed (never inline for a request marked
    /// never_inline: readinto).
    void start_read(RequestPtr request, uint64_t offset, uint64_t size);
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

    // ---- for the transports' Closing::now ----
    /// Waits, interpreter lock released, until nothing is pending or
    /// close_timeout_ms has passed. True when nothing is pending.
    bool wait_idle();
    /// Nothing pending and no barrier waiting.
    bool idle() const noexcept { return !core_ || (core_->pending.load() == 0 && !gate_->blocked()); }
    uint32_t close_timeout_ms() const noexcept { return close_timeout_ms_; }

private:
    /// Hands a read or write to the worker pool (or the stream's chain);
    /// worker-safe, used for operations released by the gate: never
    /// completed inline, whichever thread releases them.
    Task deferred_read(RequestPtr request, uint64_t offset, uint64_t size, bool to_end) const;
    Task deferred_write(RequestPtr request, uint64_t offset, uint64_t size) const;
    /// Starts a read or write now, or queues it behind a barrier.
    void start_or_defer(Task start);
    /// Lets go of the shared state at close: the descriptor closes now when
    /// nothing is outstanding, else when the last late operation finishes.
    void release_core(bool idle);
    /// fileno() is -1 from close on, for an owned descriptor (its number may
    /// be reused) and where the transport says so.
    void forget_descriptor() noexcept {
        if (owns_fd_ || transport_->forgets_descriptor()) fd_ = -1;
    }

    const BackendKind kind_;
    std::shared_ptr<FileCore> core_;  // empty after close
    std::shared_ptr<OperationGate> gate_;  // also core's idle listener
    /// Position, size and mode. A stream (not a regular file) reads and
    /// writes at the descriptor's offset, in call order through
    /// stream_chain_; its positional operations fail with ESPIPE.
    FilePlan plan_;
    std::shared_ptr<SerialChain> stream_chain_;
    std::unique_ptr<Transport> transport_;
    /// Whether closing the descriptor now may free the file's blocks and
    /// cached pages inside close(2) (its last name is gone): that takes
    /// about 75 ms per GiB cached on ext4, so such a close is not made on the
    /// loop thread. Asked only of a large file, or one unlinked at open.
    bool close_frees_file() const noexcept;

    /// An adopted descriptor that is not ours is left at the tracked
    /// position when closed.
    bool restore_offset_ = false;
    bool owns_fd_ = true;
    bool opened_unlinked_ = false;  // st_nlink was 0 at open
    uint64_t buffer_size_ = 65536;
    uint32_t close_timeout_ms_ = 4000;
    int32_t fd_ = -1;
    std::atomic<bool> is_open_{false};
};

}  // namespace quorvex
