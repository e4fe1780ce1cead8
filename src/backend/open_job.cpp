// OpenJob: the open(2) of a path on a worker or the loop's ring, retried
// blocking where it would wait, and posted to the loop as a native record.
#include "backend/open_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "backend/file_open.h"
#include "backend/ring_open.h"
#include "base/task.h"
#include "platform/fs_rule.h"
#include "runtime/worker_pool.h"

namespace quorvex {
namespace {

// A FIFO's reader end opened without waiting: open(2) would wait for a
// writer. Any other end (a writer with a reader there, both ends) is the
// open's outcome as it is.
bool waits_for_writer(const struct stat& status, int flags) noexcept {
    return S_ISFIFO(status.st_mode) && (flags & (O_ACCMODE | O_NONBLOCK)) == O_RDONLY;
}

// Opened without blocking where open(2) waits: a FIFO's writer without a
// reader (ENXIO), or a leased file (EAGAIN).
bool waits_in_open(int error) noexcept { return error == ENXIO || error == EAGAIN; }

// True when a worker staying awake took the task over at once.
template <typename Body>
bool submit(Body&& body, bool blocking) noexcept {
    try {
        Task task(std::forward<Body>(body));
        return WorkerPool::instance().submit(blocking ? may_block(std::move(task)) : std::move(task));
    } catch (...) {
        // Not queued: the job, destroyed with the task, is posted as cancelled.
    }
    return false;
}

}  // namespace

// An open that creates or truncates is one the cached open refuses by
// design, not for want of a cached name: on a local file system it is a
// few microseconds of work, which the ring's kernel worker (woken from
// sleep for every OPENAT) would triple. A native worker that stays awake
// between calls, with the loop's brief wait for its post, is the cheaper
// hand-off.
void OpenJob::start(OpenJobPtr job, sys::UniqueFd fifo_end) {
    start(std::move(job), std::move(fifo_end), [](OpenJob& pending) {
        const bool makes_or_truncates = (pending.flags_ & (O_CREAT | O_TRUNC)) != 0;
        return !makes_or_truncates &&
               start_ring_open(pending.port_, pending.path_.c_str(), pending.flags_, pending, pending.permissions_);
    });
}

// Worker thread. Tried first without blocking, in the pool's ordinary lane:
// only a FIFO waits in open(2) for its other end, and only such an open is
// made again, blocking, as work that may never end (see WorkerPool), so it
// cannot hold up other files' opens.
void OpenJob::run(OpenJobPtr job) noexcept {
    const int flags = job->flags_;
    const bool nonblocking = (flags & O_NONBLOCK) != 0;
    OpenedFile opened = open_descriptor(job->path_, flags | O_NONBLOCK, job->permissions_);
    if (opened.fd == -1 ? !nonblocking && waits_in_open(opened.error) : waits_for_writer(opened.status, flags)) {
        job->held_end_.reset(opened.fd);
        if (WorkerPool::instance().enter_slow_lane()) return run_blocking(std::move(job));
        return run_blocking_on_worker(std::move(job));
    }
    // A device opened without blocking (a terminal waiting for carrier) is
    // kept and made blocking, as is usual for such devices; so is every
    // other descriptor: the ring refuses to wait on an O_NONBLOCK file.
    // F_SETFL ignores the access mode and creation flags.
    if (opened.fd != -1 && !nonblocking) (void)::fcntl(opened.fd, F_SETFL, flags);
    finish(std::move(job), opened.fd, opened.error, opened.status);
}

// Worker thread, in the slow lane: may wait in open(2) for as long as it takes.
void OpenJob::run_blocking(OpenJobPtr job) noexcept {
    OpenedFile opened = job->held_end_ ? open_fifo_reader(job->path_, job->flags_, job->held_end_.release())
                                       : open_descriptor(job->path_, job->flags_, job->permissions_);
    finish(std::move(job), opened.fd, opened.error, opened.status);
}

// Worker thread: the status of a descriptor the ring opened where fstat may
// wait, taken as its own open would have.
void OpenJob::describe(OpenJobPtr job) noexcept {
    const int fd = job->opened_.release();
    struct stat status {};
    if (::fstat(fd, &status) != 0) status = {};
    (void)fs::Rule::learn(fd, status.st_dev);
    fs::Rule::learn_root();
    finish(std::move(job), fd, 0, status);
}

void OpenJob::finish(OpenJobPtr job, int fd, int error, const struct stat& status) noexcept {
    job->opened_.reset(fd);
    job->status_ = status;
    CompletionQueue& queue = job->port_->queue();
    queue.post(job.release(), fd == -1 ? -static_cast<int64_t>(error) : 0);
}

// From here a job that is never run is posted as cancelled. The port is
// held for the wait: the job is the worker's once submitted.
void OpenJob::run_on_worker(OpenJobPtr job) noexcept {
    std::shared_ptr<LoopPort> port = job->port_;
    if (submit([job = std::move(job)]() mutable { run(std::move(job)); }, false))
        port->await_quick_post_when_idle(std::chrono::nanoseconds(0));
}

void OpenJob::run_blocking_on_worker(OpenJobPtr job) noexcept {
    submit([job = std::move(job)]() mutable { run_blocking(std::move(job)); }, true);
}

// The ring's open, reaped on the loop thread: settled there and then.
void OpenJob::opened(int result, const struct stat& status) noexcept {
    port_->end_operation();
    if (result >= 0) opened_.reset(result);
    status_ = status;
    settle(result >= 0 ? 0 : result);
}

// Its ring went with a closed loop: let go as a job dropped unrun.
void OpenJob::dropped() noexcept { OpenJobPtr(this).reset(); }

// The ring found a FIFO, or an open that waits: open(2) waits for the other
// end. An end the ring opened that open(2) would not have waited for is the
// outcome, made blocking as asked, as a worker's open makes it (the ring
// hands it over before it does so for other files).
void OpenJob::reopen_elsewhere(int fifo_end) noexcept {
    if (fifo_end >= 0) {
        struct stat status {};
        if (!cached_status(fifo_end, status)) status = {};
        if (!waits_for_writer(status, flags_)) {
            if ((flags_ & O_NONBLOCK) == 0) (void)::fcntl(fifo_end, F_SETFL, flags_);
            return opened(fifo_end, status);
        }
    }
    held_end_.reset(fifo_end);
    run_blocking_on_worker(OpenJobPtr(this));
}

// The ring opened it where fstat may wait: the status is taken by a worker,
// and the outcome posted.
void OpenJob::describe_elsewhere(int fd) noexcept {
    opened_.reset(fd);
    submit([job = OpenJobPtr(this)]() mutable { describe(std::move(job)); }, false);
}

void OpenJob::close_given_up() noexcept {
    if (!opened_ || fs::Rule::decided(status_.st_dev).answers_from_memory) return;
    try {
        WorkerPool::instance().submit(may_block(Task([fd = opened_.get()] { (void)::close(fd); })));
        (void)opened_.release();
    } catch (...) {
        // Not queued: closed here with the job after all.
    }
}

}  // namespace quorvex
