// Ring set-up: the io_uring_setup call and the mapping of both queues.
#include <algorithm>
#include <cstring>

#include "platform/io_uring/ring.h"

#if QUORVEX_HAVE_IO_URING

namespace quorvex::uring {
namespace {

// The kernel's own ceiling on submission entries.
constexpr unsigned kMaxEntries = 32768;

RingSetup failure(int error, const char* what) {
    RingSetup setup;
    setup.error = error;
    setup.reason = std::string(what) + " failed: " + std::strerror(error);
    return setup;
}

}  // namespace

RingSetup Ring::create(const RingOptions& options, CompletionSink& sink) {
    io_uring_params params{};
    if (options.sqpoll) {
        params.flags |= IORING_SETUP_SQPOLL;
        params.sq_thread_idle = options.sqpoll_idle_ms;
    }
    const unsigned entries = std::clamp(options.queue_depth, 1U, kMaxEntries);
    const int fd = setup_ring(entries, &params);
    if (fd < 0) return failure(-fd, "io_uring_setup");

    Ring ring(sys::UniqueFd(fd), sink);
    ring.features_ = params.features;
    ring.sqpoll_ = options.sqpoll;
    if (const int error = ring.map_queues(params); error < 0) return failure(-error, "io_uring mmap");
    RingSetup setup;
    setup.ring.emplace(std::move(ring));
    return setup;
}

// Returns 0, or -errno with whatever was mapped left to the destructor.
int Ring::map_queues(const io_uring_params& params) noexcept {
    size_t sq_size = params.sq_off.array + params.sq_entries * sizeof(unsigned);
    size_t cq_size = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
    // Since 5.4 both queues live in one mapping; before, each has its own.
    const bool single_mapping = (params.features & kFeatSingleMmap) != 0;
    if (single_mapping) sq_size = cq_size = std::max(sq_size, cq_size);

    if (const int error = sq_ring_map_.map(fd_.get(), sq_size, IORING_OFF_SQ_RING); error < 0) return error;
    if (!single_mapping) {
        if (const int error = cq_ring_map_.map(fd_.get(), cq_size, IORING_OFF_CQ_RING); error < 0) return error;
    }
    const size_t sqes_size = params.sq_entries * sizeof(io_uring_sqe);
    if (const int error = sqe_map_.map(fd_.get(), sqes_size, IORING_OFF_SQES); error < 0) return error;

    const RingMapping& sq_map = sq_ring_map_;
    sq_.head = sq_map.at<unsigned>(params.sq_off.head);
    sq_.tail = sq_map.at<unsigned>(params.sq_off.tail);
    sq_.flags = sq_map.at<unsigned>(params.sq_off.flags);
    sq_.dropped = sq_map.at<unsigned>(params.sq_off.dropped);
    sq_.mask = *sq_map.at<unsigned>(params.sq_off.ring_mask);
    sq_.entries = *sq_map.at<unsigned>(params.sq_off.ring_entries);
    sq_.entries_array = sqe_map_.at<io_uring_sqe>(0);
    // Slot i of the indirection array always names entry i, so publishing
    // entries is a tail update alone.
    unsigned* indirection = sq_map.at<unsigned>(params.sq_off.array);
    for (unsigned i = 0; i < sq_.entries; ++i) indirection[i] = i;
    sq_.local_tail = sq_.submitted_tail = *sq_.tail;

    const RingMapping& cq_map = single_mapping ? sq_ring_map_ : cq_ring_map_;
    cq_.head = cq_map.at<unsigned>(params.cq_off.head);
    cq_.tail = cq_map.at<unsigned>(params.cq_off.tail);
    cq_.overflow = cq_map.at<unsigned>(params.cq_off.overflow);
    cq_.mask = *cq_map.at<unsigned>(params.cq_off.ring_mask);
    cq_.entries = *cq_map.at<unsigned>(params.cq_off.ring_entries);
    cq_.cqes = cq_map.at<io_uring_cqe>(params.cq_off.cqes);
    // The flags word came with 5.8; before, its offset field reads zero.
    cq_.flags = params.cq_off.flags != 0 ? cq_map.at<unsigned>(params.cq_off.flags) : nullptr;
    return 0;
}

}  // namespace quorvex::uring

#endif  // QUORVEX_HAVE_IO_URING
