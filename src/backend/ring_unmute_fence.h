// UnmuteFence: no completion is lost across the unmute after a muted submit.
#pragma once

#include "runtime/loop_port.h"
#include "platform/io_uring/ring.h"

#if QUORVEX_HAVE_IO_URING

namespace quorvex {

/// Submits `ring`'s queued entries, again when a signal interrupts the call.
int submit_retrying(uring::Ring& ring) noexcept;

/// Whenever entries are still out after a muted submit, one NOP goes in
/// unmuted before the loop next sleeps (see close). Loop thread, interpreter
/// lock held.
class UnmuteFence {
public:
    /// Asks the port to run the fence before the loop next blocks, once
    /// per turn. False when the loop cannot take it: the caller closes the
    /// window at once.
    bool schedule(LoopPort& port) noexcept;
    /// The scheduled fence is running (the next muted submit schedules another).
    void fired() noexcept { scheduled_ = false; }
    /// Closes the window with the NOP in `entry` (null: no room, so the
    /// loop is woken and its reader reaps); the caller settles what the
    /// reap collected.
    static void close(uring::Ring& ring, LoopPort& port, io_uring_sqe* entry) noexcept;

private:
    bool scheduled_ = false;  // the port's fence is pending on the loop
};

}  // namespace quorvex

#endif  // QUORVEX_HAVE_IO_URING
