// Backend choice: which backend new files try first, from the environment and a cached ring probe.
#pragma once

#include <optional>
#include <string>

namespace quorvex {

/// The backends a file can get, named as get_backend_info() reports them.
enum class BackendKind { io_uring, dispatch_io, thread_pool };

const char* backend_name(BackendKind kind) noexcept;

/// QUORVEX_BACKEND read now (benchmarks and tests change it between opens):
/// "io_uring", "dispatch_io" or "thread_pool"; empty when unset or unknown.
std::optional<BackendKind> backend_from_environment() noexcept;

/// Whether the kernel's submission ring can be set up with every operation
/// the ring backend uses. Probed once at first use and cached, because the
/// probe costs a ring setup; forget_ring_probe makes the next call probe again.
bool io_uring_available();
/// The probe's verdict when unavailable ("io_uring_setup failed: ..."), else empty.
std::string io_uring_unavailable_reason();
/// Forgets the cached verdict (after a test forced the setup to fail).
void forget_ring_probe() noexcept;

/// The backend new files get: the first of io_uring, dispatch_io,
/// thread_pool that works here, starting at QUORVEX_BACKEND when it is set.
BackendKind selected_backend();

}  // namespace quorvex
