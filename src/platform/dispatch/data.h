// Data: immutable, reference-counted bytes made of one or more regions.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace quorvex::dispatch {

/// Handle to an immutable byte sequence. Copying a handle is cheap and shares
/// the bytes; they are freed when the last handle (or Data built from them by
/// concat/subrange) is dropped. A default-constructed Data is empty.
///
/// The bytes need not be contiguous: Data made by concat or handed to a read
/// handler may consist of several regions, so read it with apply.
class Data {
public:
    /// Called once per contiguous region, in order: the region's offset within
    /// the Data, its first byte and its length (never 0). Return false to stop.
    using Applier = std::function<bool(size_t offset, const void* bytes, size_t length)>;

    Data() noexcept = default;

    /// Data holding its own copy of `size` bytes at `bytes`; the caller's
    /// buffer may be reused at once. Throws std::bad_alloc.
    static Data copy(const void* bytes, size_t size);

    /// Data taking over `bytes`, of which the first `size` are the content.
    static Data adopt(std::unique_ptr<std::byte[]> bytes, size_t size);

    /// The bytes of `first` followed by those of `second`, sharing both.
    static Data concat(const Data& first, const Data& second);

    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    /// Number of contiguous regions; 0 for empty Data.
    size_t region_count() const noexcept;

    /// Calls `fn` for each region in order. Returns true when every call
    /// returned true (also for empty Data, where there is none).
    bool apply(const Applier& fn) const;

    /// Bytes [offset, offset + length) of this Data, sharing them; clamped to
    /// the end, so an offset at or past size() gives empty Data.
    Data subrange(size_t offset, size_t length) const;

private:
    struct Region {
        std::shared_ptr<const std::byte[]> storage;
        size_t start = 0;   // first byte used within storage
        size_t length = 0;
    };
    explicit Data(std::vector<Region> regions);

    std::shared_ptr<const std::vector<Region>> regions_;  // null when empty; never changed once shared
    size_t size_ = 0;
};

}  // namespace quorvex::dispatch
