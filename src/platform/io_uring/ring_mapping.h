// RingMapping: sole owner of one shared mapping of a ring's memory.
#pragma once

#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <utility>

namespace quorvex::uring {

class RingMapping {
public:
    RingMapping() noexcept = default;
    ~RingMapping() { reset(); }

    RingMapping(RingMapping&& other) noexcept
        : base_(std::exchange(other.base_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    RingMapping& operator=(RingMapping&& other) noexcept {
        if (this != &other) {
            reset();
            base_ = std::exchange(other.base_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    RingMapping(const RingMapping&) = delete;
    RingMapping& operator=(const RingMapping&) = delete;

    /// Maps `size` bytes of the ring descriptor at the kernel's `offset`
    /// (one of IORING_OFF_*). Returns 0, or -errno with nothing mapped.
    int map(int ring_fd, size_t size, long long offset) noexcept {
        reset();
        void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring_fd,
                            static_cast<off_t>(offset));
        if (base == MAP_FAILED) return -errno;
        base_ = base;
        size_ = size;
        return 0;
    }

    /// The mapped byte at `offset`, as a `T`: the kernel publishes each
    /// field's place as an offset from the start of its mapping.
    template <typename T>
    T* at(size_t offset) const noexcept {
        return reinterpret_cast<T*>(static_cast<char*>(base_) + offset);
    }

    explicit operator bool() const noexcept { return base_ != nullptr; }

    void reset() noexcept {
        if (base_ != nullptr) ::munmap(base_, size_);
        base_ = nullptr;
        size_ = 0;
    }

private:
    void* base_ = nullptr;
    size_t size_ = 0;
};

}  // namespace quorvex::uring
