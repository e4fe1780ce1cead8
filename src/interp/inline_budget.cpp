// Inline budget: how much work a loop thread completes inline before its loop gets a turn.
#include "interp/inline_budget.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/fork_fresh.h"
#include "config/config.h"
#include "interp/future_calls.h"
#include "interp/loop_binding.h"
#include "interp/py_cache.h"
#include "runtime/inline_slice.h"

namespace nb = nanobind;

namespace quorvex {
namespace {

// A result waiting for the turn; future and value owned (null once taken),
// name an interned method name of the module's cache (set_result or
// set_exception), looked up when the turn settles it, as settle_now
// does on the immediate path.
struct Deferred {
    PyObject* future = nullptr;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    Task after;
};

// One scheduled turn of one loop, shared by the thread's record (until the
// turn runs, or the thread moves to another loop) and by the callback the
// loop holds.
struct Turn {
    explicit Turn(PyObject* owner) noexcept : loop(Py_NewRef(owner)) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();

    void settle_waiting() noexcept;

    PyObject* loop;                 // owned: compared by identity, so never a reused address
    std::vector<Deferred> waiting;  // in the order they were deferred
};

// What a loop never delivered (it closed before the turn ran) is let go,
// and the operations still end, so that a barrier behind them does not wait
// for good. A thread that ends without the interpreter (after finalisation)
// leaves it all to the process's exit.
Turn::~Turn() {
    if (!Py_IsInitialized() || !PyGILState_Check()) return;
    for (Deferred& item : waiting) {
        Py_XDECREF(item.future);
        Py_XDECREF(item.value);
        if (item.after) item.after();
    }
    Py_DECREF(loop);
}

// By index, and each item taken out of its slot first: an item's `after`
// may end the last operation before a barrier, whose own inline completion
// is then deferred behind the rest (the list is not empty yet) and settled
// in this same pass.
void Turn::settle_waiting() noexcept {
    for (size_t i = 0; i < waiting.size(); ++i) {
        Deferred& slot = waiting[i];
        PyObject* future = std::exchange(slot.future, nullptr);
        PyObject* name = std::exchange(slot.name, nullptr);
        PyObject* value = std::exchange(slot.value, nullptr);
        Task after = std::move(slot.after);
        if (name) settle_now(future, name, value);
        Py_XDECREF(future);
        Py_XDECREF(value);
        if (after) after();
    }
    waiting.clear();
}

// The thread's budget, in eighths of an operation (InlineCost), and its
// time slice. A null turn: the next operation starts a fresh budget.
struct Budget {
    std::shared_ptr<Turn> turn;
    uint64_t left = 0;
    uint32_t unclocked = 0;  // units spent since the clock was last read
    // The slice's end is inline_slice::deadline_ns, where transports see it too.
};

// The clock is read once per this many units spent (8 cached reads, 64
// buffered lines, every inline transfer of 64 KiB or more): a read costs
// tens of nanoseconds through the vDSO, a few percent of the cheapest
// inline operation if it were read every time, and work this small cannot
// overrun a slice by much between two readings.
constexpr uint32_t kUnitsPerClockReading = 8 * static_cast<uint32_t>(InlineCost::operation);

// Counts `units` towards the next clock reading; true once a reading finds
// the turn's slice over (the budget is then spent: later takes go the slow
// way without the clock).
bool slice_over(Budget& b, uint32_t units) noexcept {
    b.unclocked += units;
    if (b.unclocked < kUnitsPerClockReading) return false;
    b.unclocked = 0;
    if (!inline_slice::over()) return false;
    b.left = 0;
    inline_slice::deadline_ns = inline_slice::kSpent;
    return true;
}

thread_local Budget budget;

// The thread's turn is over: the next inline work starts a fresh budget.
void end_turn() noexcept {
    budget.turn.reset();
    inline_slice::deadline_ns = 0;
}

constexpr const char* kTurnCapsule = "quorvex.inline_turn";

std::shared_ptr<Turn>* held_turn(PyObject* capsule) noexcept {
    return static_cast<std::shared_ptr<Turn>*>(PyCapsule_GetPointer(capsule, kTurnCapsule));
}

void drop_held_turn(PyObject* capsule) noexcept {
    std::unique_ptr<std::shared_ptr<Turn>> held(held_turn(capsule));
}

// The turn callback: delivers what waits, in order, then lets the next
// operation start a fresh budget. The loop has run the callbacks that were
// ready before it by now.
PyObject* run_turn(PyObject* capsule, PyObject*) {
    std::shared_ptr<Turn>* held = held_turn(capsule);
    if (!held) return nullptr;
    std::shared_ptr<Turn> turn = *held;
    turn->settle_waiting();
    if (budget.turn == turn) end_turn();
    Py_RETURN_NONE;
}

PyMethodDef run_turn_def = {"inline_turn", run_turn, METH_NOARGS, nullptr};

// loop.call_soon(turn callback); false (error cleared) when the loop refuses
// it (closed): the caller then completes inline, as with no budget.
bool schedule(const std::shared_ptr<Turn>& turn) noexcept {
    auto held = std::make_unique<std::shared_ptr<Turn>>(turn);
    PyObject* capsule = PyCapsule_New(held.get(), kTurnCapsule, drop_held_turn);
    if (!capsule) {
        PyErr_Clear();
        return false;
    }
    held.release();  // the capsule's now
    PyObject* callback = PyCFunction_New(&run_turn_def, capsule);
    Py_DECREF(capsule);
    PyObject* handle = callback ? PyObject_CallMethodOneArg(turn->loop, py_cache.str_call_soon, callback) : nullptr;
    Py_XDECREF(callback);
    if (!handle) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(handle);
    return true;
}

// The first spending of a fresh budget: schedules its turn.
bool start_budget(PyObject* loop, uint32_t cost) noexcept {
    const uint32_t limit = Config::instance().inline_budget();
    if (limit == 0) return true;
    nb::object running;
    if (!loop) {
        running = running_loop_or_none();
        if (!running.is_valid()) return true;
        loop = running.ptr();
    }
    auto turn = std::make_shared<Turn>(loop);
    if (!schedule(turn)) return true;
    budget.turn = std::move(turn);
    const uint64_t whole = uint64_t{limit} * static_cast<uint32_t>(InlineCost::operation);
    budget.left = whole > cost ? whole - cost : 0;
    // The slice runs from here: the turn's callback waits from now on, so
    // this is when the loop's other callbacks began to wait too.
    const uint32_t slice_us = Config::instance().inline_budget_us();
    inline_slice::deadline_ns =
        slice_us == 0 ? inline_slice::kNoTimeLimit : inline_slice::monotonic_ns() + int64_t{slice_us} * 1000;
    budget.unclocked = 0;
    return true;
}

// The slow path: the budget is spent, or results wait. A thread that runs
// another loop now than the turn's starts afresh on it.
bool take_slowly(PyObject* loop, uint32_t cost) noexcept {
    nb::object running;
    if (!loop) {
        running = running_loop_or_none();
        loop = running.ptr();
    }
    if (loop == budget.turn->loop) {
        inline_slice::deadline_ns = inline_slice::kSpent;
        return false;
    }
    end_turn();
    return start_budget(loop, cost);
}

}  // namespace

bool inline_turn_scheduled(PyObject* loop) noexcept { return budget.turn && budget.turn->loop == loop; }

bool inline_budget_take(PyObject* loop, InlineCost cost) noexcept {
    Budget& b = budget;
    const auto units = static_cast<uint32_t>(cost);
    if (!b.turn) return start_budget(loop, units);
    if (b.left >= units && b.turn->waiting.empty() && !slice_over(b, units)) {
        b.left -= units;
        return true;
    }
    return take_slowly(loop, units);
}

void settle_deferred_now() noexcept {
    if (!budget.turn) return;
    std::shared_ptr<Turn> turn = std::move(budget.turn);  // the next operation starts a fresh budget
    inline_slice::deadline_ns = 0;
    turn->settle_waiting();
}

void settle_at_turn(PyObject* future, PyObject* name, PyObject* value, Task after) noexcept {
    budget.turn->waiting.push_back(Deferred{future, name, value, std::move(after)});
}

PyObject* settle_new_future_at_turn(PyObject* value) noexcept {
    PyObject* future = PyObject_CallMethodNoArgs(budget.turn->loop, py_cache.str_create_future);
    if (!future) {
        Py_DECREF(value);
        return nullptr;
    }
    settle_at_turn(Py_NewRef(future), py_cache.str_set_result, value);
    return future;
}

void settle_within_budget(const nb::object& future, nb::handle value) {
    if (inline_budget_take()) return settle_result_now(future, value);
    settle_at_turn(Py_NewRef(future.ptr()), py_cache.str_set_result, Py_NewRef(value.ptr()));
}

void forget_inline_budget_after_fork() noexcept {
    if (budget.turn) leave_parents_state(budget.turn);  // moved out: the record is empty
    budget.left = 0;
    inline_slice::deadline_ns = 0;
}

// Under trio every awaited call is a checkpoint, one served from a buffer
// too: there the turn's loop (a trio run's) gets a future settled now, whose
// await is the checkpoint. asyncio's loops go on inline, as before.
nb::object inline_turn() {
    if (inline_budget_take()) {
        PyObject* loop = budget.turn ? budget.turn->loop : nullptr;
        if (!loop || !is_found_loop(loop)) return nb::none();
        nb::object future = nb::steal(PyObject_CallMethodNoArgs(loop, py_cache.str_create_future));
        // Nothing is lost when its waiter leaves for a cancellation.
        if (!future.is_valid() || PyObject_SetAttrString(future.ptr(), "_abandon", Py_True) != 0)
            throw nb::python_error();
        settle_result_now(future, nb::none());
        return future;
    }
    PyObject* future = settle_new_future_at_turn(Py_NewRef(Py_None));
    if (!future) throw nb::python_error();
    return nb::steal(future);
}

}  // namespace quorvex
