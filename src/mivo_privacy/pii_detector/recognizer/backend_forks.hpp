// What each inference backend needs in a process forked from one that loaded or ran a model
// (backend_forks.cpp). The pipeline_backends module defines its fork hooks through
// `define_backend_forks`, and its ONNX Runtime and OpenVINO creators enter each model they load
// through `run_on_own_threads`.
#pragma once

#include "mivo_privacy/modules.hpp"

namespace mivo::modules {

// The runtimes whose models run on threads the runtime starts itself.
enum class ThreadedRuntime { OnnxRuntime, OpenVino };

// Notes a model that `runtime` runs, so that the children forked later handle it.
void run_on_own_threads(const rt::Args& a, py::handle model, ThreadedRuntime runtime);

// Sets the module's fork state (`_model_ran`, `_torch_module_methods`, `_threaded_models`) and
// registers what a forked child runs for PyTorch and for the threaded runtimes' models.
void define_backend_forks(rt::Module& m);

}  // namespace mivo::modules
