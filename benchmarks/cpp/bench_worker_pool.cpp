// Worker pool micro-benchmark: submit-to-run latency and task throughput.
//
// Usage: bench_worker_pool [rounds]. Prints plain text; figures vary with
// the machine and its load, so compare runs made side by side.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <semaphore>
#include <vector>

#include "runtime/worker_pool.h"

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double>& sorted, double p) {
    const auto index = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1));
    return sorted[index];
}

/// One task at a time, so the figure includes waking an idle worker.
void measure_latency(quorvex::WorkerPool& pool, int rounds) {
    std::binary_semaphore ran{0};
    Clock::time_point run_at;
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(rounds));
    for (int i = 0; i < rounds + rounds / 10; ++i) {
        const Clock::time_point submitted = Clock::now();
        pool.submit([&] {
            run_at = Clock::now();
            ran.release();
        });
        ran.acquire();
        if (i >= rounds / 10) samples.push_back(micros(run_at - submitted));  // the first tenth warms up
    }
    std::sort(samples.begin(), samples.end());
    std::printf("  submit-to-run latency: p50 %8.1f us   p90 %8.1f us   p99 %8.1f us   max %8.1f us\n",
                percentile(samples, 0.50), percentile(samples, 0.90), percentile(samples, 0.99), samples.back());
}

/// Many tiny tasks from one submitting thread: the cost of the queue itself.
void measure_throughput(quorvex::WorkerPool& pool, int tasks) {
    std::atomic<int> remaining{tasks};
    std::binary_semaphore all_ran{0};
    const Clock::time_point begin = Clock::now();
    for (int i = 0; i < tasks; ++i) {
        pool.submit([&] {
            if (remaining.fetch_sub(1) == 1) all_ran.release();
        });
    }
    const Clock::time_point submitted = Clock::now();
    all_ran.acquire();
    const Clock::duration total = Clock::now() - begin;
    std::printf("  throughput: %d tasks in %8.1f ms = %10.0f tasks/s   (submit alone %6.3f us/task)\n", tasks,
                micros(total) / 1000.0, tasks / (micros(total) / 1e6), micros(submitted - begin) / tasks);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
    const int tasks = rounds * 100;
    std::printf("worker pool: %d latency rounds, %d throughput tasks\n", rounds, tasks);
    for (uint32_t workers : {1u, 2u, 4u, 8u}) {
        std::printf("%u worker%s\n", workers, workers == 1 ? "" : "s");
        quorvex::WorkerPool pool;
        pool.start(workers);
        measure_latency(pool, rounds);
        measure_throughput(pool, tasks);
        pool.stop();
    }
    return 0;
}
