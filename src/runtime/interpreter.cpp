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

}  // namespace mivo::rt
