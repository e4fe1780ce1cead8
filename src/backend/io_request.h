// IORequest: the native half of one asynchronous operation, and how it completes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "backend/file_core.h"
#include "runtime/loop_port.h"
#include "runtime/buffer_pool.h"
#include "runtime/completion_queue.h"

namespace quorvex {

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

/// What a transfer fills: the file, the data area and the loop to report
/// to. The front that issues the operation derives from it and implements
/// the Completion half (building the result and settling the future);
/// transfers see only this part. Made and released on the loop thread;
/// between the two a worker, I/O thread or handler owns it and touches only
/// its data area and `core`.
///
/// In-flight accounting: the front counts the operation in the port's
/// queue when it sets the record up; the backend counts it in core->pending
/// once it hands it to a transfer. Completing (posted or settled now), or
/// destroying it unsettled, undoes both.
struct IORequest : Completion {
    virtual ~IORequest() = default;

    std::shared_ptr<FileCore> core;        // the requesting file's shared state
    std::shared_ptr<LoopPort> port;        // where the completion goes; counted in its queue
    BufferPtr buffer;                      // pooled data area, or null
    std::unique_ptr<void, FreeDeleter> heap_data;  // data area above buffer_size, or null
    void* outside_data = nullptr;          // the front's own data area (result bytes, caller's buffer), or null
    uint64_t size = 0;
    bool awaited = false;                  // a future waits on the outcome (set up, not yet settled)
    bool never_inline = false;             // the caller asked for a completion later (readinto)
    bool settling_now = false;             // settle runs on the starting call, not from the queue
};

/// Address where the system call reads or writes the request's data.
inline void* data_ptr(IORequest& r) noexcept {
    if (r.outside_data) return r.outside_data;
    if (r.buffer) return r.buffer->data.get();
    return r.heap_data.get();
}

/// A transfer's outcome in one value: the negated `error` when it is not 0,
/// else `count`.
inline int64_t transfer_outcome(int error, uint64_t count) noexcept {
    return error != 0 ? -static_cast<int64_t>(error) : static_cast<int64_t>(count);
}

/// Hands a finished request to its loop: `outcome` is a count or -errno. Any
/// thread, no interpreter lock needed. The operation ends (the file's
/// pending count drops) only once its outcome is posted: a barrier that the
/// file's last completion starts (flush, truncate, close) then settles after
/// every operation issued before it.
void post(RequestPtr request, int64_t outcome) noexcept;
/// post of a transfer's error and count.
inline void post(RequestPtr request, int error, uint64_t count) noexcept {
    post(std::move(request), transfer_outcome(error, count));
}

/// Loop thread, interpreter lock held: settles the request at once, on the
/// call that started it or the ring's reap. The same settle the queue's
/// drain runs, then the operation's end.
void settle_now(RequestPtr request, int64_t outcome) noexcept;

/// Whether a transfer may complete inline, on the thread that starts it.
/// The one rule: only a call made on the request's loop thread (interpreter
/// lock held) may; whatever a gate, a chain, a timer or a worker starts never
/// may, whichever thread it runs on: it completes through the loop's queue.
/// A system call on the file runs there only where the file's file system
/// answers from memory as well (file_call_at_call): elsewhere even a read
/// with RWF_NOWAIT is not proven not to wait (an NFS read may revalidate
/// first; FUSE refuses RWF_NOWAIT with EOPNOTSUPP at once).
class InlinePermit {
public:
    /// Granted when the calling thread runs the request's loop and holds the lock.
    static InlinePermit at_call(const IORequest& request) noexcept;
    /// at_call, and the file's file system answers from memory (fs::Rule):
    /// the permit for a system call on the file made on the call (a read of
    /// cached pages, a close) instead of on a worker or the ring.
    static InlinePermit file_call_at_call(const IORequest& request) noexcept;
    /// Never granted: for work released later (a gate runs it under its lock).
    static InlinePermit none() noexcept { return InlinePermit(false); }
    explicit operator bool() const noexcept { return granted_; }

private:
    explicit InlinePermit(bool granted) noexcept : granted_(granted) {}
    bool granted_;
};

}  // namespace quorvex
