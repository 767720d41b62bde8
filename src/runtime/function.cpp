// A function type that the interpreter's tools take for a Python function.
//
// It carries a real code object (parameter names, argument counts, the coroutine flag), so
// `inspect.signature`, `inspect.iscoroutinefunction` and `asyncio.iscoroutinefunction` read it
// as they read `def` and `async def`. Arguments are bound by the interpreter's own rules and
// with its own TypeError texts; the values reach the C++ body in signature order.
#include "runtime/internal.hpp"

#include <structmember.h>

#include <memory>
#include <new>
#include <stdexcept>

namespace mivo::rt {

using detail::FunctionObject;

namespace {

// Slot arrays of up to this many entries live on the C stack in function_vectorcall; larger
// signatures get a heap array. nslots counts every parameter, including the *args and **kwargs
// slots.
constexpr Py_ssize_t kStackSlots = 12;

// --- argument errors, worded as the interpreter words them ---------------------------------

void too_many_positional(FunctionObject* f, Py_ssize_t given, PyObject** slots) {
    // bind calls this only after all keywords are placed, so any keyword-only slot already filled
    // here came from a keyword, and the message can count those separately from the positional
    // ones.
    Py_ssize_t kwonly_given = 0;
    for (Py_ssize_t i = f->argcount; i < f->argcount + f->kwonly; ++i)
        if (slots[i]) ++kwonly_given;
    Py_ssize_t defcount = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    bool plural;
    PyObject* sig;
    // With defaults the message gives a range. For example, argcount 3 with two defaults gives
    // "from 1 to 3", and the noun is always plural.
    if (defcount) {
        plural = true;
        sig = PyUnicode_FromFormat("from %zd to %zd", f->argcount - defcount, f->argcount);
    } else {
        // Without defaults the count stands alone, so argcount 1 reads "1 positional argument" and
        // argcount 2 reads "2 positional arguments".
        plural = f->argcount != 1;
        sig = PyUnicode_FromFormat("%zd", f->argcount);
    }
    // A failed format returns with that error set, which still makes bind fail.
    if (!sig) return;
    // With one keyword-only argument filled and 3 positionals given, this inserts " positional
    // arguments (and 1 keyword-only argument)" after the given count.
    PyObject* kwonly_sig =
        kwonly_given
            ? PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)",
                                   given != 1 ? "s" : "", kwonly_given,
                                   kwonly_given != 1 ? "s" : "")
            : PyUnicode_FromString("");
    if (kwonly_sig) {
        // Without keyword-only arguments, argcount 2 and 3 given yields "f() takes 2 positional
        // arguments but 3 were given"; "was" appears only for exactly one positional and no
        // keyword-only.
        PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given",
                     f->qualname, sig, plural ? "s" : "", given, kwonly_sig,
                     given == 1 && !kwonly_given ? "was" : "were");
        Py_DECREF(kwonly_sig);
    }
    Py_DECREF(sig);
}

// `names` holds reprs, so the quotes come with them. One name stands alone, two are joined by "
// and ", and three or more become "'a', 'b', and 'c'". The list is changed in place on that last
// path.
void format_missing(FunctionObject* f, const char* kind, PyObject* names) {
    Py_ssize_t len = PyList_GET_SIZE(names);
    PyObject* name_str = nullptr;
    if (len == 1) {
        name_str = Py_NewRef(PyList_GET_ITEM(names, 0));
    } else if (len == 2) {
        name_str =
            PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(names, 0), PyList_GET_ITEM(names, 1));
    } else {
        // For ['a', 'b', 'c', 'd'] the tail is ", 'c', and 'd'". The slice removal then leaves
        // ['a', 'b'], which joins to "'a', 'b'" before the tail is appended.
        PyObject* tail = PyUnicode_FromFormat(", %U, and %U", PyList_GET_ITEM(names, len - 2),
                                              PyList_GET_ITEM(names, len - 1));
        if (!tail) return;
        if (PyList_SetSlice(names, len - 2, len, nullptr) < 0) {
            Py_DECREF(tail);
            return;
        }
        PyObject* comma = PyUnicode_FromString(", ");
        PyObject* head = comma ? PyUnicode_Join(comma, names) : nullptr;
        Py_XDECREF(comma);
        if (head) name_str = PyUnicode_Concat(head, tail);
        Py_XDECREF(head);
        Py_DECREF(tail);
    }
    if (!name_str) return;
    // For example: "f() missing 2 required positional arguments: 'a' and 'b'". Both callers in
    // bind pass a range holding at least one empty slot.
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U", f->qualname, len,
                 kind, len == 1 ? "" : "s", name_str);
    Py_DECREF(name_str);
}

