// Deadlines for the dispatch layer's timed waits.
#pragma once

#include <chrono>

namespace quorvex::dispatch {

/// Every deadline of the layer is on the steady clock, so that a change of the
/// wall clock never shortens or stretches a wait.
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

/// Now plus `delay`. Saturates at TimePoint::max() instead of overflowing, so
/// "wait practically forever" can be written as a huge delay. A negative delay
/// gives a deadline in the past: a wait on it only polls.
inline TimePoint time_after(std::chrono::nanoseconds delay) noexcept {
    const TimePoint now = Clock::now();
    if (delay > TimePoint::max() - now) return TimePoint::max();
    return now + std::chrono::duration_cast<Clock::duration>(delay);
}

}  // namespace quorvex::dispatch
