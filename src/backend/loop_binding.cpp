// Loop binding: attaching a backend to the running event loop on first use.
#include "backend/loop_binding.h"

#include <stdexcept>

#include "config/config.h"
#include "module/py_cache.h"
#include "runtime/worker_pool.h"

namespace nb = nanobind;

namespace quorvex {
namespace {

// Attaches a backend to the event loop running on the calling thread and creates or settles
// futures for it. On first use, bind takes the loop, its create_future method and its batcher from
// a shared cache; later calls replace only a retired batcher, and each call then makes sure the
// worker pool runs. LoopBinding::create_future needs that binding, while the helpers that return
// failed futures look up the running loop themselves.
nb::object running_loop_or_none() {
    PyObject* loop = PyObject_CallNoArgs(py_cache.get_running_loop);
    if (!loop) {
        // The lookup raises when no loop runs; clearing the error turns that into an invalid
        // object, which callers test for.
        PyErr_Clear();
        return nb::object();
    }
    return nb::steal(loop);
}

}  // namespace

void ensure_worker_pool() {
    WorkerPool& pool = WorkerPool::instance();
    if (pool.running_count() == 0) pool.start(worker_count_for_start());
}

void LoopBinding::bind() {
    if (!bound()) {
        bind_first_time();
    } else if (batcher_->retired()) {
        refresh_batcher();
    }
    ensure_worker_pool();
}

void LoopBinding::bind_first_time() {
    nb::object loop = running_loop_or_none();
    if (!loop.is_valid()) throw std::runtime_error("No running event loop");
    std::lock_guard bind_lock(bind_mutex_);
    // Another thread may have finished binding between the unlocked check in bind and this lock.
    if (bound()) return;
    {
        std::lock_guard cache_lock(cache_.mutex);
        if (!cache_.loop.is(loop) || !cache_.batcher || cache_.batcher->retired()) {
            cache_.create_future = loop.attr(py_cache.str_create_future);
            cache_.batcher = batcher_for_loop(loop.ptr());
            cache_.loop = loop;
        }
        loop_ = cache_.loop;
        create_future_ = cache_.create_future;
        batcher_ = cache_.batcher;
    }
    // Set last, so an exception above leaves the object unbound and the next bind tries again.
    bound_.store(true, std::memory_order_release);
}

void LoopBinding::refresh_batcher() {
    std::lock_guard bind_lock(bind_mutex_);
    // Checked again under the lock: a second caller that also saw the retired batcher keeps the
    // replacement.
    if (batcher_->retired()) batcher_ = batcher_for_loop(loop_.ptr());
}

nb::object LoopBinding::create_future() const {
    PyObject* future = PyObject_CallNoArgs(create_future_.ptr());
    if (!future) throw nb::python_error();
    return nb::steal(future);
}

void resolve_now(const nb::object& future, nb::handle value) {
    nb::object result = nb::steal(PyObject_CallMethodOneArg(future.ptr(), py_cache.str_set_result, value.ptr()));
    if (!result.is_valid()) throw nb::python_error();
}

void fail_now(const nb::object& future, nb::handle exception) {
    nb::object result =
        nb::steal(PyObject_CallMethodOneArg(future.ptr(), py_cache.str_set_exception, exception.ptr()));
    if (!result.is_valid()) throw nb::python_error();
}

void fail_now(const nb::object& future, PyObject* cls, const char* message) {
    nb::object exception = nb::steal(PyObject_CallFunction(cls, "s", message));
    if (!exception.is_valid()) throw nb::python_error();
    fail_now(future, exception);
}

void fail_now(const nb::object& future, PyObject* cls, int error, const char* message) {
    // Two arguments let an OSError class fill errno and pick its subclass: error 2 (ENOENT) gives
    // FileNotFoundError.
    nb::object exception = nb::steal(PyObject_CallFunction(cls, "is", error, message));
    if (!exception.is_valid()) throw nb::python_error();
    fail_now(future, exception);
}

nb::object make_failed_future(PyObject* cls, const char* message) {
    nb::object loop = running_loop_or_none();
    if (!loop.is_valid()) return nb::object();
    nb::object future = loop.attr(py_cache.str_create_future)();
    fail_now(future, cls, message);
    return future;
}

nb::object no_running_loop_result() {
    // With a loop running, the ValueError travels in the returned future; without one it is raised
    // directly.
    nb::object future = make_failed_future(py_cache.value_error, "No running event loop");
    if (future.is_valid()) return future;
    throw nb::value_error("No running event loop");
}

}  // namespace quorvex
