// Text as models and wire formats can take it.
#include "runtime/runtime.hpp"

#include <algorithm>
#include <cstring>

namespace mivo::rt {

namespace {

template <class Unit> bool is_surrogate(Unit unit) {
    return unit >= 0xD800 && unit <= 0xDFFF;
}

template <class Unit> py::object replaced(py::handle text) {
    const auto* data = static_cast<const Unit*>(PyUnicode_DATA(text.ptr()));
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    const Unit* first = std::find_if(data, data + length, is_surrogate<Unit>);
    if (first == data + length) return py::reinterpret_borrow<py::object>(text);
    // Same width as `text`, and still canonical: U+FFFD needs two bytes, and the characters
    // that made `text` four bytes wide are not surrogates and stay.
    PyObject* copy = PyUnicode_New(length, PyUnicode_MAX_CHAR_VALUE(text.ptr()));
    if (!copy) throw py::error_already_set();
    auto* out = static_cast<Unit*>(PyUnicode_DATA(copy));
    std::memcpy(out, data, static_cast<size_t>(length) * sizeof(Unit));
    std::replace_if(out + (first - data), out + length, is_surrogate<Unit>, Unit{0xFFFD});
    return py::reinterpret_steal<py::object>(copy);
}

}  // namespace

py::object without_surrogates(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) return py::reinterpret_borrow<py::object>(text);
    if (PyUnicode_READY(text.ptr()) < 0) throw py::error_already_set();
    switch (PyUnicode_KIND(text.ptr())) {
    case PyUnicode_2BYTE_KIND:
        return replaced<Py_UCS2>(text);
    case PyUnicode_4BYTE_KIND:
        return replaced<Py_UCS4>(text);
    default:  // one byte per character: below U+0100, no surrogate
        return py::reinterpret_borrow<py::object>(text);
    }
}

}  // namespace mivo::rt
