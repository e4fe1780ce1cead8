// open_async: a path the kernel's name cache resolves is opened on the call;
// any other open(2) runs on the ring or a worker. The AsyncFile is made on
// the loop thread.
#include "module/open_async.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <utility>

#include "backend/backend_selection.h"
#include "backend/file_open.h"
#include "backend/ring_open.h"
#include "config/config.h"
#include "interp/errors.h"
#include "interp/future_calls.h"
#include "interp/inline_budget.h"
#include "interp/loop_batcher.h"
#include "interp/loop_binding.h"
#include "interp/py_cache.h"
#include "module/async_file.h"
#include "platform/fs_rule.h"
#include "platform/unique_fd.h"
#include "runtime/worker_pool.h"

namespace nb = nanobind;

namespace quorvex {
namespace {

class OpenRecord;

// The AsyncFile over a descriptor just opened with `flags` (taken from `opened`).
nb::object async_file_for(sys::UniqueFd& opened, const std::string& mode, const struct stat& status, int flags,
                          const std::string& path) {
    auto native = std::make_unique<PyAsyncFile>(
        backend_for_opened(opened, mode, inspect_opened(opened.get(), status, flags), path));
    nb::object file = nb::cast(native.get(), nb::rv_policy::take_ownership);
    native.release();  // the Python object owns it now
    return file;
}

// The exception an open's failure reaches its future with: the pending
// Python error, or OSError(`what`); null only when neither can be made.
PyObject* open_failure(const char* what) noexcept {
    if (what) PyErr_SetString(py_cache.os_error, what);
    PyObject* exception = take_pending_exception();
    if (!exception) exception = PyObject_CallNoArgs(py_cache.os_error);
    if (!exception) PyErr_PrintEx(0);  // nothing can reach the future
    return exception;
}

// Settles `future` with the outcome of an open made on the call: at once,
// or at the loop's turn once the inline budget is spent.
void settle_on_call(PyObject* loop, const nb::object& future, PyObject* method_name, PyObject* value) noexcept {
    if (inline_budget_take(loop)) return settle_now(future.ptr(), method_name, value);
    settle_at_turn(Py_NewRef(future.ptr()), method_name, Py_NewRef(value));
}

// The open made on the call: `opened` is its descriptor or its errno.
void finish_on_call(PyObject* loop, const nb::object& future, OpenedFile opened, const std::string& mode, int flags,
                    const std::string& path) {
    sys::UniqueFd descriptor(opened.fd);
    PyObject* exception = nullptr;
    if (opened.fd == -1) {
        exception = make_os_error(opened.error, "Failed to open file", path);
        if (!exception) exception = open_failure(nullptr);
    } else {
        try {
            nb::object file = async_file_for(descriptor, mode, opened.status, flags, path);
            return settle_on_call(loop, future, py_cache.str_set_result, file.ptr());
        } catch (nb::python_error& e) {
            e.restore();
            exception = open_failure(nullptr);
        } catch (const std::exception& e) {
            exception = open_failure(e.what());
        }
    }
    if (!exception) return;
    settle_on_call(loop, future, py_cache.str_set_exception, exception);
    Py_DECREF(exception);
}

// Owning an open is owning its outcome: one destroyed before it was posted
// (its task dropped unrun) is posted as cancelled, so its future never
// stays pending.
struct OpenRecordDeleter {
    void operator()(OpenRecord* record) const noexcept;
};
using OpenRecordPtr = std::unique_ptr<OpenRecord, OpenRecordDeleter>;

// One open on its way: made on the loop thread, filled by a worker (the
// descriptor, or the errno in the posted result) or by the loop's ring,
// settled on the loop thread.
class OpenRecord final : public Completion, public RingOpenClient {
public:
    OpenRecord(std::shared_ptr<LoopBatcher> batcher, nb::object future, std::string path,
               std::string mode, int flags, mode_t permissions)
        : batcher_(std::move(batcher)), future_(future.release().ptr()), path_(std::move(path)),
          mode_(std::move(mode)), flags_(flags), permissions_(permissions) {}

    // Worker thread, no interpreter lock. Tried first without blocking, in
    // the pool's ordinary lane: only a FIFO waits in open(2) for its other
    // end, and only such an open is made again, blocking, as work that may
    // never end (see WorkerPool), so it cannot hold up other files' opens.
    static void run(OpenRecordPtr record) noexcept {
        const bool nonblocking = (record->flags_ & O_NONBLOCK) != 0;
        OpenedFile opened = open_descriptor(record->path_, record->flags_ | O_NONBLOCK, record->permissions_);
        if (opened.fd == -1 ? !nonblocking && waits_in_open(opened.error) : waits_for_writer(opened, record->flags_)) {
            record->hold(opened.fd);
            if (WorkerPool::instance().enter_slow_lane()) return run_blocking(std::move(record));
            return run_blocking_on_worker(std::move(record));
        }
        // A device opened without blocking (a terminal waiting for carrier)
        // is kept and made blocking, as is usual for such devices; so is every
        // other descriptor: the ring refuses to wait on an O_NONBLOCK file.
        // F_SETFL ignores the access mode and creation flags.
        if (opened.fd != -1 && !nonblocking) (void)::fcntl(opened.fd, F_SETFL, record->flags_);
        finish(std::move(record), opened);
    }

