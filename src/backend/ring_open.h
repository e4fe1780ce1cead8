// Opening a path through the loop's submission ring (OPENAT), for open_async.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>

#include "runtime/loop_port.h"

namespace quorvex {

/// Whoever waits for a ring open: told once, on the loop thread with the
/// interpreter lock held.
class RingOpenClient {
public:
    /// The new descriptor (owned by the client from now on) and what fstat
    /// said of it, or -errno (`status` then empty).
    virtual void opened(int result, const struct stat& status) noexcept = 0;
    /// The ring went away with its closed loop; a descriptor it had opened
    /// is closed already.
    virtual void dropped() noexcept = 0;
    /// The ring's open cannot stand for open(2) here (see start_ring_open):
    /// open the path some other way. `fifo_end` is the FIFO's end the ring
    /// opened without waiting (-1 when none), handed over to be held until
    /// that open has its own (see OpenedFile::held).
    virtual void reopen_elsewhere(int fifo_end) noexcept = 0;
    /// The ring opened `fd` (owned by the client from now on) on a file
    /// system whose fstat may wait (fs::Rule), or one not learned yet: take
    /// its status some other way, off the loop thread.
    virtual void describe_elsewhere(int fd) noexcept = 0;

protected:
    RingOpenClient() = default;
    ~RingOpenClient() = default;
    RingOpenClient(const RingOpenClient&) = default;
    RingOpenClient& operator=(const RingOpenClient&) = default;
};

/// Opens `path` (open(2) `flags` and `permissions`; close-on-exec added) through
/// the ring of `port`'s loop, when new files get the ring backend and the
/// calling thread drives that ring. True when the open was started: `client`
/// is then told on the loop thread, once the ring reaps it. `path` must
/// stay valid until then. False: nothing
/// was started, and the caller opens some other way.
///
/// The open goes to a kernel worker (IOSQE_ASYNC): its file system is not
/// known before it, and the kernel's first try without blocking would run
/// the file system's own open on the calling thread when the name is cached.
/// Its status is taken on the loop thread only where fs::Rule says that
/// the file system answers from memory (else describe_elsewhere).
///
/// The open is made without blocking (O_NONBLOCK, taken off again unless
/// asked for): a FIFO's reader end opens without waiting for a writer, a
/// writer without a reader fails with ENXIO, a leased file with EAGAIN.
/// Those outcomes are handed back (reopen_elsewhere, with the descriptor)
/// so that open_async keeps open(2)'s meaning.
bool start_ring_open(const std::shared_ptr<LoopPort>& port, const char* path, int flags,
                     RingOpenClient& client, mode_t permissions = 0644);

}  // namespace quorvex
