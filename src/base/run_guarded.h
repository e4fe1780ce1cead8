// run_guarded: the one rule for code that runs work it does not trust to be no-throw.
#pragma once

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <utility>

#include "base/task.h"

namespace quorvex {

/// Runs `body`; an exception it lets out is passed to `on_exception`
/// (called inside the handler, so it may rethrow or inspect it) instead of
/// leaving the thread, which would end the process.
///
/// The one unwind let through is the thread's own exit: pthread_exit (and
/// pthread_cancel) unwind the stack with a forced unwind, which glibc aborts
/// the process over when it is swallowed. Every thread that runs tasks
/// (worker pool, deadline timer, dispatch queues and I/O threads) goes
/// through here, so no handler of ours can swallow one. (That unwind carries
/// no exception object, so the null-reference check would misreport it.)
#if defined(__GLIBCXX__)
// noinline: inlined into its caller the body would be instrumented again.
template <typename Body, typename OnException>
__attribute__((no_sanitize("null"), noinline))
#else
template <typename Body, typename OnException>
#endif
void run_guarded_or(Body&& body, OnException&& on_exception) {
    try {
        std::forward<Body>(body)();
    }
#if defined(__GLIBCXX__)
    catch (abi::__forced_unwind&) {
        throw;
    }
#endif
    catch (...) {
        std::forward<OnException>(on_exception)();
    }
}

/// Runs `task` unless it is empty. Tasks are no-throw by contract; one that
/// throws anyway loses its exception here.
inline void run_guarded(Task& task) {
    if (!task) return;
    run_guarded_or([&] { task(); }, [] {});
}

}  // namespace quorvex
