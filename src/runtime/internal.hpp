// Declarations shared by the runtime's own translation units.
#pragma once

#include "runtime/runtime.hpp"

namespace mivo::rt::detail {

struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    Impl impl;
    CoImpl coimpl;
    PyObject* code;
    PyObject* varnames;  // tuple of interned names, in slot order
    PyObject* name;
    PyObject* qualname;
    PyObject* module;  // __module__
    PyObject* doc;
    PyObject* defaults;     // tuple or NULL
    PyObject* kwdefaults;   // dict or NULL
    PyObject* annotations;  // dict or NULL
    PyObject* dict;
    PyObject* globals;    // module dict
    PyObject* classcell;  // cell or NULL
    PyObject* data;       // or NULL
    PyObject* weakreflist;
    // The shape of the code object, fixed at creation.
    Py_ssize_t argcount;
    Py_ssize_t posonly;
    Py_ssize_t kwonly;
    bool varargs;
    bool varkw;
    Py_ssize_t nslots;
};

extern PyTypeObject FunctionType;
extern PyTypeObject CoroutineType;
extern PyTypeObject FinderType;

// Wraps a suspended C++ coroutine into a Python coroutine object.
PyObject* make_coroutine(Task task, FunctionObject* fn);

// A module-level name, falling back to builtins; NameError when absent.
py::object global_lookup(py::handle globals, const char* name);

// True when the C++ runtime's exception personality routine, which ours forwards to, was found.
bool unwinding_ready();

// A library's plain lock behind an object that notes which thread holds it (fork.cpp): a new
// reference, or nullptr with the error set.
extern PyTypeObject LockNotingHolderType;
PyObject* lock_noting_holder(PyObject* lock);
// Whether this thread holds `lock` by the runtime's own notes (a `Holding` scope, a lock that
// notes its holder): 1 or 0, or -1 where it keeps none for that lock. Runs no Python code.
int noted_held_here(PyObject* lock);

// Readies the runtime's types and registers the coroutine type with collections.abc.
int ready_types();

}  // namespace mivo::rt::detail
