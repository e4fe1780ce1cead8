// Data: region lists shared between handles.
#include "platform/dispatch/data.h"

#include <algorithm>
#include <cstring>

namespace quorvex::dispatch {

Data::Data(std::vector<Region> regions) {
    for (const Region& region : regions) size_ += region.length;
    // A total of zero leaves regions_ null, so the two fields agree on emptiness; subrange relies
    // on this when it dereferences regions_ after checking only size_.
    if (size_ != 0) regions_ = std::make_shared<const std::vector<Region>>(std::move(regions));
}

Data Data::copy(const void* bytes, size_t size) {
    if (size == 0) return Data();
    auto storage = std::make_unique_for_overwrite<std::byte[]>(size);
    std::memcpy(storage.get(), bytes, size);
    return adopt(std::move(storage), size);
}

Data Data::adopt(std::unique_ptr<std::byte[]> bytes, size_t size) {
    if (size == 0) return Data();
    std::vector<Region> regions;
    regions.push_back(Region{std::shared_ptr<const std::byte[]>(std::move(bytes)), 0, size});
    return Data(std::move(regions));
}

Data Data::concat(const Data& first, const Data& second) {
    if (first.empty()) return second;
    if (second.empty()) return first;
    // Copies the region list, not the bytes: other handles may share the list of `first`, so it
    // must not grow in place.
    std::vector<Region> regions(*first.regions_);
    regions.insert(regions.end(), second.regions_->begin(), second.regions_->end());
    return Data(std::move(regions));
}

size_t Data::region_count() const noexcept { return regions_ ? regions_->size() : 0; }

bool Data::apply(const Applier& fn) const {
    if (!regions_) return true;
    size_t offset = 0;
    for (const Region& region : *regions_) {
        if (!fn(offset, region.storage.get() + region.start, region.length)) return false;
        offset += region.length;
    }
    return true;
}

Data Data::subrange(size_t offset, size_t length) const {
    // Also catches empty Data, so regions_ is non-null below.
    if (offset >= size_) return Data();
    // Clamping by subtraction keeps offset + length from overflowing below, even when
    // WriteOperation::step passes the largest size_t to mean the rest.
    length = std::min(length, size_ - offset);
    if (offset == 0 && length == size_) return *this;
    std::vector<Region> picked;
    size_t region_offset = 0;
    for (const Region& region : *regions_) {
        const size_t region_end = region_offset + region.length;
        const size_t from = std::max(offset, region_offset);
        const size_t to = std::min(offset + length, region_end);
        if (from < to) {
            // With regions of 4 and 6 bytes, subrange(3, 5) picks 1 byte at start + 3 of the
            // first, then 4 bytes at the start of the second.
            picked.push_back(Region{region.storage, region.start + (from - region_offset), to - from});
        }
        region_offset = region_end;
        if (region_offset >= offset + length) break;
    }
    return Data(std::move(picked));
}

}  // namespace quorvex::dispatch
