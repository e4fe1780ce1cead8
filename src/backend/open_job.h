// OpenJob: the native half of an asynchronous open, from open(2) to the record posted.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>

#include "backend/ring_open_client.h"
#include "platform/unique_fd.h"
#include "runtime/completion_queue.h"
#include "runtime/loop_port.h"

namespace quorvex {

class OpenJob;

/// Owning an open on its way is owning its outcome (CancelledWhenDropped):
/// one dropped unrun (its task never run, its ring gone) is posted as
/// cancelled, so its future never stays pending.
using OpenJobPtr = std::unique_ptr<OpenJob, CancelledWhenDropped<OpenJob>>;

/// One open of a path that the loop thread could not make on the call:
/// what to run where (a worker, the slow lane, the loop's ring), the retry
/// of an open tried without blocking first, and its outcome, the descriptor
/// and its status or the errno. Made on the loop thread, counted in its
/// queue's operations in flight; a worker (or the ring, on the loop thread)
/// fills it, and it is posted to the queue, or, from the ring, settled
/// there and then. The front that starts it derives from it and implements
/// the Completion half (the Python result); this part touches no Python
/// object.
class OpenJob : public Completion, public RingOpenClient {
public:
    /// `port`: the loop's, whose queue the open is counted in already and
    /// which it holds until it is posted. `flags` for open(2), `permissions`
    /// for a file it creates (before the umask).
    OpenJob(std::shared_ptr<LoopPort> port, std::string path, int flags, mode_t permissions)
        : port_(std::move(port)), path_(std::move(path)), flags_(flags), permissions_(permissions) {}
    virtual ~OpenJob() = default;
    OpenJob(const OpenJob&) = delete;
    OpenJob& operator=(const OpenJob&) = delete;

    /// Loop thread. With `fifo_end`, a FIFO's reader end the cached open
    /// opened without waiting (see OpenedFile::held), the blocking open on a
    /// worker; else on the port's ring when it takes the open (see
    /// start_ring_open); else on a worker, tried without blocking first.
    static void start(OpenJobPtr job, sys::UniqueFd fifo_end);

    /// start, with `ring_start(job)` in place of the ring's open (true: the
    /// ring took it), so that a test can choose the way.
    template <typename RingStart>
    static void start(OpenJobPtr job, sys::UniqueFd fifo_end, RingStart&& ring_start) {
        if (fifo_end) {
            job->held_end_ = std::move(fifo_end);
            return run_blocking_on_worker(std::move(job));
        }
        if (ring_start(*job)) {
            (void)job.release();  // the ring's, and maybe settled already
            return;
        }
        run_on_worker(std::move(job));
    }

    const std::string& path() const noexcept { return path_; }
    int flags() const noexcept { return flags_; }
    mode_t permissions() const noexcept { return permissions_; }

    // The outcome, on the loop thread once settled: the descriptor (closed
    // with the job unless taken) and fstat's word on it, taken by its open.
    sys::UniqueFd& descriptor() noexcept { return opened_; }
    const struct stat& status() const noexcept { return status_; }

    /// Loop thread, for an open whose caller gave up: its descriptor closes
    /// with the job only where close(2) answers from memory; elsewhere it
    /// waits for the file system's FLUSH, and a worker closes it.
    void close_given_up() noexcept;

    /// The queue a job dropped unposted goes to (CancelledWhenDropped).
    CompletionQueue* queue_when_dropped() const noexcept { return &port_->queue(); }

    // RingOpenClient, on the loop thread.
    void opened(int result, const struct stat& status) noexcept override;
    void dropped() noexcept override;
    void reopen_elsewhere(int fifo_end) noexcept override;
    void describe_elsewhere(int fd) noexcept override;

protected:
    /// The loop the open reports to.
    LoopPort& port() const noexcept { return *port_; }

private:
    static void run(OpenJobPtr job) noexcept;
    static void run_blocking(OpenJobPtr job) noexcept;
    static void describe(OpenJobPtr job) noexcept;
    static void run_on_worker(OpenJobPtr job) noexcept;
    static void run_blocking_on_worker(OpenJobPtr job) noexcept;
    static void finish(OpenJobPtr job, int fd, int error, const struct stat& status) noexcept;

    std::shared_ptr<LoopPort> port_;
    const std::string path_;
    const int flags_;
    const mode_t permissions_;
    sys::UniqueFd opened_;    // closed with the job unless the front takes it
    sys::UniqueFd held_end_;  // a FIFO's reader end opened without waiting (see open_fifo_reader)
    struct stat status_ {};   // fstat's word on opened_, taken by its open
};

}  // namespace quorvex
