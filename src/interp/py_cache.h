// PyCache: interpreter objects looked up once at import and kept for the process.
#pragma once

#include <Python.h>

#include <atomic>

namespace quorvex {

/// Strong references, filled by fill_py_cache during the module's execution
/// step and only read afterwards (always with the interpreter lock held).
/// Never released: they live as long as the process. Filled there, not on
/// first use: on a free-threaded interpreter a first use on two threads at
/// once would race, and a function-local static's guard would keep a
/// second thread waiting attached while the first may be waiting for a
/// garbage collection that needs that thread.
struct PyCache {
    PyObject* os_error = nullptr;
    PyObject* file_not_found_error = nullptr;
    PyObject* file_exists_error = nullptr;
    PyObject* permission_error = nullptr;
    PyObject* value_error = nullptr;
    PyObject* get_running_loop = nullptr;
    PyObject* running_loop_or_none = nullptr;  // asyncio._get_running_loop: None, not an error
    PyObject* native_future_type = nullptr;    // _asyncio.Future, or null
    /// Set by the package (set_loop_finder): called when asyncio has no
    /// running loop, it returns the loop-like object of another library's
    /// run on this thread (a trio run), or None. Null until set.
    /// Atomic, unlike the rest: set after import, while loops on other
    /// threads may read it (release/acquire: a reader sees the object whole).
    std::atomic<PyObject*> loop_finder{nullptr};
    /// The class of the loops loop_finder finds; like asyncio's own loops,
    /// such a loop names the thread running it in `_thread_id`. Atomic, as
    /// loop_finder.
    std::atomic<PyObject*> found_loop_type{nullptr};
    PyObject* str_set_result = nullptr;
    PyObject* str_set_exception = nullptr;
    PyObject* str_cancelled = nullptr;
    PyObject* str_create_future = nullptr;
    PyObject* str_call_soon_threadsafe = nullptr;
    PyObject* str_thread_id = nullptr;  // "_thread_id"
    PyObject* str_call_soon = nullptr;
    PyObject* str_fspath = nullptr;       // "__fspath__"
    PyObject* str_anext_slow = nullptr;   // "_anext_slow": a line buffer's slow step
    PyObject* str_readline_slow = nullptr;  // "_readline"
    PyObject* kwnames_loop = nullptr;  // ("loop",): the keyword of a future's construction
};

extern PyCache py_cache;

/// Fills py_cache. Throws nanobind::python_error when a required lookup fails.
void fill_py_cache();

}  // namespace quorvex
