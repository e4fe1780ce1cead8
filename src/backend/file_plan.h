// FilePlan: where each operation of a file lands, decided at its call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include "base/function_ref.h"

namespace quorvex {

/// The file's real size now, asked only when the tracked size would clip a
/// read or an append needs the end; negative when it must not be asked (the
/// tracked size stands). The probe may take the plan's lock itself.
using SizeProbe = FunctionRef<int64_t()>;

/// A range of the file reserved for one operation.
struct PlannedRange {
    int64_t offset = 0;
    int64_t length = 0;
};

enum class WriteRefusal { none, too_long, past_max_offset };
enum class SeekRefusal { none, bad_whence, negative };

struct SeekOutcome {
    int64_t position = 0;
    SeekRefusal refusal = SeekRefusal::none;
};

/// The position model of one open file, without any I/O: the position and
/// size move when an operation is called, never when it completes, so
/// operations issued back to back occupy consecutive ranges. The tracked
/// size is an upper bound kept without a system call (writes raise it at
/// their call); the caller's probe supplies the real size where it matters.
///
/// Locking: every member call is atomic under `mutex_`, held for arithmetic
/// only (the probe runs outside it). Operations are called on the loop
/// thread, but a close may read the position from whichever thread runs it.
class FilePlan {
public:
    /// Writes of at most this many bytes minus one per call.
    static constexpr int64_t kMaxWriteLength = int64_t{1} << 32;

    /// Sets the facts of a newly opened file: its size, the descriptor's
    /// offset, and its mode. An append-mode file starts at its end.
    void reset(int64_t size, int64_t offset, bool append_mode, bool descriptor_appends, bool stream) noexcept;

    /// Not a regular file: no position, no size, reads and writes at the
    /// descriptor's own offset.
    bool stream() const noexcept { return stream_; }
    /// Opened in mode "a".
    bool append_mode() const noexcept { return append_mode_; }
    /// Writes land at the end: mode "a", or O_APPEND on an adopted descriptor.
    bool appends() const noexcept { return append_mode_ || descriptor_appends_; }

    int64_t position() const noexcept;
    int64_t size() const noexcept;

    /// Reserves a read of `size` bytes (negative: to the end) at the
    /// position and moves the position past it. The range is clipped to the
    /// tracked size; when that clips it (or the read is to the end) the
    /// probe is asked once first, and a larger real size raises the tracked one.
    PlannedRange reserve_read(int64_t size, SizeProbe probe);
    /// The length of a read of `size` bytes at `offset`, by the same rule;
    /// the position does not move.
    int64_t plan_read_at(int64_t offset, int64_t size, SizeProbe probe);

    /// Whether a write of `length` bytes at `offset` (negative: at the
    /// position, or at the end for a file that appends, `end` being the
    /// probed end or negative) can be planned. Nothing moves.
    WriteRefusal check_write(int64_t offset, int64_t length, int64_t end) const noexcept;
    /// Reserves a write that check_write accepted, and returns its offset.
    /// Without an offset it lands at the position (the end, raised first to
    /// `end`, for a file that appends), and the position moves past it.
    /// The tracked size grows to cover it.
    int64_t reserve_write(int64_t offset, int64_t length, int64_t end) noexcept;

    /// Moves the position to `offset` from the start (whence 0), the
    /// position (1) or `end` (2, which becomes the tracked size). A refused
    /// seek leaves the position.
    SeekOutcome seek(int64_t offset, int32_t whence, int64_t end) noexcept;

    /// The tracked size becomes `size`; a position past it moves back to it.
    void truncate(int64_t size) noexcept;

private:
    // Length of a read of `size` at `offset` within the tracked size. mutex_ held.
    int64_t clipped(int64_t offset, int64_t size) const noexcept;
    void grow_to(int64_t size) noexcept;

    // Set once at open, before the file is shared: read without the lock.
    bool stream_ = false;
    bool append_mode_ = false;
    bool descriptor_appends_ = false;

    mutable std::mutex mutex_;  // guards position_ and size_
    int64_t position_ = 0;
    int64_t size_ = 0;
};

/// A large read split into chunks read side by side. Its result is the
/// contiguous prefix actually filled: a chunk that came back short (the
/// file shrank, or ended) ends it, so the bytes returned are always the
/// file's bytes, and an error in any chunk fails the read.
class SplitRead {
public:
    /// Reads from this size on are split (where the backend splits at all).
    static constexpr uint64_t kMinSize = 1024 * 1024;

    /// At most 256 chunks, each a power of two of at least 512 KiB.
    explicit SplitRead(uint64_t size) noexcept;

    uint64_t size() const noexcept { return size_; }
    uint64_t chunk_length() const noexcept { return chunk_length_; }
    size_t chunks() const noexcept { return chunks_; }
    uint64_t start_of(size_t chunk) const noexcept { return chunk * chunk_length_; }
    uint64_t length_of(size_t chunk) const noexcept;

    /// The read's outcome: the negated `error` when it is not 0, else the
    /// bytes of the contiguous prefix, `filled(chunk)` being each chunk's count.
    template <class Filled>
    int64_t outcome(int error, Filled&& filled) const noexcept {
        if (error != 0) return -static_cast<int64_t>(error);
        uint64_t total = 0;
        for (size_t chunk = 0; chunk < chunks_; ++chunk) {
            const uint64_t count = filled(chunk);
            total += count;
            if (count < length_of(chunk)) break;
        }
        return static_cast<int64_t>(total);
    }

private:
    uint64_t size_;
    uint64_t chunk_length_;
    size_t chunks_;
};

}  // namespace quorvex
