// ThreadIOBackend: every transfer as positional calls on the worker pool.
#include "backend/thread_io_backend.h"

#include "backend/file_open.h"
#include "backend/worker_transfers.h"
#include "base/no_destroy.h"
#include "runtime/worker_pool.h"

namespace nb = nanobind;

namespace quorvex {
namespace {

LoopCache& thread_backend_loop_cache() {
    static NoDestroy<LoopCache> cache;
    return cache.get();
}

}  // namespace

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

void ThreadIOBackend::finish_open(int descriptor, bool owned, bool append_mode) {
    open_core(descriptor, owned, append_mode);
    is_open.store(true);
    file_size = file_size_of(descriptor);
    if (append) position = file_size;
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
