// IORequest: one asynchronous operation on its way from the loop and back.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "backend/file_core.h"
#include "runtime/buffer_pool.h"
#include "interp/loop_batcher.h"

namespace quorvex {

enum class ResultKind : uint8_t { bytes = 0, count = 1, none = 2 };

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

/// Interpreter references are released only by release_request, with the
/// interpreter lock held; destroying a record otherwise (a task dropped
/// unrun at process exit) leaves them alone rather than touch the
/// interpreter without its lock.
struct IORequest {
    std::shared_ptr<FileCore> core;        // the requesting file's shared state
    std::shared_ptr<LoopBatcher> batcher;  // where the completion goes; counted in its in_flight
    PyObject* future = nullptr;            // strong
    PyObject* set_result = nullptr;        // strong or null
    BufferPtr buffer;                      // pooled data area, or null
    std::unique_ptr<void, FreeDeleter> heap_data;  // data area above buffer_size, or null
    uint64_t size = 0;
    ResultKind result_kind = ResultKind::none;
    PyObject* keep_alive = nullptr;        // exporter of `view`
    Py_buffer view{};                      // owned once set; zeroed when none
    bool is_readinto = false;
    bool has_write_view = false;
    PyObject* bytes_obj = nullptr;         // receives read / read_at data
};

using RequestPtr = std::unique_ptr<IORequest>;

/// Address where the system call reads or writes the request's data.
void* data_ptr(IORequest& request) noexcept;

/// A cleared record from the calling thread's cache (at most 64 kept), set
/// up for `core` and `batcher`; counts the operation in the batcher's in_flight.
RequestPtr acquire_request(std::shared_ptr<FileCore> core, std::shared_ptr<LoopBatcher> batcher,
                           PyObject* future);

/// Releases every reference and data area and recycles the record.
/// Interpreter lock held.
void release_request(RequestPtr request);

}  // namespace quorvex
