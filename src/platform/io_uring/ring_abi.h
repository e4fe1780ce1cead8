// The kernel's submission-ring interface: its header, raw system calls, and
// the constants newer than the oldest header we build against.
#pragma once

#if defined(__linux__) && __has_include(<linux/io_uring.h>)
#define QUORVEX_HAVE_IO_URING 1
#else
#define QUORVEX_HAVE_IO_URING 0
#endif

#if QUORVEX_HAVE_IO_URING

#include <linux/io_uring.h>
#include <sys/syscall.h>

#include <cstdint>

// The system-call numbers are the same on every architecture but alpha;
// a C library older than the interface may not name them.
#ifndef __NR_io_uring_setup
#define __NR_io_uring_setup 425
#endif
#ifndef __NR_io_uring_enter
#define __NR_io_uring_enter 426
#endif
#ifndef __NR_io_uring_register
#define __NR_io_uring_register 427
#endif

namespace quorvex::uring {

/// Operation codes, written out because the kernel's enum grows with every
/// release and an older installed header lacks the later ones. The values
/// are the kernel's stable ABI (a test checks them against the header).
namespace op {
inline constexpr uint8_t nop = 0;
inline constexpr uint8_t fsync = 3;
inline constexpr uint8_t async_cancel = 14;
inline constexpr uint8_t openat = 18;
inline constexpr uint8_t close = 19;
inline constexpr uint8_t statx = 21;
inline constexpr uint8_t read = 22;
inline constexpr uint8_t write = 23;
inline constexpr uint8_t renameat = 35;
inline constexpr uint8_t unlinkat = 36;
inline constexpr uint8_t mkdirat = 37;
inline constexpr uint8_t symlinkat = 38;
inline constexpr uint8_t linkat = 39;
}  // namespace op

/// Flag bits that appeared after the first release of the interface.
inline constexpr uint32_t kFeatSingleMmap = 1U << 0;     // 5.4
inline constexpr uint32_t kFeatNoDrop = 1U << 1;         // 5.5
inline constexpr uint32_t kSqNeedWakeup = 1U << 0;       // sq flags
inline constexpr uint32_t kSqCqOverflow = 1U << 1;       // sq flags, 5.8
inline constexpr uint32_t kCqEventfdDisabled = 1U << 0;  // cq flags, 5.8
inline constexpr uint32_t kEnterGetEvents = 1U << 0;
inline constexpr uint32_t kEnterSqWakeup = 1U << 1;
inline constexpr uint32_t kEnterSqWait = 1U << 2;        // 5.10
inline constexpr uint32_t kRegisterEventfd = 4;
inline constexpr uint32_t kUnregisterEventfd = 5;
inline constexpr uint32_t kRegisterProbe = 8;            // 5.6
inline constexpr uint32_t kProbeOpSupported = 1U << 0;

/// IOSQE_* bits of an entry's flags, by meaning.
inline constexpr uint8_t kSqeIoDrain = 1U << 1;
inline constexpr uint8_t kSqeIoLink = 1U << 2;
inline constexpr uint8_t kSqeAsync = 1U << 4;            // 5.6

/// RWF_NOWAIT in a read or write entry's rw_flags.
inline constexpr uint32_t kRwfNowait = 0x00000008;

/// Signature of io_uring_setup: returns the ring descriptor, or -errno.
using SetupFunction = int (*)(unsigned entries, io_uring_params* params);

/// io_uring_setup through the process-wide seam (see
/// set_forced_setup_error): returns the ring descriptor, or -errno.
int setup_ring(unsigned entries, io_uring_params* params) noexcept;

/// io_uring_enter without a signal mask, through the enter seam. Returns the number of entries
/// consumed, or -errno (EINTR is returned, not retried: callers decide).
int enter_ring(int ring_fd, unsigned to_submit, unsigned min_complete, unsigned flags) noexcept;

/// io_uring_enter calls made through enter_ring so far, by every ring in
/// the process: what the benchmark reports as enters per operation.
uint64_t enter_count() noexcept;

/// io_uring_enter itself, bypassing the seam: for a replacement that
/// forwards to the kernel. Returns as enter_ring.
int enter_system_call(int ring_fd, unsigned to_submit, unsigned min_complete, unsigned flags) noexcept;

/// io_uring_register. Returns the kernel's non-negative result, or -errno.
int register_ring(int ring_fd, unsigned opcode, const void* arg, unsigned nr_args) noexcept;

/// Signature of io_uring_enter as enter_ring has it.
using EnterFunction = int (*)(int ring_fd, unsigned to_submit, unsigned min_complete, unsigned flags);

/// Replaces the function behind enter_ring (nullptr restores the system
/// call). For tests that need the kernel's rarer answers (-EBUSY when its
/// completion backlog is full) on a kernel that no longer gives them.
void set_enter_function(EnterFunction function) noexcept;

/// Replaces the function behind setup_ring (nullptr restores the system
/// call). For tests that need a setup to fail in a particular way.
void set_setup_function(SetupFunction function) noexcept;

}  // namespace quorvex::uring

#endif  // QUORVEX_HAVE_IO_URING

namespace quorvex::uring {

/// Makes every later ring setup in the process fail with `error` (an errno
/// such as EPERM) before reaching the kernel; 0 lifts the override. Meant for
/// tests, including tests driven from a binding, that need the "unavailable"
/// path on a machine where the interface works. Safe from any thread.
void set_forced_setup_error(int error) noexcept;

/// The error set by set_forced_setup_error, 0 when none.
int forced_setup_error() noexcept;

}  // namespace quorvex::uring
