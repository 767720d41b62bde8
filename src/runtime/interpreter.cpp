// The few reads of interpreter internals the modules need, kept here so that no module body
// depends on private API.
#include "runtime/internal.hpp"

namespace mivo::rt {

py::str function_str(py::handle callable) {
    PyObject* s = _PyObject_FunctionStr(callable.ptr());
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// Reads the dict's version tag straight from its struct, so the caller must pass a real dict:
// nothing here checks the type.
uint64_t dict_version(PyObject* dict) {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

// Returns 1 if held here, 0 if not, or -1 with a Python error set. A lock the runtime has noted
// answers first; otherwise the lock's _is_owned is asked, and a lock without that method counts as
// not held here.
int held_by_this_thread(PyObject* lock) {
    if (const int noted = detail::noted_held_here(lock); noted >= 0) return noted;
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

bool on_main_thread() {
    return _PyOS_IsMainThread() != 0;
}

bool importing_here() {
    // The global import lock held by this thread is enough; failing that, any module lock whose
    // owner is this thread's ident counts.
    if (truthy(py::module_::import("_imp").attr("lock_held")())) return true;
    PyObject* bootstrap = PyImport_GetModule(py::str("_frozen_importlib").ptr());
    if (!bootstrap) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    py::object locks = py::getattr(steal(bootstrap), "_module_locks", py::none());
    if (!PyDict_Check(locks.ptr())) return false;
    py::object refs = steal(PyDict_Values(locks.ptr()));  // a snapshot: imports go on meanwhile
    py::int_ me(PyThread_get_thread_ident());
    for (py::handle ref : refs) {
        // Other values are skipped; a weak reference whose lock is gone yields None, which the
        // owner test below skips.
        if (!PyWeakref_Check(ref.ptr())) continue;
        PyObject* target = PyWeakref_GetObject(ref.ptr());
        if (!target) throw py::error_already_set();
        py::object lock = py::reinterpret_borrow<py::object>(target);
        if (!lock.is_none() && py::getattr(lock, "owner", py::none()).equal(me)) return true;
    }
    return false;
}

}  // namespace mivo::rt