// Reports the unfilled slots in [start, end) as missing.
void missing_arguments(FunctionObject* f, Py_ssize_t start, Py_ssize_t end, const char* kind,
                       PyObject** slots) {
    PyObject* names = PyList_New(0);
    if (!names) return;
    for (Py_ssize_t i = start; i < end; ++i) {
        if (slots[i]) continue;
        // varnames is in slot order, so index i names slot i directly.
        PyObject* r = PyObject_Repr(PyTuple_GET_ITEM(f->varnames, i));
        if (!r || PyList_Append(names, r) < 0) {
            Py_XDECREF(r);
            Py_DECREF(names);
            return;
        }
        Py_DECREF(r);
    }
    format_missing(f, kind, names);
    Py_DECREF(names);
}

// True (with the error set) when keywords name positional-only parameters.
bool positional_only_passed_as_keyword(FunctionObject* f, PyObject* kwnames) {
    // Every keyword is checked against every positional-only name, so the message lists all
    // conflicts, not just the keyword that failed to match.
    PyObject* conflicts = PyList_New(0);
    if (!conflicts) return true;
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < f->posonly; ++k) {
        PyObject* posonly_name = PyTuple_GET_ITEM(f->varnames, k);
        for (Py_ssize_t k2 = 0; k2 < nkw; ++k2) {
            PyObject* kwname = PyTuple_GET_ITEM(kwnames, k2);
            // Identity decides for interned names; equality covers str subclasses and strings that
            // are not interned.
            int cmp =
                kwname == posonly_name ? 1 : PyObject_RichCompareBool(posonly_name, kwname, Py_EQ);
            // A comparison error or a failed append returns true with that error set, so the
            // caller stops either way.
            if (cmp < 0 || (cmp > 0 && PyList_Append(conflicts, kwname) < 0)) {
                Py_DECREF(conflicts);
                return true;
            }
        }
    }
    Py_ssize_t n = PyList_GET_SIZE(conflicts);
    if (n) {
        PyObject* comma = PyUnicode_FromString(", ");
        PyObject* joined = comma ? PyUnicode_Join(comma, conflicts) : nullptr;
        // The interpreter says "arguments" whatever their number.
        if (joined)
            PyErr_Format(
                PyExc_TypeError,
                "%U() got some positional-only arguments passed as keyword arguments: '%U'",
                f->qualname, joined);
        Py_XDECREF(comma);
        Py_XDECREF(joined);
    }
    Py_DECREF(conflicts);
    // False with no error set means no conflict, and the caller then reports an unexpected
    // keyword.
    return n != 0;
}

// --- binding ---------------------------------------------------------------------------------

