// Opening a path through the loop's submission ring (OPENAT), for open_async.
#include "backend/ring_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/backend_choice.h"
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
    explicit RingOpen(RingOpenClient& client) noexcept : client_(client) {}

    void finish(RingLoop&, int32_t result, bool loop_alive) noexcept override {
        std::unique_ptr<RingOpen> self(this);
        if (!loop_alive) {
            if (result >= 0) ::close(result);
            client_.dropped();
            return;
        }
        // The one fstat of the open: the backend is chosen from it too.
        struct stat status {};
        if (result >= 0 && ::fstat(result, &status) != 0) status = {};
        if (result == -ENXIO || S_ISFIFO(status.st_mode)) {
            client_.reopen_elsewhere(result >= 0 ? result : -1);
            return;
        }
        if (S_ISDIR(status.st_mode)) {
            // open(2) accepts a directory for reading; the built-in open does not.
            ::close(result);
            result = -EISDIR;
            status = {};
        }
        client_.opened(result, status);
    }

private:
    RingOpenClient& client_;
};

}  // namespace

bool start_ring_open(const std::shared_ptr<LoopBatcher>& batcher, const char* path, int flags,
                     RingOpenClient& client, mode_t permissions) {
    if (selected_backend() != BackendKind::io_uring) return false;
    std::shared_ptr<RingLoop> ring = RingLoop::for_batcher(batcher);
    if (!ring || !ring->usable_here()) return false;
    io_uring_sqe* entry = ring->next_entry();
    if (!entry) return false;
    auto open = std::make_unique<RingOpen>(client);
    uring::prep_openat(*entry, AT_FDCWD, path, flags | O_CLOEXEC, permissions, RingLoop::token_of(*open));
    (void)open.release();  // the ring's until finish
    ring->submit();
    return true;
}

#else

bool start_ring_open(const std::shared_ptr<LoopBatcher>&, const char*, int, RingOpenClient&, mode_t) {
    return false;
}

#endif  // QUORVEX_HAVE_IO_URING

}  // namespace quorvex
