// FileFront: the Python side of an open file's operations.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>

#include "backend/native_file.h"
#include "interp/loop_binding.h"

namespace quorvex {

/// Binds to the loop, checks the call, plans it with the file's FilePlan,
/// builds the request and the future, and hands the request to the file's
/// NativeFile. Loop thread, interpreter lock held. Each operation
/// returns a future of the bound loop (or throws nanobind::python_error for
/// the errors raised at the call); every outcome of the operation itself
/// travels through that future.
class FileFront {
public:
    /// Binds through the process's loop cache.
    explicit FileFront(std::unique_ptr<NativeFile> file) noexcept;

    nanobind::object read(int64_t size);
    nanobind::object read_at(int64_t offset, int64_t size);
    nanobind::object readinto(nanobind::handle target);
    /// `data` is the caller's view, valid only during the call; offset -1
    /// writes at the tracked position.
    nanobind::object write(const Py_buffer& data, int64_t offset);
    nanobind::object seek(int64_t offset, int32_t whence);
    nanobind::object tell();
    /// The position the next read or write starts from, and seek's move, on
    /// the call and without a loop: for layers above that need the value
    /// now. Refused as lseek(2) refuses, with the OSError the built-in file
    /// raises: EINVAL for a bad whence or a negative position, ESPIPE for a
    /// stream.
    int64_t position() const;
    int64_t set_position(int64_t offset, int32_t whence);
    /// Resolves once every write issued before it has landed and fsync has
    /// run (off the loop thread).
    nanobind::object flush();
    nanobind::object truncate(int64_t size);
    /// A future of the running loop that resolves once the operations issued
    /// before it have ended and the descriptor is closed (close(2)'s failure
    /// included); the waiting happens off the loop thread. With no loop
    /// running the file closes at once and None is returned.
    nanobind::object close();
    /// Closes at once, waiting (interpreter lock released) at most close_timeout_ms.
    void close_impl() { file_->close_impl(); }
    int32_t fileno() const noexcept { return file_->fileno(); }

private:
    /// Binds to the loop. Returns false with `early` set to the operation's
    /// result when binding failed.
    bool bind_or(nanobind::object& early);
    /// Whether the waiter of an operation may abandon it when cancelled: a
    /// read into a buffer of ours may; a write, open, truncate or close,
    /// whose outcome the caller must learn, may not.
    enum class Abandon { never, allowed };
    /// bind_or, then the operation's future.
    bool begin(nanobind::object& future, nanobind::object& early, Abandon abandon = Abandon::never);
    /// The failed future of an operation on a closed file, or an empty object.
    nanobind::object closed_check(const nanobind::object& future) const;
    /// Fails `future` with OSError ESPIPE: positional use of a stream.
    nanobind::object illegal_seek(const nanobind::object& future) const;
    /// The plan's seek; SEEK_END is from where the file ends now, not at open.
    SeekOutcome planned_seek(int64_t offset, int32_t whence);
    /// Reads `size` bytes planned at `offset` (a zero-length plan resolves
    /// at once with empty bytes).
    nanobind::object start_read(nanobind::object future, uint64_t offset, uint64_t size);
    /// Reads of a stream descriptor (not positional, never clipped).
    nanobind::object read_stream(nanobind::object future, Py_buffer* into, int64_t size,
                                 nanobind::handle target);
    /// A barrier's request, settled with None or the errno of its system call.
    RequestPtr barrier_request(const nanobind::object& future);

    LoopBinding binding_;  // holds the loop the file is bound to
    /// The fork generation in which asyncio last confirmed the bound loop running
    /// here; none before the first confirmation.
    uint64_t confirmed_generation_ = UINT64_MAX;
    /// Declared last: destroyed first, so a close at destruction finds the binding still there.
    std::unique_ptr<NativeFile> file_;
};

}  // namespace quorvex
