// WakeupFd: a descriptor that another thread makes readable to wake a poll loop.
#include "platform/wakeup_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#if defined(__linux__)
#include <sys/eventfd.h>
#endif

namespace quorvex::sys {

WakeupFd::WakeupFd() {
#if defined(__linux__)
    read_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (read_) return;
#endif
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "wake-up descriptor");
    read_.reset(ends[0]);
    write_.reset(ends[1]);
}

void WakeupFd::signal() const noexcept {
    const int target = write_ ? write_.get() : read_.get();
    if (target < 0) return;
    if (write_) {
        const char byte = 1;
        while (::write(target, &byte, 1) < 0 && errno == EINTR) {
        }
    } else {
        const uint64_t one = 1;
        while (::write(target, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    // EAGAIN: the counter or pipe is already full, so it is already readable.
}

void WakeupFd::consume() const noexcept {
    if (!read_) return;
    char sink[256];
    for (;;) {
        ssize_t got = ::read(read_.get(), sink, sizeof sink);
        if (got > 0 && write_) continue;  // a pipe may hold more bytes
        if (got < 0 && errno == EINTR) continue;
        return;  // eventfd read resets it; EAGAIN: nothing left
    }
}

void WakeupFd::close() noexcept {
    read_.reset();
    write_.reset();
}

}  // namespace quorvex::sys
