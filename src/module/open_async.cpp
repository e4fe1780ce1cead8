// open_async: a path the kernel's name cache resolves is opened on the call;
// any other open(2) is an OpenJob, run on the ring or a worker. This is its
// Python half: the future, the AsyncFile made on the loop thread and the
// errors.
#include "module/open_async.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <utility>

#include "backend/backend_selection.h"
#include "backend/file_open.h"
#include "backend/open_job.h"
#include "interp/errors.h"
#include "interp/future_calls.h"
#include "interp/inline_budget.h"
#include "interp/loop_batcher.h"
#include "interp/loop_binding.h"
#include "interp/py_cache.h"
#include "module/async_file.h"
#include "platform/unique_fd.h"

namespace nb = nanobind;

namespace quorvex {
namespace {

// What an open is asked for, parsed once: the path in the file system's
// encoding, the mode and its open(2) flags, and how its failure is named.
struct OpenCall {
    std::string path;
    OpenMode mode;
    int flags = 0;
    OpenFailure failure = OpenFailure::file_api;
    nb::object name;  // os.fspath of the path argument, for the built-in's errors
};

// The AsyncFile over a descriptor just opened (taken from `opened`).
nb::object async_file_for(sys::UniqueFd& opened, const OpenCall& call, const struct stat& status) {
    auto native = std::make_unique<PyAsyncFile>(
        native_file_for_opened(opened, call.mode, inspect_opened(opened.get(), status, call.flags), call.path));
    nb::object file = nb::cast(native.get(), nb::rv_policy::take_ownership);
    native.release();  // the Python object owns it now
    return file;
}

// The exception an open's failure reaches its future with: the pending
// Python error, or OSError(`what`); null only when neither can be made.
PyObject* open_failure(const char* what) noexcept {
    if (what) PyErr_SetString(py_cache.os_error, what);
    PyObject* exception = take_pending_exception();
    if (!exception) exception = PyObject_CallNoArgs(py_cache.os_error);
    if (!exception) PyErr_PrintEx(0);  // nothing can reach the future
    return exception;
}

// The errno of a failed open(2) as the exception its future gets (see
// OpenFailure); null only when no exception can be made.
PyObject* open_error(const OpenCall& call, int error) noexcept {
    PyObject* exception = call.failure == OpenFailure::builtin
                              ? make_os_call_error(error, call.name.ptr(), nullptr)
                              : make_os_error(error, "Failed to open file", call.path);
    return exception ? exception : open_failure(nullptr);
}

// The outcome of an open: the exception of its errno when not 0 (a
// descriptor there, of a job cancelled after its open, closes with it),
// else the AsyncFile over `opened`. Null with `exception` set when that is
// the outcome, and both null when nothing can reach the future.
PyObject* open_outcome(const OpenCall& call, sys::UniqueFd& opened, int error, const struct stat& status,
                       PyObject*& exception) noexcept {
    exception = nullptr;
    if (error != 0) {
        exception = open_error(call, error);
        return nullptr;
    }
    try {
        return async_file_for(opened, call, status).release().ptr();
    } catch (nb::python_error& e) {
        e.restore();
        exception = open_failure(nullptr);
    } catch (const std::exception& e) {
        exception = open_failure(e.what());
    }
    return nullptr;
}

// Settles `future` with the open's outcome: set_result with `file`, else
// set_exception with `exception` (both references taken); `settle` does so
// at once or at the loop's turn.
template <typename Settle>
void deliver(PyObject* file, PyObject* exception, Settle&& settle) noexcept {
    if (file) return settle(py_cache.str_set_result, file);
    if (exception) settle(py_cache.str_set_exception, exception);
}

// The open made on the call: settled at once, or at the loop's turn once
// the inline budget is spent.
void finish_on_call(PyObject* loop, const nb::object& future, const OpenCall& call, const OpenedFile& opened) {
    sys::UniqueFd descriptor(opened.fd);
    PyObject* exception = nullptr;
    PyObject* file = open_outcome(call, descriptor, opened.error, opened.status, exception);
    deliver(file, exception, [&](PyObject* method_name, PyObject* value) {
        if (inline_budget_take(loop)) {
            settle_now(future.ptr(), method_name, value);
            Py_DECREF(value);
            return;
        }
        settle_at_turn(Py_NewRef(future.ptr()), method_name, value);
    });
}

// An open on its way (OpenJob) with its future, settled on the loop thread.
class OpenRecord final : public OpenJob {
public:
    OpenRecord(std::shared_ptr<LoopPort> port, nb::object future, OpenCall call, mode_t permissions)
        : OpenJob(std::move(port), call.path, call.flags, permissions), future_(future.release().ptr()),
          call_(std::move(call)) {}

