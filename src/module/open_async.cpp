// open_async: the open runs on the worker pool; the loop gets a ready AsyncFile.
#include "module/open_async.h"

#include <memory>
#include <utility>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "config/config.h"
#include "module/async_file.h"
#include "interp/errors.h"
#include "interp/py_cache.h"
#include "interp/loop_batcher.h"
#include "runtime/worker_pool.h"

namespace nb = nanobind;

namespace quorvex {
namespace {

// The exception object for a failed open, built with the interpreter lock
// held. Never null while an object can be made at all: the future of an
// open whose failure could not be described would never resolve.
#if defined(__GLIBCXX__)
__attribute__((no_sanitize("null")))  // the forced unwind has no object (see run_guarded)
#endif
PyObject* exception_for_current() {
    PyObject* exception = nullptr;
    try {
        throw;
    } catch (nb::python_error& e) {
        e.restore();
        exception = take_pending_exception();
        if (!exception) exception = PyObject_CallNoArgs(py_cache.os_error);
    } catch (const nb::builtin_exception& e) {
        exception = PyObject_CallFunction(py_cache.value_error, "s", e.what());
    } catch (const std::exception& e) {
        exception = PyObject_CallFunction(py_cache.os_error, "s", e.what());
    }
#if defined(__GLIBCXX__)
    catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended (see run_guarded): never swallowed
    }
#endif
    catch (...) {
        exception = PyObject_CallFunction(py_cache.os_error, "s", "open failed");
    }
    return exception ? exception : take_pending_exception();
}

// Owns its interpreter references as raw pointers: the pool destroys a task
// without the interpreter lock, so they are released inside run(), or by
// discard() when the task never reached the pool; both hold the lock.
class OpenTask {
public:
    OpenTask(std::shared_ptr<LoopBatcher> batcher, nb::object future, nb::object set_result,
             std::string path, std::string mode)
        : batcher_(std::move(batcher)), future_(future.release().ptr()),
          set_result_(set_result.release().ptr()), path_(std::move(path)), mode_(std::move(mode)) {}

    void run() {
        nb::gil_scoped_acquire gil;
        auto [method, value] = open_file();
        Py_CLEAR(future_);
        Py_CLEAR(set_result_);
        batcher_->deliver(method, value);
        batcher_.reset();
    }

    void discard() noexcept {
        Py_CLEAR(future_);
        Py_CLEAR(set_result_);
    }

private:
    std::pair<PyObject*, PyObject*> open_file() {
        try {
            auto native = std::make_unique<PyAsyncFile>(path_, mode_);
            nb::object file = nb::cast(native.get(), nb::rv_policy::take_ownership);
            native.release();  // the Python object owns it now
            return {std::exchange(set_result_, nullptr), file.release().ptr()};
        } catch (...) {
            PyObject* exception = exception_for_current();
            PyObject* method = PyObject_GetAttr(future_, py_cache.str_set_exception);
            if (!method || !exception) PyErr_PrintEx(0);  // the future cannot be resolved
            return {method, exception};
        }
    }

    std::shared_ptr<LoopBatcher> batcher_;
    PyObject* future_;
    PyObject* set_result_;
    std::string path_;
    std::string mode_;
};

}  // namespace

nb::object open_async(const std::string& path, const std::string& mode) {
    reject_embedded_nul(path);
    reject_embedded_nul(mode);
    nb::object loop = nb::steal(PyObject_CallNoArgs(py_cache.get_running_loop));
    if (!loop.is_valid()) throw nb::python_error();
    nb::object future = loop.attr(py_cache.str_create_future)();
    std::shared_ptr<LoopBatcher> batcher = batcher_for_loop(loop.ptr());
    nb::object set_result = future.attr(py_cache.str_set_result);
    auto task = std::make_shared<OpenTask>(batcher, future, set_result, path, mode);
    batcher->begin_operation();
    try {
        WorkerPool& pool = WorkerPool::instance();
        pool.start(worker_count_for_start());
        pool.submit([task]() { task->run(); });
    } catch (...) {
        task->discard();
        batcher->end_operation();
        throw;
    }
    return future;
}

}  // namespace quorvex
