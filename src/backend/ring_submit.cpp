// RingLoop's submit and reap: muted submits, the unmute fence's turns, and the settle run.
#include "backend/ring_loop.h"

#if QUORVEX_HAVE_IO_URING

namespace quorvex {

// Each submit also lets go of what reached the ports of closed loops (one
// atomic load when there is none): a loop whose files all use the ring may
// never run its port's drain, which otherwise does it.
void RingLoop::submit() noexcept {
    if (settling_) return;  // the settle run submits what its operations queued
    pump(true);
    port_->sweep_retired();
}

bool RingLoop::submit_and_reap() noexcept {
    if (ring_->queued() == 0) {
        ring_->reap();
        return true;
    }
    // Muted: what finishes inside the call is reaped right below, and a
    // signal for it would only cost the loop a wake-up for nothing. Under
    // SQPOLL the kernel's thread posts at any time, not inside our call.
    const bool mute = ring_->can_mute_eventfd() && !ring_->sqpoll();
    if (mute) ring_->set_eventfd_muted(true);
    const int submitted = submit_retrying(*ring_);
    if (mute) ring_->set_eventfd_muted(false);
    ring_->reap();
    if (mute && capacity_.in_flight() > ready_.size()) fence_before_sleep();
    return submitted >= 0;
}

void RingLoop::fence_before_sleep() noexcept {
    if (!fence_.schedule(*port_)) close_unmute_window();
}

void RingLoop::on_fence() noexcept {
    fence_.fired();
    if (!usable_here() || settling_) return;
    if (capacity_.in_flight() > ready_.size()) close_unmute_window();
    pump(true);
}

// Interpreter lock held; the caller settles what the reap collected.
void RingLoop::close_unmute_window() noexcept { UnmuteFence::close(*ring_, *port_, next_entry()); }

// A submit the kernel refuses outright leaves the entries queued for the
// next one rather than spinning here.
void RingLoop::pump(bool loop_alive) noexcept {
    bool accepted = true;
    do {
        accepted = submit_and_reap();
        settle_ready(loop_alive);
    } while (accepted && ring_->queued() > 0);
}

// Completions are settled from a separate list: settling may queue and
// submit entries, and a full queue reaps into ready_ meanwhile.
void RingLoop::settle_ready(bool loop_alive) noexcept {
    loop_alive ? port_->require_loop_thread("ring settle") : require_interpreter_lock("ring release");
    settling_ = true;
    while (!ready_.empty()) {
        batch_.swap(ready_);
        for (const uring::Completion& completion : batch_) {
            capacity_.count_completion();
            auto* operation = reinterpret_cast<RingOperation*>(static_cast<uintptr_t>(completion.user_data));
            operation->finish(*this, completion.result, loop_alive);
        }
        batch_.clear();
        if (loop_alive) capacity_.retry_parked(*this, ring_->cq_entries());
    }
    settling_ = false;
}

}  // namespace quorvex

#endif  // QUORVEX_HAVE_IO_URING
