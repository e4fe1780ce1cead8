// Transfers through a loop's submission ring: reads and writes that finish what they start.
#include "backend/ring_transfers.h"

#if QUORVEX_HAVE_IO_URING

#include <algorithm>
#include <cerrno>
#include <vector>

#include "backend/file_plan.h"
#include "base/transfer_limits.h"
#include "platform/io_uring/entry_prep.h"
#include "platform/page_cache.h"
#include "runtime/inline_slice.h"

namespace quorvex {

namespace {

// How a read entry is submitted: left for the kernel to try inline, inside
// the submit on the loop thread; the same, but taking only pages already up
// to date; or sent to a kernel worker.
enum class ReadRoute : uint8_t { in_submit, cached_only, worker };

// A read of cached pages is copied inside the submit, as pread would; one of
// pages not in memory starts their readahead there and, with the kernel's
// async buffered reads, copies them later as task work on the loop thread
// too. For a small read that copy is what serving it from the cache would
// cost, and a kernel worker per cold read would cost more CPU than it saves.
// A large one is tried there only when it is the ring's one entry in flight,
// while the loop thread's inline slice lasts, and when the page cache holds
// all of it (a residency count that starts no readahead; where the kernel
// cannot count, the attempt itself decides). A reader awaiting one large read
// after another keeps the copy on its thread (a kernel worker and the
// loop's wake-up cost more than a cached 1 MiB copy); several streams in
// flight at once mean a loop thread busy with more than these copies (a
// streaming server's socket writes: copies of 1 MiB inside the submit kept
// its turns at 2-5 ms and its throughput below an executor's), and their
// copies run beside it on kernel workers instead. The attempt is cached-only:
// the residency count includes pages still being read, which the submit
// would otherwise wait for, or start the next readahead window from, on the
// loop thread. What it leaves goes to a kernel worker.
//
// A small read of pages not in memory stays in the submit too: there the
// kernel only starts the read of the block and leaves the copy to the
// completion, and a kernel worker per read measured slower and costlier on
// every count (10,000 evicted 4 KiB reads, 64 in flight: 1.05x a single
// thread's preads against 0.20x, at 7x the CPU per read; the native worker
// pool 0.55x).
ReadRoute read_route(int fd, int64_t at, uint32_t length, bool alone) noexcept {
    if (is_small_transfer(length)) return ReadRoute::in_submit;
    if (length > kRingInlineReadLimit || !alone || inline_slice::over()) return ReadRoute::worker;
    const bool missing = sys::range_residency(fd, static_cast<uint64_t>(at), length) == sys::Residency::missing;
    return missing ? ReadRoute::worker : ReadRoute::cached_only;
}

// A cached-only attempt that moved nothing: the pages were not ready
// (-EAGAIN), or the file system cannot promise it (-EOPNOTSUPP; -EINVAL
// where the kernel lacks it). Either way the read is worth a worker's try.
bool cached_only_refused(int32_t result) noexcept {
    return result == -EAGAIN || result == -EOPNOTSUPP || result == -EINVAL;
}

// Settles a finished transfer: at once when its loop is alive (the ring is
// reaped on the loop thread), else posted like a worker's completion.
void settle_transfer(RequestPtr request, int64_t outcome, bool loop_alive) noexcept {
    if (loop_alive)
        settle_now(std::move(request), outcome);
    else
        post(std::move(request), outcome);
}

// How far one transfer through the ring has got, continued entry by entry
// until it has moved `size` bytes, met the end of the file or failed: a file
// system may answer any request short (FUSE with direct_io, network file
// systems), and the kernel hands such counts on as they are.
struct RingProgress {
    uint64_t size = 0;
    uint64_t done = 0;
    bool stalled = false;  // a write that moved nothing: EIO, never a spin

    uint64_t left() const noexcept { return size - done; }

    // Folds one entry's result in; true when another entry is needed.
    bool continues(int32_t result, bool write) noexcept {
        if (result == -EINTR || result == -EAGAIN) return true;
        if (result < 0) return false;
        if (result == 0) {
            if (write && done < size) stalled = true;
            return false;  // a read's end of file
        }
        done += static_cast<uint64_t>(result);
        return done < size;
    }
};

}  // namespace

/// One read or write in the ring. Owned by the ring (its address is the
/// token) from its entry's submission until `finish`, otherwise by a unique_ptr.
class RingTransfer final : public RingOperation {
public:
    RingTransfer(RequestPtr request, uint64_t offset, uint64_t size, bool write,
                 ReadHistory history = ReadHistory::hits) noexcept
        : request_(std::move(request)), offset_(offset), progress_{size}, write_(write), history_(history) {}

