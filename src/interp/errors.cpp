// Turning errno values into the Python exceptions the module raises.
#include "interp/errors.h"

#include <nanobind/nanobind.h>

#include <cerrno>
#include <cstring>

#include "interp/py_cache.h"

namespace nb = nanobind;

namespace quorvex {

// Builds Python exception objects from errno values and raises them. The two makers share
// build_os_error and differ in the class: make_os_error takes it from os_error_class,
// make_os_call_error passes plain OSError. Both return a new reference, or null with an error
// pending, and raise_built relies on that when it turns the result into a C++ exception.
PyObject* os_error_class(int error) noexcept {
    PyObject* cls = nullptr;
    switch (error) {
        case EPERM:
        case EACCES:
        case EROFS: cls = py_cache.permission_error; break;
        case ENOENT:
        case ENOTDIR: cls = py_cache.file_not_found_error; break;
        case EEXIST: cls = py_cache.file_exists_error; break;
        case EINVAL: cls = py_cache.value_error; break;
        default: break;
    }
    if (!cls) cls = py_cache.os_error;
    return cls ? cls : PyExc_OSError;
}

PyObject* build_os_error(PyObject* cls, int error, std::string_view message, PyObject* filename,
                         PyObject* filename2) noexcept {
    const auto length = static_cast<Py_ssize_t>(message.size());
    if (!filename) return PyObject_CallFunction(cls, "is#", error, message.data(), length);
    if (!filename2) return PyObject_CallFunction(cls, "is#O", error, message.data(), length, filename);
    // OSError's fourth argument is the Windows error code, unused here.
    return PyObject_CallFunction(cls, "is#OOO", error, message.data(), length, filename, Py_None, filename2);
}

PyObject* make_os_error(int error, std::string_view message, std::optional<std::string_view> filename) noexcept {
    PyObject* cls = os_error_class(error);
    if (!filename) return build_os_error(cls, error, message);
    PyObject* name = PyUnicode_DecodeFSDefaultAndSize(filename->data(), static_cast<Py_ssize_t>(filename->size()));
    if (!name) return nullptr;
    PyObject* exception = build_os_error(cls, error, message, name);
    Py_DECREF(name);
    return exception;
}

PyObject* make_os_call_error(int error, PyObject* filename, PyObject* filename2) noexcept {
    // EINVAL stays an OSError here, whereas os_error_class maps it to the cached ValueError class.
    return build_os_error(PyExc_OSError, error, std::strerror(error), filename, filename2);
}

PyObject* take_pending_exception() noexcept {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    // Fetching clears the pending error and hands over three references: type and traceback are
    // released below, value goes to the caller.
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value && traceback) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
}

namespace {

// Raises `exception` (a new reference, or null with the error pending).
[[noreturn]] void raise_built(PyObject* exception) {
    if (exception) {
        // The object's own type is used because OSError's constructor may have returned a
        // subclass. The call takes its own reference, so ours is released next.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
        Py_DECREF(exception);
    }
    // python_error picks up the pending error, so one must be set by now, either just above or by
    // the failed build.
    throw nb::python_error();
}

}  // namespace

void raise_os_call_error(int error, PyObject* filename, PyObject* filename2) {
    raise_built(make_os_call_error(error, filename, filename2));
}

}  // namespace quorvex
