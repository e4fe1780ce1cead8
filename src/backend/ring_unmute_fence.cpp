// UnmuteFence: no completion is lost across the unmute after a muted submit.
#include "backend/ring_unmute_fence.h"

#if QUORVEX_HAVE_IO_URING

#include <cerrno>

#include "backend/ring_loop.h"
#include "platform/io_uring/entry_prep.h"

namespace quorvex {

int submit_retrying(uring::Ring& ring) noexcept {
    int submitted = 0;
    do {
        submitted = ring.submit();
    } while (submitted == -EINTR);
    return submitted;
}

// The window only matters if the loop goes to sleep with a completion
// stranded in it, so the fence runs once per turn of the loop, as a
// call_soon callback (which runs before the loop next blocks), rather than
// after every submit. A loop that cannot take it (closed, or call_soon
// failing) gets the fence at once.
bool UnmuteFence::schedule(LoopPort& port) noexcept {
    if (!scheduled_) scheduled_ = port.schedule_ring_fence();
    return scheduled_;
}

// The kernel posts a completion by publishing the completion tail and then
// reading the mute flag, with no full barrier between the two, so one posted
// on another thread (a kernel worker's) at the instant of the unmute could
// be neither seen by the reap after it nor signalled, and its loop would
// sleep on it. Whenever entries are still out after a muted submit, one NOP
// goes in unmuted before the loop next sleeps. Every poster takes the ring's
// completion lock, the NOP's (posted inside our call) included: a completion
// posted before the NOP is visible to the reap below, and one posted after
// it reads the flag clear and signals. The NOP's own signal is consumed
// before that reap; a signal consumed there is for a completion the reap
// sees, since a poster publishes the tail before it signals. Cached
// transfers, which finish inside the submit, leave nothing out and never pay
// for this.
void UnmuteFence::close(uring::Ring& ring, LoopPort& port, io_uring_sqe* entry) noexcept {
    if (!entry) {
        port.signal_wake();  // the reader reaps on the loop's next turn
        return;
    }
    uring::prep_nop(*entry, RingLoop::token_of(ignored_completion()));
    (void)submit_retrying(ring);
    port.consume_wake();  // sent again if queued records were waiting on it
    ring.reap();
}

}  // namespace quorvex

#endif  // QUORVEX_HAVE_IO_URING
