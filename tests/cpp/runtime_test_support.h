// Shared by the runtime tests: a bounded wait and counted notices from tasks.
#pragma once

#include <chrono>
#include <cstddef>
#include <semaphore>

namespace quorvex::testing_support {

// Waits are bounded only so that a broken pool or chain fails a test instead of hanging it.
constexpr auto kHangGuard = std::chrono::seconds(30);

/// Counted notices from tasks to the test thread.
class Signal {
public:
    void post() { sem_.release(); }
    [[nodiscard]] bool wait(size_t times = 1) {
        for (size_t i = 0; i < times; ++i)
            if (!sem_.try_acquire_for(kHangGuard)) return false;
        return true;
    }

private:
    std::counting_semaphore<> sem_{0};
};

}  // namespace quorvex::testing_support
