// ThreadIOBackend: every transfer as positional calls on the worker pool.
#include "backend/thread_io_backend.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>

#include "backend/open_mode.h"
#include "config/config.h"
#include "module/errors.h"
#include "platform/posix_io.h"
#include "runtime/no_destroy.h"
#include "runtime/worker_pool.h"

namespace nb = nanobind;

namespace quorvex {
namespace {

LoopCache& thread_backend_loop_cache() {
    static NoDestroy<LoopCache> cache;
    return cache.get();
}

OpenMode parse_mode_or_value_error(const std::string& mode) {
    try {
        return parse_mode(mode);
    } catch (const std::invalid_argument& e) {
        throw nb::value_error(e.what());
    }
}

void finish_transfer(RequestPtr request, const sys::Transfer& t) {
    if (t.error != 0)
        IOBackendBase::fail_async(std::move(request), t.error);
    else
        IOBackendBase::complete_async(std::move(request), t.count);
}

}  // namespace

int open_path(const std::string& path, int flags) {
    int descriptor = -1;
    int error = 0;
    {
        nb::gil_scoped_release unlocked;
        descriptor = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
        error = errno;
    }
    if (descriptor == -1) raise_os_error(error, "Failed to open file", path);
    return descriptor;
}

void submit_read_task(RequestPtr request, uint64_t offset, uint64_t size) {
    WorkerPool::instance().submit([request = std::move(request), offset, size]() mutable {
        sys::Transfer t = sys::pread_full(request->core->fd, data_ptr(*request), size, offset);
        finish_transfer(std::move(request), t);
    });
}

void submit_write_task(RequestPtr request, uint64_t offset, uint64_t size) {
    std::shared_ptr<SerialChain> chain = request->core->append_chain;
    Task task = [request = std::move(request), offset, size]() mutable {
        sys::Transfer t = sys::pwrite_full(request->core->fd, data_ptr(*request), size, offset);
        finish_transfer(std::move(request), t);
    };
    if (chain)
        chain->post(std::move(task));
    else
        WorkerPool::instance().submit(std::move(task));
}

ThreadIOBackend::ThreadIOBackend(const std::string& path, const std::string& mode)
    : IOBackendBase(thread_backend_loop_cache()) {
    load_settings();
    OpenMode parsed = parse_mode_or_value_error(mode);
    finish_open(open_path(path, open_flags(parsed)), true, parsed.append);
}

ThreadIOBackend::ThreadIOBackend(int descriptor, const std::string& mode, bool owned)
    : IOBackendBase(thread_backend_loop_cache()) {
    load_settings();
    OpenMode parsed = parse_mode(mode);
    finish_open(descriptor, owned, parsed.append);
}

ThreadIOBackend::~ThreadIOBackend() { close_impl(); }

void ThreadIOBackend::load_settings() {
    const Config& config = Config::instance();
    buffer_size = config.buffer_size();
    close_timeout_ms = config.close_timeout_ms();
}

void ThreadIOBackend::finish_open(int descriptor, bool owned, bool append_mode) {
    open_core(descriptor, owned, append_mode);
    is_open.store(true);
    struct stat st {};
    if (::fstat(descriptor, &st) == 0) {
        file_size = st.st_size;
        if (append) position = st.st_size;
    }
}

void ThreadIOBackend::dispatch_read(RequestPtr request, uint64_t offset, uint64_t size, bool) {
    submit_read_task(std::move(request), offset, size);
}

void ThreadIOBackend::dispatch_write(const Py_buffer& data, const nb::object& future, uint64_t offset) {
    RequestPtr request = make_write_request(data, future);
    core->begin_operation();
    submit_write_task(std::move(request), offset, static_cast<uint64_t>(data.len));
}

void ThreadIOBackend::close_impl() {
    bool expected = true;
    if (!is_open.compare_exchange_strong(expected, false)) return;
    bool idle = wait_idle();
    release_core(idle);
    if (owns_fd) fd = -1;
}

}  // namespace quorvex
