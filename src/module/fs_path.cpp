// File names as the built-in open accepts them: str, bytes and os.PathLike.
#include "module/fs_path.h"

#include "interp/py_cache.h"

namespace nb = nanobind;

namespace quorvex {

bool is_fs_path(nb::handle object) noexcept {
    PyObject* o = object.ptr();
    if (PyUnicode_Check(o) || PyBytes_Check(o)) return true;
    return PyObject_HasAttr(reinterpret_cast<PyObject*>(Py_TYPE(o)), py_cache.str_fspath) == 1;
}

std::string fs_path_bytes(nb::handle name) {
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(name.ptr(), &encoded)) throw nb::python_error();
    nb::object owner = nb::steal(encoded);
    return std::string(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
}

}  // namespace quorvex
