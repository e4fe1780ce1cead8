// WakeupFd: a descriptor that another thread makes readable to wake a poll loop.
#pragma once

#include "platform/unique_fd.h"

namespace quorvex::sys {

/// An eventfd (a pipe where there is none), non-blocking and close-on-exec.
/// `signal` may be called from any thread and never blocks; `consume` runs
/// on the thread that polls `read_fd` and makes it unreadable again. Signals
/// sent before a consume are folded into one readable state.
class WakeupFd {
public:
    /// Throws std::system_error when no descriptor can be made.
    WakeupFd();
    WakeupFd(const WakeupFd&) = delete;
    WakeupFd& operator=(const WakeupFd&) = delete;

    int read_fd() const noexcept { return read_.get(); }
    /// Makes read_fd readable. Async-signal-safe; a full pipe already is.
    void signal() const noexcept;
    /// Empties what signals left, so that read_fd polls unreadable.
    void consume() const noexcept;
    /// Closes both ends (a child after fork lets go of its parent's copy).
    void close() noexcept;

private:
    UniqueFd read_;
    UniqueFd write_;  // empty for an eventfd: one descriptor does both
};

}  // namespace quorvex::sys