    static void run_blocking(OpenRecordPtr record) noexcept {
        OpenedFile opened = record->held_end_
                                ? open_fifo_reader(record->path_, record->flags_, record->held_end_.release())
                                : open_descriptor(record->path_, record->flags_, record->permissions_);
        finish(std::move(record), opened);
    }

    /// Holds a FIFO's reader end opened without waiting (see OpenedFile::held); -1: none.
    void hold(int fifo_end) noexcept { held_end_.reset(fifo_end); }

    // A FIFO's reader end opened without waiting: open(2) would wait for a
    // writer. Any other end (a writer with a reader there, both ends) is the
    // open's outcome as it is.
    static bool waits_for_writer(const OpenedFile& opened, int flags) noexcept {
        return S_ISFIFO(opened.status.st_mode) && (flags & (O_ACCMODE | O_NONBLOCK)) == O_RDONLY;
    }

    static void finish(OpenRecordPtr record, OpenedFile opened) noexcept {
        record->opened_.reset(opened.fd);
        record->status_ = opened.status;
        post(std::move(record), opened.fd == -1 ? -static_cast<int64_t>(opened.error) : 0);
    }

    // A FIFO's writer without a reader (ENXIO), or a leased file (EAGAIN).
    static bool waits_in_open(int error) noexcept { return error == ENXIO || error == EAGAIN; }

    static void post(OpenRecordPtr record, int64_t result) noexcept {
        CompletionQueue& queue = record->batcher_->queue();
        queue.post(record.release(), result);
    }

    const char* path() const noexcept { return path_.c_str(); }
    mode_t permissions() const noexcept { return permissions_; }

    // The ring's open, on the loop thread: settled there and then.
    void opened(int result, const struct stat& status) noexcept override {
        batcher_->end_operation();
        if (result >= 0) opened_.reset(result);
        status_ = status;
        settle(result >= 0 ? 0 : result);
    }

    // Its ring went with a closed loop: let go as a record dropped unrun.
    void dropped() noexcept override { OpenRecordPtr(this).reset(); }

    // The ring found a FIFO: open(2) waits for its other end.
    void reopen_elsewhere(int fifo_end) noexcept override {
        if (fifo_end >= 0) {
            OpenedFile end;
            end.fd = fifo_end;
            if (!cached_status(fifo_end, end.status)) end.status = {};
            if (!waits_for_writer(end, flags_)) {
                // The outcome as it is, made blocking as the worker's open makes it.
                if ((flags_ & O_NONBLOCK) == 0) (void)::fcntl(fifo_end, F_SETFL, flags_);
                return opened(fifo_end, end.status);
            }
        }
        hold(fifo_end);
        run_blocking_on_worker(OpenRecordPtr(this));
    }

    // The ring opened it where fstat may wait: the status is taken by a
    // worker, as its own open would have, and the outcome posted.
    void describe_elsewhere(int fd) noexcept override {
        opened_.reset(fd);
        submit([record = OpenRecordPtr(this)]() mutable { describe(std::move(record)); }, false);
    }

    static void describe(OpenRecordPtr record) noexcept {
        OpenedFile opened;
        opened.fd = record->opened_.release();
        if (::fstat(opened.fd, &opened.status) != 0) opened.status = {};
        (void)fs::Rule::learn(opened.fd, opened.status.st_dev);
        fs::Rule::learn_root();
        finish(std::move(record), opened);
    }

    // From here a record that is never run is posted as cancelled.
    static void run_on_worker(OpenRecordPtr record) noexcept {
        submit([record = std::move(record)]() mutable { run(std::move(record)); }, false);
    }

    static void run_blocking_on_worker(OpenRecordPtr record) noexcept {
        submit([record = std::move(record)]() mutable { run_blocking(std::move(record)); }, true);
    }

    template <typename Body>
    static void submit(Body&& body, bool blocking) noexcept {
        try {
            Task task(std::forward<Body>(body));
            WorkerPool::instance().submit(blocking ? may_block(std::move(task)) : std::move(task));
        } catch (...) {
            // Not queued: the record, destroyed with the task, is posted as cancelled.
        }
    }

    bool posted_yet() const noexcept { return future_ != nullptr && batcher_ != nullptr; }
    CompletionQueue& queue() const noexcept { return batcher_->queue(); }

