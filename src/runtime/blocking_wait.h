// Native waits that must not hold the interpreter lock: a hook the interpreter layer sets.
#pragma once

#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/function_ref.h"

namespace quorvex {

/// Runs `wait` to its end. The interpreter layer's hook releases the
/// interpreter lock around it when the calling thread holds it (as it does
/// on every call from Python) and retakes it after, also when `wait`
/// throws; the default just runs it. A wait must never hold the lock that
/// the threads it waits for may need, and `wait` must not touch Python
/// objects.
using BlockingWaitHook = void (*)(FunctionRef<void()> wait);

/// Sets the hook. Called once, at module initialisation, before any thread
/// of ours runs.
void set_blocking_wait_hook(BlockingWaitHook hook) noexcept;

/// Runs `wait` through the hook.
void run_blocking_wait(FunctionRef<void()> wait);

/// run_blocking_wait of a wait with a result, which is handed back.
template <typename Wait, typename Result = std::invoke_result_t<Wait&>>
Result blocking_wait(Wait&& wait) {
    if constexpr (std::is_void_v<Result>) {
        run_blocking_wait(wait);
    } else {
        std::optional<Result> result;
        run_blocking_wait([&] { result.emplace(wait()); });
        return std::move(*result);
    }
}

/// Takes `mutex`, waiting for it (when it must) through run_blocking_wait:
/// a thread holding the interpreter lock while it waits for one of ours
/// would stall every thread that needs the interpreter, the holder of ours
/// among them; on a free-threaded interpreter, a thread attached while it
/// waits holds up the garbage collector's stop-the-world pauses, which that
/// holder may be waiting for.
template <typename Mutex>
std::unique_lock<Mutex> lock_blocking(Mutex& mutex) {
    std::unique_lock lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) run_blocking_wait([&] { lock.lock(); });
    return lock;
}

}  // namespace quorvex
