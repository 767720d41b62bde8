// What each inference backend needs in a process forked from one that loaded or ran a model (a
// prefork server that loads its model once, then forks its workers). The child has only the
// thread that forked, and every runtime here runs a model on threads it started itself:
//
// - PyTorch's OpenMP threads exist only in the process that started them, and GNU OpenMP is not
//   fork-safe: once the parent has run a model, or converted one to ONNX or OpenVINO (which runs
//   it), the child's first parallel region waits for them for good, so the child computes on its
//   own thread, as torch's data-loader workers do. A plain load computes nothing in parallel: its
//   child keeps its count. And a load that another thread was running at the fork left
//   torch.nn.Module's register_parameter and register_buffer swapped for transformers'
//   meta-device versions, which that thread would have put back: torch's own go back.
// - An ONNX Runtime inference session owns its pool threads and joins them when it is
//   destroyed; in the child that join meets threads that exist only in the parent, and the
//   child died of SIGSEGV when its interpreter finalized the session at its exit. So the child
//   never destroys a session it inherited: one reference to it is leaked there, owned by
//   nothing (a reference kept in a module would be dropped when the interpreter finalizes).
//   The child goes on running it: a parallel section's calling thread takes back and runs
//   every part that no pool thread started, so the child computes on its own thread, like
//   PyTorch's, and shares the parent's weights instead of loading the model again.
// - An OpenVINO compiled model runs each request on its executor's threads and, in the child,
//   waits for them for good; freeing it waits for them too. So the child keeps it (leaked) and
//   clears the model's request: optimum compiles the model again, on the child's own threads,
//   before its first run there (a pipeline call, under the model's pipeline lock), and a child
//   that never runs it compiles nothing. The parent having run the model changes nothing.
//
// The ONNX Runtime and OpenVINO models are those the creators loaded, noted in a registry of
// weak references: one that left the model cache is handled too, one the process freed is gone.
#include "mivo_privacy/pii_detector/recognizer/backend_forks.hpp"

namespace mivo::modules {
namespace {

constexpr const char* kOnnxRuntime = "onnxruntime";
constexpr const char* kOpenVino = "openvino";

// --- PyTorch ----------------------------------------------------------------------------------

py::object torch_fresh_in_child(const rt::Args& a) {
    py::object module_class = a.global("torch").attr("nn").attr("Module");
    for (py::handle entry : py::tuple(a.global("_torch_module_methods"))) {
        py::tuple named = py::reinterpret_borrow<py::tuple>(entry);
        if (!py::getattr(module_class, named[0]).is(named[1]))
            py::setattr(module_class, named[0], named[1]);
    }
    if (rt::truthy(a.global("_model_ran"))) a.global("torch").attr("set_num_threads")(1);
    return py::none();
}

// torch.nn.Module's methods that transformers swaps while it builds a model, as torch defines
// them; none when one is already swapped (a load runs on another thread at this import).
py::tuple torch_module_methods(rt::Module& m) {
    py::object module_class = m["torch"].attr("nn").attr("Module");
    py::list own;
    for (const char* name : {"register_parameter", "register_buffer"}) {
        py::object method = py::getattr(module_class, name);
        if (!py::getattr(method, "__module__", py::none())
                 .equal(py::str("torch.nn.modules.module")))
            return py::tuple();
        own.append(py::make_tuple(name, method));
    }
    return py::tuple(own);
}

// --- ONNX Runtime and OpenVINO ------------------------------------------------------------------

// Deliberately never released (see the top of the file).
void leak(py::handle object) {
    if (!object.is_none()) Py_INCREF(object.ptr());
}

void keep_session(py::handle model) {
    py::object session = py::getattr(model, "session", py::none());
    if (session.is_none()) return;
    // The native session owns the threads; the Python one can let go of it (set_providers does).
    leak(py::getattr(session, "_sess", session));
}

void compile_again_before_first_run(py::handle model) {
    py::object compiled = py::getattr(model, "request", py::none());
    if (compiled.is_none()) return;
    leak(compiled);  // with the infer request it made, which it holds
    model.attr("clear_requests")();
}

py::object threaded_models_in_child(const rt::Args& a) {
    py::list entries(a.global("_threaded_models").attr("items")());
    for (py::handle entry : entries) {
        py::object model = entry[py::int_(0)];
        py::object runtime = entry[py::int_(1)];
        // One model's failure must not leave the next one to be destroyed.
        try {
            if (runtime.equal(py::str(kOnnxRuntime)))
                keep_session(model);
            else
                compile_again_before_first_run(model);
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            e.discard_as_unraisable(model);
        }
    }
    return py::none();
}

}  // namespace

void run_on_own_threads(const rt::Args& a, py::handle model, ThreadedRuntime runtime) {
    a.global("_threaded_models")[model] =
        py::str(runtime == ThreadedRuntime::OnnxRuntime ? kOnnxRuntime : kOpenVino);
}

void define_backend_forks(rt::Module& m) {
    m.set("_model_ran", py::bool_(false));
    m.set("_torch_module_methods", torch_module_methods(m));
    m.set("_threaded_models", py::module_::import("weakref").attr("WeakKeyDictionary")());
    rt::in_child(rt::make_function({"_torch_fresh_in_child", "_torch_fresh_in_child", rt::Sig{},
                                    torch_fresh_in_child, nullptr,
                                    "Make torch usable in a forked child.", m.obj()}));
    rt::in_child(rt::make_function(
        {"_threaded_models_in_child", "_threaded_models_in_child", rt::Sig{},
         threaded_models_in_child, nullptr,
         "Keep the inherited ONNX Runtime sessions and OpenVINO compiled models from being "
         "freed in a forked child, and compile the OpenVINO models again before their first run.",
         m.obj()}));
}

}  // namespace mivo::modules
