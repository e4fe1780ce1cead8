// InlineSlice: whether the loop thread's share of inline work for this loop turn is used up.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace quorvex::inline_slice {

/// The inline budget (src/interp) keeps its turn's deadline here, where a
/// transport can ask it without the interpreter: a large read that the loop
/// thread would copy itself goes to a kernel worker instead once the slice
/// is over, since its result would wait for the loop's turn anyway. Each
/// loop thread has its own; only that thread reads or writes it.
///
/// 0: no turn is running (the next inline work starts one);
/// kNoTimeLimit: a turn without a time slice; kSpent: the turn's budget is
/// used up; any other value: the monotonic time (ns) at which the slice ends.
inline constexpr int64_t kNoTimeLimit = std::numeric_limits<int64_t>::max();
inline constexpr int64_t kSpent = 1;
inline thread_local int64_t deadline_ns = 0;

inline int64_t monotonic_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/// True once this thread's turn has used its budget or its time: reads the
/// clock only while a timed slice runs.
inline bool over() noexcept {
    const int64_t deadline = deadline_ns;
    if (deadline == 0 || deadline == kNoTimeLimit) return false;
    return deadline == kSpent || monotonic_ns() >= deadline;
}

}  // namespace quorvex::inline_slice
