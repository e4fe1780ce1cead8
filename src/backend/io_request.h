// IORequest: one asynchronous operation on its way from the loop and back.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "backend/file_core.h"
#include "interp/loop_batcher.h"
#include "runtime/buffer_pool.h"
#include "runtime/completion_queue.h"

namespace quorvex {

enum class ResultKind : uint8_t { bytes = 0, count = 1, none = 2 };

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

struct IORequest;

/// Owning a request is owning its outcome: a request destroyed before it was
/// completed (a task dropped unrun, a handler never called) is completed
/// with ECANCELED rather than lost, so its future never stays pending and
/// its in-flight accounting is undone. Such a request must be counted in its
/// file's pending count, as every request handed to a transfer is.
struct RequestDeleter {
    void operator()(IORequest* request) const noexcept;
};

using RequestPtr = std::unique_ptr<IORequest, RequestDeleter>;

/// The record a transfer fills and the loop thread settles. Made and
/// released on the loop thread (interpreter references are released only
/// there, by release_request); between the two a worker, I/O thread or
/// handler owns it and touches only its data area and `core`.
///
/// In-flight accounting: acquire_request counts the operation in the
/// batcher's queue; the backend counts it in core->pending once it hands it
/// to a transfer. Completing (async or inline), or destroying it unsettled,
/// undoes both.
struct IORequest final : Completion {
    std::shared_ptr<FileCore> core;        // the requesting file's shared state
    std::shared_ptr<LoopBatcher> batcher;  // where the completion goes; counted in its queue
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

    /// Loop thread: resolves the future from `result` (count or -errno).
    void settle(int64_t result) noexcept override;
    /// Releases without resolving (its loop is gone).
    void abandon() noexcept override;
};

/// Whether a transfer may complete inline, on the thread that starts it.
/// The one rule: only a call made on the request's loop thread (interpreter
/// lock held) may; whatever a gate, a chain, a timer or a worker starts never
/// may, whichever thread it runs on: it completes through the loop's queue.
class InlinePermit {
public:
    /// Granted when the calling thread runs the request's loop and holds the lock.
    static InlinePermit at_call(const IORequest& request) noexcept;
    /// Never granted: for work released later (a gate runs it under its lock).
    static InlinePermit none() noexcept { return InlinePermit(false); }
    explicit operator bool() const noexcept { return granted_; }

private:
    explicit InlinePermit(bool granted) noexcept : granted_(granted) {}
    bool granted_;
};

/// Address where the system call reads or writes the request's data.
void* data_ptr(IORequest& request) noexcept;

/// A cleared record from the calling thread's cache (at most 64 kept), set
/// up for `core` and `batcher`; counts the operation in the batcher's queue.
RequestPtr acquire_request(std::shared_ptr<FileCore> core, std::shared_ptr<LoopBatcher> batcher,
                           PyObject* future);

/// Releases every reference and data area and recycles the record.
/// Interpreter lock held. A set-up that failed counts the operation out of
/// the batcher first (LoopBatcher::end_operation).
void release_request(RequestPtr request);

/// Hands a finished request to its loop: `result` is a count or -errno.
/// Any thread, no interpreter lock needed.
void post_request(RequestPtr request, int64_t result) noexcept;

}  // namespace quorvex
