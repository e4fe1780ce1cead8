// The drain and fence callables: C functions whose state is a capsule of their own.
#include "interp/loop_callables.h"

#include <nanobind/nanobind.h>

#include <exception>
#include <utility>

#include "interp/loop_batcher.h"

namespace nb = nanobind;

namespace quorvex {
namespace {

// Owned by the drain callable (below): its end is the loop letting go of it.
struct ReaderLifetime {
    explicit ReaderLifetime(std::weak_ptr<LoopBatcher> owner) noexcept : batcher(std::move(owner)) {}
    ReaderLifetime(const ReaderLifetime&) = delete;
    ReaderLifetime& operator=(const ReaderLifetime&) = delete;
    ~ReaderLifetime();
    std::weak_ptr<LoopBatcher> batcher;
};

ReaderLifetime::~ReaderLifetime() {
    if (auto self = batcher.lock()) self->reader_dropped();
}

// The drain and fence callables are C functions whose `self` is a capsule
// owning their native state, freed with the function when the loop lets go
// of it. Not nanobind functions: on a free-threaded interpreter nanobind
// makes every function it creates immortal, so the loop letting go of one
// would never be heard of (the ring would stay until the next sweep, and
// each loop would leave its callables behind for good).
constexpr const char* kDrainCapsule = "quorvex.drain";
constexpr const char* kFenceCapsule = "quorvex.fence";

template <typename State>
void drop_state(PyObject* capsule, const char* name) noexcept {
    std::unique_ptr<State> state(static_cast<State*>(PyCapsule_GetPointer(capsule, name)));
}

// `state` goes to the function: released with it, or here if it cannot be made.
template <typename State>
PyObject* make_callable(PyMethodDef& def, const char* capsule_name, PyCapsule_Destructor drop,
                        std::unique_ptr<State> state) {
    nb::object capsule = nb::steal(PyCapsule_New(state.get(), capsule_name, drop));
    if (!capsule.is_valid()) throw nb::python_error();
    state.release();
    PyObject* fn = PyCFunction_New(&def, capsule.ptr());
    if (!fn) throw nb::python_error();
    return fn;
}

// Runs `step` on the batcher the capsule refers to, if it is still there.
template <typename Step>
PyObject* call_on_batcher(std::weak_ptr<LoopBatcher>* weak, Step step) {
    if (!weak) return nullptr;
    try {
        if (auto batcher = weak->lock()) step(*batcher);
    } catch (nb::python_error& e) {
        e.restore();
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* run_drain(PyObject* capsule, PyObject*) {
    auto* lifetime = static_cast<ReaderLifetime*>(PyCapsule_GetPointer(capsule, kDrainCapsule));
    return call_on_batcher(lifetime ? &lifetime->batcher : nullptr, [](LoopBatcher& b) { b.drain(); });
}

PyObject* run_fence(PyObject* capsule, PyObject*) {
    auto* weak = static_cast<std::weak_ptr<LoopBatcher>*>(PyCapsule_GetPointer(capsule, kFenceCapsule));
    return call_on_batcher(weak, [](LoopBatcher& b) { b.run_ring_fence(); });
}

PyMethodDef drain_def = {"drain", run_drain, METH_NOARGS, nullptr};
PyMethodDef fence_def = {"fence", run_fence, METH_NOARGS, nullptr};

}  // namespace

// The drain callable refers back weakly: the loop may still call it after
// the batcher has been retired or freed. Held only by the loop (or, for a
// loop without readers, by the batcher): when the loop lets go of it
// (loop.close() drops its selector's handles, or the reader is removed),
// the batcher hears of it and tears its ring down then, instead of at the
// next sweep.
PyObject* make_drain_callable(std::weak_ptr<LoopBatcher> weak) {
    return make_callable(drain_def, kDrainCapsule,
                         [](PyObject* capsule) { drop_state<ReaderLifetime>(capsule, kDrainCapsule); },
                         std::make_unique<ReaderLifetime>(std::move(weak)));
}

PyObject* make_fence_callable(std::weak_ptr<LoopBatcher> weak) {
    return make_callable(fence_def, kFenceCapsule,
                         [](PyObject* capsule) { drop_state<std::weak_ptr<LoopBatcher>>(capsule, kFenceCapsule); },
                         std::make_unique<std::weak_ptr<LoopBatcher>>(std::move(weak)));
}

}  // namespace quorvex
