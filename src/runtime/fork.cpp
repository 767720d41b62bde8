// What a process started by fork() needs made fresh.
//
// The child has one thread, the one that forked. A lock that another thread held at that moment
// stays held in the child for good, and the child's first turn on it never comes: a prefork
// server or a multiprocessing pool started while a model loads, or while another thread
// anonymizes, would hang. So every lock of the package is made fresh in the child: Python locks
// through their own `_at_fork_reinit`, as the interpreter does for its own, and C++ state
// through functions that its owner registers.
#include "runtime/internal.hpp"

#include <algorithm>
#include <vector>

namespace mivo::rt {

namespace {

std::vector<void (*)()>& native_resets() {
    // Pure C++ data: safe to keep past interpreter shutdown.
    static std::vector<void (*)()> resets;
    return resets;
}

// (WeakSet of locks, list of callables), owned by the hook that the interpreter keeps until
// it finalizes; borrowed here.
PyObject* g_hook_state = nullptr;

// One failure must not keep the rest of the child's state held: each is reported and the next
// one still runs, as the interpreter does with its own fork hooks.
void report(PyObject* what) {
    if (PyErr_Occurred()) PyErr_WriteUnraisable(what);
}

// A re-entrant lock that the forking thread itself holds stays as it is: that thread goes on in
// the child and releases it when it leaves its block. Every other holder is gone.
void make_free(PyObject* lock) {
    PyObject* owned = PyObject_CallMethod(lock, "_is_owned", nullptr);
    if (!owned) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return;
        PyErr_Clear();  // a plain Lock keeps no owner
    } else {
        const int mine = PyObject_IsTrue(owned);
        Py_DECREF(owned);
        if (mine != 0) return;
    }
    PyObject* r = PyObject_CallMethod(lock, "_at_fork_reinit", nullptr);
    Py_XDECREF(r);
}

// `each` on every item of a snapshot of `items` (a lock's reinit runs no Python code, but a
// callable may register more), each failure reported apart.
template <class Each> void for_each_item(PyObject* items, PyObject* state, Each&& each) {
    PyObject* snapshot = PySequence_List(items);
    if (!snapshot) return report(state);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot); ++i) {
        each(PyList_GET_ITEM(snapshot, i));
        report(PyList_GET_ITEM(snapshot, i));
    }
    Py_DECREF(snapshot);
}

PyObject* after_fork_in_child(PyObject* state, PyObject*) {
    for (auto reset : native_resets()) {
        try {
            reset();
        } catch (...) {
            set_error_from_current_exception();
            report(state);
        }
    }
    for_each_item(PyTuple_GET_ITEM(state, 0), state, make_free);
    for_each_item(PyTuple_GET_ITEM(state, 1), state,
                  [](PyObject* callable) { Py_XDECREF(PyObject_CallNoArgs(callable)); });
    Py_RETURN_NONE;
}

PyMethodDef hook_def = {"_after_fork_in_child", after_fork_in_child, METH_NOARGS,
                        "Makes the package's locks and process state fresh in a forked child."};

// Registered with the interpreter once per process, on first use.
PyObject* hook_state() {
    if (g_hook_state) return g_hook_state;
    py::object locks = py::module_::import("weakref").attr("WeakSet")();
    py::tuple state = py::make_tuple(locks, py::list());
    py::object hook = steal(PyCFunction_New(&hook_def, state.ptr()));
    py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") = hook);
    g_hook_state = state.ptr();
    return g_hook_state;
}

}  // namespace

py::object fresh_in_child(py::object lock) {
    py::handle locks = PyTuple_GET_ITEM(hook_state(), 0);
    locks.attr("add")(lock);
    return lock;
}

void in_child(void (*reset)()) {
    hook_state();
    auto& resets = native_resets();
    // A module body that runs again (after a failed import) registers its reset again.
    if (std::find(resets.begin(), resets.end(), reset) == resets.end()) resets.push_back(reset);
}

void in_child(py::object callable) {
    py::handle callables = PyTuple_GET_ITEM(hook_state(), 1);
    if (PyList_Append(callables.ptr(), callable.ptr()) < 0) throw py::error_already_set();
}

}  // namespace mivo::rt
