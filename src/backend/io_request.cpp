// IORequest: how a request completes, posted from any thread or settled on its loop thread.
#include "backend/io_request.h"

#include <cerrno>

#include "runtime/loop_thread.h"

namespace quorvex {

void RequestDeleter::operator()(IORequest* request) const noexcept {
    if (request->awaited && request->port) {
        // Destroyed unsettled: its future still waits. Completed as cancelled.
        if (request->core) request->core->end_operation();
        LoopPort& port = *request->port;
        port.queue().post(request, -ECANCELED);
        return;
    }
    // A cleared record, or one that can reach no loop: its interpreter
    // references (if any) cannot be released without the lock, so they are
    // left alone rather than touched from here.
    delete request;
}

void post(RequestPtr request, int64_t outcome) noexcept {
    std::shared_ptr<FileCore> core = request->core;
    if (request->port) {
        CompletionQueue& queue = request->port->queue();
        queue.post(request.release(), outcome);
    }  // else no loop to reach: the deleter lets it go
    core->end_operation();
}

void settle_now(RequestPtr request, int64_t outcome) noexcept {
    std::shared_ptr<FileCore> core = request->core;
    request->settling_now = true;
    request.release()->settle(outcome);
    core->end_operation();
}

InlinePermit InlinePermit::at_call(const IORequest& request) noexcept {
    return InlinePermit(request.port && request.port->on_loop_thread() && holds_interpreter_lock());
}

InlinePermit InlinePermit::file_call_at_call(const IORequest& request) noexcept {
    return InlinePermit(request.core && request.core->traits.answers_from_memory && at_call(request));
}

}  // namespace quorvex
