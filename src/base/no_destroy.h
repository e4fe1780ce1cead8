// NoDestroy: a process-wide object that is built on first use and never destroyed.
#pragma once

#include <new>
#include <utility>

namespace quorvex {

/// For statics that hold interpreter objects: their destructors would run
/// after the interpreter has been finalised, when releasing a reference is
/// no longer allowed. The process's exit reclaims the memory.
template <typename T>
class NoDestroy {
public:
    template <typename... Args>
    explicit NoDestroy(Args&&... args) {
        ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
    }
    NoDestroy(const NoDestroy&) = delete;
    NoDestroy& operator=(const NoDestroy&) = delete;

    T& get() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace quorvex
