// Inline budget: how much work a loop thread completes inline before its loop gets a turn.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

#include "base/task.h"

namespace quorvex {

/// A result that is ready at once (a cached read, a buffered line, a seek)
/// is handed over inline, and awaiting a finished future does not suspend:
/// a task reading cached data in a loop would never let the loop run its
/// other callbacks. So each loop thread has a budget of inline completions
/// per loop turn (configure's `inline_budget`; 0: no limit), and a time
/// slice (`inline_budget_us`; 0: no limit): whichever runs out first ends
/// the turn, so a few large cached copies, each cheap in count, still give
/// the loop its turn within the slice. The slice runs from the budget's
/// start and is checked against a monotonic clock read once per 8
/// operations' worth spent (see kUnitsPerClockReading). Spending the
/// first unit of a fresh budget schedules the turn callback with
/// `loop.call_soon`; it runs once the loop has gone round, settles what was
/// deferred to it, in order, and lets the next operation start a fresh
/// budget. Once the budget is spent, every result that would be handed
/// over inline waits for that callback instead: its task suspends, and the
/// loop runs what else is ready first.
///
/// The budget belongs to the thread, not to a loop: a thread runs one loop
/// at a time, and a thread-local record needs no lookup on the paths that
/// have no loop at hand (the line buffer, the high-level files). A pending
/// turn holds its loop; a thread that has moved on to another loop (or a
/// forked child that runs a new one) is noticed the next time the budget
/// runs out, and starts afresh on the loop it runs now.
///
/// Every function here runs on a loop thread with the interpreter lock held.

/// What one inline hand-over spends. The budget counts operations (a cached
/// read costs a microsecond or more); a line served from the line buffer
/// costs a few tens of nanoseconds, so it spends an eighth of one: counted
/// as a whole operation, a turn every 128 lines would cost as much as the
/// lines themselves.
enum class InlineCost : uint32_t { line = 1, operation = 8 };

/// What handing over a transfer of `bytes` inline spends: an operation, and
/// one more per whole 64 KiB (a cached copy of 64 KiB costs about what an
/// operation does), so a loop thread copying large reads inline still gives its loop a
/// turn within the same time. A cost above the whole budget spends all of it.
inline InlineCost inline_cost_of_transfer(uint64_t bytes) noexcept {
    constexpr uint64_t kBytesPerOperation = 64 * 1024;
    constexpr uint64_t kMostOperations = 1 << 16;
    const uint64_t operations = bytes / kBytesPerOperation + 1;
    const uint64_t capped = operations < kMostOperations ? operations : kMostOperations;
    return static_cast<InlineCost>(capped * static_cast<uint32_t>(InlineCost::operation));
}

/// Spends `cost`. True: the caller completes its operation inline now.
/// False: the loop's turn comes first, because the budget is spent or
/// because results deferred earlier still wait for the turn (a later result
/// must not overtake them); the caller delivers through the functions
/// below. `loop` is the operation's loop, or null for the running loop.
bool inline_budget_take(PyObject* loop = nullptr, InlineCost cost = InlineCost::operation) noexcept;

/// After inline_budget_take said false: settles `future` by calling
/// future.name(value) at the turn, after every result deferred before it
/// (skipped when the future was cancelled meanwhile), then runs `after`.
/// Takes the references to `future` and `value`; `name` is an interned name
/// of the module's cache (borrowed). A null name settles nothing and only
/// runs `after` (whose outcome could not be made: its error was reported).
void settle_at_turn(PyObject* future, PyObject* name, PyObject* value, Task after = {}) noexcept;

/// Settles `future` with `value` now while the inline budget lasts, else
/// at the turn: the step for futures whose result is known when they are made.
void settle_within_budget(const nanobind::object& future, nanobind::handle value);

/// After inline_budget_take said false: a new future of the loop that the
/// turn settles with `value` (reference taken). Null with an error set on failure.
PyObject* settle_new_future_at_turn(PyObject* value) noexcept;

/// Before the loop thread blocks its loop (a close waiting for a file's
/// operations): what waits for the turn is settled now, in order, since the
/// turn cannot come while it waits, and an operation deferred to it still
/// counts in its file.
void settle_deferred_now() noexcept;

/// In a child after fork (the forking thread's record is the only one left):
/// a pending turn is the parent's. It is left alone, neither run nor
/// released here, and the child's next operation starts a fresh budget.
void forget_inline_budget_after_fork() noexcept;

/// For Python code serving data from its own buffers: None when it may go
/// on inline, else a future (resolved with None at the turn) to await first.
nanobind::object inline_turn();

}  // namespace quorvex
