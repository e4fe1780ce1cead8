// The probe: a tiny ring, IORING_REGISTER_PROBE, and the verdict.
#include "platform/io_uring/probe.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <utility>

#include "platform/io_uring/ring_abi.h"
#include "platform/unique_fd.h"

namespace quorvex::uring {
namespace {

// Decides whether io_uring is usable here by setting up a throwaway ring, asking the kernel for
// its operation table and turning that into a bitset indexed by opcode. The bitset and the feature
// bits then go to judge_operations, which checks them against kRequired. A failing system call
// skips that verdict and returns through unavailable with its errno. Builds without the interface
// report unavailable without any ring.
struct NamedOperation {
    uint8_t code;
    const char* name;
};

// What a file backend cannot work without. The codes are the kernel ABI's
// (see ring_abi.h) and are spelled out so this builds without the header.
constexpr std::array<NamedOperation, 6> kRequired{{
    {22, "READ"}, {23, "WRITE"}, {18, "OPENAT"}, {19, "CLOSE"}, {21, "STATX"}, {3, "FSYNC"},
}};

RingSupport unavailable(int error, std::string reason) {
    RingSupport support;
    support.error = error;
    support.reason = std::move(reason);
    return support;
}

}  // namespace

// Checks in kRequired's order and stops at the first gap: with 22 and 23 set but 18 clear, the
// reason names OPENAT even if 21 is missing too. `error` stays 0 then, since no call failed, while
// operations and features remain filled in.
RingSupport judge_operations(const std::bitset<256>& operations, uint32_t features) {
    RingSupport support;
    support.operations = operations;
    support.features = features;
    for (const NamedOperation& required : kRequired) {
        if (!operations.test(required.code)) {
            support.reason = std::string("io_uring lacks the ") + required.name + " operation";
            return support;
        }
    }
    support.available = true;
    return support;
}

#if QUORVEX_HAVE_IO_URING

namespace {

constexpr unsigned kProbeEntries = 256;

std::string failed(const char* what, int error) { return std::string(what) + " failed: " + std::strerror(error); }

}  // namespace

RingSupport probe_ring_support() {
    io_uring_params params{};
    const int fd = setup_ring(2, &params);
    if (fd < 0) return unavailable(-fd, failed("io_uring_setup", -fd));
    // Owns the descriptor from here on, so every return below closes the ring.
    const sys::UniqueFd ring(fd);

    // io_uring_probe ends in a flexible array of kProbeEntries records.
    alignas(io_uring_probe) std::array<std::byte, sizeof(io_uring_probe) + kProbeEntries * sizeof(io_uring_probe_op)>
        buffer{};
    // The kernel refuses a probe buffer that is not zeroed, hence its empty initializer.
    const int n = register_ring(ring.get(), kRegisterProbe, buffer.data(), kProbeEntries);
    if (n < 0) return unavailable(-n, failed("io_uring_register(PROBE)", -n));

    const auto* probe = reinterpret_cast<const io_uring_probe*>(buffer.data());
    const auto* ops = reinterpret_cast<const io_uring_probe_op*>(buffer.data() + sizeof(io_uring_probe));
    std::bitset<256> operations;
    // The second bound keeps the reads inside the buffer whatever length is reported.
    for (unsigned i = 0; i < probe->ops_len && i < kProbeEntries; ++i) {
        if ((ops[i].flags & kProbeOpSupported) != 0) operations.set(ops[i].op);
    }
    return judge_operations(operations, params.features);
}

#else

RingSupport probe_ring_support() {
    if (const int error = forced_setup_error(); error != 0) {
        return unavailable(error, std::string("io_uring_setup failed: ") + std::strerror(error));
    }
    return unavailable(0, "io_uring is not available on this platform");
}

#endif  // QUORVEX_HAVE_IO_URING

}  // namespace quorvex::uring
