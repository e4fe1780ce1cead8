// Channel: random-access reads and writes over a descriptor, off the caller's thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>

#include "platform/dispatch/channel_types.h"
#include "platform/dispatch/data.h"
#include "platform/dispatch/queue.h"

namespace quorvex::dispatch {

namespace detail {
class ChannelCore;
}

/// A random-access I/O channel: every read and write names its own file
/// offset (pread/pwrite, EINTR retried); the descriptor's own offset is never
/// used or moved. The blocking calls run on io_threads(), never on a queue's
/// thread; handlers run on the queue given with each operation. Operations of
/// one channel may run concurrently.
///
/// The channel does not own the descriptor and never closes it: it stops
/// using it before the cleanup handler runs, which is where the owner may
/// close it.
///
/// Held by shared_ptr; dropping the last one is the release and closes the
/// channel gracefully (outstanding operations finish, then the cleanup
/// handler runs), so a forgotten close still leads to the cleanup.
///
/// The cleanup handler always runs as a handler of its queue, but not always
/// on the shared threads: when a close (or the release) finds no operation
/// outstanding and the cleanup queue idle, it runs the handler itself before
/// returning, on the calling thread (Queue::run_or_post). So whoever closes
/// or releases a channel must not hold a lock its cleanup handler takes.
/// Otherwise the handler is queued, by the close or by the end of the last
/// operation.
class Channel {
public:
    // The handler types and the default mark, documented in channel_types.h.
    using ReadHandler = ChannelReadHandler;
    using WriteHandler = ChannelWriteHandler;
    using DirectReadHandler = ChannelDirectReadHandler;
    using CleanupHandler = ChannelCleanupHandler;
    static constexpr size_t kDefaultHighWater = kChannelDefaultHighWater;

    /// A channel over `fd`, which must stay open until `cleanup_handler` has
    /// run. The cleanup handler runs exactly once, as a handler of
    /// `cleanup_queue` (see the class comment for where), after the channel
    /// was closed (or released) and every operation's last handler call has
    /// returned. On failure returns null with errno set and
    /// never calls `cleanup_handler`: EBADF for a negative descriptor, fstat's
    /// errno, ESPIPE for a pipe or socket (no file offsets), EINVAL for a null
    /// queue, EAGAIN when no I/O thread can be started.
    static std::shared_ptr<Channel> create_random(int fd, Queue cleanup_queue,
                                                  CleanupHandler cleanup_handler);
    /// create_random for a descriptor the caller knows to be a regular file
    /// (from the status its open took): no fstat, which on a remote or FUSE
    /// file system asks the server or the daemon.
    static std::shared_ptr<Channel> create_random_file(int fd, Queue cleanup_queue,
                                                       CleanupHandler cleanup_handler);

    /// Closes gracefully; see the class comment.
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    /// Reads started afterwards deliver pieces of at most `bytes` (0 counts as
    /// 1). Reads already running keep their size.
    void set_high_water(size_t bytes);

    /// Pieces are always as large as the high water mark allows (only the
    /// last one is shorter), so every piece but the last also reaches any low
    /// water mark not above the high one; a higher low mark yields to the
    /// high one. Accepted for the contract; it changes nothing.
    void set_low_water(size_t bytes);

    /// Reads `length` bytes at `offset` and hands them to `handler` on
    /// `queue`: pieces in file order, each at most the high water mark and,
    /// except the last, exactly that; done is set on the last call only,
    /// which carries the final piece or empty data. End of file ends the read
    /// early with done. A read started on a closed channel, or cut short by
    /// close(stop), ends with ECANCELED; a negative offset ends it with EINVAL;
    /// a failed pread with its errno. Never calls `handler` on the caller's
    /// thread. Throws std::invalid_argument for a null queue.
    void read(off_t offset, size_t length, Queue queue, ReadHandler handler);

    /// Reads `length` bytes at `offset` straight into `destination`, which
    /// must stay valid until `handler` is called, and reports once, on the
    /// I/O thread that made the last call (no queue: nothing is copied and
    /// no thread hop follows the read). Stops at end of file. Cancellation
    /// by close(stop) is looked for between pieces of the high water mark;
    /// it, a closed channel and a negative offset report as for read (the
    /// last two on the calling thread).
    void read_into(off_t offset, size_t length, void* destination, DirectReadHandler handler);

    /// Writes all of `data` at `offset` and reports once on `queue` (see
    /// WriteHandler). ECANCELED and EINVAL as for read.
    void write(off_t offset, Data data, Queue queue, WriteHandler handler);

    /// Closes the channel: later reads and writes end at once with ECANCELED.
    /// With CloseMode::stop, every outstanding operation ends with one
    /// ECANCELED call at its next piece boundary (an operation that completed
    /// first just ends as usual); after that call its handler is not called
    /// again. Idempotent; a stop after a graceful close still stops.
    /// With nothing outstanding and the cleanup queue idle, the cleanup
    /// handler has run when this returns (see the class comment).
    void close(CloseMode mode = CloseMode::graceful);

    /// Use create_random.
    struct Key {
    private:
        Key() = default;
        friend class Channel;
    };
    Channel(Key, std::shared_ptr<detail::ChannelCore> core) noexcept;

private:
    std::shared_ptr<detail::ChannelCore> core_;
};

}  // namespace quorvex::dispatch