// Fills `slots` (all NULL on entry) with new references, as the interpreter fills the locals of
// a Python function. Returns false with the error set; filled slots are released by the caller.
bool bind(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject** slots) {
    // The slot layout is: positional-only and positional-or-keyword, then keyword-only, then
    // *args, then **kwargs. For def f(a, b, *args, c, **kw), total is 3, *args sits in slot 3 and
    // **kwargs in slot 4.
    const Py_ssize_t total = f->argcount + f->kwonly;
    PyObject* kwdict = nullptr;
    // The dict is stored in its slot at once, so the caller releases it on any later failure.
    if (f->varkw) {
        kwdict = PyDict_New();
        if (!kwdict) return false;
        slots[total + (f->varargs ? 1 : 0)] = kwdict;
    }

    // n is the number of leading positionals that land in named slots, at most argcount.
    Py_ssize_t n = nargs < f->argcount ? nargs : f->argcount;
    for (Py_ssize_t i = 0; i < n; ++i) slots[i] = Py_NewRef(args[i]);

    if (f->varargs) {
        // Surplus positionals go into the *args tuple, which is empty when there are none.
        PyObject* rest = nargs > n ? PyTuple_New(nargs - n) : PyTuple_New(0);
        if (!rest) return false;
        for (Py_ssize_t i = n; i < nargs; ++i) PyTuple_SET_ITEM(rest, i - n, Py_NewRef(args[i]));
        slots[total] = rest;
    }

    // In the vectorcall layout the keyword values follow the positionals, so keyword i's value is
    // args[nargs + i].
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < nkw; ++i) {
            PyObject* keyword = PyTuple_GET_ITEM(kwnames, i);
            PyObject* value = args[nargs + i];
            if (!PyUnicode_Check(keyword)) {
                PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
                return false;
            }
            Py_ssize_t j = -1;
            // Names are interned, so identity almost always decides.
            for (Py_ssize_t k = f->posonly; k < total; ++k) {
                if (PyTuple_GET_ITEM(f->varnames, k) == keyword) {
                    j = k;
                    break;
                }
            }
            if (j < 0) {
                for (Py_ssize_t k = f->posonly; k < total; ++k) {
                    int cmp =
                        PyObject_RichCompareBool(keyword, PyTuple_GET_ITEM(f->varnames, k), Py_EQ);
                    // An error raised by a keyword's __eq__ propagates, as it does in the
                    // interpreter.
                    if (cmp < 0) return false;
                    if (cmp > 0) {
                        j = k;
                        break;
                    }
                }
            }
            if (j < 0) {
                if (!kwdict) {
                    // The positional-only check runs first, so its more specific message wins over
                    // "unexpected keyword".
                    if (f->posonly && positional_only_passed_as_keyword(f, kwnames)) return false;
                    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                                 f->qualname, keyword);
                    return false;
                }
                // With **kwargs, every unmatched keyword lands in the dict, including a name of a
                // positional-only parameter.
                if (PyDict_SetItem(kwdict, keyword, value) < 0) return false;
                continue;
            }
            // The slot was already filled by a positional argument or by an earlier keyword.
            if (slots[j]) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                             f->qualname, keyword);
                return false;
            }
            slots[j] = Py_NewRef(value);
        }
    }

    // This is checked only after keywords are bound, so the message can count the keyword-only
    // arguments that were filled.
    if (nargs > f->argcount && !f->varargs) {
        too_many_positional(f, nargs, slots);
        return false;
    }

    // Defaults belong to the last defcount positional slots, and m is the first of them. For
    // argcount 3 and defaults (10,), m is 2, and a call with one positional and no keywords
    // reports slot 1 as missing.
    if (nargs < f->argcount) {
        Py_ssize_t defcount = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
        Py_ssize_t m = f->argcount - defcount;
        for (Py_ssize_t i = nargs; i < m; ++i) {
            if (!slots[i]) {
                missing_arguments(f, nargs, m, "positional", slots);
                return false;
            }
        }
        // Default i belongs to slot m + i, and slots below n were filled positionally. For
        // argcount 3, defaults (10, 20), m 1 and n 2, i starts at 1, so slot 2 gets 20 unless a
        // keyword filled it.
        for (Py_ssize_t i = n > m ? n - m : 0; i < defcount; ++i)
            if (!slots[m + i]) slots[m + i] = Py_NewRef(PyTuple_GET_ITEM(f->defaults, i));
    }

    if (f->kwonly) {
        bool missing = false;
        // Keyword-only defaults are looked up by name and may come in any order. All missing names
        // are gathered before one error is raised.
        for (Py_ssize_t i = f->argcount; i < total; ++i) {
            if (slots[i]) continue;
            if (f->kwdefaults) {
                PyObject* def =
                    PyDict_GetItemWithError(f->kwdefaults, PyTuple_GET_ITEM(f->varnames, i));
                if (def) {
                    slots[i] = Py_NewRef(def);
                    continue;
                }
                // A NULL result with an error set means the lookup itself failed, so that error
                // propagates.
                if (PyErr_Occurred()) return false;
            }
            missing = true;
        }
        if (missing) {
            missing_arguments(f, f->argcount, total, "keyword-only", slots);
            return false;
        }
    }
    return true;
}

