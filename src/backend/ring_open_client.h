// RingOpenClient: whoever waits for an open made through the loop's ring.
#pragma once

#include <sys/stat.h>

namespace quorvex {

/// Told once, on the loop thread with the interpreter lock held (see
/// start_ring_open).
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

}  // namespace quorvex