    /// Queues the next entry and hands ownership to the ring (or settles the
    /// request at once when the ring cannot take it).
    static void issue(RingLoop& ring, std::unique_ptr<RingTransfer> transfer) noexcept {
        auto [entry, parked] = ring.next_entry_for(*transfer);
        if (parked) {
            (void)transfer.release();  // the ring's until retry or finish
            return;
        }
        if (!entry) {
            transfer->conclude(-EIO, true);
            return;
        }
        const RingLoop::Completes expected = transfer->fill(*entry, ring.in_flight() <= 1);
        (void)transfer.release();  // the ring's until finish
        ring.submit(expected);
    }

    void retry(RingLoop& ring) noexcept override { issue(ring, std::unique_ptr<RingTransfer>(this)); }

    void finish(RingLoop& ring, int32_t result, bool loop_alive) noexcept override {
        std::unique_ptr<RingTransfer> self(this);
        if (entry_cached_only_ && cached_only_refused(result)) result = -EAGAIN;  // again, on a worker
        if (loop_alive && progress_.continues(result, write_)) {
            issue(ring, std::move(self));
            return;
        }
        int64_t outcome = result < 0 ? result : static_cast<int64_t>(progress_.done);
        self->conclude(outcome, loop_alive);
    }

    // Largest count one entry asks for: the kernel moves at most 0x7ffff000
    // bytes per call; a whole number of pages keeps continuations aligned.
    static constexpr uint64_t kMaxEntryBytes = 0x7ffff000;

private:
    // `alone`: the entry is the ring's one in flight. Returns whether the
    // kernel may finish it inside the submit.
    RingLoop::Completes fill(io_uring_sqe& entry, bool alone) noexcept {
        const auto length = static_cast<uint32_t>(std::min(progress_.left(), kMaxEntryBytes));
        char* data = static_cast<char*>(data_ptr(*request_)) + progress_.done;
        const auto at = static_cast<int64_t>(offset_ + progress_.done);
        const int fd = request_->core->fd;
        const uint64_t token = RingLoop::token_of(*this);
        // Where the file system may wait (fs::Rule), never inline: the
        // kernel's first try in the submit call reads or writes through the
        // file system even where preadv2 refuses RWF_NOWAIT (a FUSE read
        // whose attributes expired asks the daemon for them there first).
        if (!request_->core->traits.answers_from_memory) uring::add_flag(entry, uring::EntryFlag::async);
        if (write_)
            uring::prep_write(entry, fd, data, length, at, token);
        else
            uring::prep_read(entry, fd, data, length, at, token);
        // Writes above the small-transfer limit, and reads the loop thread
        // should not finish: the copy runs on a kernel worker, as does what a
        // cached-only attempt left (the part not yet ready).
        entry_cached_only_ = false;
        if (write_) {
            if (!within_small_transfer_limit(length)) uring::add_flag(entry, uring::EntryFlag::async);
            return completes_of(entry);
        }
        const bool may_wait = !request_->core->traits.answers_from_memory;
        const ReadRoute route =
            cached_only_tried_ || may_wait ? ReadRoute::worker : read_route(fd, at, length, alone);
        if (route == ReadRoute::cached_only) {
            uring::add_cached_only(entry);
            entry_cached_only_ = cached_only_tried_ = true;
        } else if (route == ReadRoute::worker) {
            uring::add_flag(entry, uring::EntryFlag::async);
        }
        // A read of a file that keeps missing finds its pages still on the device.
        return history_ == ReadHistory::misses ? RingLoop::Completes::later : completes_of(entry);
    }

    static RingLoop::Completes completes_of(const io_uring_sqe& entry) noexcept {
        return uring::has_flag(entry, uring::EntryFlag::async) ? RingLoop::Completes::later
                                                               : RingLoop::Completes::maybe_inside;
    }

    void conclude(int64_t outcome, bool loop_alive) noexcept {
        if (progress_.stalled) outcome = -EIO;
        settle_transfer(std::move(request_), outcome, loop_alive);
    }

