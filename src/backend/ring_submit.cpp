// RingLoop's submit and reap: muted submits, the unmute fence's turns, and the settle run.
#include "backend/ring_loop.h"

#if QUORVEX_HAVE_IO_URING

namespace quorvex {

// Entries queued during a turn of the loop go to the kernel together, in
// one system call at the fence the loop runs before it next blocks: 64
// reads started by 64 tasks in one turn cost one io_uring_enter, not 64. A
// lone entry, what an awaited operation makes, goes at once instead: its
// device time starts now rather than after the rest of the turn, and a
// loop doing one thing at a time has no batch to wait for. A full
// submission queue is submitted by next_entry itself. Where no fence can be
// scheduled (the loop closed), the entries go at once.
//
// Entries certain to finish later go unmuted: nothing would come back
// inside the call for the mute to spare a signal, and an unmuted submit
// opens no window for a fence to close.
void RingLoop::submit(Completes expected) noexcept {
    if (settling_) return;  // the settle run submits what its operations queued
    if (capacity_.in_flight() > 1 && fence_.schedule(*port_)) return;
    pump(true, expected == Completes::later ? Mute::none : Mute::eventfd);
    port_->sweep_retired();
}

bool RingLoop::submit_and_reap(Mute mute_wanted) noexcept {
    if (ring_->queued() == 0) {
        ring_->reap();
        return true;
    }
    // Muted: what finishes inside the call is reaped right below, and a
    // signal for it would only cost the loop a wake-up for nothing. Under
    // SQPOLL the kernel's thread posts at any time, not inside our call.
    const bool mute = mute_wanted == Mute::eventfd && ring_->can_mute_eventfd() && !ring_->sqpoll();
    if (mute) ring_->set_eventfd_muted(true);
    const int submitted = submit_retrying(*ring_);
    if (mute) ring_->set_eventfd_muted(false);
    const unsigned reaped = ring_->reap();
    const bool all_back = capacity_.in_flight() <= ready_.size();
    if (mute && !all_back) {
        unmute_window_open_ = true;
        fence_before_sleep();
    } else if (!mute && reaped > 0 && all_back && !ring_->sqpoll()) {
        // Everything came back inside the call and signalled on the way:
        // the loop would wake for completions already reaped.
        port_->consume_wake();
    }
    return submitted >= 0;
}

void RingLoop::fence_before_sleep() noexcept {
    if (!fence_.schedule(*port_)) close_unmute_window();
}

// The turn's entries go unmuted: at the end of a turn the loop is about to
// wait on the eventfd anyway, so a completion the kernel posts later needs
// its signal, and no window opens that a NOP would have to close. A window a
// muted submit left open earlier is closed by the same call: the NOP goes in
// with the turn's entries.
void RingLoop::on_fence() noexcept {
    fence_.fired();
    if (!usable_here() || settling_) return;
    if (unmute_window_open_ && capacity_.in_flight() > ready_.size()) close_unmute_window();
    unmute_window_open_ = false;
    pump(true, Mute::none);
    port_->sweep_retired();
}

// Interpreter lock held; the caller settles what the reap collected.
void RingLoop::close_unmute_window() noexcept {
    unmute_window_open_ = false;
    UnmuteFence::close(*ring_, *port_, next_entry());
}

// A submit the kernel refuses outright leaves the entries queued for the
// next one rather than spinning here.
void RingLoop::pump(bool loop_alive, Mute mute) noexcept {
    bool accepted = true;
    do {
        accepted = submit_and_reap(mute);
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
