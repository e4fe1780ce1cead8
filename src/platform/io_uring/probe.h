// Whether this kernel offers the submission-ring interface with the
// operations the file backends need, and if not, why.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>

namespace quorvex::uring {

struct RingSupport {
    /// Setup worked and every required operation is there.
    bool available = false;
    /// Why not, printable as is ("io_uring_setup failed: Operation not
    /// permitted"); empty when available.
    std::string reason;
    /// errno of the failing setup or registration, 0 otherwise.
    int error = 0;
    /// IORING_FEAT_* bits the kernel reported.
    uint32_t features = 0;
    /// Supported operation codes (IORING_OP_*), indexed by code.
    std::bitset<256> operations;

    bool supports(uint8_t opcode) const noexcept { return operations.test(opcode); }
};

/// Sets up a two-entry ring (through the setup seam, so
/// set_forced_setup_error applies), asks the kernel which operations it
/// supports, and checks the required ones: READ, WRITE, OPENAT, CLOSE, STATX,
/// FSYNC. RENAMEAT, UNLINKAT, MKDIRAT, SYMLINKAT, LINKAT and ASYNC_CANCEL are
/// reported in `operations` without being required. Any setup error (EPERM
/// when disabled by policy or seccomp, ENOSYS without the interface, EINVAL,
/// ENOMEM...) means unavailable. Costs a few system calls: callers cache.
RingSupport probe_ring_support();

/// The verdict for a kernel that reported `operations` and `features`: the
/// first required operation missing makes it unavailable with the reason
/// "io_uring lacks the NAME operation".
RingSupport judge_operations(const std::bitset<256>& operations, uint32_t features);

}  // namespace quorvex::uring
