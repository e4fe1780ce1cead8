// Channel operations: pread/pwrite steps on the I/O threads, handlers on queues.
#include "platform/dispatch/channel_ops.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>

#include "platform/dispatch/executor.h"
#include "platform/posix_io.h"
#include "base/run_guarded.h"

namespace quorvex::dispatch::detail {
namespace {

// A read keeps at most this many pieces waiting for its handler; beyond that
// its steps pause until the handler catches up, so a slow consumer of a long
// read holds a few pieces in memory, not the whole file.
constexpr unsigned kPiecesInFlight = 4;
// Pieces, or bytes written, per step before the step yields its I/O thread to
// the operations queued behind it.
constexpr unsigned kPiecesPerStep = 8;
constexpr uint64_t kWriteBytesPerStep = uint64_t{8} << 20;
// Writes look for a stop between chunks of this size.
constexpr size_t kWriteChunk = size_t{1} << 20;

// A handler's exception has nowhere to go; the operation must still end.
void call_guarded(auto& handler, auto&&... args) {
    run_guarded_or([&] { handler(args...); }, [] {});
}

}  // namespace

void Operation::schedule_step() {
    io_threads().submit([self = shared_from_this()] { self->run_step(); });
}

void Operation::reject(int error) {
    run_guarded_or([&] { fail(error); }, [] {});
}

void Operation::resume() {
    run_guarded_or([&] { schedule_step(); }, [&] { reject(ENOMEM); });
}

// Only allocation can fail here. End the operation rather than leave it (and
// the channel's cleanup) hanging forever.
void Operation::run_step() {
    run_guarded_or([&] { step(); }, [&] { reject(ENOMEM); });
}

ReadOperation::ReadOperation(std::shared_ptr<ChannelCore> core, uint64_t offset, uint64_t length,
                             size_t piece_size, Queue queue, ChannelReadHandler handler)
    : Operation(std::move(core), std::move(queue)),
      handler_(std::move(handler)),
      piece_size_(piece_size),
      next_offset_(offset),
      remaining_(length) {}

void ReadOperation::step() {
    for (unsigned pieces = 0;;) {
        if (cancelled()) return post_last(Data(), ECANCELED);
        const uint64_t want = std::min<uint64_t>(piece_size_, remaining_);
        if (want == 0) return post_last(Data(), 0);
        auto buffer = std::make_unique_for_overwrite<std::byte[]>(want);
        const sys::Transfer got = sys::pread_full(core_->fd(), buffer.get(), want, next_offset_);
        if (got.error != 0) return post_last(Data(), got.error);
        next_offset_ += got.count;
        remaining_ -= got.count;
        Data piece = Data::adopt(std::move(buffer), got.count);
        if (got.count < want || remaining_ == 0) return post_last(std::move(piece), 0);
        if (!post_piece(std::move(piece))) return;
        if (++pieces == kPiecesPerStep) return schedule_step();
    }
}

bool ReadOperation::post_piece(Data piece) {
    {
        std::lock_guard lock(mutex_);
        ++undelivered_;
    }
    queue_.async([self = self(), piece = std::move(piece)] { self->deliver(false, piece, 0); });
    // Decided after posting: a delivery that resumed steps before this piece
    // was on the queue could let the next piece overtake it.
    std::lock_guard lock(mutex_);
    if (undelivered_ < kPiecesInFlight) return true;
    parked_ = true;  // undelivered_ > 0, so a delivery is coming to resume
    return false;
}

void ReadOperation::post_last(Data piece, int error) {
    queue_.async([self = self(), piece = std::move(piece), error] { self->deliver(true, piece, error); });
}

void ReadOperation::deliver(bool done, const Data& piece, int error) {
    call_guarded(handler_, done, piece, error);
    if (done) return ended();
    bool was_parked = false;
    {
        std::lock_guard lock(mutex_);
        --undelivered_;
        was_parked = std::exchange(parked_, false);
    }
    if (was_parked) resume();
}

DirectReadOperation::DirectReadOperation(std::shared_ptr<ChannelCore> core, uint64_t offset,
                                         uint64_t length, void* destination, size_t piece_size,
                                         ChannelDirectReadHandler handler)
    : Operation(std::move(core), Queue()),
      handler_(std::move(handler)),
      destination_(static_cast<std::byte*>(destination)),
      piece_size_(std::max<size_t>(piece_size, 1)),
      offset_(offset),
      length_(length) {}

void DirectReadOperation::step() {
    for (unsigned pieces = 0; done_ < length_;) {
        if (cancelled()) return finish(ECANCELED);
        const uint64_t want = std::min<uint64_t>(piece_size_, length_ - done_);
        const sys::Transfer got = sys::pread_full(core_->fd(), destination_ + done_, want, offset_ + done_);
        done_ += got.count;
        if (got.error != 0) return finish(got.error);
        if (got.count < want) break;  // end of file
        if (++pieces == kPiecesPerStep && done_ < length_) return schedule_step();
    }
    finish(0);
}

// The handler runs here, on the I/O thread: the completion it makes needs
// no queue of ours, and the data is already where it belongs.
void DirectReadOperation::finish(int error) {
    auto self = shared_from_this();  // ended() drops the channel's reference
    call_guarded(handler_, static_cast<size_t>(error != 0 ? 0 : done_), error);
    ended();
}

WriteOperation::WriteOperation(std::shared_ptr<ChannelCore> core, uint64_t offset, Data data,
                               Queue queue, ChannelWriteHandler handler)
    : Operation(std::move(core), std::move(queue)),
      handler_(std::move(handler)),
      next_offset_(offset),
      remaining_(std::move(data)) {}

void WriteOperation::step() {
    if (cancelled()) return finish(ECANCELED);
    uint64_t written = 0;
    int error = 0;
    remaining_.apply([&](size_t, const void* bytes, size_t length) {
        const auto* region = static_cast<const std::byte*>(bytes);
        for (size_t put = 0; put < length;) {
            if (written >= kWriteBytesPerStep) return false;
            if (cancelled()) {
                error = ECANCELED;
                return false;
            }
            const size_t chunk = std::min(length - put, kWriteChunk);
            const sys::Transfer sent =
                sys::pwrite_full(core_->fd(), region + put, chunk, next_offset_ + written);
            written += sent.count;
            put += sent.count;
            if (sent.error != 0) {
                error = sent.error;
                return false;
            }
        }
        return true;
    });
    next_offset_ += written;
    remaining_ = remaining_.subrange(written, std::numeric_limits<size_t>::max());
    if (error != 0 || remaining_.empty()) return finish(error);
    schedule_step();
}

void WriteOperation::finish(int error) {
    auto self = std::static_pointer_cast<WriteOperation>(shared_from_this());
    queue_.async([self = std::move(self), error] {
        call_guarded(self->handler_, true, self->remaining_, error);
        self->ended();
    });
}

}  // namespace quorvex::dispatch::detail
