// Loop binding: attaching a file to the running event loop on first use.
#include "interp/loop_binding.h"

#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/no_destroy.h"
#include "config/config.h"
#include "interp/errors.h"
#include "interp/py_cache.h"
#include "runtime/blocking_wait.h"
#include "runtime/worker_pool.h"

namespace nb = nanobind;

namespace quorvex {
namespace {

// Whether `cls.name` is the stock `qualname` of `module` (not an override or a patch).
bool is_stock(nb::handle cls, const char* name, const char* qualname, const char* module) {
    nb::object found = nb::getattr(cls, name, nb::none());
    return nb::getattr(found, "__qualname__", nb::none()).equal(nb::str(qualname)) &&
           nb::getattr(found, "__module__", nb::none()).equal(nb::str(module));
}

// A loop run by asyncio's own run_forever names the thread that runs it in
// `_thread_id` (None while it does not run): a thread can run one loop at
// a time, so that one compare says which loop runs here. So does the loop
// of a trio run (the loop finder's kind), while its run lasts.
bool tells_its_thread(const nb::object& loop) {
    if (is_found_loop(loop.ptr())) return true;
    try {
        return is_stock(loop.type(), "run_forever", "BaseEventLoop.run_forever", "asyncio.base_events");
    } catch (const nb::python_error&) {
        return false;
    }
}

// A loop whose create_future is the stock one of asyncio's or uvloop's
// loops makes `asyncio.futures.Future(loop=loop)` and nothing else: the class
// is then called directly, sparing the method's own frame on every
// operation. Anything else (a subclass's override, a patched class, an
// instance attribute) is called as it is. Empty when the loop's own call is needed.
nb::object direct_future_class(const nb::object& loop) {
    try {
        nb::object stock = nb::getattr(loop.type(), "create_future", nb::none());
        nb::object bound = nb::getattr(loop, "create_future", nb::none());
        if (stock.is_none() || !nb::getattr(bound, "__func__", nb::none()).is(stock)) return nb::object();
        const nb::handle cls = loop.type();
        if (!is_stock(cls, "create_future", "BaseEventLoop.create_future", "asyncio.base_events") &&
            !is_stock(cls, "create_future", "Loop.create_future", "uvloop.loop"))
            return nb::object();
        return nb::module_::import_("asyncio.futures").attr("Future");
    } catch (const nb::python_error&) {
        return nb::object();  // the loop's own call then says what is wrong
    }
}

}  // namespace

namespace {

// The loop the package's finder names when asyncio has none, or an empty
// object; the finder's own failure is reported, never raised.
nb::object found_loop() noexcept {
    PyObject* finder = py_cache.loop_finder.load(std::memory_order_acquire);
    if (!finder) return nb::object();
    PyObject* found = PyObject_CallNoArgs(finder);
    if (!found) {
        PyErr_WriteUnraisable(finder);
        return nb::object();
    }
    if (found == Py_None) {
        Py_DECREF(found);
        return nb::object();
    }
    return nb::steal(found);
}

}  // namespace

// asyncio's answer first and unchanged: its running loop costs one call
// (asyncio's None, not an error, when there is none).
nb::object running_loop_or_none() {
    PyObject* loop = PyObject_CallNoArgs(py_cache.running_loop_or_none);
    if (!loop) {
        PyErr_Clear();
        return found_loop();
    }
    if (loop != Py_None) return nb::steal(loop);
    Py_DECREF(loop);
    return found_loop();
}

nb::object running_loop() {
    PyObject* loop = PyObject_CallNoArgs(py_cache.get_running_loop);
    if (loop) return nb::steal(loop);
    nb::object refusal = nb::steal(take_pending_exception());  // asyncio's, raised if the finder finds none
    nb::object found = found_loop();
    if (found.is_valid()) return found;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(refusal.ptr())), refusal.ptr());
    throw nb::python_error();
}

// A replaced finder or class is kept for good, not released: a loop on
// another thread may be calling or comparing it now, with no lock to wait
// for it (the package sets them once, at import).
void set_loop_finder(nb::handle finder, nb::handle loop_type) {
    py_cache.found_loop_type.store(loop_type.is_none() ? nullptr : Py_NewRef(loop_type.ptr()),
                                   std::memory_order_release);
    py_cache.loop_finder.store(finder.is_none() ? nullptr : Py_NewRef(finder.ptr()), std::memory_order_release);
}

bool is_found_loop(PyObject* loop) noexcept {
    PyObject* type = py_cache.found_loop_type.load(std::memory_order_acquire);
    return type && PyObject_TypeCheck(loop, reinterpret_cast<PyTypeObject*>(type));
}

void ensure_worker_pool() {
    WorkerPool& pool = WorkerPool::instance();
    if (pool.running_count() != 0) return;
    try {
        pool.start(worker_count_for_start());
    } catch (const std::system_error& e) {
        // Under an address-space limit a thread's stack is what cannot be
        // had: the caller sees MemoryError, as for any allocation.
        if (e.code() == std::errc::resource_unavailable_try_again || e.code() == std::errc::not_enough_memory)
            throw std::bad_alloc();
        throw;
    }
}

