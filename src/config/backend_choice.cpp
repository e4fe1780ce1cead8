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

// Decides which backend a new file tries first and explains the decision. selected_backend walks
// the chain from the backend named in the environment, or from io_uring, and returns the first one
// for which why_unavailable gives an empty string. fallback_reason walks the same chain and
// collects the verdicts of those passed over. The ring's verdict comes from a mutex-guarded cache,
// while the last single-file refusal has a lock of its own.
constexpr BackendKind kChain[] = {BackendKind::io_uring, BackendKind::dispatch_io, BackendKind::thread_pool};

struct ProbeCache {
    std::mutex mutex;  // guards the two fields; held across the probe (a few system calls)
    bool known = false;
    uring::RingSupport support;
};

ProbeCache& probe_cache() {
    static NoDestroy<ProbeCache> cache;
    return cache.get();
}

// The lock is held through the probe, so threads arriving together wait for one verdict, and each
// gets a copy that a later forget_ring_probe cannot alter.
uring::RingSupport cached_support() {
    ProbeCache& cache = probe_cache();
    std::lock_guard lock(cache.mutex);
    if (!cache.known) {
        try {
            cache.support = uring::probe_ring_support();
        } catch (...) {
            cache.support = uring::RingSupport{};
            cache.support.reason = "io_uring probe failed";
        }
        // Set after a throw too: a failed probe counts as a verdict and is not repeated until
        // forget_ring_probe.
        cache.known = true;
    }
    return cache.support;
}

struct LastRefusal {
    std::mutex mutex;  // guards text
    std::string text;
};

LastRefusal& last_refusal() {
    static NoDestroy<LastRefusal> last;
    return last.get();
}

std::string labelled(BackendKind kind, const std::string& reason) {
    return std::string(backend_name(kind)) + ": " + reason;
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
    const char* value = std::getenv(kBackendVariable);
    if (!value) return std::nullopt;
    for (BackendKind kind : kChain)
        if (std::strcmp(value, backend_name(kind)) == 0) return kind;
    // An unknown name, or one in a different case such as IO_URING, counts as unset.
    return std::nullopt;
}

std::span<const BackendKind> backend_chain(BackendKind first) noexcept {
    std::span<const BackendKind> all(kChain);
    // Starting at dispatch_io gives dispatch_io, then thread_pool.
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i] == first) return all.subspan(i);
    return all.last(1);
}

bool io_uring_available() { return cached_support().available; }

std::string io_uring_unavailable_reason() { return cached_support().reason; }

void forget_ring_probe() noexcept {
    ProbeCache& cache = probe_cache();
    std::lock_guard lock(cache.mutex);
    cache.known = false;
}

std::string why_unavailable(BackendKind kind) {
    switch (kind) {
        case BackendKind::io_uring:
            if (io_uring_available()) return {};
            // Callers take an empty string to mean usable, so an unavailable ring without a reason
            // still needs a text, or selected_backend would pick it.
            if (std::string reason = io_uring_unavailable_reason(); !reason.empty()) return reason;
            return "io_uring is not available";
        case BackendKind::dispatch_io:
            return dispatch_io_available() ? std::string() : "dispatch I/O channels cannot be made here";
        case BackendKind::thread_pool: return {};
    }
    return {};
}

BackendKind selected_backend() {
    for (BackendKind kind : backend_chain(backend_from_environment().value_or(BackendKind::io_uring)))
        if (why_unavailable(kind).empty()) return kind;
    return BackendKind::thread_pool;
}

void note_refusal(BackendKind kind, const std::string& reason) {
    // Built before locking, so an allocation that throws leaves the previous refusal in place.
    std::string text = labelled(kind, reason);
    LastRefusal& last = last_refusal();
    std::lock_guard lock(last.mutex);
    last.text = std::move(text);
}

std::string fallback_reason() {
    std::string passed_over;
    for (BackendKind kind : backend_chain(backend_from_environment().value_or(BackendKind::io_uring))) {
        std::string reason = why_unavailable(kind);
        // Backends after the first usable one were not passed over, so they are not reported.
        if (reason.empty()) break;
        passed_over += (passed_over.empty() ? "" : "; ") + labelled(kind, reason);
    }
    if (!passed_over.empty()) return passed_over;
    LastRefusal& last = last_refusal();
    std::lock_guard lock(last.mutex);
    return last.text;
}

}  // namespace quorvex
