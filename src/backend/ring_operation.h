// RingOperation: what an entry in a loop's ring completes to.
#pragma once

#include <cstdint>

#include "platform/io_uring/ring_abi.h"

#if QUORVEX_HAVE_IO_URING

namespace quorvex {

class RingLoop;

/// An operation with an entry in the ring. Its address is the entry's
/// token; it is told its result once, on the ring's thread, and owns
/// itself from then on (every buffer it names stays valid until then,
/// since the kernel may write into it until its completion is reaped).
class RingOperation {
public:
    /// Interpreter lock held. `loop_alive` false: the loop is closed and the
    /// ring is going away; the operation lets go without settling anything
    /// on the loop, and must queue no further entry.
    virtual void finish(RingLoop& ring, int32_t result, bool loop_alive) noexcept = 0;
    /// Called once room is back for an operation that `next_entry_for`
    /// parked: it asks for its entry again. Only operations that park
    /// override it.
    virtual void retry(RingLoop& ring) noexcept;

protected:
    RingOperation() = default;
    ~RingOperation() = default;
    RingOperation(const RingOperation&) = default;
    RingOperation& operator=(const RingOperation&) = default;
};

/// The completion of an entry nobody waits for (the unmute fence's NOP, the
/// teardown's cancel).
RingOperation& ignored_completion() noexcept;

}  // namespace quorvex

#endif  // QUORVEX_HAVE_IO_URING