void LoopBinding::bind() {
    if (!bound()) {
        bind_first_time();
    } else if (batcher_->retired()) {
        refresh_batcher();
    }
    ensure_worker_pool();
}

// Both mutexes are plain C++ locks taken with the interpreter lock held, so
// neither is ever held across a call into the interpreter (which may hand
// the interpreter lock to a thread that then waits for the mutex), and a
// thread that must wait for the bind mutex lets the interpreter lock go.
void LoopBinding::bind_first_time() {
    nb::object loop = running_loop_or_none();
    if (!loop.is_valid()) throw NoRunningLoop();
    auto bind_lock = lock_blocking(bind_mutex_);
    if (bound()) return;
    LoopTarget target = cache_.target_for(loop);
    loop_ = std::move(loop);
    create_future_ = std::move(target.create_future);
    future_class_ = std::move(target.future_class);
    tells_its_thread_ = tells_its_thread(loop_);
    found_loop_ = is_found_loop(loop_.ptr());
    batcher_ = std::move(target.batcher);
    bound_.store(true, std::memory_order_release);
}

LoopTarget LoopCache::target_for(const nb::object& loop) {
    {
        std::lock_guard lock(mutex_);
        if (loop_.is(loop) && target_.batcher && !target_.batcher->retired()) return target_;
    }
    LoopTarget fresh{loop.attr(py_cache.str_create_future), direct_future_class(loop), batcher_for_loop(loop.ptr())};
    nb::object replaced_loop;  // both let go after the lock: dropping a loop may run any code
    LoopTarget replaced;
    {
        std::lock_guard lock(mutex_);
        replaced_loop = std::exchange(loop_, loop);
        replaced = std::exchange(target_, fresh);
    }
    return fresh;
}

LoopCache& loop_cache() {
    static NoDestroy<LoopCache> cache;
    return cache.get();
}

void LoopBinding::refresh_batcher() {
    auto bind_lock = lock_blocking(bind_mutex_);
    if (batcher_->retired()) batcher_ = batcher_for_loop(loop_.ptr());
}

bool LoopBinding::runs_on_this_thread() const noexcept {
    if (!tells_its_thread_) return false;
    PyObject* id = PyObject_GetAttr(loop_.ptr(), py_cache.str_thread_id);
    if (!id) {
        PyErr_Clear();
        return false;
    }
    bool here = false;
    if (id != Py_None) {
        here = PyLong_AsUnsignedLong(id) == PyThread_get_thread_ident();
        if (!here) PyErr_Clear();  // not an int: asked the slow way
    }
    Py_DECREF(id);
    return here;
}

nb::object LoopBinding::create_future() const {
    PyObject* future = nullptr;
    if (future_class_.is_valid()) {
        PyObject* args[] = {nullptr, loop_.ptr()};  // a free slot before: the callee may use it
        future = PyObject_Vectorcall(future_class_.ptr(), args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     py_cache.kwnames_loop);
    } else {
        future = PyObject_CallNoArgs(create_future_.ptr());
    }
    if (!future) throw nb::python_error();
    return nb::steal(future);
}

nb::object LoopBinding::create_abandonable_future() const {
    nb::object future = create_future();
    if (found_loop_ && PyObject_SetAttrString(future.ptr(), "_abandon", Py_True) != 0) throw nb::python_error();
    return future;
}

void settle_result_now(const nb::object& future, nb::handle value) {
    nb::object result = nb::steal(PyObject_CallMethodOneArg(future.ptr(), py_cache.str_set_result, value.ptr()));
    if (!result.is_valid()) throw nb::python_error();
}

void settle_error_now(const nb::object& future, nb::handle exception) {
    nb::object result =
        nb::steal(PyObject_CallMethodOneArg(future.ptr(), py_cache.str_set_exception, exception.ptr()));
    if (!result.is_valid()) throw nb::python_error();
}

void settle_error_now(const nb::object& future, PyObject* cls, const char* message) {
    nb::object exception = nb::steal(PyObject_CallFunction(cls, "s", message));
    if (!exception.is_valid()) throw nb::python_error();
    settle_error_now(future, exception);
}

void settle_error_now(const nb::object& future, PyObject* cls, int error, const char* message) {
    nb::object exception = nb::steal(build_os_error(cls, error, message));
    if (!exception.is_valid()) throw nb::python_error();
    settle_error_now(future, exception);
}

nb::object make_failed_future(PyObject* cls, const char* message) {
    nb::object loop = running_loop_or_none();
    if (!loop.is_valid()) return nb::object();
    nb::object future = loop.attr(py_cache.str_create_future)();
    settle_error_now(future, cls, message);
    return future;
}

nb::object no_running_loop_result() {
    nb::object future = make_failed_future(py_cache.value_error, "No running event loop");
    if (future.is_valid()) return future;
    // Reached only when no future could carry the error, so it is raised at the call instead of at
    // the await.
    throw nb::value_error("No running event loop");
}

}  // namespace quorvex
