// PortLock: the lock of the state of a loop port that threads other than its loop's reach.
#pragma once

#include <mutex>

namespace quorvex {

/// Guards a loop port's ring slot, and what its layer keeps of the loop,
/// against the threads that may reach one port at once: its loop's thread
/// (drain, fence, ring set-up), a thread retiring closed loops or running
/// cleanup (retire, the ring's clean-up), a waking thread (the fallback
/// wake-up) and whichever thread drops the loop's reader. Where an
/// interpreter lock serialises all of them already, the interpreter layer
/// turns it off at start (set_port_locking(false)) and taking it is one
/// predictable branch; on a free-threaded interpreter, and where there is
/// no interpreter (the C++ tests), it locks.
///
/// Recursive: a holder may come back through a finaliser it runs. A thread
/// that must wait for it waits through the blocking-wait hook. Lock order:
/// one port's lock at a time, never taken while holding the registry's
/// mutex or a completion queue's.
class PortLock {
public:
    void lock();
    void unlock() noexcept;

private:
    std::recursive_mutex mutex_;
};

/// Whether PortLock locks. Set once, at module initialisation, before any
/// thread of ours runs; on by default.
void set_port_locking(bool on) noexcept;

}  // namespace quorvex
