// One turn at a time for every model load in the process, each on the process's model-loading
// thread.
//
// transformers' `from_pretrained` swaps process-wide state while it builds a model (it replaces
// `torch.nn.Module.register_parameter` so that parameters start on the meta device), and the
// accelerated backends change the process environment around their imports; a load on another
// thread at the same time builds its model from meta tensors, or finds the swap never undone.
// So every load, on any backend and in any recognizer, holds the re-entrant
// `_model_load_lock` of the pipeline_backends module (re-entrant: a failed load falls back to
// the next backend while it holds it). A load is inside the fork gate too, entered before the
// lock: a fork waits for it, so that no child finds a model library half imported or a load
// half done.
//
// And a load runs on a thread of the package's own, not on the thread that asks for it, which
// waits meanwhile. A load runs PyTorch (a conversion to ONNX or OpenVINO runs the model, Flair
// copies its weights), and a thread that ran PyTorch cleans up inside PyTorch's math library
// (MKL) as it exits, after Python already counts it as ended: a fork at that moment leaves the
// child's first matrix product spinning for good on what the exit left half done. A warm-up
// thread that loads a model and ends, while a prefork server starts its workers, is exactly
// that. The loading thread lives as long as the process, so no thread that ran a load ends.
#pragma once

#include "mivo_privacy/modules.hpp"

#include <type_traits>

namespace mivo::modules {

inline constexpr const char* kPipelineBackendsModule =
    "mivo_privacy.pii_detector.recognizer.pipeline_backends";

// The lock, looked up at each use.
inline py::object model_load_lock() {
    return py::module_::import(kPipelineBackendsModule).attr("_model_load_lock");
}

// What a load runs, by reference to the caller's callable: the caller waits until it is done.
struct LoadBody {
    void (*call)(void*);
    void* callable;
};

// The gate on the calling thread, then, on the model-loading thread, `lock` and `body`; errors
// reach the caller unchanged. Runs on the calling thread where it already is the loading
// thread (a load inside a load), where it holds `lock` itself, and while the interpreter
// finalizes.
void take_load_turn(py::object lock, LoadBody body);

// A turn for one load: `body()` in its turn.
template <class F> void in_load_turn(py::object lock, F&& body) {
    using Body = std::remove_reference_t<F>;
    take_load_turn(std::move(lock), LoadBody{[](void* f) { (*static_cast<Body*>(f))(); },
                                             const_cast<void*>(static_cast<const void*>(&body))});
}

// Defines the loading thread's state in the pipeline_backends module: `_model_loader` (the
// thread and its queue of loads, made on the first load of a process), the lock for making it,
// and the thread's function.
void define_model_loader(rt::Module& m);

// Marks that PyTorch has computed in this process (a model ran, or a load converted one by
// running it), which a forked child must know (see backend_forks.cpp).
inline void note_model_ran() {
    py::module_::import(kPipelineBackendsModule).attr("_model_ran") = true;
}

}  // namespace mivo::modules
