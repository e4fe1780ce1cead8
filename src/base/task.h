// Task: a move-only, type-erased callable with no arguments and no result.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace quorvex {

/// A unit of work handed between threads. Move-only, so that work holding
/// references which must not be copied off their owning thread (interpreter
/// objects, requests) is never duplicated by accident.
class Task {
public:
    Task() noexcept = default;

    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Task>>>
    Task(F&& fn) : callable_(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(fn))) {}

    Task(Task&&) noexcept = default;
    Task& operator=(Task&&) noexcept = default;
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    explicit operator bool() const noexcept { return callable_ != nullptr; }
    void operator()() { callable_->call(); }

    /// Work that may block indefinitely (an open waiting for a FIFO's other
    /// end, a read or write of a pipe or device, fsync). Pools keep it to a
    /// lane of its own so that it cannot occupy every thread; the mark moves
    /// with the task.
    bool may_block() const noexcept { return may_block_; }
    friend Task may_block(Task task) noexcept {
        task.may_block_ = true;
        return task;
    }

private:
    struct Concept {
        virtual ~Concept() = default;
        virtual void call() = 0;
    };
    template <typename F>
    struct Model final : Concept {
        explicit Model(F&& f) : fn(std::move(f)) {}
        explicit Model(const F& f) : fn(f) {}
        void call() override { fn(); }
        F fn;
    };
    std::unique_ptr<Concept> callable_;
    bool may_block_ = false;
};

/// `task`, marked as work that may block indefinitely (see Task::may_block).
Task may_block(Task task) noexcept;

}  // namespace quorvex
