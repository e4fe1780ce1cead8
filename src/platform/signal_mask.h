// AsyncSignalsBlocked: threads created in its scope never take a signal meant
// for the interpreter's main thread.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace quorvex::sys {

/// Blocks the asynchronous signals in the calling thread for its lifetime.
/// Threads created meanwhile inherit the mask from their first instruction,
/// so none can take a signal in the window before it could block it itself.
/// Faults raised by a thread's own code stay deliverable.
class AsyncSignalsBlocked {
public:
    AsyncSignalsBlocked() noexcept {
        sigset_t async_signals;
        sigfillset(&async_signals);
        for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&async_signals, fault);
        pthread_sigmask(SIG_BLOCK, &async_signals, &saved_);
    }
    ~AsyncSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
    AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;

private:
    sigset_t saved_{};
};

}  // namespace quorvex::sys