    RequestPtr request_;
    const uint64_t offset_;
    RingProgress progress_;
    const bool write_;
    const ReadHistory history_;
    bool cached_only_tried_ = false;  // its continuations go to a kernel worker
    bool entry_cached_only_ = false;  // the entry in flight is a cached-only attempt
};

/// A SplitRead as chunks in flight at once, each on a kernel worker, like
/// the worker pool's parallel reads: one worker's copy of a whole MiB is
/// slower than two halves side by side. Finished by its last chunk. Each
/// chunk is continued until it is full or meets the end of the file; the
/// result is the split's contiguous prefix, as on the worker path.
class RingSplitRead {
public:
    RingSplitRead(RequestPtr request, uint64_t offset, const SplitRead& split)
        : request_(std::move(request)), offset_(offset), split_(split), chunks_(split.chunks()) {
        for (size_t i = 0; i < chunks_.size(); ++i) chunks_[i].bind(*this, i, split_.length_of(i));
    }

    static void start(RingLoop& ring, std::unique_ptr<RingSplitRead> read) noexcept {
        RingSplitRead& self = *read;
        // One count more than the chunks while they are issued: a chunk that
        // cannot be issued finishes at once, and must not end the read early.
        self.left_ = self.chunks_.size() + 1;
        (void)read.release();  // owned by its chunks until the last one finishes
        for (Chunk& chunk : self.chunks_) self.issue(ring, chunk);
        self.count_down(true);  // the issuing count
        ring.submit();
    }

private:
    struct Chunk final : RingOperation {
        void bind(RingSplitRead& owner, size_t chunk_index, uint64_t length) noexcept {
            parent = &owner;
            index = chunk_index;
            progress.size = length;
        }
        void finish(RingLoop& ring, int32_t result, bool loop_alive) noexcept override {
            parent->chunk_done(ring, *this, result, loop_alive);
        }
        void retry(RingLoop& ring) noexcept override { parent->issue(ring, *this); }
        RingSplitRead* parent = nullptr;
        size_t index = 0;
        RingProgress progress;
    };

    void issue(RingLoop& ring, Chunk& chunk) noexcept {
        auto [entry, parked] = ring.next_entry_for(chunk);
        if (parked) return;  // issued again by its retry
        if (!entry) {
            chunk_done(ring, chunk, -EIO, true);
            return;
        }
        const uint64_t start = split_.start_of(chunk.index) + chunk.progress.done;
        char* data = static_cast<char*>(data_ptr(*request_)) + start;
        uring::prep_read(*entry, request_->core->fd, data, static_cast<uint32_t>(chunk.progress.left()),
                         static_cast<int64_t>(offset_ + start), RingLoop::token_of(chunk));
        uring::add_flag(*entry, uring::EntryFlag::async);
    }

    void chunk_done(RingLoop& ring, Chunk& chunk, int32_t result, bool loop_alive) noexcept {
        if (loop_alive && chunk.progress.continues(result, false)) {
            issue(ring, chunk);  // submitted by the settle run under way
            return;
        }
        if (result < 0 && error_ == 0) error_ = -result;
        count_down(loop_alive);
    }

    // The last count to go (a chunk's or the issuing one) ends the read.
    void count_down(bool loop_alive) noexcept {
        if (--left_ > 0) return;
        std::unique_ptr<RingSplitRead> self(this);
        conclude(loop_alive);
    }

    void conclude(bool loop_alive) noexcept {
        const int64_t outcome = split_.outcome(error_, [this](size_t i) { return chunks_[i].progress.done; });
        settle_transfer(std::move(request_), outcome, loop_alive);
    }

    RequestPtr request_;
    const uint64_t offset_;
    const SplitRead split_;
    std::vector<Chunk> chunks_;  // their addresses are the entries' tokens: never resized
    size_t left_ = 0;
    int error_ = 0;
};

void start_ring_read(RingLoop& ring, RequestPtr request, uint64_t offset, uint64_t size, ReadHistory history) {
    if (size > kRingInlineReadLimit && size >= SplitRead::kMinSize) {
        const SplitRead split(size);
        if (split.chunk_length() <= RingTransfer::kMaxEntryBytes) {
            RingSplitRead::start(ring, std::make_unique<RingSplitRead>(std::move(request), offset, split));
            return;
        }
    }
    RingTransfer::issue(ring, std::make_unique<RingTransfer>(std::move(request), offset, size, false, history));
}

void start_ring_write(RingLoop& ring, RequestPtr request, uint64_t offset, uint64_t size) {
    RingTransfer::issue(ring, std::make_unique<RingTransfer>(std::move(request), offset, size, true));
}

}  // namespace quorvex

#endif  // QUORVEX_HAVE_IO_URING
