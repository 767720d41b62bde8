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

namespace mivo::modules {

inline constexpr const char* kPipelineBackendsModule =
    "mivo_privacy.pii_detector.recognizer.pipeline_backends";

// The lock, looked up at each use.
inline py::object model_load_lock() {
    return py::module_::import(kPipelineBackendsModule).attr("_model_load_lock");
}

// Marks that a model of the process has run, which a forked child must know (see
// pipeline_backends' `_torch_fresh_in_child`).
inline void note_model_ran() {
    py::module_::import(kPipelineBackendsModule).attr("_model_ran") = true;
}

}  // namespace mivo::modules