PyObject* invoke(FunctionObject* f, PyObject* const* slots) {
    // Args is a borrowed view over the slots, which function_vectorcall releases right after this
    // returns.
    Args args(reinterpret_cast<PyObject*>(f), slots, static_cast<size_t>(f->nslots));
    try {
        // A coroutine runs after the slots are released, so it gets an OwnedArgs that holds its
        // own references to the function and to each argument.
        if (f->coimpl) return detail::make_coroutine(f->coimpl(OwnedArgs(args)), f);
        return f->impl(args).release().ptr();
    } catch (...) {
        // No C++ exception may cross back into the interpreter, so all are caught here and handed
        // to set_error_from_current_exception.
        set_error_from_current_exception();
        return nullptr;
    }
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* stack[kStackSlots];
    std::unique_ptr<PyObject*[]> heap;
    PyObject** slots = stack;
    if (f->nslots > kStackSlots) {
        // No C++ exception may leave through the interpreter's C frames.
        heap.reset(new (std::nothrow) PyObject*[f->nslots]);
        if (!heap) return PyErr_NoMemory();
        slots = heap.get();
    }
    // bind requires all slots to be NULL on entry, and the release loop relies on unfilled ones
    // staying NULL.
    for (Py_ssize_t i = 0; i < f->nslots; ++i) slots[i] = nullptr;

    PyObject* result = nullptr;
    if (bind(f, args, nargs, kwnames, slots)) {
        // This guards the recursion depth as a Python call does. If the guard fails, its error is
        // set and result stays NULL.
        if (Py_EnterRecursiveCall(" while calling a Python object") == 0) {
            result = invoke(f, slots);
            Py_LeaveRecursiveCall();
        }
    }
    // Every slot is released whether binding failed partway, the body raised, or the call
    // succeeded.
    for (Py_ssize_t i = 0; i < f->nslots; ++i) Py_XDECREF(slots[i]);
    return result;
}

// --- the type --------------------------------------------------------------------------------

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    // The code object, the parameter names and both names are visited too, though function_clear
    // keeps them, so cycles through them are still found.
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(f->code);
    Py_VISIT(f->varnames);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->dict);
    Py_VISIT(f->globals);
    Py_VISIT(f->classcell);
    Py_VISIT(f->data);
    return 0;
}

// As the interpreter's own functions do since gh-91636: the code object, the parameter names
// and the names stay, so a weak reference or finalizer that reaches a function the collector is
// clearing can still print and call it. Without globals, a global lookup raises.
int function_clear(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->classcell);
    Py_CLEAR(f->data);
    // The names become an empty string rather than NULL, because function_repr and the argument
    // errors format qualname with %U and need a string there.
    PyObject* empty = PyUnicode_New(0, 0);
    if (!empty) {
        // Never happens after start-up (the empty string is a singleton); keep the names then.
        PyErr_Clear();
        return 0;
    }
    // name takes an extra reference; qualname takes over the one from PyUnicode_New.
    Py_SETREF(f->name, Py_NewRef(empty));
    Py_SETREF(f->qualname, empty);
    return 0;
}

void function_dealloc(PyObject* self) {
    // Untracking first keeps the collector away from an object that is being torn down.
    PyObject_GC_UnTrack(self);
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (f->weakreflist) PyObject_ClearWeakRefs(self);
    // function_clear drops the other fields and leaves the names as empty strings. Those strings
    // and the fields it keeps are released below.
    function_clear(self);
    Py_CLEAR(f->code);
    Py_CLEAR(f->varnames);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_TYPE(self)->tp_free(self);
}

PyObject* function_repr(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // After function_clear, this prints "<function  at ...>" with an empty name.
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    // As with def functions, access through the class gives the function and access through an
    // instance gives a bound method. Py_TPFLAGS_METHOD_DESCRIPTOR lets method calls skip building
    // that bound method.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// One getter per field, chosen by member pointer; a NULL field reads as None.
template <PyObject* FunctionObject::*Field> PyObject* get_field(PyObject* self, void*) {
    PyObject* v = reinterpret_cast<FunctionObject*>(self)->*Field;
    return Py_NewRef(v ? v : Py_None);
}

int set_str_field(PyObject* self, PyObject* value, PyObject* FunctionObject::*field,
                  const char* what) {
    // Deletion arrives as NULL and is refused with the same TypeError.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->*field, Py_NewRef(value));
    return 0;
}

int set_name(PyObject* self, PyObject* value, void*) {
    return set_str_field(self, value, &FunctionObject::name, "__name__");
}
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_str_field(self, value, &FunctionObject::qualname, "__qualname__");
}

int set_defaults(PyObject* self, PyObject* value, void*) {
    // None and deletion both clear the defaults, and bind then treats every positional parameter
    // as having none.
    if (value == Py_None) value = nullptr;
    if (value && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->defaults, Py_XNewRef(value));
    return 0;
}

int set_kwdefaults(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->kwdefaults, Py_XNewRef(value));
    return 0;
}

