// The hooks through which the layers below ask about the interpreter without including it.
#include "interp/interpreter_hooks.h"

#include <Python.h>

#include "runtime/blocking_wait.h"
#include "runtime/loop_thread.h"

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

void install_interpreter_hooks() noexcept {
    set_interpreter_lock_check(&interpreter_lock_held);
    set_blocking_wait_hook(&wait_without_interpreter_lock);
}

}  // namespace quorvex