    void settle(int64_t result) noexcept override {
        batcher_->require_loop_thread("open settle");
        std::unique_ptr<OpenRecord> self(this);
        if (future_done()) return close_given_up();  // cancelled: the descriptor is not wanted
        if (result < 0) return fail(static_cast<int>(-result));
        try {
            nb::object file = async_file_for(opened_, mode_, status_, flags_, path_);
            resolve(py_cache.str_set_result, file.ptr());
        } catch (nb::python_error& e) {
            e.restore();
            resolve_with_pending();
        } catch (const std::exception& e) {
            PyErr_SetString(py_cache.os_error, e.what());
            resolve_with_pending();
        }
    }

    void abandon() noexcept override {
        require_interpreter_lock("open abandon");
        std::unique_ptr<OpenRecord> self(this);
    }

    ~OpenRecord() {
        // Settled or abandoned on the loop thread (interpreter lock held);
        // the deleter re-posts any other record instead of destroying it.
        Py_XDECREF(future_);
    }

private:
    // The descriptor of an open whose caller gave up closes with the record,
    // on the loop thread, only where close(2) answers from memory; elsewhere
    // it waits for the file system's FLUSH, and a worker closes it.
    void close_given_up() noexcept {
        if (!opened_ || fs::Rule::decided(status_.st_dev).answers_from_memory) return;
        try {
            WorkerPool::instance().submit(may_block(Task([fd = opened_.get()] { (void)::close(fd); })));
            (void)opened_.release();
        } catch (...) {
            // Not queued: closed here with the record after all.
        }
    }

    bool future_done() const noexcept {
        PyObject* done = PyObject_CallMethod(future_, "done", nullptr);
        bool result = done == Py_True;
        Py_XDECREF(done);
        if (!done) PyErr_Clear();
        return result;
    }

    void fail(int error) noexcept {
        PyObject* exception = make_os_error(error, "Failed to open file", path_);
        if (!exception) return resolve_with_pending();
        resolve(py_cache.str_set_exception, exception);
        Py_DECREF(exception);
    }

    void resolve_with_pending() noexcept {
        PyObject* exception = open_failure(nullptr);
        if (!exception) return;
        resolve(py_cache.str_set_exception, exception);
        Py_DECREF(exception);
    }

    // A future cancelled meanwhile is skipped silently.
    void resolve(PyObject* method_name, PyObject* value) noexcept {
        settle_now(future_, method_name, value);
    }

    std::shared_ptr<LoopBatcher> batcher_;
    PyObject* future_;  // strong; released on the loop thread
    std::string path_;
    std::string mode_;
    int flags_;
    mode_t permissions_;
    sys::UniqueFd opened_;  // closed with the record unless an AsyncFile took it
    sys::UniqueFd held_end_;  // a FIFO's reader end opened without waiting (see open_fifo_reader)
    struct stat status_ {};  // fstat's word on opened_, taken by its open
};

void OpenRecordDeleter::operator()(OpenRecord* record) const noexcept {
    if (record->posted_yet()) {
        OpenRecord::post(OpenRecordPtr(record), -ECANCELED);
        return;
    }
    std::default_delete<OpenRecord>()(record);
}

}  // namespace

nb::object open_async(const FsPath& name, const std::string& mode, uint32_t permissions) {
    std::string path = fs_path_bytes(name.name);  // rejects an embedded NUL too
    reject_embedded_nul(mode);
    nb::object loop = nb::steal(PyObject_CallNoArgs(py_cache.get_running_loop));
    if (!loop.is_valid()) throw nb::python_error();
    nb::object future = loop.attr(py_cache.str_create_future)();
    int flags = 0;
    try {
        flags = open_flags(parse_mode(mode));
    } catch (const std::invalid_argument& e) {
        settle_error_now(future, py_cache.value_error, e.what());
        return future;
    }
    const auto permitted = static_cast<mode_t>(permissions & 07777);
    // A name the kernel's cache resolves costs the loop thread no more than
    // the built-in open would; only a refusal (a lookup, a create, a FIFO)
    // takes the waiting way below.
    OpenedFile cached = open_descriptor_cached(path, flags, permitted);
    if (cached.fd != -1 || cached.error != EAGAIN) {
        finish_on_call(loop.ptr(), future, cached, mode, flags, path);
        return future;
    }
    sys::UniqueFd fifo_end(cached.held);  // a FIFO: open(2) waits for its other end
    std::shared_ptr<LoopBatcher> batcher = batcher_for_loop(loop.ptr());
    ensure_worker_pool();
    batcher->begin_operation();
    OpenRecordPtr record;
    try {
        record = OpenRecordPtr(std::make_unique<OpenRecord>(batcher, future, path, mode, flags, permitted).release());
    } catch (...) {
        batcher->end_operation();
        throw;
    }
    OpenRecord& pending = *record;
    if (fifo_end) {
        pending.hold(fifo_end.release());
        OpenRecord::run_blocking_on_worker(std::move(record));
        return future;
    }
    if (start_ring_open(batcher, pending.path(), flags, pending, pending.permissions())) {
        (void)record.release();  // the ring's, and maybe settled already
        return future;
    }
    OpenRecord::run_on_worker(std::move(record));
    return future;
}

}  // namespace quorvex