PyObject* get_annotations(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // Cleared annotations are created again on read, so reading __annotations__ always gives a
    // dict.
    if (!f->annotations) {
        f->annotations = PyDict_New();
        if (!f->annotations) return nullptr;
    }
    return Py_NewRef(f->annotations);
}

int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->annotations, Py_XNewRef(value));
    return 0;
}

// Pickled by reference, as the interpreter pickles its functions: `__module__` and
// `__qualname__`, resolved again on load. `copy` and `deepcopy` then give the function itself.
PyObject* function_reduce(PyObject* self, PyObject*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// __code__ and __globals__ have no setter, so both are read-only.
PyGetSetDef function_getset[] = {
    {"__code__", get_field<&FunctionObject::code>, nullptr, nullptr, nullptr},
    {"__globals__", get_field<&FunctionObject::globals>, nullptr, nullptr, nullptr},
    {"__name__", get_field<&FunctionObject::name>, set_name, nullptr, nullptr},
    {"__qualname__", get_field<&FunctionObject::qualname>, set_qualname, nullptr, nullptr},
    {"__defaults__", get_field<&FunctionObject::defaults>, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_field<&FunctionObject::kwdefaults>, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// With flags 0 both members are writable; T_OBJECT reads a NULL field as None.
PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// --- making functions ------------------------------------------------------------------------

py::object build_code(const std::string& filename, const char* name, const std::string& qualname,
                      py::tuple varnames, Py_ssize_t argcount, Py_ssize_t posonly,
                      Py_ssize_t kwonly, int flags) {
    // Starting from an empty code object and calling replace changes only the shape fields that
    // inspect reads. co_nlocals must match the number of names.
    PyCodeObject* empty = PyCode_NewEmpty(filename.c_str(), name, 1);
    if (!empty) throw py::error_already_set();
    py::object code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(empty));
    return code.attr("replace")(
        py::arg("co_argcount") = argcount, py::arg("co_posonlyargcount") = posonly,
        py::arg("co_kwonlyargcount") = kwonly, py::arg("co_nlocals") = py::len(varnames),
        py::arg("co_varnames") = varnames, py::arg("co_flags") = flags,
        py::arg("co_qualname") = qualname);
}

}  // namespace

namespace detail {

// The type is built once during static initialisation. tp_call goes through PyVectorcall_Call, so
// plain calls also reach function_vectorcall through the per-object pointer.
PyTypeObject FunctionType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "mivo_privacy.native_function";
    t.tp_basicsize = sizeof(FunctionObject);
    t.tp_dealloc = function_dealloc;
    t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    t.tp_repr = function_repr;
    t.tp_call = PyVectorcall_Call;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                 Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_doc = "A function implemented in C++ that behaves like a Python function.";
    t.tp_traverse = function_traverse;
    t.tp_clear = function_clear;
    t.tp_weaklistoffset = offsetof(FunctionObject, weakreflist);
    t.tp_methods = function_methods;
    t.tp_getset = function_getset;
    t.tp_members = function_members;
    t.tp_descr_get = function_descr_get;
    t.tp_dictoffset = offsetof(FunctionObject, dict);
    return t;
}();

}  // namespace detail

