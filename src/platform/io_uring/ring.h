// Ring: one submission/completion ring pair talked to through the kernel's
// own interface, owned and driven by a single thread.
#pragma once

#include "platform/io_uring/ring_abi.h"

#if QUORVEX_HAVE_IO_URING

#include <cstdint>
#include <optional>
#include <string>

#include "platform/io_uring/ring_mapping.h"
#include "platform/unique_fd.h"

namespace quorvex::uring {

/// One finished request as the kernel reported it.
struct Completion {
    uint64_t user_data = 0;  ///< the token given to the request's entry
    int32_t result = 0;      ///< count or other non-negative result, or -errno
    uint32_t flags = 0;      ///< IORING_CQE_F_*
};

/// Receives completions. Called on the ring's thread, once per completion,
/// after the ring has released the kernel's slot: it may queue and submit
/// new entries on the same ring.
class CompletionSink {
public:
    virtual void complete(const Completion& completion) = 0;

protected:
    ~CompletionSink() = default;
};

struct RingOptions {
    /// Submission entries; the kernel rounds it up to a power of two and
    /// sizes the completion queue at twice that.
    unsigned queue_depth = 256;
    /// Let a kernel thread poll the submission queue (no system call per
    /// submit while it is awake). Needs privileges on kernels before 5.11.
    bool sqpoll = false;
    /// Milliseconds the polling thread stays awake without work.
    unsigned sqpoll_idle_ms = 1000;
};

struct RingSetup;

/// A ring and its three shared mappings (two when the kernel maps both
/// queues at once, IORING_FEAT_SINGLE_MMAP).
///
/// Threading: a ring belongs to one thread (the event loop's), which alone
/// queues entries, submits and reaps; it is never shared. The only other
/// party is the kernel, and every head/tail access below states the order
/// it needs against it. An entry from next_entry is filled in before the
/// next call to submit or next_entry, either of which may hand it over.
class Ring {
public:
    /// Sets up a ring. Never throws; a failure is reported in the result.
    static RingSetup create(const RingOptions& options, CompletionSink& sink);

    Ring(Ring&&) noexcept = default;
    Ring& operator=(Ring&&) noexcept = default;
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;
    ~Ring() = default;  // unmaps, then closes: the kernel cancels what is in flight

    /// A zeroed entry to fill in, queued for the next submit. When the
    /// submission queue is full, submits what is queued first (reaping into
    /// the sink if the kernel needs completion space), so a full queue is
    /// never an error. Returns nullptr only when the ring itself fails
    /// (errno in last_error()).
    io_uring_sqe* next_entry() noexcept;

    /// Hands every queued entry to the kernel. Copes with a full completion
    /// queue (-EBUSY/-EAGAIN from the kernel): reaps into the sink, then
    /// resubmits. Completions the kernel finishes inline are left in the
    /// completion queue for reap. Returns -errno on error, or the count of
    /// entries submitted.
    int submit() noexcept;

    /// Delivers every available completion to the sink, including those the
    /// kernel held back while the completion queue was full. Never blocks.
    /// Returns the count delivered.
    unsigned reap() noexcept;

    /// Blocks until at least `count` completions are available (submitting
    /// queued entries first), then reaps. For tools and tests: an event
    /// loop waits on the registered eventfd instead. Returns -errno on
    /// error, or the count delivered.
    int wait(unsigned count) noexcept;

    /// Signals `eventfd` (a plain eventfd, counted) for every completion
    /// posted, whichever context posts it. Returns 0, or -errno.
    int register_eventfd(int eventfd) noexcept;
    /// Returns 0, or -errno.
    int unregister_eventfd() noexcept;

    /// Whether set_eventfd_muted has an effect (the completion-queue flags
    /// word exists from kernel 5.8 on).
    bool can_mute_eventfd() const noexcept { return cq_.flags != nullptr; }
    /// Stops (or resumes) eventfd signals for completions posted meanwhile;
    /// a no-op when !can_mute_eventfd().
    void set_eventfd_muted(bool muted) noexcept;

    /// Entries queued by next_entry and not yet submitted.
    unsigned queued() const noexcept { return sq_.local_tail - sq_.submitted_tail; }
    /// Completions waiting in the completion queue.
    unsigned ready() const noexcept;
    /// Completions the kernel discarded because the completion queue was
    /// full (only on kernels without IORING_FEAT_NODROP).
    unsigned dropped() const noexcept;

    unsigned sq_entries() const noexcept { return sq_.entries; }
    unsigned cq_entries() const noexcept { return cq_.entries; }
    uint32_t features() const noexcept { return features_; }
    bool sqpoll() const noexcept { return sqpoll_; }
    int fd() const noexcept { return fd_.get(); }
    int last_error() const noexcept { return last_error_; }

private:
    struct SubmissionQueue {
        unsigned* head = nullptr;  // written by the kernel as it consumes entries
        unsigned* tail = nullptr;  // written by us to publish entries
        unsigned* flags = nullptr;  // IORING_SQ_*, written by the kernel
        unsigned* dropped = nullptr;
        io_uring_sqe* entries_array = nullptr;
        unsigned mask = 0;
        unsigned entries = 0;
        unsigned local_tail = 0;      // next entry to hand out
        unsigned submitted_tail = 0;  // entries up to here are published
    };
    struct CompletionQueue {
        unsigned* head = nullptr;  // written by us as we consume completions
        unsigned* tail = nullptr;  // written by the kernel as it posts them
        unsigned* flags = nullptr;  // IORING_CQ_*; nullptr before 5.8
        unsigned* overflow = nullptr;
        io_uring_cqe* cqes = nullptr;
        unsigned mask = 0;
        unsigned entries = 0;
    };

    Ring(sys::UniqueFd fd, CompletionSink& sink) noexcept : sink_(&sink), fd_(std::move(fd)) {}

    int map_queues(const io_uring_params& params) noexcept;
    void publish_entries() noexcept;
    unsigned unconsumed_entries() const noexcept;
    int enter_for_submit(unsigned to_submit) noexcept;
    int make_room() noexcept;
    int wait_for_sq_space() noexcept;
    bool kernel_holds_overflow() const noexcept;
    unsigned reap_available() noexcept;

    CompletionSink* sink_;
    // Declared before the mappings so it is closed after they are unmapped.
    sys::UniqueFd fd_;
    RingMapping sq_ring_map_;
    RingMapping cq_ring_map_;  // empty with IORING_FEAT_SINGLE_MMAP
    RingMapping sqe_map_;
    SubmissionQueue sq_;
    CompletionQueue cq_;
    uint32_t features_ = 0;
    bool sqpoll_ = false;
    int last_error_ = 0;
};

/// What Ring::create produced: a ring, or the errno and a printable reason.
struct RingSetup {
    std::optional<Ring> ring;
    int error = 0;
    std::string reason;  ///< e.g. "io_uring_setup failed: Operation not permitted"
};

/// Mutes the ring's eventfd for a scope: around a submit whose inline
/// completions the caller reaps itself right after. Reap after the scope
/// ends: completions posted while muted signal nothing.
class EventfdMute {
public:
    explicit EventfdMute(Ring& ring) noexcept : ring_(ring) { ring_.set_eventfd_muted(true); }
    ~EventfdMute() { ring_.set_eventfd_muted(false); }
    EventfdMute(const EventfdMute&) = delete;
    EventfdMute& operator=(const EventfdMute&) = delete;

private:
    Ring& ring_;
};

}  // namespace quorvex::uring

#endif  // QUORVEX_HAVE_IO_URING
