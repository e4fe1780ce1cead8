// PyCache: interpreter objects looked up once at import and kept for the process.
#include "interp/py_cache.h"

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace quorvex {

// Looks up interpreter objects by name and keeps them in one process-wide record. fill_py_cache
// runs the group fillers in turn, and each of them writes its slots through store, which does the
// reference counting. A required lookup that fails leaves as a Python error, with the slots
// written before it still filled.
PyCache py_cache;

namespace {

// Takes over the reference held by `value`, so no extra increment is needed. The old object is
// released last, once the slot is valid again, because dropping a final reference can run
// arbitrary Python code. Filling a slot twice therefore leaks nothing.
void store(PyObject*& slot, nb::object value) {
    PyObject* old = slot;
    slot = value.release().ptr();
    Py_XDECREF(old);
}

void cache_builtins() {
    nb::module_ builtins = nb::module_::import_("builtins");
    store(py_cache.os_error, builtins.attr("OSError"));
    store(py_cache.file_not_found_error, builtins.attr("FileNotFoundError"));
    store(py_cache.file_exists_error, builtins.attr("FileExistsError"));
    store(py_cache.permission_error, builtins.attr("PermissionError"));
    store(py_cache.value_error, builtins.attr("ValueError"));
}

void cache_asyncio() {
    nb::module_ asyncio = nb::module_::import_("asyncio");
    store(py_cache.get_running_loop, asyncio.attr("get_running_loop"));
    store(py_cache.running_loop_or_none, asyncio.attr("_get_running_loop"));
    // asyncio's own future class in C, where the interpreter has it.
    PyObject* native = PyImport_ImportModule("_asyncio");
    // Without _asyncio the import error is cleared rather than left pending, and
    // native_future_type keeps its null.
    if (!native) {
        PyErr_Clear();
        return;
    }
    nb::object module = nb::steal(native);
    if (nb::hasattr(module, "Future")) store(py_cache.native_future_type, module.attr("Future"));
}

// The interned string arrives as a new reference, which steal passes on to store uncounted.
void intern(PyObject*& slot, const char* name) {
    PyObject* s = PyUnicode_InternFromString(name);
    if (!s) throw nb::python_error();
    store(slot, nb::steal(s));
}

}  // namespace

void fill_py_cache() {
    cache_builtins();
    cache_asyncio();
    intern(py_cache.str_set_result, "set_result");
    intern(py_cache.str_set_exception, "set_exception");
    intern(py_cache.str_cancelled, "cancelled");
    intern(py_cache.str_create_future, "create_future");
    intern(py_cache.str_call_soon_threadsafe, "call_soon_threadsafe");
    intern(py_cache.str_thread_id, "_thread_id");
    intern(py_cache.str_call_soon, "call_soon");
    intern(py_cache.str_fspath, "__fspath__");
    intern(py_cache.str_anext_slow, "_anext_slow");
    intern(py_cache.str_readline_slow, "_readline");
    store(py_cache.kwnames_loop, nb::make_tuple("loop"));
}

}  // namespace quorvex