py::object make_function(FunctionDef def) {
    // The types must be ready before PyObject_GC_New below uses FunctionType.
    if (detail::ready_types() < 0) throw py::error_already_set();

    // Python's parameter order, which is also the slot order.
    std::vector<const Arg*> posonly, positional, kwonly;
    const Arg* varargs = nullptr;
    const Arg* varkw = nullptr;
    // stage only rises, so the integer values of Kind must follow Python's parameter order. After
    // *args or **kwargs, stage moves past that kind, so no second parameter of that kind may
    // follow.
    int stage = 0;
    auto order_error = [&](const std::string& why) {
        throw std::logic_error("signature of " + def.qualname + ": " + why);
    };
    for (const Arg& a : def.sig.params) {
        int s = static_cast<int>(a.kind);
        if (s < stage) order_error("parameter '" + a.name + "' is out of order");
        stage = s;
        switch (a.kind) {
        case Kind::PositionalOnly:
            posonly.push_back(&a);
            break;
        case Kind::PositionalOrKeyword:
            positional.push_back(&a);
            break;
        case Kind::VarPositional:
            if (varargs) order_error("two *args");
            varargs = &a;
            stage = s + 1;
            break;
        case Kind::KeywordOnly:
            kwonly.push_back(&a);
            break;
        case Kind::VarKeyword:
            if (varkw) order_error("two **kwargs");
            varkw = &a;
            stage = s + 1;
            break;
        }
    }
    // This order matches the slot layout bind expects: positionals, keyword-only, then *args at
    // total and **kwargs after it.
    std::vector<const Arg*> ordered;
    ordered.insert(ordered.end(), posonly.begin(), posonly.end());
    ordered.insert(ordered.end(), positional.begin(), positional.end());
    ordered.insert(ordered.end(), kwonly.begin(), kwonly.end());
    if (varargs) ordered.push_back(varargs);
    if (varkw) ordered.push_back(varkw);

    const Py_ssize_t argcount = static_cast<Py_ssize_t>(posonly.size() + positional.size());
    py::list defaults;
    py::dict kwdefaults;
    // As in Python, defaults must form a suffix of the positional parameters: (a, b=1, c) throws,
    // while (a, b=1, c=2) gives defaults (1, 2).
    for (Py_ssize_t i = 0; i < argcount; ++i) {
        const Arg* a = ordered[i];
        if (a->default_value) {
            defaults.append(a->default_value);
        } else if (!defaults.empty()) {
            order_error("parameter '" + a->name + "' without a default follows one with a default");
        }
    }
    for (const Arg* a : kwonly)
        if (a->default_value) kwdefaults[py::str(a->name)] = a->default_value;

    py::tuple varnames(ordered.size());
    py::dict annotations;
    for (size_t i = 0; i < ordered.size(); ++i) {
        // Names are interned so that bind's identity check matches keywords, which are usually
        // interned too.
        PyObject* interned = PyUnicode_InternFromString(ordered[i]->name.c_str());
        if (!interned) throw py::error_already_set();
        PyTuple_SET_ITEM(varnames.ptr(), i, interned);
    }
    for (const Arg& a : def.sig.params)
        if (a.annotation) annotations[py::str(a.name)] = a.annotation;
    if (def.sig.returns) annotations["return"] = def.sig.returns;

    // These are the flags of a plain def; CO_COROUTINE is what makes the coroutine checks of
    // inspect and asyncio return true.
    int flags = CO_OPTIMIZED | CO_NEWLOCALS;
    if (varargs) flags |= CO_VARARGS;
    if (varkw) flags |= CO_VARKEYWORDS;
    if (def.coimpl) flags |= CO_COROUTINE;

    py::str module_name = py::reinterpret_borrow<py::str>(def.module.attr("__name__"));
    // The code object's filename is the module name in angle brackets.
    py::object code = build_code(
        "<" + module_name.cast<std::string>() + ">", def.name, def.qualname, varnames, argcount,
        static_cast<Py_ssize_t>(posonly.size()), static_cast<Py_ssize_t>(kwonly.size()), flags);

    // Every field is set before PyObject_GC_Track, so the collector never sees uninitialised
    // pointers.
    auto* f = PyObject_GC_New(FunctionObject, &detail::FunctionType);
    if (!f) throw py::error_already_set();
    f->vectorcall = function_vectorcall;
    f->impl = def.impl;
    f->coimpl = def.coimpl;
    f->code = code.release().ptr();
    f->varnames = varnames.release().ptr();
    f->name = PyUnicode_InternFromString(def.name);
    f->qualname = PyUnicode_FromString(def.qualname.c_str());
    f->module = module_name.release().ptr();
    f->doc = def.doc ? PyUnicode_FromString(def.doc) : Py_NewRef(Py_None);
    f->defaults = defaults.empty() ? nullptr : PySequence_Tuple(defaults.ptr());
    f->kwdefaults = kwdefaults.empty() ? nullptr : kwdefaults.release().ptr();
    f->annotations = annotations.release().ptr();
    f->dict = nullptr;
    f->globals = Py_NewRef(PyModule_GetDict(def.module.ptr()));
    f->classcell = def.classcell ? def.classcell.release().ptr() : nullptr;
    f->data = def.data ? def.data.release().ptr() : nullptr;
    f->weakreflist = nullptr;
    f->argcount = argcount;
    f->posonly = static_cast<Py_ssize_t>(posonly.size());
    f->kwonly = static_cast<Py_ssize_t>(kwonly.size());
    f->varargs = varargs != nullptr;
    f->varkw = varkw != nullptr;
    f->nslots = static_cast<Py_ssize_t>(ordered.size());
    PyObject_GC_Track(f);
    // result owns f before the failure checks, so a throw releases it through function_dealloc,
    // which tolerates NULL fields.
    py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
    // These are the allocations above that could fail without throwing, and they are checked only
    // now.
    if (!f->name || !f->qualname || !f->doc || (!defaults.empty() && !f->defaults))
        throw py::error_already_set();
    return result;
}

