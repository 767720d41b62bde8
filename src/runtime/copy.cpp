// copy.deepcopy for plain data, without its per-object interpreter overhead.
//
// Lists, dicts, tuples, atoms and instances of plain classes (a `__dict__`, the default reduce
// protocol, no `__deepcopy__`) are copied here exactly as `copy.deepcopy` copies them: same
// structure, same sharing through the memo, same memo contents. Everything else is handed to
// the `deepcopy` function itself with the same memo, so a mixed structure comes out as one
// deep copy.
#include "runtime/internal.hpp"

#include <unordered_map>

namespace mivo::rt {
namespace {

bool is_atomic(PyObject* x) {
    return x == Py_None || PyLong_CheckExact(x) || PyFloat_CheckExact(x) || PyBool_Check(x) ||
           PyUnicode_CheckExact(x) || PyBytes_CheckExact(x) || PyComplex_CheckExact(x) ||
           PyType_Check(x);
}

class DeepCopier {
public:
    explicit DeepCopier(py::handle deepcopy) : deepcopy_(deepcopy) {
        py::module_ copy = py::module_::import("copy");
        dispatch_ = copy.attr("_deepcopy_dispatch");
        reduce_table_ = py::module_::import("copyreg").attr("dispatch_table");
        py::handle object = reinterpret_cast<PyObject*>(&PyBaseObject_Type);
        object_reduce_ex_ = object.attr("__reduce_ex__");
        object_reduce_ = object.attr("__reduce__");
        object_getstate_ = object.attr("__getstate__");
        memo_id_ = id(memo_.ptr());
    }

    py::object copy(py::handle x) {
        if (is_atomic(x.ptr())) return py::reinterpret_borrow<py::object>(x);
        py::object d = id(x.ptr());
        if (PyObject* y = PyDict_GetItemWithError(memo_.ptr(), d.ptr()))
            return py::reinterpret_borrow<py::object>(y);
        if (PyErr_Occurred()) throw py::error_already_set();

        py::object y;
        if (PyList_CheckExact(x.ptr())) {
            py::list out;
            remember(d, out);
            for (py::handle item : x) out.append(copy(item));
            y = out;
        } else if (PyDict_CheckExact(x.ptr())) {
            y = copy_dict(x, d);
        } else if (PyTuple_CheckExact(x.ptr())) {
            y = copy_tuple(x, d);
            if (y.is(x)) return y;
        } else if (is_plain_instance(x)) {
            y = copy_instance(x, d);
        } else {
            return deepcopy_(x, memo_);
        }
        keep_alive(x);
        return y;
    }

private:
    static py::object id(PyObject* x) {
        PyObject* i = PyLong_FromVoidPtr(x);
        if (!i) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(i);
    }

    void remember(py::handle d, py::handle y) {
        if (PyDict_SetItem(memo_.ptr(), d.ptr(), y.ptr()) < 0) throw py::error_already_set();
    }

    // The memo keeps every copied original alive, under the memo's own id, as copy does.
    void keep_alive(py::handle x) {
        PyObject* kept = PyDict_GetItemWithError(memo_.ptr(), memo_id_.ptr());
        if (!kept) {
            if (PyErr_Occurred()) throw py::error_already_set();
            remember(memo_id_, py::list());
            kept = PyDict_GetItem(memo_.ptr(), memo_id_.ptr());
        }
        if (PyList_Append(kept, x.ptr()) < 0) throw py::error_already_set();
    }

    // As copy does: each value is copied before its key (the right-hand side of
    // `y[deepcopy(key)] = deepcopy(value)` is evaluated first), and a dict that changes size
    // while its items are copied (a `__deepcopy__` that edits it) raises as iteration does. The
    // pair being copied is held, since the dict may drop it meanwhile.
    py::object copy_dict(py::handle x, py::handle d) {
        py::dict out;
        remember(d, out);
        const Py_ssize_t size = PyDict_GET_SIZE(x.ptr());
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        for (;;) {
            if (PyDict_GET_SIZE(x.ptr()) != size) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                throw py::error_already_set();
            }
            if (!PyDict_Next(x.ptr(), &pos, &key, &value)) break;
            py::object k = py::reinterpret_borrow<py::object>(key);
            py::object v = py::reinterpret_borrow<py::object>(value);
            py::object value_copy = copy(v);
            py::object key_copy = copy(k);
            if (PyDict_SetItem(out.ptr(), key_copy.ptr(), value_copy.ptr()) < 0)
                throw py::error_already_set();
        }
        return out;
    }

