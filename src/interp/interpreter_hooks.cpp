// The hooks through which the layers below ask about the interpreter without including it.
#include "interp/interpreter_hooks.h"

#include <Python.h>

#include "runtime/blocking_wait.h"
#include "runtime/loop_thread.h"
#include "runtime/port_lock.h"

namespace quorvex {
namespace {

bool interpreter_lock_held() noexcept { return PyGILState_Check() != 0; }

// Releases the interpreter lock when the calling thread holds it (as it
// does on every call from Python) and retakes it after, also when `wait`
// throws; simply runs `wait` otherwise.
void wait_without_interpreter_lock(FunctionRef<void()> wait) {
    struct Relock {
        PyThreadState* state;
        ~Relock() {
            if (state) PyEval_RestoreThread(state);
        }
    } relock{PyGILState_Check() ? PyEval_SaveThread() : nullptr};
    wait();
}

}  // namespace

// On a default build the interpreter lock serialises every thread that
// reaches a loop port (each holds it there), so the ports' own locks would
// only cost; on a free-threaded interpreter they are what does it.
// "Holds the interpreter lock" there means "attached to the interpreter":
// what the checks and the blocking-wait hook need (touching Python objects,
// and letting go before a native wait).
void install_interpreter_hooks() noexcept {
    set_interpreter_lock_check(&interpreter_lock_held);
    set_blocking_wait_hook(&wait_without_interpreter_lock);
#if defined(Py_GIL_DISABLED)
    set_port_locking(true);
#else
    set_port_locking(false);
#endif
}

}  // namespace quorvex
