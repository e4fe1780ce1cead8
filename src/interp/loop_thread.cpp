// Loop-thread checks: a violation ends the process loudly, never silently corrupts it.
#include "interp/loop_thread.h"

#include <cstdio>
#include <cstdlib>

#include "interp/errors.h"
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
    bool here = false;
    {
        SavedError pending;
        PyObject* running =
            py_cache.running_loop_or_none ? PyObject_CallNoArgs(py_cache.running_loop_or_none) : nullptr;
        here = running && loop && running == loop;
        Py_XDECREF(running);
    }  // whatever the call left pending is replaced by what was pending before
    if (!here) violation(path, "off its loop's thread");
    note_here();
}

}  // namespace quorvex
