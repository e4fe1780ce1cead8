// Opening a path through the loop's submission ring (OPENAT), for open_async.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>

#include "backend/ring_open_client.h"
#include "runtime/loop_port.h"

namespace quorvex {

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
