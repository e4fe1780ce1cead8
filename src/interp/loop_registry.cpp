// The registry of loop batchers: one per loop, the fork generation, and the rings kept for good.
//
// Locks: one, the registry's mutex. It guards the live entries, the retired
// batchers and the kept rings, and is never held across a call into the
// interpreter (retiring or draining a batcher runs Python code, whose
// finalisers may come back here) nor across a batcher's own methods.
#include "interp/loop_registry.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "base/no_destroy.h"
#include "interp/loop_batcher.h"

namespace quorvex {
namespace {

// Bumped in a child after fork: batchers of an earlier generation belong to
// the parent's loops. Sequentially consistent: bumped once per fork, by the
// child's only thread, and read where a stale value would settle a parent's
// record; the cost is nothing beside what it guards.
std::atomic<uint64_t> process_generation{0};

using Entry = std::pair<PyObject*, std::shared_ptr<LoopBatcher>>;  // loop identity

struct Registry {
    std::mutex mutex;  // guards the three lists; never held across a call into the interpreter
    std::vector<Entry> entries;
    /// Retired batchers that operations still in flight may post to.
    std::vector<std::shared_ptr<LoopBatcher>> retired;
    /// Set under `mutex` with the list; read without it (release/acquire)
    /// so that a sweep with nothing retired costs one load.
    std::atomic<bool> has_retired{false};
    /// Torn-down rings whose entries never finished: never unmapped.
    std::vector<std::shared_ptr<LoopRing>> kept_rings;

    std::shared_ptr<LoopBatcher> find(PyObject* loop) {
        for (auto& [key, batcher] : entries)
            if (key == loop) return batcher;
        return nullptr;
    }
};

// Batchers still registered at process exit hold interpreter objects that
// must not be released after finalisation.
Registry& registry() {
    static NoDestroy<Registry> r;
    return r.get();
}

std::vector<Entry> snapshot_entries() {
    std::lock_guard lock(registry().mutex);
    return registry().entries;
}

// Retires `dropped`, then moves them from the live list to the retired one.
// The registry lock is not held while they are retired: that calls into the
// interpreter, whose finalisers may come back here. Retired first: a thread
// sweeping the retired list (any loop's, at the same time on a free-threaded
// interpreter) must find them retired, or it would settle their records
// off their loop's thread.
void retire_batchers(const std::vector<std::shared_ptr<LoopBatcher>>& dropped) {
    if (dropped.empty()) return;
    for (auto& batcher : dropped) batcher->retire();
    std::lock_guard lock(registry().mutex);
    std::erase_if(registry().entries, [&](const Entry& entry) {
        return std::find(dropped.begin(), dropped.end(), entry.second) != dropped.end();
    });
    for (auto& batcher : dropped) registry().retired.push_back(batcher);
    registry().has_retired.store(true, std::memory_order_release);
}

void retire_closed_loops() {
    std::vector<std::shared_ptr<LoopBatcher>> dropped;
    for (auto& [loop, batcher] : snapshot_entries())
        if (batcher->loop_closed()) dropped.push_back(batcher);  // under its lock: see loop_closed
    retire_batchers(dropped);
}

// Lets go of what reached retired batchers; forgets those with nothing in flight.
void reap_retired() {
    if (!registry().has_retired.load(std::memory_order_acquire)) return;
    std::vector<std::shared_ptr<LoopBatcher>> retired;
    {
        std::lock_guard lock(registry().mutex);
        retired.swap(registry().retired);
        registry().has_retired.store(false, std::memory_order_release);
    }
    std::vector<std::shared_ptr<LoopBatcher>> still_busy;
    for (auto& batcher : retired) {
        batcher->drain();
        if (batcher->in_flight() > 0) still_busy.push_back(batcher);
    }
    if (still_busy.empty()) return;
    std::lock_guard lock(registry().mutex);
    for (auto& batcher : still_busy) registry().retired.push_back(batcher);
    registry().has_retired.store(true, std::memory_order_release);
}

}  // namespace

uint64_t fork_generation() noexcept { return process_generation.load(); }

void retire_batcher(const std::shared_ptr<LoopBatcher>& batcher) { retire_batchers({batcher}); }

void sweep_retired_batchers() {
    // Not re-entered from the drains it runs (a settled record cannot sweep).
    static thread_local bool sweeping = false;
    if (sweeping) return;
    sweeping = true;
    reap_retired();
    sweeping = false;
}

std::shared_ptr<LoopBatcher> existing_batcher(PyObject* loop) {
    std::lock_guard lock(registry().mutex);
    return registry().find(loop);
}

std::shared_ptr<LoopBatcher> batcher_for_loop(PyObject* loop) {
    if (auto found = existing_batcher(loop); found && !found->retired()) return found;
    retire_closed_loops();
    sweep_retired_batchers();
    auto fresh = LoopBatcher::create(loop);
    std::shared_ptr<LoopBatcher> winner;
    try {
        std::lock_guard lock(registry().mutex);
        winner = registry().find(loop);
        if (winner && winner->retired()) {
            std::erase_if(registry().entries, [&](const Entry& e) { return e.second == winner; });
            winner.reset();
        }
        if (!winner) registry().entries.emplace_back(loop, fresh);
    } catch (...) {
        fresh->retire();  // never registered: nothing else would let its references go
        throw;
    }
    if (winner) {
        fresh->retire();
        return winner;
    }
    return fresh;
}

void cleanup_batchers() {
    retire_closed_loops();
    sweep_retired_batchers();
    for (auto& [loop, batcher] : snapshot_entries()) batcher->queue().wake_if_pending();
}

void forget_batchers_after_fork() {
    process_generation.fetch_add(1);
    std::vector<Entry> entries;
    std::vector<std::shared_ptr<LoopBatcher>> retired;
    {
        std::lock_guard lock(registry().mutex);
        entries.swap(registry().entries);
        retired.swap(registry().retired);
        registry().has_retired.store(false);
    }
    // Kept, never released: their references belong to the parent's loops,
    // and releasing them could run the parent's finalisers in the child.
    static NoDestroy<std::vector<std::shared_ptr<LoopBatcher>>> parents;
    for (auto& [loop, batcher] : entries) {
        batcher->forget_after_fork();
        parents.get().push_back(std::move(batcher));
    }
    for (auto& batcher : retired) {
        batcher->forget_after_fork();
        parents.get().push_back(std::move(batcher));
    }
    // The child's copies of a ring's descriptors would keep the parent's
    // ring alive in the kernel for the child's whole life.
    std::lock_guard lock(registry().mutex);
    for (auto& ring : registry().kept_rings) ring->release_in_child();
}

void cleanup_rings() {
    for (auto& [loop, batcher] : snapshot_entries()) batcher->clean_up_ring();
}

void keep_ring_forever(std::shared_ptr<LoopRing> ring) {
    std::lock_guard lock(registry().mutex);
    registry().kept_rings.push_back(std::move(ring));
}

}  // namespace quorvex
