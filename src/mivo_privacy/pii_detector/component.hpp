// What the analyzer and anonymizer components share in validating their framework keywords.
#pragma once

#include "mivo_privacy/modules.hpp"

namespace mivo::modules {

// True when kwargs[key] exists, is a str (subclasses count) and its own strip() is truthy.
inline bool has_nonblank_str(py::handle kwargs, const char* key) {
    PyObject* found = PyDict_GetItemWithError(kwargs.ptr(), py::str(key).ptr());
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    // Held: a subclass's strip() may drop the entry.
    py::object value = py::reinterpret_borrow<py::object>(found);
    if (!PyUnicode_Check(value.ptr())) return false;
    return rt::truthy(value.attr("strip")());
}

// `_run`, the entry point of framework releases before 0.4: awaits `self.execute(**kwargs)`,
// looked up on the instance so that overrides and the framework's wrapping both apply.
inline rt::Task run_execute(rt::OwnedArgs a) {
    py::handle self = a.self();
    py::handle kwargs = a[1];
    py::object awaitable = self.attr("execute")(**py::reinterpret_borrow<py::dict>(kwargs));
    py::object result = co_await std::move(awaitable);
    co_return result;
}

}  // namespace mivo::modules
