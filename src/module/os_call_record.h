// OsCallRecord: one blocking os call run on a worker and settled on the loop thread.
#pragma once

#include <Python.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "interp/loop_batcher.h"
#include "runtime/completion_queue.h"

namespace quorvex {

/// One os call on its way. Made on the loop thread (interpreter lock held),
/// `perform`ed by a worker without the lock (it may touch only the native
/// fields of the subclass), then `settle`d on the loop thread, which builds
/// the value with `build` or raises the errno as the os module does:
/// OSError(errno, strerror(errno)[, filename[, filename2]]), the interpreter
/// choosing the subclass. A record destroyed before it was posted (its task
/// dropped unrun) is posted as ECANCELED, so its future never stays pending.
class OsCallRecord : public Completion {
public:
    OsCallRecord(const OsCallRecord&) = delete;
    OsCallRecord& operator=(const OsCallRecord&) = delete;
    virtual ~OsCallRecord();

    /// Worker thread, no interpreter lock: the system call (EINTR retried).
    /// Returns a non-negative value or -errno.
    virtual int64_t perform() noexcept = 0;

    /// Loop thread: the call's value (new reference) from `result` >= 0, or
    /// null with an exception pending.
    virtual PyObject* build(int64_t result) = 0;

    void settle(int64_t result) noexcept final;
    void abandon() noexcept final;

    /// The queue the record is posted to; valid once submitted. Any thread.
    CompletionQueue& queue_of_batcher() const noexcept;

    /// Where a record dropped unposted goes as cancelled (CancelledWhenDropped):
    /// its loop's queue once submitted, else nowhere.
    CompletionQueue* queue_when_dropped() const noexcept;

    /// Names reported with an error (borrowed by the record: strong references).
    void set_error_names(PyObject* name, PyObject* name2 = nullptr) noexcept;

protected:
    OsCallRecord() = default;

private:
    friend PyObject* submit_os_call(std::unique_ptr<OsCallRecord> record);

    void fail(int error) noexcept;
    void resolve_with_pending() noexcept;
    void resolve(PyObject* method_name, PyObject* value) noexcept;

    std::shared_ptr<LoopBatcher> batcher_;
    PyObject* future_ = nullptr;  // strong; released on the loop thread
    PyObject* name_ = nullptr;    // strong or null; released on the loop thread
    PyObject* name2_ = nullptr;   // strong or null; released on the loop thread
};

/// Loop thread: a future of the running loop, resolved when the worker has
/// run `record`. Raises (nanobind::python_error) only when no loop runs or
/// the work cannot be queued; the record is then let go unsettled.
PyObject* submit_os_call(std::unique_ptr<OsCallRecord> record);

/// Runs `call` until it returns anything but -1 with errno EINTR; gives its
/// result, or -errno. Worker thread.
template <typename Call>
int64_t retry_on_eintr(Call&& call) noexcept {
    for (;;) {
        auto result = call();
        if (result != -1) return static_cast<int64_t>(result);
        if (errno != EINTR) return -static_cast<int64_t>(errno);
    }
}

}  // namespace quorvex
