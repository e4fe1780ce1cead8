// RingCapacity: the entries a ring has in flight, and the operations waiting for room.
#pragma once

#include <cstdint>
#include <deque>

#include "backend/ring_operation.h"

#if QUORVEX_HAVE_IO_URING

namespace quorvex {

/// The completion queue must never overflow: completions the kernel holds
/// back on overflow move the queue's tail, and so signal the eventfd, only
/// once the loop enters the ring again, and a loop asleep in its selector
/// never does. So no more entries are in flight than the queue has slots;
/// operations past that wait here, in call order, for a completion.
/// Loop thread only (the ring's owner).
class RingCapacity {
public:
    /// Whether one more entry could overflow a completion queue of `slots`.
    bool full(uint32_t slots) const noexcept;
    void count_entry() noexcept { ++in_flight_; }
    void count_completion() noexcept { --in_flight_; }
    /// Entries in the ring whose completion has not been settled yet.
    uint64_t in_flight() const noexcept { return in_flight_; }
    bool has_parked() const noexcept { return !parked_.empty(); }
    /// Holds `operation` until retry_parked or cancel_parked reaches it.
    void park(RingOperation& operation) { parked_.push_back(&operation); }
    /// Lets parked operations ask again while there is room, oldest first.
    void retry_parked(RingLoop& ring, uint32_t slots) noexcept;
    /// Ends every parked operation with -ECANCELED.
    void cancel_parked(RingLoop& ring, bool loop_alive) noexcept;

private:
    uint64_t in_flight_ = 0;
    std::deque<RingOperation*> parked_;  // oldest first
    bool retrying_ = false;              // retry_parked is handing a parked operation its entry
};

}  // namespace quorvex

#endif  // QUORVEX_HAVE_IO_URING
