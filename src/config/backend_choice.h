// Backend choice: which backend new files try first, from the environment and a cached ring probe.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace quorvex {

/// The backends a file can get, named as get_backend_info() reports them.
enum class BackendKind { io_uring, dispatch_io, thread_pool };

/// The environment variable that forces a backend by the name
/// get_backend_info() reports for it. Read at every choice (one getenv), so
/// a test may set it per test.
inline constexpr const char* kBackendVariable = "QUORVEX_BACKEND";

const char* backend_name(BackendKind kind) noexcept;

/// QUORVEX_BACKEND read now (benchmarks and tests change it between opens):
/// "io_uring", "dispatch_io" or "thread_pool"; empty when unset or unknown.
std::optional<BackendKind> backend_from_environment() noexcept;

/// The backends in order of preference (the submission ring, dispatch I/O,
/// then the thread pool) from `first` on; the thread pool, which serves
/// every descriptor, always ends it.
std::span<const BackendKind> backend_chain(BackendKind first) noexcept;

/// Whether the kernel's submission ring can be set up with every operation
/// the ring backend uses. Probed once at first use and cached, because the
/// probe costs a ring setup; forget_ring_probe makes the next call probe again.
bool io_uring_available();
/// The probe's verdict when unavailable ("io_uring_setup failed: ..."), else empty.
std::string io_uring_unavailable_reason();
/// Forgets the cached verdict (after a test forced the setup to fail).
void forget_ring_probe() noexcept;

/// Why `kind` can serve no file in this process (its cached probe's
/// verdict), or empty when it may be tried.
std::string why_unavailable(BackendKind kind);

/// The backend new files get: the first of io_uring, dispatch_io,
/// thread_pool that works here, starting at QUORVEX_BACKEND when it is set.
BackendKind selected_backend();

/// Records that `kind` could not serve a file that it was tried for, and
/// why (the last such refusal is kept for the backend report). Any thread.
void note_refusal(BackendKind kind, const std::string& reason);

/// Why files do not get the backend they would prefer, for the backend
/// report: the verdicts that made selected_backend() pass over a backend,
/// else the last refusal of a single file ("<backend>: <reason>"); empty
/// when nothing fell back.
std::string fallback_reason();

}  // namespace quorvex
