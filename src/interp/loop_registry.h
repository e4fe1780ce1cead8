// The registry of loop batchers: one per loop, the fork generation, and the rings kept for good.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>

namespace quorvex {

class LoopBatcher;
class LoopRing;

/// The process's fork generation: bumped in a child after fork. Any thread.
uint64_t fork_generation() noexcept;

/// The loop's batcher, made on first use. Loop thread, interpreter lock held.
/// Creating a new batcher first retires those of closed loops, so that
/// programs making loop after loop do not keep them all alive.
std::shared_ptr<LoopBatcher> batcher_for_loop(PyObject* loop);

/// The batcher of the running loop if one exists (no new one is made).
std::shared_ptr<LoopBatcher> existing_batcher(PyObject* loop);

/// Retires `batcher`, then moves it from the live list to the retired one
/// (its loop refused a wake-up: it is closed). Interpreter lock held.
void retire_batcher(const std::shared_ptr<LoopBatcher>& batcher);

/// Retires the batchers of closed loops and lets go of records that reached
/// retired batchers since. Interpreter lock held.
void sweep_retired_batchers();

/// cleanup: retires the batchers of closed loops, and makes sure the live
/// ones' waiting records get a wake-up (their deadline timer was stopped).
void cleanup_batchers();

/// In a child after fork: every batcher belongs to the parent's loops.
/// Their rings (and those kept for good) let go of this process's copies
/// of their descriptors.
void forget_batchers_after_fork();

/// cleanup: tears down the rings whose loop is closed or that this thread
/// drives; settles (live loop) or lets go of (closed loop) what they had in
/// flight. Interpreter lock held.
void cleanup_rings();

/// A torn-down ring whose entries never finished: the kernel may still
/// write into their buffers, so it is never unmapped (only let go in a
/// forked child).
void keep_ring_forever(std::shared_ptr<LoopRing> ring);

}  // namespace quorvex
