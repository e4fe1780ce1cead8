// FileRequest: the Python half of a file operation's record, and its factories.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>

#include "backend/io_request.h"
#include "interp/loop_batcher.h"

namespace quorvex {

enum class ResultKind : uint8_t { bytes = 0, count = 1, none = 2 };

/// An IORequest with the future it settles and the interpreter objects
/// that back its data. Made and released on the loop thread (the
/// interpreter references are released only there); records are cached per
/// thread (at most 64 kept), so an operation allocates none.
struct FileRequest final : IORequest {
    PyObject* future = nullptr;            // strong
    ResultKind result_kind = ResultKind::none;
    PyObject* keep_alive = nullptr;        // exporter of `view`
    Py_buffer view{};                      // owned once set; zeroed when none
    bool is_readinto = false;
    PyObject* bytes_obj = nullptr;         // receives read / read_at data

    /// Loop thread: resolves the future from `result` (count or -errno),
    /// letting go of the record first.
    void settle(int64_t result) noexcept override;
    /// Releases without resolving (its loop is gone).
    void abandon() noexcept override;
};

/// A cleared record from the calling thread's cache, set up for `core` and
/// `batcher` and resolving `future`; counts the operation in the batcher's
/// queue. Loop thread, interpreter lock held.
RequestPtr acquire_request(std::shared_ptr<FileCore> core, std::shared_ptr<LoopBatcher> batcher,
                           PyObject* future, ResultKind kind);

/// The front half of a record made by acquire_request.
inline FileRequest& front_of(IORequest& request) noexcept { return static_cast<FileRequest&>(request); }

/// Lets go of a record whose set-up failed before it was handed on: counts
/// the operation out of the batcher and recycles the record.
void discard_request(RequestPtr request) noexcept;

/// Request factories for `core`'s operations; `pooled_limit` is the largest
/// data area taken from the buffer pool (above it, heap data).
/// Throws nanobind::python_error (MemoryError) when the data cannot be made.
RequestPtr make_read_request(std::shared_ptr<FileCore> core, std::shared_ptr<LoopBatcher> batcher,
                             const nanobind::object& future, uint64_t size, uint64_t pooled_limit,
                             ResultKind kind);
/// A read straight into a new bytes object of `size` bytes.
RequestPtr make_bytes_read_request(std::shared_ptr<FileCore> core, std::shared_ptr<LoopBatcher> batcher,
                                   const nanobind::object& future, uint64_t size);
/// Reads `size` bytes into the start of `view` of `target`, which it takes
/// over (and releases from then on).
RequestPtr make_readinto_request(std::shared_ptr<FileCore> core, std::shared_ptr<LoopBatcher> batcher,
                                 const nanobind::object& future, nanobind::handle target, Py_buffer& view,
                                 uint64_t size);
/// A write of `data`: a small mutable buffer is copied now, anything else
/// kept exported until the write has finished; with `from_caller` neither
/// (the transport copies it during the call). Throws nanobind::python_error.
RequestPtr make_write_request(std::shared_ptr<FileCore> core, std::shared_ptr<LoopBatcher> batcher,
                              const nanobind::object& future, const Py_buffer& data, uint64_t pooled_limit,
                              bool from_caller);

/// The exception of a failed operation of `file`: os_error_class(error)
/// called with (error, "I/O operation failed", file name) when the file has
/// a name, else without it. New reference, or null with the error pending.
/// Interpreter lock held.
PyObject* make_operation_error(const FileCore& file, int error);

}  // namespace quorvex
