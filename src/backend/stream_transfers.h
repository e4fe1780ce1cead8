// Transfers of descriptors that are not regular files: read/write at the
// descriptor's own offset, one at a time, in call order.
#pragma once

#include <cstdint>
#include <memory>

#include "backend/io_request.h"
#include "runtime/serial_chain.h"

namespace quorvex {

/// One read(2) of up to `size` bytes into the request's data; or, with
/// `to_end`, reads until the descriptor's end of file into the request's
/// heap data, which grows as needed (the request must hold heap data).
void post_stream_read(SerialChain& chain, RequestPtr request, uint64_t size, bool to_end);

/// Writes all of the request's data with write(2).
void post_stream_write(SerialChain& chain, RequestPtr request, uint64_t size);

}  // namespace quorvex
