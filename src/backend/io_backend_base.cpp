// IOBackendBase: setting up the per-file state, starting transfers now or
// behind the gate, and the bounded close wait.
#include "backend/io_backend_base.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "backend/file_open.h"
#include "backend/stream_transfers.h"
#include "backend/worker_transfers.h"
#include "config/config.h"
#include "interp/lock_release.h"
#include "runtime/worker_pool.h"

namespace quorvex {

// Sets up one open file's shared state, starts its reads and writes, and waits for and releases
// that state at close. Positional transfers go straight to carry_read or carry_write while the
// gate is open; behind a barrier they become tasks that the gate releases later. Stream transfers
// take the task form even when they start at once, and run through the file's chain. adopt must
// come before any transfer, because the start methods use gate and core without a null check.
bool IOBackendBase::wait_idle() {
    if (!core) return true;
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::milliseconds(close_timeout_ms);
    // The pending count alone is not enough: a deferred transfer is counted only when its task
    // runs, so the gate is asked as well. gate is null until adopt has run.
    auto busy = [this] { return core->pending.load() > 0 || (gate && gate->blocked()); };
    without_interpreter_lock([&] {
        while (busy()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            // The cast truncates, so 0.6 ms left becomes 0 and ends the loop instead of spinning
            // on zero-length waits.
            if (left < std::chrono::milliseconds(1)) break;
            (void)core->completion_signal.try_acquire_for(left);
        }
    });
    // Asked afresh, so work that finished right at the deadline still counts as idle.
    return !busy();
}

void IOBackendBase::load_settings() {
    const Config& config = Config::instance();
    buffer_size = config.buffer_size();
    close_timeout_ms = config.close_timeout_ms();
}

void IOBackendBase::adopt(int descriptor, bool owned, bool append_mode, bool is_stream, int64_t size,
                          int64_t offset) {
    fd = descriptor;
    owns_fd = owned;
    int status = ::fcntl(descriptor, F_GETFL);
    // A failed fcntl gives -1, which has every bit set and would otherwise read as O_APPEND.
    const bool descriptor_appends = status != -1 && (status & O_APPEND) != 0;
    plan.reset(size, offset, append_mode, descriptor_appends, is_stream);
    core = std::make_shared<FileCore>(descriptor, owned);
    if (plan.appends()) core->append_chain = SerialChain::create(WorkerPool::instance());
    gate = std::make_shared<OperationGate>(*core, WorkerPool::instance());
    core->idle_listener = gate;
    if (is_stream) stream_chain = SerialChain::create(WorkerPool::instance());
    restore_offset = !owned && !is_stream;
    // Set last, so is_usable turns true only once plan, core and gate exist.
    is_open.store(true);
}

void IOBackendBase::release_core(bool idle) {
    if (!core) return;
    // With work still outstanding the descriptor must stay open, and its
    // number unreused, until the last late operation lets go of the core.
    if (idle && restore_offset) (void)::lseek(fd, static_cast<off_t>(plan.position()), SEEK_SET);
    if (idle && owns_fd) core->fd_guard.reset();
    core.reset();
}

void IOBackendBase::set_file_name(const std::string& path) {
    if (core) core->name = path;
}

Task IOBackendBase::deferred_read(RequestPtr request, uint64_t offset, uint64_t size, bool to_end) const {
    // The task takes its own reference to the chain and captures no backend pointer, so it can run
    // after the backend is gone.
    return [request = std::move(request), chain = stream_chain, offset, size, to_end]() mutable {
        request->core->begin_operation();
        if (chain)
            post_stream_read(*chain, std::move(request), size, to_end);
        else
            submit_read_task(std::move(request), offset, size, InlinePermit::none());
    };
}

Task IOBackendBase::deferred_write(RequestPtr request, uint64_t offset, uint64_t size) const {
    return [request = std::move(request), chain = stream_chain, offset, size]() mutable {
        request->core->begin_operation();
        if (chain)
            post_stream_write(*chain, std::move(request), size);
        else
            submit_write_task(std::move(request), offset, size);
    };
}

void IOBackendBase::start_or_defer(Task start) {
    // A false from defer means the task was not queued, so it is run here.
    if (gate->blocked() && gate->defer(start)) return;
    start();
}

void IOBackendBase::start_read(RequestPtr request, uint64_t offset, uint64_t size, bool may_serve_inline) {
    if (gate->blocked()) return start_or_defer(deferred_read(std::move(request), offset, size, false));
    // Counted before the hand-over, because a transfer may complete, and end its operation, inside
    // carry_read.
    core->begin_operation();
    carry_read(std::move(request), offset, size, may_serve_inline);
}

void IOBackendBase::start_write(RequestPtr request, const void* caller_data, uint64_t offset, uint64_t size) {
    // caller_data is dropped because it is valid only during this call; writes_from_caller refuses
    // while the gate is blocked, so a deferred request carries its own data.
    if (gate->blocked()) return start_or_defer(deferred_write(std::move(request), offset, size));
    core->begin_operation();
    carry_write(std::move(request), caller_data, offset, size);
}

void IOBackendBase::start_stream_read(RequestPtr request, uint64_t size, bool to_end) {
    // The 0 is a filler: with a chain, the task ignores the offset.
    start_or_defer(deferred_read(std::move(request), 0, size, to_end));
}

void IOBackendBase::start_stream_write(RequestPtr request, uint64_t size) {
    start_or_defer(deferred_write(std::move(request), 0, size));
}

bool IOBackendBase::appends_now() const noexcept {
    if (plan.append_mode()) return true;
    // Asked of the descriptor each time, since O_APPEND can be changed after adopt recorded it.
    int status = fd == -1 ? -1 : ::fcntl(fd, F_GETFL);
    return status != -1 && (status & O_APPEND) != 0;
}

int64_t IOBackendBase::refreshed_size() const noexcept {
    const int64_t tracked = plan.size();
    if (plan.stream() || !core) return tracked;
    int64_t real = current_size(fd);
    if (real < 0) return tracked;
    // Writes in flight have already raised the tracked size past the file's.
    bool quiet = core->pending.load() == 0 && !gate->blocked();
    // With a write in flight, real 100 and tracked 150 give 150; when quiet, real 40 and tracked
    // 150 give 40, which picks up a file shortened elsewhere.
    return quiet ? real : std::max(real, tracked);
}

int64_t IOBackendBase::read_probe() const noexcept { return gate->blocked() ? -1 : refreshed_size(); }

}  // namespace quorvex