    py::object copy_tuple(py::handle x, py::handle d) {
        Py_ssize_t n = PyTuple_GET_SIZE(x.ptr());
        py::tuple items(n);
        bool same = true;
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object item = copy(PyTuple_GET_ITEM(x.ptr(), i));
            same = same && item.ptr() == PyTuple_GET_ITEM(x.ptr(), i);
            PyTuple_SET_ITEM(items.ptr(), i, item.release().ptr());
        }
        // A tuple that took part in a cycle was copied while its items were.
        if (PyObject* y = PyDict_GetItemWithError(memo_.ptr(), d.ptr()))
            return py::reinterpret_borrow<py::object>(y);
        if (PyErr_Occurred()) throw py::error_already_set();
        if (same) return py::reinterpret_borrow<py::object>(x);
        remember(d, items);
        return items;
    }

    // An instance that copy.deepcopy would rebuild through the default reduce protocol:
    // cls.__new__(cls), then its __dict__ deep-copied into the new instance's.
    bool is_plain_instance(py::handle x) {
        PyTypeObject* t = Py_TYPE(x.ptr());
        auto found = plain_.find(t);
        bool plain;
        if (found != plain_.end()) {
            plain = found->second;
        } else {
            py::handle cls = reinterpret_cast<PyObject*>(t);
            // copy looks `__deepcopy__` and `__setstate__` up on the instance: a `__getattr__`
            // or `__getattribute__` may answer for them.
            plain = t->tp_dictoffset != 0 && t->tp_itemsize == 0 &&
                    t->tp_getattro == PyObject_GenericGetAttr && !dispatch_.contains(cls) &&
                    !reduce_table_.contains(cls) && !py::hasattr(cls, "__deepcopy__") &&
                    !py::hasattr(cls, "__setstate__") && !py::hasattr(cls, "__getnewargs_ex__") &&
                    !py::hasattr(cls, "__getnewargs__") &&
                    py::object(cls.attr("__reduce_ex__")).is(object_reduce_ex_) &&
                    py::object(cls.attr("__reduce__")).is(object_reduce_) &&
                    py::object(cls.attr("__getstate__")).is(object_getstate_) && no_slots(t);
            plain_.emplace(t, plain);
            // The answer is kept by the type's address: keep the type alive with it.
            seen_types_.append(cls);
        }
        if (!plain) return false;
        PyObject* dict = PyObject_GenericGetDict(x.ptr(), nullptr);
        if (!dict) throw py::error_already_set();
        bool own_copier = PyDict_GetItemString(dict, "__deepcopy__") != nullptr;
        Py_DECREF(dict);
        return !own_copier;
    }

    static bool no_slots(PyTypeObject* t) {
        py::tuple mro = py::reinterpret_borrow<py::tuple>(t->tp_mro);
        for (py::handle c : mro) {
            if (c.ptr() == reinterpret_cast<PyObject*>(&PyBaseObject_Type)) continue;
            PyObject* d = reinterpret_cast<PyTypeObject*>(c.ptr())->tp_dict;
            if (!d || PyDict_GetItemString(d, "__slots__")) return false;
        }
        return true;
    }

    py::object copy_instance(py::handle x, py::handle d) {
        py::handle cls = reinterpret_cast<PyObject*>(Py_TYPE(x.ptr()));
        py::object y = cls.attr("__new__")(cls);
        remember(d, y);
        py::object state =
            py::reinterpret_steal<py::object>(PyObject_GenericGetDict(x.ptr(), nullptr));
        if (!state) throw py::error_already_set();
        if (PyDict_GET_SIZE(state.ptr()) == 0) return y;  // the default protocol sends no state
        py::object copied = copy(state);
        y.attr("__dict__").attr("update")(copied);
        return y;
    }

    py::handle deepcopy_;
    py::dict memo_;
    py::object memo_id_;
    py::dict dispatch_;
    py::dict reduce_table_;
    py::object object_reduce_ex_, object_reduce_, object_getstate_;
    std::unordered_map<PyTypeObject*, bool> plain_;
    py::list seen_types_;
};

}  // namespace

py::object deep_copy(py::handle obj, py::handle deepcopy) {
    // A replaced deepcopy (a test double, a wrapper) is called as it is.
    py::object module = py::getattr(deepcopy, "__module__", py::none());
    py::object name = py::getattr(deepcopy, "__qualname__", py::none());
    if (!PyFunction_Check(deepcopy.ptr()) || !module.equal(py::str("copy")) ||
        !name.equal(py::str("deepcopy")))
        return deepcopy(obj);
    DeepCopier copier(deepcopy);
    return copier.copy(obj);
}

}  // namespace mivo::rt
