// FileCore: the per-file state that outlives its NativeFile while work is running.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <semaphore>
#include <string>

#include "platform/fs_rule.h"
#include "platform/unique_fd.h"
#include "runtime/serial_chain.h"

namespace quorvex {

/// Told, on the completing thread, when a file's last pending operation ends.
struct IdleListener {
    virtual ~IdleListener() = default;
    virtual void on_idle() noexcept = 0;
};

/// Shared by a NativeFile, its worker tasks, its channel handlers and its
/// requests. A task that outlives close's bounded wait therefore never
/// reaches a freed NativeFile, and the descriptor it uses stays open (and its
/// number unreused) until the last holder lets go.
struct FileCore {
    FileCore(int descriptor, bool owned, fs::Traits file_system = fs::kMayWait) noexcept
        : fd(descriptor), owns_fd(owned), traits(file_system) {}
    ~FileCore() {
        if (!owns_fd) fd_guard.release();
    }
    FileCore(const FileCore&) = delete;
    FileCore& operator=(const FileCore&) = delete;

    const int fd;
    const bool owns_fd;
    /// What the file's file system promises, decided at open (fs::Rule):
    /// whether its metadata calls and close may run on the loop thread.
    const fs::Traits traits;
    /// Closes `fd` on destruction when owned.
    sys::UniqueFd fd_guard{owns_fd ? fd : -1};

    /// Operations handed off and not yet through a completion.
    std::atomic<int64_t> pending{0};
    /// Released once per completion while a close waits; acquired only by
    /// close's wait. The waiter counts itself in close_waiters before it
    /// checks `pending`, and a completion checks close_waiters after it
    /// counts itself out of `pending` (both sequentially consistent): one of
    /// the two sees the other, so no wake-up is lost, and a completion with
    /// no one waiting makes no system call.
    std::counting_semaphore<> completion_signal{0};
    std::atomic<int> close_waiters{0};

    /// Writes of an append-mode file run one at a time, in call order:
    /// with O_APPEND the kernel ignores their offsets, so only the order in
    /// which they run decides where each lands. Set at construction.
    std::shared_ptr<SerialChain> append_chain;
    /// Set once at construction, before any operation.
    std::shared_ptr<IdleListener> idle_listener;
    /// The path it was opened by (file system encoding), empty for an
    /// adopted descriptor; set before any operation. Names failures.
    std::string name;

    void begin_operation() noexcept { pending.fetch_add(1); }
    void end_operation() noexcept {
        if (pending.fetch_sub(1) == 1 && idle_listener) idle_listener->on_idle();
        if (close_waiters.load() > 0) completion_signal.release();
    }
};

}  // namespace quorvex
