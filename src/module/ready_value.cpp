// ReadyValue: the one awaitable that is already finished with a value.
#include "module/ready_value.h"

#include <Python.h>

namespace nb = nanobind;

namespace quorvex {
namespace {

// An awaitable already finished with a value. `await` gets the
// value from am_send (3.10, 3.11) or from tp_iternext's StopIteration (3.12+).

struct ReadyValue {
    PyObject_HEAD
    PyObject* value;  // owned; null once delivered
};

PyTypeObject* ready_type = nullptr;  // set once by bind_ready_value, never released

void ready_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Py_CLEAR(reinterpret_cast<ReadyValue*>(self)->value);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* ready_await(PyObject* self) { return Py_NewRef(self); }

PyObject* ready_next(PyObject* self) {
    auto* ready = reinterpret_cast<ReadyValue*>(self);
    PyObject* value = ready->value;
    if (value == nullptr) return nullptr;  // exhausted: plain StopIteration
    ready->value = nullptr;
    // StopIteration(value) built as an instance, so a tuple value stays one value.
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (stop != nullptr) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
    }
    return nullptr;
}

PySendResult ready_send(PyObject* self, PyObject*, PyObject** result) {
    auto* ready = reinterpret_cast<ReadyValue*>(self);
    if (ready->value == nullptr) {
        *result = Py_NewRef(Py_None);
    } else {
        *result = ready->value;  // the reference moves to the caller
        ready->value = nullptr;
    }
    return PYGEN_RETURN;
}

PyObject* ready_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* value = nullptr;
    static const char* keywords[] = {"value", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:ReadyValue", const_cast<char**>(keywords),
                                     &value)) {
        return nullptr;
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (self != nullptr) reinterpret_cast<ReadyValue*>(self)->value = Py_NewRef(value);
    return self;
}

// send/throw/close make the object a coroutine to asyncio (create_task,
// ensure_future), so a method may return it where a coroutine was expected.
PyObject* ready_send_method(PyObject* self, PyObject*) { return ready_next(self); }

PyObject* ready_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    Py_CLEAR(reinterpret_cast<ReadyValue*>(self)->value);
    if (nargs < 1 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
        return nullptr;
    }
    PyObject* kind = args[0];
    PyObject* value = nargs > 1 ? args[1] : Py_None;
    if (PyExceptionInstance_Check(kind)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(kind)), kind);
    } else if (PyExceptionClass_Check(kind)) {
        PyErr_SetObject(kind, value);
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    return nullptr;
}

PyObject* ready_close(PyObject* self, PyObject*) {
    Py_CLEAR(reinterpret_cast<ReadyValue*>(self)->value);
    Py_RETURN_NONE;
}

PyMethodDef ready_methods[] = {
    {"send", ready_send_method, METH_O, "send($self, value, /)\n--\n\nFinish with the value (StopIteration)."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ready_throw)),
     METH_FASTCALL, "throw($self, kind, value=None, traceback=None, /)\n--\n\nRaise the given exception."},
    {"close", ready_close, METH_NOARGS, "close($self, /)\n--\n\nDrop the value."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot ready_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(ready_new)},
    {Py_tp_methods, ready_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(ready_dealloc)},
    {Py_am_await, reinterpret_cast<void*>(ready_await)},
    {Py_am_send, reinterpret_cast<void*>(ready_send)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(ready_next)},
    {Py_tp_doc, const_cast<char*>("ReadyValue(value)\n--\n\nAn awaitable that finishes at once with one value.")},
    {0, nullptr},
};

PyType_Spec ready_spec = {"_quorvex.ReadyValue", sizeof(ReadyValue), 0, Py_TPFLAGS_DEFAULT,
                          ready_slots};

}  // namespace

void bind_ready_value(nb::module_& m) {
    PyObject* ready = PyType_FromModuleAndSpec(m.ptr(), &ready_spec, nullptr);
    if (ready == nullptr) throw nb::python_error();
    // This reference is never released: the type outlives a deleted module attribute.
    ready_type = reinterpret_cast<PyTypeObject*>(ready);
    if (PyModule_AddObjectRef(m.ptr(), "ReadyValue", ready) != 0) throw nb::python_error();
}

PyObject* make_ready_value(PyObject* value) noexcept {
    PyObject* ready = PyType_GenericAlloc(ready_type, 0);
    if (ready == nullptr) {
        Py_DECREF(value);
        return nullptr;
    }
    reinterpret_cast<ReadyValue*>(ready)->value = value;
    return ready;
}

void refill_ready_value(PyObject* ready, PyObject* value) noexcept {
    Py_XSETREF(reinterpret_cast<ReadyValue*>(ready)->value, value);
}

}  // namespace quorvex