// --- Args ------------------------------------------------------------------------------------

namespace {

// As with a global lookup in Python code: the module dict first, then builtins. Once the collector
// has cleared globals, any lookup raises RuntimeError.
PyObject* lookup_global(PyObject* globals, const char* name) {
    if (!globals) {
        PyErr_Format(PyExc_RuntimeError,
                     "global name '%s' looked up in a function cleared by the garbage collector",
                     name);
        return nullptr;
    }
    PyObject* key = PyUnicode_FromString(name);
    if (!key) return nullptr;
    // Errors of the lookup (a key's __eq__) propagate, as LOAD_GLOBAL lets them.
    PyObject* v = PyDict_GetItemWithError(globals, key);
    // Builtins are searched only when the first lookup found nothing without raising.
    if (!v && !PyErr_Occurred()) v = PyDict_GetItemWithError(PyEval_GetBuiltins(), key);
    Py_DECREF(key);
    if (!v) {
        if (PyErr_Occurred()) return nullptr;
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        return nullptr;
    }
    return Py_NewRef(v);
}

FunctionObject* as_function(PyObject* fn) {
    return reinterpret_cast<FunctionObject*>(fn);
}

}  // namespace

py::object detail::global_lookup(py::handle globals, const char* name) {
    PyObject* v = lookup_global(globals.ptr(), name);
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

py::object Args::global(const char* name) const {
    // The lookup uses the globals of the module that make_function was given.
    return detail::global_lookup(as_function(fn_)->globals, name);
}

py::dict Args::globals() const {
    PyObject* g = as_function(fn_)->globals;
    if (!g) {
        PyErr_SetString(PyExc_RuntimeError,
                        "globals of a function cleared by the garbage collector");
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::dict>(g);
}

py::object Args::super() const {
    PyObject* cell = as_function(fn_)->classcell;
    PyObject* cls = cell ? PyCell_GET(cell) : nullptr;
    // A NULL classcell is reported as an empty __class__ cell as well. A function with no
    // parameter slots has no first argument to pass.
    if (!cls || n_ == 0) {
        PyErr_SetString(PyExc_RuntimeError,
                        cls ? "super(): no arguments" : "super(): empty __class__ cell");
        throw py::error_already_set();
    }
    // This works like zero-argument super(): super(__class__, first argument).
    PyObject* r = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type), cls,
                                               slots_[0], nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::handle Args::data() const {
    PyObject* d = as_function(fn_)->data;
    // This is a borrowed handle, valid while the function lives.
    return d ? d : Py_None;
}

// refs_[0] owns the function, which keeps its globals and data alive; the rest own the arguments.
// slots_ is pointed at these owned copies.
OwnedArgs::OwnedArgs(const Args& a) : Args(a), refs_(a.size() + 1) {
    refs_[0] = Py_NewRef(fn_);
    for (size_t i = 0; i < n_; ++i) refs_[i + 1] = Py_NewRef(slots_[i]);
    slots_ = refs_.data() + 1;
}

// A copy shares the same pointers and takes one more reference to each.
OwnedArgs::OwnedArgs(const OwnedArgs& o) : Args(o), refs_(o.refs_) {
    for (PyObject* r : refs_) Py_INCREF(r);
    slots_ = refs_.data() + 1;
}

// Moving the vector keeps its buffer, so slots_ stays valid. o.n_ = 0 makes the moved-from object
// report no arguments.
OwnedArgs::OwnedArgs(OwnedArgs&& o) noexcept : Args(o), refs_(std::move(o.refs_)) {
    slots_ = refs_.data() + 1;
    o.n_ = 0;
}

OwnedArgs::~OwnedArgs() {
    // XDECREF is used because an entry may be NULL, such as an argument slot that was never
    // filled.
    for (PyObject* r : refs_) Py_XDECREF(r);
}

int OwnedArgs::traverse(visitproc visit, void* arg) const {
    // A moved-from copy owns nothing.
    for (PyObject* r : refs_) Py_VISIT(r);
    return 0;
}

}  // namespace mivo::rt
