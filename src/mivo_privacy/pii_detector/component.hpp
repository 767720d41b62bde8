// What the analyzer and anonymizer components share in validating their framework keywords.
#pragma once

#include "mivo_privacy/modules.hpp"

namespace mivo::modules {

// True when kwargs[key] exists, is a str (subclasses count) and its own strip() is truthy.
inline bool has_nonblank_str(py::handle kwargs, const char* key) {
    PyObject* value = PyDict_GetItemString(kwargs.ptr(), key);
    if (!value || !PyUnicode_Check(value)) return false;
    py::object stripped = py::handle(value).attr("strip")();
    return py::bool_(stripped);
}

}  // namespace mivo::modules
