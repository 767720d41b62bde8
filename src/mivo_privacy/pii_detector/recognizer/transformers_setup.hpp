// TransformersRecognizer's set-up: the configuration and its checks, the load of tokenizer,
// model and pipeline into the process-wide cache, and the locks that make a shared tokenizer
// safe on several threads (and fresh in a forked child). The class itself, its analysis and
// its registration are in transformers_recognizer.cpp, which defines these methods through the
// two functions below.
#pragma once

#include "mivo_privacy/modules.hpp"

#include <limits>

namespace mivo::modules::transformers {

inline constexpr const char* kClass = "TransformersRecognizer";

inline bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// A positive int (not a bool), as a number; 0 otherwise.
inline long long positive_int(py::handle value) {
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) return 0;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) return std::numeric_limits<long long>::max();
    return v > 0 ? v : 0;
}

// Runs `call` while `lock` is held.
template <class F> py::object with_lock(py::handle lock, F&& call) {
    rt::Holding held(py::reinterpret_borrow<py::object>(lock));
    return call();
}

// A new tokenizer or pipeline lock of a model: shared by every recognizer of the model through
// the cache, and made free in a forked child.
py::object new_lock(const rt::Args& a);

// `_wrap_method_with_lock` and `_ensure_tokenizer_thread_safe`.
void define_tokenizer_locks(rt::ClassBuilder& cls);
// `load_transformer`, `_load_pipeline` and `_generate_cache_key`.
void define_loading(rt::ClassBuilder& cls);

}  // namespace mivo::modules::transformers
