// Loop-thread checks: a violation ends the process loudly, never silently corrupts it.
#include "interp/loop_thread.h"

#include <cstdio>
#include <cstdlib>

#include "interp/py_cache.h"

namespace quorvex {

// Written with stdio, not the interpreter: the thread may not hold its lock.
void LoopThread::violation(const char* path, const char* what) noexcept {
    std::fprintf(stderr, "quorvex: fatal: %s ran %s; only the loop's thread may touch Python objects\n", path, what);
    std::fflush(stderr);
    std::abort();
}

// The running loop of this thread, asked without disturbing an error that
// may be pending (the lock is held: checked by the caller).
void LoopThread::confirm_slowly(PyObject* loop, const char* path) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* pending = PyErr_GetRaisedException();
#else
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
#endif
    PyObject* running = py_cache.running_loop_or_none ? PyObject_CallNoArgs(py_cache.running_loop_or_none) : nullptr;
    const bool here = running && loop && running == loop;
    Py_XDECREF(running);
    PyErr_Clear();
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(pending);
#else
    PyErr_Restore(type, value, traceback);
#endif
    if (!here) violation(path, "off its loop's thread");
    note_here();
}

}  // namespace quorvex