    void settle(int64_t result) noexcept override {
        port().require_loop_thread("open settle");
        std::unique_ptr<OpenRecord> self(this);
        if (future_done()) return close_given_up();  // cancelled: the descriptor is not wanted
        PyObject* exception = nullptr;
        PyObject* file = open_outcome(call_, descriptor(), static_cast<int>(-result), status(), exception);
        deliver(file, exception, [this](PyObject* method_name, PyObject* value) {
            // A future cancelled meanwhile is skipped silently.
            settle_now(future_, method_name, value);
            Py_DECREF(value);
        });
    }

    void abandon() noexcept override {
        require_interpreter_lock("open abandon");
        std::unique_ptr<OpenRecord> self(this);
    }

    ~OpenRecord() override {
        // Settled or abandoned on the loop thread (interpreter lock held);
        // a job dropped anywhere else is posted instead of destroyed.
        Py_XDECREF(future_);
    }

private:
    bool future_done() const noexcept {
        PyObject* done = PyObject_CallMethod(future_, "done", nullptr);
        bool result = done == Py_True;
        Py_XDECREF(done);
        if (!done) PyErr_Clear();
        return result;
    }

    PyObject* future_;  // strong; released on the loop thread
    OpenCall call_;
};

}  // namespace

nb::object open_async(const FsPath& name, const std::string& mode, uint32_t permissions, OpenFailure failure) {
    OpenCall call;
    call.path = fs_path_bytes(name.name);  // rejects an embedded NUL too
    reject_embedded_nul(mode);
    call.failure = failure;
    if (failure == OpenFailure::builtin) call.name = nb::steal(PyOS_FSPath(name.name.ptr()));
    if (failure == OpenFailure::builtin && !call.name.is_valid()) throw nb::python_error();
    nb::object loop = running_loop();
    nb::object future = loop.attr(py_cache.str_create_future)();
    try {
        call.mode = parse_mode(mode);
    } catch (const std::invalid_argument& e) {
        settle_error_now(future, py_cache.value_error, e.what());
        return future;
    }
    call.flags = open_flags(call.mode);
    const auto permitted = static_cast<mode_t>(permissions & 07777);
    // A name the kernel's cache resolves costs the loop thread no more than
    // the built-in open would; only a refusal (a lookup, a create, a FIFO)
    // takes the waiting way below.
    OpenedFile cached = open_descriptor_cached(call.path, call.flags, permitted);
    if (cached.fd != -1 || cached.error != EAGAIN) {
        finish_on_call(loop.ptr(), future, call, cached);
        return future;
    }
    sys::UniqueFd fifo_end(cached.held);  // a FIFO: open(2) waits for its other end
    std::shared_ptr<LoopBatcher> batcher = batcher_for_loop(loop.ptr());
    ensure_worker_pool();
    batcher->begin_operation();
    OpenJobPtr record;
    try {
        record = OpenJobPtr(std::make_unique<OpenRecord>(batcher, future, std::move(call), permitted).release());
    } catch (...) {
        batcher->end_operation();
        throw;
    }
    OpenJob::start(std::move(record), std::move(fifo_end));
    return future;
}

}  // namespace quorvex
