// Raw system calls of the submission-ring interface and the setup seam.
#include "platform/io_uring/ring_abi.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace quorvex::uring {
namespace {

// Relaxed is enough for all the seams: each is a single independent value that a
// test sets before the code under test runs, with no data published by it.
std::atomic<int> g_forced_setup_error{0};

}  // namespace

// Kept outside the platform guard so that callers link even where the interface is not compiled
// in. Pass a positive errno: setup_ring negates it, so EPERM (1) comes back as -1.
void set_forced_setup_error(int error) noexcept { g_forced_setup_error.store(error, std::memory_order_relaxed); }

int forced_setup_error() noexcept { return g_forced_setup_error.load(std::memory_order_relaxed); }

#if QUORVEX_HAVE_IO_URING

namespace {

// syscall() reports failure as -1 with the cause in errno; folding both into one negative value
// spares callers from reading errno later, when another call may have changed it.
int system_setup(unsigned entries, io_uring_params* params) {
    const long fd = ::syscall(__NR_io_uring_setup, entries, params);
    return fd < 0 ? -errno : static_cast<int>(fd);
}

int system_enter(int ring_fd, unsigned to_submit, unsigned min_complete, unsigned flags) {
    // The null mask with size 0 leaves the thread's signal mask as it is during the wait.
    const long n = ::syscall(__NR_io_uring_enter, ring_fd, to_submit, min_complete, flags, nullptr, 0);
    return n < 0 ? -errno : static_cast<int>(n);
}

std::atomic<SetupFunction> g_setup_function{nullptr};
std::atomic<EnterFunction> g_enter_function{nullptr};
// Relaxed: a statistic, read apart from any data it could publish.
std::atomic<uint64_t> g_enter_count{0};

}  // namespace

void set_setup_function(SetupFunction function) noexcept {
    g_setup_function.store(function, std::memory_order_relaxed);
}

int setup_ring(unsigned entries, io_uring_params* params) noexcept {
    // The forced error wins over an installed replacement, and `params` is left untouched.
    if (const int error = forced_setup_error(); error != 0) return -error;
    const SetupFunction function = g_setup_function.load(std::memory_order_relaxed);
    return function != nullptr ? function(entries, params) : system_setup(entries, params);
}

void set_enter_function(EnterFunction function) noexcept {
    g_enter_function.store(function, std::memory_order_relaxed);
}

int enter_ring(int ring_fd, unsigned to_submit, unsigned min_complete, unsigned flags) noexcept {
    g_enter_count.fetch_add(1, std::memory_order_relaxed);
    const EnterFunction function = g_enter_function.load(std::memory_order_relaxed);
    return function != nullptr ? function(ring_fd, to_submit, min_complete, flags)
                               : system_enter(ring_fd, to_submit, min_complete, flags);
}

uint64_t enter_count() noexcept { return g_enter_count.load(std::memory_order_relaxed); }

// A replacement that called enter_ring instead would re-enter itself without end.
int enter_system_call(int ring_fd, unsigned to_submit, unsigned min_complete, unsigned flags) noexcept {
    return system_enter(ring_fd, to_submit, min_complete, flags);
}

// Has no seam: neither the forced error nor a replacement affects it.
int register_ring(int ring_fd, unsigned opcode, const void* arg, unsigned nr_args) noexcept {
    const long n = ::syscall(__NR_io_uring_register, ring_fd, opcode, arg, nr_args);
    return n < 0 ? -errno : static_cast<int>(n);
}

#endif  // QUORVEX_HAVE_IO_URING

}  // namespace quorvex::uring
