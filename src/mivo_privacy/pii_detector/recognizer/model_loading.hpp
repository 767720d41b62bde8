// One turn at a time for every model load in the process.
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
#pragma once

#include "mivo_privacy/modules.hpp"

namespace mivo::modules {

inline constexpr const char* kPipelineBackendsModule =
    "mivo_privacy.pii_detector.recognizer.pipeline_backends";

// The lock, looked up at each use.
inline py::object model_load_lock() {
    return py::module_::import(kPipelineBackendsModule).attr("_model_load_lock");
}

// A turn for one load: the gate, then the lock.
class ModelLoadTurn {
public:
    explicit ModelLoadTurn(py::object lock) : turn_(std::move(lock)) {}

private:
    rt::NoForkDuring no_fork_;
    rt::Holding turn_;
};

// Marks that PyTorch has computed in this process (a model ran, or a load converted one by
// running it), which a forked child must know (see backend_forks.cpp).
inline void note_model_ran() {
    py::module_::import(kPipelineBackendsModule).attr("_model_ran") = true;
}

}  // namespace mivo::modules
