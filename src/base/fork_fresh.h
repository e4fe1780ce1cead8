// ForkFresh: a process-wide object that a child process replaces after fork.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace quorvex {

/// Made on first use and never destroyed (threads may still use it while
/// static destructors run). `renew` puts a fresh object in its place: a
/// child after fork has none of its parent's threads, and the parent's
/// object may hold locks copied while taken, so the old one is left alone
/// (its memory is the child's until it exits) rather than used or destroyed.
template <typename T>
class ForkFresh {
public:
    explicit ForkFresh(std::function<std::unique_ptr<T>()> make)
        : make_(std::move(make)), current_(make_().release()) {}
    ForkFresh(const ForkFresh&) = delete;
    ForkFresh& operator=(const ForkFresh&) = delete;
    ~ForkFresh() = default;  // the object itself is never destroyed

    T& get() const noexcept { return *current_.load(std::memory_order_acquire); }
    /// In a child after fork, before any other thread exists.
    void renew() { current_.store(make_().release(), std::memory_order_release); }

private:
    std::function<std::unique_ptr<T>()> make_;
    std::atomic<T*> current_;
};

/// In a child after fork: moves `state` (the parent's work, which must not
/// run here a second time) out of the way without destroying it, as renew
/// leaves the parent's objects alone.
template <typename T>
void leave_parents_state(T& state) {
    static_cast<void>(std::make_unique<T>(std::move(state)).release());
}

}  // namespace quorvex
