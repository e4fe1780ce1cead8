// NativeFile: setting up the per-file state, starting transfers now or
// behind the gate, and the synchronous close.
#include "backend/native_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "backend/stream_transfers.h"
#include "backend/worker_transfers.h"
#include "config/config.h"
#include "runtime/blocking_wait.h"
#include "runtime/worker_pool.h"

namespace quorvex {
namespace {

bool has_append_flag(int fd) noexcept {
    int status = fd == -1 ? -1 : ::fcntl(fd, F_GETFL);
    return status != -1 && (status & O_APPEND) != 0;
}

}  // namespace

FileSetup::FileSetup(int descriptor, bool owned, const OpenMode& file_mode, const FileFacts& file_facts)
    : fd(descriptor), owns_fd(owned), mode(file_mode), facts(file_facts),
      descriptor_appends(file_facts.status_flags >= 0 ? (file_facts.status_flags & O_APPEND) != 0
                                                    : has_append_flag(descriptor)) {
    const Config& config = Config::instance();
    buffer_size = config.buffer_size();
    close_timeout_ms = config.close_timeout_ms();
}

NativeFile::NativeFile(BackendKind kind, const FileSetup& setup, std::unique_ptr<Transport> transport)
    : kind_(kind), transport_(std::move(transport)), restore_offset_(!setup.owns_fd && !setup.facts.stream),
      owns_fd_(setup.owns_fd), opened_unlinked_(setup.facts.unlinked), buffer_size_(setup.buffer_size),
      close_timeout_ms_(setup.close_timeout_ms), fd_(setup.fd) {
    const FileFacts& facts = setup.facts;
    plan_.reset(facts.size, facts.offset, setup.mode.append, setup.descriptor_appends, facts.stream);
    core_ = std::make_shared<FileCore>(fd_, owns_fd_, facts.traits);
    if (plan_.appends()) core_->append_chain = SerialChain::create(WorkerPool::instance());
    gate_ = std::make_shared<OperationGate>(*core_, WorkerPool::instance());
    core_->idle_listener = gate_;
    if (facts.stream) stream_chain_ = SerialChain::create(WorkerPool::instance());
    is_open_.store(true);
}

void NativeFile::close_impl() {
    if (!begin_closing()) return;
    (void)transport_->detach(Closing::now, *this);
    release_core(idle());
    forget_descriptor();
}

bool NativeFile::wait_idle() {
    if (!core_) return true;
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::milliseconds(close_timeout_ms_);
    core_->close_waiters.fetch_add(1);  // before idle() reads pending: see FileCore
    blocking_wait([&] {
        while (!idle()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            if (left < std::chrono::milliseconds(1)) break;
            (void)core_->completion_signal.try_acquire_for(left);
        }
    });
    core_->close_waiters.fetch_sub(1);
    return idle();
}

void NativeFile::release_core(bool now_idle) {
    if (!core_) return;
    // With work still outstanding the descriptor must stay open, and its
    // number unreused, until the last late operation lets go of the core.
    if (now_idle && restore_offset_) (void)::lseek(fd_, static_cast<off_t>(plan_.position()), SEEK_SET);
    if (now_idle && owns_fd_) core_->fd_guard.reset();
    core_.reset();
}

void NativeFile::set_file_name(const std::string& path) {
    if (core_) core_->name = path;
}

Task NativeFile::deferred_read(RequestPtr request, uint64_t offset, uint64_t size, bool to_end) const {
    return [request = std::move(request), chain = stream_chain_, offset, size, to_end]() mutable {
        request->core->begin_operation();
        if (chain)
            post_stream_read(*chain, std::move(request), size, to_end);
        else
            submit_read_task(std::move(request), offset, size, InlinePermit::none());
    };
}

Task NativeFile::deferred_write(RequestPtr request, uint64_t offset, uint64_t size) const {
    return [request = std::move(request), chain = stream_chain_, offset, size]() mutable {
        request->core->begin_operation();
        if (chain)
            post_stream_write(*chain, std::move(request), size);
        else
            submit_write_task(std::move(request), offset, size);
    };
}

void NativeFile::start_or_defer(Task start) {
    if (gate_->blocked() && gate_->defer(start)) return;
    start();
}

void NativeFile::start_read(RequestPtr request, uint64_t offset, uint64_t size) {
    if (gate_->blocked()) return start_or_defer(deferred_read(std::move(request), offset, size, false));
    core_->begin_operation();
    transport_->start_read(std::move(request), offset, size);
}

void NativeFile::start_write(RequestPtr request, const void* caller_data, uint64_t offset, uint64_t size) {
    if (gate_->blocked()) return start_or_defer(deferred_write(std::move(request), offset, size));
    core_->begin_operation();
    transport_->start_write(std::move(request), caller_data, offset, size);
}

void NativeFile::start_stream_read(RequestPtr request, uint64_t size, bool to_end) {
    start_or_defer(deferred_read(std::move(request), 0, size, to_end));
}

void NativeFile::start_stream_write(RequestPtr request, uint64_t size) {
    start_or_defer(deferred_write(std::move(request), 0, size));
}

bool NativeFile::appends_now() const noexcept { return plan_.append_mode() || has_append_flag(fd_); }

int64_t NativeFile::refreshed_size() const noexcept {
    const int64_t tracked = plan_.size();
    if (plan_.stream() || !core_) return tracked;
    // Idle is asked before the size is read: a worker's write counts itself
    // out of `pending` after its pwrite, so one ending between a size read
    // first and the check would leave an idle file with a size that lacks
    // it. Asked first, an idle file has no write in flight when its size is
    // read (pending's sequentially consistent decrement follows the write).
    const bool was_idle = idle();
    int64_t real = current_size(fd_, core_->traits);
    if (real < 0) return tracked;
    // Writes in flight have already raised the tracked size past the file's.
    return was_idle ? real : std::max(real, tracked);
}

int64_t NativeFile::read_probe() const noexcept { return gate_->blocked() ? -1 : refreshed_size(); }

}  // namespace quorvex
