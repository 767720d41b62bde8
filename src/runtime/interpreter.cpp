// The few reads of interpreter internals the modules need, kept here so that no module body
// depends on private API.
#include "runtime/internal.hpp"

namespace mivo::rt {

py::str function_str(py::handle callable) {
    PyObject* s = _PyObject_FunctionStr(callable.ptr());
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

uint64_t dict_version(PyObject* dict) {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

int held_by_this_thread(PyObject* lock) {
    PyObject* owned = PyObject_CallMethod(lock, "_is_owned", nullptr);
    if (!owned) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    const int held = PyObject_IsTrue(owned);
    Py_DECREF(owned);
    return held;
}

}  // namespace mivo::rt
