// LoopPort: the wake-up waits and the loop-thread check's slow path.
#include "runtime/loop_port.h"

#include <poll.h>

#include "runtime/blocking_wait.h"

namespace quorvex {

LoopPort::~LoopPort() = default;

void LoopPort::consume_wake() noexcept {
    if (!wake_fd_) return;
    wake_fd_->consume();
    rearm_wake();
}

void LoopPort::wait_for_wake(int timeout_ms) noexcept {
    if (!wake_fd_) return;
    before_blocking_wait();
    const int fd = wake_fd_->read_fd();
    try {
        run_blocking_wait([fd, timeout_ms] {
            pollfd entry{fd, POLLIN, 0};
            (void)::poll(&entry, 1, timeout_ms);
        });
    } catch (...) {
        // The wait itself cannot throw; a hook that does loses only this wait.
    }
    wake_fd_->consume();
}

// A record's wake-up is out (the queue sends no other until its batch is
// taken) and may have been consumed by a wait outside the reader.
void LoopPort::rearm_wake() noexcept {
    if (wake_fd_ && queue_ && queue_->has_pending()) wake_fd_->signal();
}

std::shared_ptr<LoopRing> LoopPort::ring() const {
    auto held = hold();
    return ring_;
}

void LoopPort::attach_ring(std::shared_ptr<LoopRing> ring) {
    auto held = hold();
    if (!retired()) ring_ = std::move(ring);
}

void LoopPort::detach_ring(const LoopRing* ring) {
    auto held = hold();
    if (ring_.get() == ring) ring_.reset();
}

void LoopPort::clean_up_ring() {
    auto held = hold();
    if (std::shared_ptr<LoopRing> ring = ring_) ring->clean_up();
}

void LoopPort::run_ring_fence() {
    auto held = hold();
    if (std::shared_ptr<LoopRing> ring = ring_) ring->on_fence();
}

void LoopPort::confirm_loop_thread(const char* path) noexcept {
    if (!runs_loop_here()) thread_rule_violation(path, "off its loop's thread");
    loop_thread_.note_here();
}

}  // namespace quorvex
