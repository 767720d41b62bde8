// One turn at a time for every model load in the process.
//
// transformers' `from_pretrained` swaps process-wide state while it builds a model (it replaces
// `torch.nn.Module.register_parameter` so that parameters start on the meta device), and the
// accelerated backends change the process environment around their imports; a load on another
// thread at the same time builds its model from meta tensors, or finds the swap never undone.
// So every load, on any backend and in any recognizer, holds the re-entrant
// `_model_load_lock` of the pipeline_backends module (re-entrant: a failed load falls back to
// the next backend while it holds it).
#pragma once

#include "mivo_privacy/modules.hpp"

#include <exception>
#include <utility>

namespace mivo::modules {

inline constexpr const char* kPipelineBackendsModule =
    "mivo_privacy.pii_detector.recognizer.pipeline_backends";

// The lock, looked up at each use.
inline py::object model_load_lock() {
    return py::module_::import(kPipelineBackendsModule).attr("_model_load_lock");
}

// Holds `lock` (acquired through Python, so the GIL is free while a thread waits its turn).
// Released as `with lock:` releases: an error from the release reaches the caller, unless the
// scope is already left by an error of its own, which stays the one raised (the release's is
// then reported as unraisable: C++ carries one exception at a time).
class LoadTurn {
public:
    explicit LoadTurn(py::object lock)
        : lock_(std::move(lock)), unwinding_(std::uncaught_exceptions()) {
        lock_.attr("acquire")();
    }
    LoadTurn(const LoadTurn&) = delete;
    LoadTurn& operator=(const LoadTurn&) = delete;
    ~LoadTurn() noexcept(false) {
        PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
        if (r) {
            Py_DECREF(r);
            return;
        }
        if (std::uncaught_exceptions() == unwinding_) throw py::error_already_set();
        PyErr_WriteUnraisable(lock_.ptr());
    }

private:
    py::object lock_;
    int unwinding_;
};

}  // namespace mivo::modules
