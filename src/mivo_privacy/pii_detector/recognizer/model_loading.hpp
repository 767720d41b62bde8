// One turn at a time for every model load in the process, on a thread that lives as long as the
// process.
//
// transformers' `from_pretrained` swaps process-wide state while it builds a model (it replaces
// `torch.nn.Module.register_parameter` so that parameters start on the meta device), and the
// accelerated backends change the process environment around their imports; a load on another
// thread at the same time builds its model from meta tensors, or finds the swap never undone.
// So every load, on any backend and in any recognizer, holds the re-entrant
// `_model_load_lock` of the pipeline_backends module (re-entrant: a failed load falls back to
// the next backend while it holds it), read from the module at each load. A load is inside the
// fork gate too, entered before the lock: a fork waits for it, so that no child finds a model
// library half imported or a load half done.
//
// A load runs PyTorch (a conversion to ONNX or OpenVINO runs the model, Flair copies its
// weights), and a thread that ran PyTorch cleans up inside PyTorch's math library (MKL) as it
// exits, after Python already counts it as ended: a fork at that moment leaves the child's first
// matrix product spinning for good on what the exit left half done. A warm-up thread that loads
// a model and ends, while a prefork server starts its workers, is exactly that. So a load asked
// on a thread that may end runs on the package's model-loading thread, which lives as long as
// the process, while the caller waits. The main thread never ends before the process, and a
// load asked there runs there, as Ctrl-C and signal handlers expect (a handler that raises
// stops the load at once; one that forks gives a child that goes on with it). A load also runs
// where it is asked when the caller holds a lock that the load may take (an import's module
// lock, the load lock, a logging lock): the loading thread would wait for the caller, and the
// caller for it.
//
// Exit waits for the loads under way on other threads, as it waits for threads that are not
// daemons: the interpreter ends a daemon thread at exit wherever it is, and one ended inside
// PyTorch's C++ frames aborts the process; Ctrl-C during that wait interrupts those loads
// instead, and exit waits for them to unwind. Loads asked once exit has begun run where they are
// asked.
#pragma once

#include "mivo_privacy/modules.hpp"

#include <type_traits>

namespace mivo::modules {

inline constexpr const char* kPipelineBackendsModule =
    "mivo_privacy.pii_detector.recognizer.pipeline_backends";

// What a load runs, by reference to the caller's callable: the caller waits until it is done.
using LoadBody = rt::Body;

// The gate on the calling thread, then `_model_load_lock` and `body`, on the model-loading
// thread or on the calling one (see above); errors reach the caller unchanged.
void take_load_turn(LoadBody body);

// A turn for one load: `body()` in its turn.
template <class F> void in_load_turn(F&& body) {
    take_load_turn(LoadBody::of(body));
}

// Defines the loading thread's state in the pipeline_backends module: `_model_loader` (the
// thread, its queue of loads and the process it serves, made on the first load that goes to
// it), the lock for making it, the thread's function and the exit hook that waits for the
// loads under way.
void define_model_loader(rt::Module& m);

// Marks that PyTorch has computed in this process (a model ran, or a load converted one by
// running it), which a forked child must know (see backend_forks.cpp).
inline void note_model_ran() {
    py::module_::import(kPipelineBackendsModule).attr("_model_ran") = true;
}

}  // namespace mivo::modules
