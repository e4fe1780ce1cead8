// flush, truncate and close: barriers ordered by the file's OperationGate,
// their system calls run on the worker pool.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "backend/native_file.h"
#include "platform/posix_io.h"

namespace quorvex {
namespace {

// Puts an adopted descriptor back at the handle's position (restore_to >= 0)
// and closes an owned one. Returns the errno of close(2), or 0; the
// descriptor is released either way, and EINTR is not retried (it is gone).
int close_descriptor(FileCore& file, int64_t restore_to) noexcept {
    if (restore_to >= 0) (void)::lseek(file.fd, static_cast<off_t>(restore_to), SEEK_SET);
    if (!file.owns_fd) return 0;
    int descriptor = file.fd_guard.release();
    return descriptor >= 0 && ::close(descriptor) != 0 ? errno : 0;
}

// Loop thread: the request's loop has no operation in flight but this one
// and no completion queued. Any other thread: false.
bool nothing_else_outstanding(const IORequest& request) noexcept {
    if (!InlinePermit::at_call(request)) return false;
    const CompletionQueue& queue = request.port->queue();
    return queue.in_flight() == 1 && !queue.has_pending();
}

// From this size on, a file that lost its last name since its open is
// looked for (one fstat, about 0.3 us) before its close is made on the call:
// freeing a smaller one in close(2) takes at most about 10 ms (ext4, every
// page cached), and below it the fstat would cost the hot open-and-close of
// an ordinary file more than the check is worth.
constexpr int64_t kFreedOnCloseFrom = int64_t{128} << 20;

// close(2) answers from memory: the file system's FLUSH and RELEASE do not
// wait on a server or a daemon.
bool closes_here(const IORequest& request) noexcept { return bool(InlinePermit::file_call_at_call(request)); }

}  // namespace

bool NativeFile::close_frees_file() const noexcept {
    if (!owns_fd_) return false;  // not the last descriptor it closes
    if (opened_unlinked_) return true;
    if (plan_.size() < kFreedOnCloseFrom) return false;
    struct stat status {};
    return ::fstat(fd_, &status) == 0 && status.st_nlink == 0;
}

// fsync runs on a worker once every operation issued before the flush has
// ended; operations issued after it wait only for those, not for the fsync.
void NativeFile::start_flush(RequestPtr request) {
    const bool sync = !plan_.stream();  // a pipe or device holds nothing for fsync to write
    gate_->add_barrier(may_block([release = GateRelease(gate_, core_), request = std::move(request), sync]() mutable {
        release();
        int error = sync ? sys::fsync_retrying(request->core->fd) : 0;
        post(std::move(request), error, 0);
    }));
}

// The tracked size moves at the call, like a write's; ftruncate runs on a
// worker after every operation issued before it, and later ones wait for it.
void NativeFile::start_truncate(RequestPtr request, int64_t size) {
    plan_.truncate(size);
    gate_->add_barrier([release = GateRelease(gate_, core_), request = std::move(request), size]() mutable {
        int error = sys::ftruncate_retrying(request->core->fd, size);
        release();
        post(std::move(request), error, 0);
    });
}

void NativeFile::start_close(RequestPtr request) {
    const int64_t restore_to = restore_offset_ ? plan_.position() : -1;
    Task resources = transport_->detach(Closing::later, *this);
    if (!resources && core_->pending.load() == 0 && !gate_->blocked() && closes_here(*request) &&
        !close_frees_file()) {
        // Nothing in flight, nothing queued and nothing to release off the
        // loop: closing the descriptor is one cheap system call, made here as
        // the built-in file does, instead of a round trip through the pool.
        // It settles here too when nothing else of the loop is in flight or
        // queued (the close's own count is the one in flight): no completion
        // of an earlier operation can then still wait to resolve before it.
        // Otherwise the outcome is posted, to resolve after those.
        core_->begin_operation();  // ended by the completion, as a barrier's is
        const int error = close_descriptor(*request->core, restore_to);
        if (nothing_else_outstanding(*request))
            settle_now(std::move(request), transfer_outcome(error, 0));
        else
            post(std::move(request), error, 0);
    } else {
        // Where the file system may wait, its FLUSH may never be answered:
        // such a close takes the pool's slow lane, as an fsync does.
        const bool may_hang = !core_->traits.answers_from_memory;
        Task close([release = GateRelease(gate_, core_), request = std::move(request), resources = std::move(resources),
                    restore_to]() mutable {
            if (resources) resources();
            int error = close_descriptor(*request->core, restore_to);
            release();
            post(std::move(request), error, 0);
        });
        gate_->add_barrier(may_hang ? may_block(std::move(close)) : std::move(close));
    }
    core_.reset();
    forget_descriptor();
}

}  // namespace quorvex
