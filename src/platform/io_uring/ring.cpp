// Ring: queueing entries, submitting them, reaping completions, eventfd.
#include "platform/io_uring/ring.h"

#if QUORVEX_HAVE_IO_URING

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace quorvex::uring {
namespace {

// Head, tail and flag words are shared with the kernel through the
// mappings; each access below names the order it needs.
unsigned load(const unsigned* word, std::memory_order order) noexcept {
    return std::atomic_ref<unsigned>(*const_cast<unsigned*>(word)).load(order);
}

void store(unsigned* word, unsigned value, std::memory_order order) noexcept {
    std::atomic_ref<unsigned>(*word).store(value, order);
}

// Retries of a submit the kernel refuses for want of memory while no
// completion of ours is there to reap.
constexpr unsigned kMaxStarvedRetries = 100;

}  // namespace

io_uring_sqe* Ring::next_entry() noexcept {
    if (sq_.local_tail - load(sq_.head, std::memory_order_acquire) >= sq_.entries) {
        if (const int error = make_room(); error < 0) {
            last_error_ = -error;
            return nullptr;
        }
    }
    io_uring_sqe* entry = &sq_.entries_array[sq_.local_tail & sq_.mask];
    std::memset(entry, 0, sizeof *entry);
    ++sq_.local_tail;
    return entry;
}

// The submission queue is full. Without a polling thread, submitting
// empties it. With one, wait for the thread to consume entries.
// Returns 0, or -errno.
int Ring::make_room() noexcept {
    if (sqpoll_) {
        publish_entries();
        return wait_for_sq_space();
    }
    const int submitted = submit();
    if (submitted < 0) return submitted;
    return sq_.local_tail - load(sq_.head, std::memory_order_acquire) < sq_.entries ? 0 : -EAGAIN;
}

int Ring::wait_for_sq_space() noexcept {
    while (sq_.local_tail - load(sq_.head, std::memory_order_acquire) >= sq_.entries) {
        // IORING_ENTER_SQ_WAIT (5.10) sleeps until the thread frees a slot;
        // SQ_WAKEUP rouses a thread that went idle with work pending.
        const int n = enter_ring(fd_.get(), 0, 0, kEnterSqWait | kEnterSqWakeup);
        if (n == -EINVAL) {
            ::sched_yield();  // kernel before 5.10: poll the head instead
        } else if (n < 0 && n != -EINTR) {
            return n;
        }
    }
    return 0;
}

// Makes queued entries visible to the kernel. Release: the entries' contents
// are written before the kernel can see the tail that covers them. Under
// SQPOLL, seq_cst: submit's flags load that follows must not move before
// this store (see submit).
void Ring::publish_entries() noexcept {
    if (sq_.submitted_tail == sq_.local_tail) return;
    store(sq_.tail, sq_.local_tail, sqpoll_ ? std::memory_order_seq_cst : std::memory_order_release);
    sq_.submitted_tail = sq_.local_tail;
}

// Published entries the kernel has not consumed yet. Acquire on the head:
// once the kernel moves it past an entry, it has finished reading it and
// the slot may be reused.
unsigned Ring::unconsumed_entries() const noexcept {
    return sq_.submitted_tail - load(sq_.head, std::memory_order_acquire);
}

int Ring::submit() noexcept {
    publish_entries();
    if (sqpoll_) {
        // The tail store and this flags load are both seq_cst, so the load
        // cannot pass the store (xchg on x86, stlr then ldar on arm64): the
        // polling thread sets NEED_WAKEUP, then a full barrier, then
        // rechecks the tail, so one of the two sides sees the other's store
        // and the thread is never left asleep with work pending. Paired
        // seq_cst accesses rather than a fence, which ThreadSanitizer
        // cannot model.
        const unsigned pending = unconsumed_entries();
        if ((load(sq_.flags, std::memory_order_seq_cst) & kSqNeedWakeup) != 0) {
            const int n = enter_ring(fd_.get(), 0, 0, kEnterSqWakeup);
            if (n < 0 && n != -EINTR) return n;
        }
        return static_cast<int>(pending);
    }
    int total = 0;
    for (unsigned pending = unconsumed_entries(); pending > 0; pending = unconsumed_entries()) {
        const int n = enter_for_submit(pending);
        // After partial progress the rest stays published: the next submit
        // hands it over. The caller learns of the error then.
        if (n < 0) return total > 0 ? total : n;
        if (n == 0) break;  // nothing consumed and nothing wrong: never spin
        total += n;
    }
    return total;
}

// One io_uring_enter for `pending` entries, retrying EINTR, and after
// reaping when the kernel refuses entries: -EBUSY, its completion backlog is
// full (kernels before 5.19 with IORING_FEAT_NODROP); -EAGAIN, it is short
// of request memory. Returns -errno, or the count consumed.
int Ring::enter_for_submit(unsigned pending) noexcept {
    for (unsigned starved = 0;;) {
        const int n = enter_ring(fd_.get(), pending, 0, 0);
        if (n >= 0) return n;
        if (n == -EINTR) continue;
        if (n != -EBUSY && n != -EAGAIN) return n;
        if (reap() > 0) continue;
        if (n == -EBUSY) {
            // The backlog exists but has not reached the queue yet: wait for
            // one completion, which also moves the backlog in.
            const int waited = enter_ring(fd_.get(), 0, 1, kEnterGetEvents);
            if (waited < 0 && waited != -EINTR) return waited;
            continue;
        }
        // Short of memory with nothing of ours to release: give the kernel
        // a moment, a bounded number of times, then report it.
        if (++starved > kMaxStarvedRetries) return n;
        ::sched_yield();
    }
}

bool Ring::kernel_holds_overflow() const noexcept {
    return (load(sq_.flags, std::memory_order_relaxed) & kSqCqOverflow) != 0;
}

unsigned Ring::reap() noexcept {
    unsigned total = reap_available();
    // With IORING_FEAT_NODROP the kernel keeps completions that found the
    // queue full and flags the ring; entering with GETEVENTS moves them in
    // now that there is room.
    while (kernel_holds_overflow()) {
        const int n = enter_ring(fd_.get(), 0, 0, kEnterGetEvents);
        if (n < 0 && n != -EINTR) break;
        const unsigned more = reap_available();
        if (more == 0) break;
        total += more;
    }
    return total;
}

// One completion at a time, so that a sink which submits or reaps again
// from inside complete() finds the queue consistent.
unsigned Ring::reap_available() noexcept {
    unsigned count = 0;
    for (;;) {
        // Only this thread writes the head: relaxed. Acquire on the tail:
        // the kernel writes a completion before the tail that covers it.
        const unsigned head = load(cq_.head, std::memory_order_relaxed);
        if (head == load(cq_.tail, std::memory_order_acquire)) return count;
        const io_uring_cqe& cqe = cq_.cqes[head & cq_.mask];
        const Completion completion{cqe.user_data, cqe.res, cqe.flags};
        // Release: the slot is read before the kernel may overwrite it.
        store(cq_.head, head + 1, std::memory_order_release);
        ++count;
        sink_->complete(completion);
    }
}

int Ring::wait(unsigned count) noexcept {
    if (const int submitted = submit(); submitted < 0) return submitted;
    unsigned delivered = reap();
    while (delivered < count) {
        const int n = enter_ring(fd_.get(), 0, count - delivered, kEnterGetEvents);
        if (n < 0 && n != -EINTR) return n;
        delivered += reap();
    }
    return static_cast<int>(delivered);
}

unsigned Ring::ready() const noexcept {
    return load(cq_.tail, std::memory_order_acquire) - load(cq_.head, std::memory_order_relaxed);
}

unsigned Ring::dropped() const noexcept { return load(cq_.overflow, std::memory_order_relaxed); }

int Ring::register_eventfd(int eventfd) noexcept {
    // The plain registration, not IORING_REGISTER_EVENTFD_ASYNC: the async
    // variant stays silent for completions posted as task work on the
    // submitting thread (evicted buffered reads among them).
    const int n = register_ring(fd_.get(), kRegisterEventfd, &eventfd, 1);
    return n < 0 ? n : 0;
}

int Ring::unregister_eventfd() noexcept {
    const int n = register_ring(fd_.get(), kUnregisterEventfd, nullptr, 0);
    return n < 0 ? n : 0;
}

void Ring::set_eventfd_muted(bool muted) noexcept {
    if (cq_.flags == nullptr) return;
    // Only this thread writes the word and the kernel only reads it, as a
    // hint checked when it posts a completion: relaxed, when muting.
    const unsigned flags = load(cq_.flags, std::memory_order_relaxed);
    if (muted) {
        store(cq_.flags, flags | kCqEventfdDisabled, std::memory_order_relaxed);
        return;
    }
    // Unmuting: the caller reaps next. A seq_cst store then a seq_cst tail
    // load keep that reap's loads from moving before the unmute, so a
    // completion posted across the switch is either reaped there or posted
    // after the flag is clear, and signalled (docs/io_uring.md describes
    // the kernel's side).
    store(cq_.flags, flags & ~kCqEventfdDisabled, std::memory_order_seq_cst);
    static_cast<void>(load(cq_.tail, std::memory_order_seq_cst));
}

}  // namespace quorvex::uring

#endif  // QUORVEX_HAVE_IO_URING
