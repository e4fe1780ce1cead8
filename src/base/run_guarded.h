// run_guarded: how pool threads run a task they do not trust to be no-throw.
#pragma once

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "base/task.h"

namespace quorvex {

/// Runs `task` unless it is empty. Tasks are no-throw by contract; one that
/// throws anyway loses its exception here, because letting it escape a pool
/// thread would end the process.
///
/// The one unwind let through is the thread's own exit: the interpreter ends
/// threads that try to take its lock during finalisation with pthread_exit,
/// which glibc implements as a forced unwind that must not be swallowed.
/// (That unwind carries no exception object, so the null-reference check
/// would misreport its handler.)
#if defined(__GLIBCXX__)
// noinline: inlined into its caller the body would be instrumented again.
__attribute__((no_sanitize("null"), noinline))
#endif
inline void run_guarded(Task& task) {
    if (!task) return;
    try {
        task();
    }
#if defined(__GLIBCXX__)
    catch (abi::__forced_unwind&) {
        throw;
    }
#endif
    catch (...) {
    }
}

}  // namespace quorvex
