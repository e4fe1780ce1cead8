// RingCapacity: the entries a ring has in flight, and the operations waiting for room.
#include "backend/ring_capacity.h"

#if QUORVEX_HAVE_IO_URING

#include <cerrno>

namespace quorvex {

void RingOperation::retry(RingLoop& ring) noexcept { finish(ring, -ECANCELED, true); }

bool RingCapacity::full(uint32_t slots) const noexcept {
    // Parked operations go first, except to the one being retried.
    return in_flight_ >= slots || (!parked_.empty() && !retrying_);
}

void RingCapacity::retry_parked(RingLoop& ring, uint32_t slots) noexcept {
    while (!parked_.empty() && in_flight_ < slots) {
        RingOperation* operation = parked_.front();
        parked_.pop_front();
        retrying_ = true;
        operation->retry(ring);
        retrying_ = false;
    }
}

void RingCapacity::cancel_parked(RingLoop& ring, bool loop_alive) noexcept {
    while (!parked_.empty()) {
        RingOperation* operation = parked_.front();
        parked_.pop_front();
        operation->finish(ring, -ECANCELED, loop_alive);
    }
}

}  // namespace quorvex

#endif  // QUORVEX_HAVE_IO_URING
