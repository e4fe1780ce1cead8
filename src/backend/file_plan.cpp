// FilePlan: where each operation of a file lands, decided at its call.
#include "backend/file_plan.h"

#include <algorithm>
#include <limits>

namespace quorvex {
namespace {

constexpr int64_t kMaxPosition = std::numeric_limits<int64_t>::max();
constexpr uint64_t kMinChunk = 512 * 1024;
constexpr uint64_t kMaxChunks = 256;

// Reads are planned against the tracked size, so a read inside it costs
// nothing more. A read it would clip (or one to the end) looks at the real
// size first: another process may have appended, or a truncate that moved
// the tracked size may have failed.
bool worth_a_probe(int64_t size, int64_t planned) noexcept { return size < 0 || planned < size; }

}  // namespace

void FilePlan::reset(int64_t size, int64_t offset, bool append_mode, bool descriptor_appends,
                     bool stream) noexcept {
    std::lock_guard lock(mutex_);
    stream_ = stream;
    append_mode_ = append_mode;
    descriptor_appends_ = descriptor_appends;
    size_ = size;
    position_ = append_mode ? size : offset;
}

int64_t FilePlan::position() const noexcept {
    std::lock_guard lock(mutex_);
    return position_;
}

int64_t FilePlan::size() const noexcept {
    std::lock_guard lock(mutex_);
    return size_;
}

int64_t FilePlan::clipped(int64_t offset, int64_t size) const noexcept {
    int64_t available = size_ - offset;
    if (available <= 0) return 0;
    return (size >= 0 && size < available) ? size : available;
}

void FilePlan::grow_to(int64_t size) noexcept {
    std::lock_guard lock(mutex_);
    size_ = std::max(size_, size);
}

PlannedRange FilePlan::reserve_read(int64_t size, SizeProbe probe) {
    for (bool probed = false;; probed = true) {
        {
            std::lock_guard lock(mutex_);
            PlannedRange range{position_, clipped(position_, size)};
            if (probed || !worth_a_probe(size, range.length)) {
                position_ += range.length;
                return range;
            }
        }
        grow_to(probe());
    }
}

int64_t FilePlan::plan_read_at(int64_t offset, int64_t size, SizeProbe probe) {
    for (bool probed = false;; probed = true) {
        {
            std::lock_guard lock(mutex_);
            int64_t planned = clipped(offset, size);
            if (probed || !worth_a_probe(size, planned)) return planned;
        }
        grow_to(probe());
    }
}

WriteRefusal FilePlan::check_write(int64_t offset, int64_t length, int64_t end) const noexcept {
    if (length >= kMaxWriteLength) return WriteRefusal::too_long;
    if (stream_) return WriteRefusal::none;  // no offsets to overflow
    int64_t base = offset;
    if (offset < 0) {
        std::lock_guard lock(mutex_);
        base = appends() ? std::max(size_, end) : position_;
    }
    return base > kMaxPosition - length ? WriteRefusal::past_max_offset : WriteRefusal::none;
}

int64_t FilePlan::reserve_write(int64_t offset, int64_t length, int64_t end) noexcept {
    std::lock_guard lock(mutex_);
    int64_t at = offset;
    if (offset < 0) {
        // A descriptor with O_APPEND lands at the end whatever the mode
        // said, and the position follows it there.
        if (appends()) size_ = std::max(size_, end);
        at = appends() ? size_ : position_;
        position_ = at + length;
    }
    size_ = std::max(size_, at + length);
    return at;
}

SeekOutcome FilePlan::seek(int64_t offset, int32_t whence, int64_t end) noexcept {
    std::lock_guard lock(mutex_);
    int64_t base = 0;
    switch (whence) {
        case 0: break;
        case 1: base = position_; break;
        case 2: base = size_ = end; break;  // the end is where the file ends now
        default: return {position_, SeekRefusal::bad_whence};
    }
    int64_t target = 0;
    if (__builtin_add_overflow(base, offset, &target) || target < 0) return {position_, SeekRefusal::negative};
    position_ = target;
    return {target, SeekRefusal::none};
}

void FilePlan::truncate(int64_t size) noexcept {
    std::lock_guard lock(mutex_);
    size_ = size;
    position_ = std::min(position_, size);
}

SplitRead::SplitRead(uint64_t size) noexcept : size_(size), chunk_length_(kMinChunk) {
    while ((size + chunk_length_ - 1) / chunk_length_ > kMaxChunks) chunk_length_ *= 2;
    chunks_ = static_cast<size_t>((size + chunk_length_ - 1) / chunk_length_);
}

uint64_t SplitRead::length_of(size_t chunk) const noexcept {
    return std::min(chunk_length_, size_ - start_of(chunk));
}

}  // namespace quorvex
