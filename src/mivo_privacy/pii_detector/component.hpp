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

// `_run`, the entry point of framework releases before 0.4: awaits `self.execute(**kwargs)`,
// looked up on the instance so that overrides and the framework's wrapping both apply.
inline rt::Task run_execute(rt::OwnedArgs a) {
    py::object awaitable = a.self().attr("execute")(**py::reinterpret_borrow<py::dict>(a[1]));
    py::object result = co_await awaitable;
    co_return result;
}

}  // namespace mivo::modules
