// Backend choice: which backend new files try first, from the environment and a cached ring probe.
#include "config/backend_choice.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/no_destroy.h"
#include "config/backend_info.h"
#include "platform/io_uring/probe.h"

namespace quorvex {
namespace {

// Picks the backend to try first by combining an environment override with what the platform
// supports. The ring probe runs on first need, and its result is kept under a mutex until
// forget_ring_probe marks it stale. selected_backend falls from the ring to dispatch I/O to the
// thread pool, starting at the override if there is one.
struct ProbeCache {
    std::mutex mutex;  // guards the two fields; held across the probe (a few system calls)
    bool known = false;
    uring::RingSupport support;
};

ProbeCache& probe_cache() {
    static NoDestroy<ProbeCache> cache;
    return cache.get();
}

uring::RingSupport cached_support() {
    ProbeCache& cache = probe_cache();
    std::lock_guard lock(cache.mutex);
    if (!cache.known) {
        try {
            cache.support = uring::probe_ring_support();
        } catch (...) {
            // Replaces whatever an earlier probe left here, as forgetting clears only the flag.
            cache.support = uring::RingSupport{};
            cache.support.reason = "io_uring probe failed";
        }
        // Set after a failure too, so a throwing probe is not repeated on every query.
        cache.known = true;
    }
    // The copy is made before the lock is let go.
    return cache.support;
}

}  // namespace

const char* backend_name(BackendKind kind) noexcept {
    switch (kind) {
        case BackendKind::io_uring: return "io_uring";
        case BackendKind::dispatch_io: return "dispatch_io";
        case BackendKind::thread_pool: return "thread_pool";
    }
    return "thread_pool";
}

std::optional<BackendKind> backend_from_environment() noexcept {
    const char* value = std::getenv("QUORVEX_BACKEND");
    if (!value) return std::nullopt;
    for (BackendKind kind : {BackendKind::io_uring, BackendKind::dispatch_io, BackendKind::thread_pool})
        if (std::strcmp(value, backend_name(kind)) == 0) return kind;
    // An unrecognised value counts as unset; the match is exact, including case.
    return std::nullopt;
}

bool io_uring_available() { return cached_support().available; }

std::string io_uring_unavailable_reason() { return cached_support().reason; }

void forget_ring_probe() noexcept {
    ProbeCache& cache = probe_cache();
    std::lock_guard lock(cache.mutex);
    cache.known = false;
}

BackendKind selected_backend() {
    BackendKind first = backend_from_environment().value_or(BackendKind::io_uring);
    // The override is tested first, so naming another backend never triggers the probe here. With
    // "dispatch_io" set but unavailable, the result is the thread pool, not the ring.
    if (first == BackendKind::io_uring && io_uring_available()) return BackendKind::io_uring;
    if (first != BackendKind::thread_pool && dispatch_io_available()) return BackendKind::dispatch_io;
    return BackendKind::thread_pool;
}

}  // namespace quorvex
