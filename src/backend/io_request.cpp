// IORequest: one asynchronous operation on its way from the loop and back.
#include "backend/io_request.h"

#include <cerrno>
#include <vector>

#include "interp/loop_thread.h"
#include "interp/py_cache.h"

namespace quorvex {
namespace {

constexpr size_t kRequestCacheSize = 64;

std::vector<RequestPtr>& request_cache() {
    thread_local std::vector<RequestPtr> cache;
    return cache;
}

// The record's fields back to their cleared state; interpreter lock held.
void clear(IORequest& r) noexcept {
    Py_CLEAR(r.future);
    Py_CLEAR(r.set_result);
    Py_CLEAR(r.bytes_obj);
    // Keyed on view.obj, not view.buf: an exporter may hand out a null
    // address for an empty area and still count the export. A record
    // without a view holds a zeroed one, which this leaves alone.
    PyBuffer_Release(&r.view);
    r.view = Py_buffer{};
    Py_CLEAR(r.keep_alive);
    if (r.buffer) give_buffer(std::move(r.buffer));
    r.heap_data.reset();
    r.core.reset();
    r.batcher.reset();
    r.size = 0;
    r.result_kind = ResultKind::none;
    r.is_readinto = false;
    r.has_write_view = false;
}

}  // namespace

void RequestDeleter::operator()(IORequest* request) const noexcept {
    if (request->future && request->batcher) {
        // Destroyed unsettled: its future still waits. Completed as cancelled.
        if (request->core) request->core->end_operation();
        LoopBatcher& batcher = *request->batcher;
        batcher.queue().post(request, -ECANCELED);
        return;
    }
    // A cleared record, or one that can reach no loop: its interpreter
    // references (if any) cannot be released without the lock, so they are
    // left alone rather than touched from here.
    std::default_delete<IORequest>()(request);
}

void* data_ptr(IORequest& r) noexcept {
    if ((r.is_readinto || r.has_write_view) && r.view.buf) return r.view.buf;
    if (r.bytes_obj) return PyBytes_AS_STRING(r.bytes_obj);
    if (r.buffer) return r.buffer->data.get();
    return r.heap_data.get();
}

RequestPtr acquire_request(std::shared_ptr<FileCore> core, std::shared_ptr<LoopBatcher> batcher,
                           PyObject* future) {
    auto& cache = request_cache();
    RequestPtr request;
    if (cache.empty()) {
        request = RequestPtr(std::make_unique<IORequest>().release());
    } else {
        request = std::move(cache.back());
        cache.pop_back();
    }
    request->core = std::move(core);
    request->batcher = std::move(batcher);
    request->future = Py_NewRef(future);
    request->set_result = PyObject_GetAttr(future, py_cache.str_set_result);
    if (!request->set_result) PyErr_Clear();  // completion then has nothing to call
    if (request->batcher) request->batcher->begin_operation();
    return request;
}

InlinePermit InlinePermit::at_call(const IORequest& request) noexcept {
    return InlinePermit(request.batcher && request.batcher->on_loop_thread() && PyGILState_Check());
}

void release_request(RequestPtr request) {
    require_interpreter_lock("request release");
    clear(*request);
    auto& cache = request_cache();
    if (cache.size() < kRequestCacheSize) cache.push_back(std::move(request));
}

void post_request(RequestPtr request, int64_t result) noexcept {
    if (!request->batcher) return;  // no loop to reach: the deleter lets it go
    CompletionQueue& queue = request->batcher->queue();
    queue.post(request.release(), result);
}

void IORequest::abandon() noexcept {
    require_interpreter_lock("request abandon");
    batcher.reset();  // counted out by its post already
    RequestPtr self(this);
    clear(*self);
    auto& cache = request_cache();
    if (cache.size() < kRequestCacheSize) cache.push_back(std::move(self));
}

}  // namespace quorvex
