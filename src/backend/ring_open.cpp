// Opening a path through the loop's submission ring (OPENAT), for open_async.
#include "backend/ring_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "backend/file_open.h"
#include "config/backend_choice.h"
#include "platform/fs_rule.h"
#include "platform/io_uring/ring_abi.h"

#if QUORVEX_HAVE_IO_URING
#include "backend/ring_loop.h"
#include "platform/io_uring/entry_prep.h"
#endif

namespace quorvex {

#if QUORVEX_HAVE_IO_URING

namespace {

// One open in the ring; owns itself from submission until finish.
class RingOpen final : public RingOperation {
public:
    RingOpen(RingOpenClient& client, int flags) noexcept : client_(client), flags_(flags) {}

    void finish(RingLoop&, int32_t result, bool loop_alive) noexcept override {
        std::unique_ptr<RingOpen> self(this);
        if (!loop_alive) {
            if (result >= 0) ::close(result);
            client_.dropped();
            return;
        }
        // The one status of the open, from the kernel's cache: the kind and
        // the device are right whatever the file system, and on one that
        // answers from memory the rest is what fstat says. The backend is
        // chosen from it too.
        struct stat status {};
        if (result >= 0 && !cached_status(result, status)) status = {};
        if (waits_in_open(result) || S_ISFIFO(status.st_mode)) {
            client_.reopen_elsewhere(result >= 0 ? result : -1);
            return;
        }
        // Made blocking as asked (the ring refuses to wait on an O_NONBLOCK
        // file); F_SETFL ignores the access mode and creation flags.
        if (result >= 0 && (flags_ & O_NONBLOCK) == 0) (void)::fcntl(result, F_SETFL, flags_);
        if (S_ISDIR(status.st_mode)) {
            // open(2) accepts a directory for reading; the built-in open does not.
            ::close(result);
            result = -EISDIR;
            status = {};
        }
        if (result >= 0 && !fs::Rule::decided(status.st_dev).answers_from_memory) {
            client_.describe_elsewhere(result);
            return;
        }
        client_.opened(result, status);
    }

private:
    // Opened without blocking where open(2) would wait: a FIFO's writer
    // without a reader (ENXIO), a leased file (EAGAIN).
    bool waits_in_open(int32_t result) const noexcept {
        return result == -ENXIO || (result == -EAGAIN && (flags_ & O_NONBLOCK) == 0);
    }

    RingOpenClient& client_;
    const int flags_;  // as the caller asked, without the O_NONBLOCK added
};

}  // namespace

bool start_ring_open(const std::shared_ptr<LoopPort>& port, const char* path, int flags,
                     RingOpenClient& client, mode_t permissions) {
    if (selected_backend() != BackendKind::io_uring) return false;
    std::shared_ptr<RingLoop> ring = RingLoop::for_port(port);
    if (!ring || !ring->usable_here()) return false;
    io_uring_sqe* entry = ring->next_entry();
    if (!entry) return false;
    auto open = std::make_unique<RingOpen>(client, flags);
    // Never waiting for a FIFO's other end or a lease in the kernel's
    // worker: those outcomes come back to be opened the waiting way.
    uring::prep_openat(*entry, AT_FDCWD, path, flags | O_CLOEXEC | O_NONBLOCK, permissions,
                       RingLoop::token_of(*open));
    uring::add_flag(*entry, uring::EntryFlag::async);
    (void)open.release();  // the ring's until finish
    ring->submit();
    return true;
}

#else

bool start_ring_open(const std::shared_ptr<LoopPort>&, const char*, int, RingOpenClient&, mode_t) {
    return false;
}

#endif  // QUORVEX_HAVE_IO_URING

}  // namespace quorvex
