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
//   Nor does it run it: the parent's pool threads go on taking the pool's locks after a run
//   returns, and a lock one of them held at the fork stays held in the child for good. The
//   Python session the model holds gets, before its first run in the child, a native session
//   of the child's own, made from the same model file with the same options on one thread (no
//   pool: the child computes on its own thread, like PyTorch's). It costs a load and the
//   model's memory in each child that runs the model, and nothing in one that never does. The
//   file is kept open from the fork on: a parent that frees its model removes the folder that
//   optimum exported it to.
// - An OpenVINO compiled model runs each request on its executor's threads and, in the child,
//   waits for them for good; freeing it waits for them too. So the child keeps it (leaked) and
//   clears the model's request: optimum compiles the model again, on the child's own threads,
//   before its first run there (a pipeline call, under the model's pipeline lock), and a child
//   that never runs it compiles nothing. The parent having run the model changes nothing.
//
// The ONNX Runtime and OpenVINO models are those the creators loaded, noted in a registry of
// weak references: one that left the model cache is handled too, one the process freed is gone.
// A folder that optimum exported such a model to is the parent's: its finalizer, which a child
// that leaves through sys.exit would run, is taken off in the child.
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

void leave_folder_to_parent(py::handle model) {
    py::object folder = py::getattr(model, "_model_save_dir_tempdirectory_instance", py::none());
    py::object finalizer = py::getattr(folder, "_finalizer", py::none());
    if (!finalizer.is_none()) finalizer.attr("detach")();
}

constexpr const char* kChildSession = "_ChildSession";

// The model file of `session`, open (or None when it has none, or it is gone already).
py::object open_model_file(py::handle session) {
    py::object path = py::getattr(session, "_model_path", py::none());
    if (path.is_none()) return py::none();
    try {
        return py::module_::import("io").attr("FileIO")(path, "rb");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return py::none();
    }
}

void own_session_before_first_run(const rt::Args& a, py::handle model) {
    py::object session = py::getattr(model, "session", py::none());
    if (session.is_none()) return;
    if (!py::hasattr(session, "_sess")) {
        leak(session);
        return;
    }
    // The native session owns the threads; the Python one can let go of it (set_providers does).
    py::object native = session.attr("_sess");
    py::object child_session = a.global(kChildSession);
    // None: nothing to run. A stand-in: the session was not run since an earlier fork, so no
    // thread took part in it (its lock is made free).
    if (native.is_none() || py::isinstance(native, child_session)) return;
    leak(native);
    session.attr("_sess") = child_session(session, model, open_model_file(session));
}

// The model as ONNX Runtime loads it: its path, or, once the path names another file or none,
// the bytes of the file kept open since the fork.
py::object model_source(py::handle session, py::handle file) {
    py::object path = session.attr("_model_path");
    if (path.is_none()) return session.attr("_model_bytes");
    if (file.is_none()) return path;
    py::object os = py::module_::import("os");
    py::object fd = file.attr("fileno")();
    py::object opened = os.attr("fstat")(fd);
    try {
        if (rt::truthy(os.attr("path").attr("samestat")(os.attr("stat")(path), opened)))
            return path;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
    // By offset: a grandchild forked before the first run shares the file's position.
    const Py_ssize_t size = opened.attr("st_size").cast<Py_ssize_t>();
    py::list chunks;
    for (Py_ssize_t offset = 0; offset < size;) {
        py::bytes chunk = os.attr("pread")(fd, size - offset, offset);
        if (py::len(chunk) == 0) break;
        offset += static_cast<Py_ssize_t>(py::len(chunk));
        chunks.append(chunk);
    }
    return py::bytes("").attr("join")(chunks);
}

py::object child_session_init(const rt::Args& a) {
    py::handle self = a.self();
    py::handle session = a[1];
    py::handle model = a[2];
    py::handle model_file = a[3];
    py::object ref = py::module_::import("weakref").attr("ref");
    self.attr("_session") = ref(session);
    self.attr("_model") = ref(model);
    self.attr("_model_file") = model_file;
    self.attr("_lock") = rt::fresh_in_child(py::module_::import("threading").attr("Lock")());
    self.attr("_native") = py::none();
    return py::none();
}

// The child's native session, made at the first call that needs one, by one thread.
py::object own_native_session(py::handle self) {
    py::dict state = self.attr("__dict__");
    if (!state["_native"].is_none()) return state["_native"];
    rt::NoForkDuring no_fork;  // before the lock, as every load enters (see model_loading.hpp)
    rt::Holding turn(state["_lock"]);
    if (!state["_native"].is_none()) return state["_native"];
    py::object session = state["_session"]();
    if (session.is_none())
        throw py::value_error("the ONNX Runtime session to run in this process is gone");
    py::object ort = py::module_::import("onnxruntime");
    // The options the session was made with (the child's copy of them), on one thread: a
    // session on one thread has no pool.
    py::object options = py::getattr(session, "_sess_options_initial", py::none());
    if (options.is_none()) options = ort.attr("SessionOptions")();
    options.attr("intra_op_num_threads") = 1;
    options.attr("inter_op_num_threads") = 1;
    py::object providers = session.attr("get_providers")();
    py::object options_by_provider = session.attr("get_provider_options")();
    py::list provider_options;
    for (py::handle provider : providers) provider_options.append(options_by_provider[provider]);
    py::object file = state["_model_file"];
    py::object made = ort.attr("InferenceSession")(
        model_source(session, file), "sess_options"_a = options, "providers"_a = providers,
        "provider_options"_a = provider_options);
    py::object native = made.attr("_sess");
    state["_native"] = native;
    state["_model_file"] = py::none();
    if (!file.is_none()) file.attr("close")();
    session.attr("_bind_session")(native);
    // optimum's binding is bound to the native session it was made with.
    py::object model = state["_model"]();
    if (!model.is_none() && py::hasattr(model, "_io_binding"))
        model.attr("_io_binding") = session.attr("io_binding")();
    return native;
}

py::object child_session_getattr(const rt::Args& a) {
    py::handle self = a.self();
    py::handle name = a[1];
    // Special names (copy's, pickle's) are not the session's to answer.
    py::str text = py::reinterpret_borrow<py::str>(name);
    if (rt::truthy(text.attr("startswith")("__")) && rt::truthy(text.attr("endswith")("__"))) {
        PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'",
                     Py_TYPE(self.ptr())->tp_name, name.ptr());
        throw py::error_already_set();
    }
    return py::getattr(own_native_session(self), name);
}

void compile_again_before_first_run(py::handle model) {
    py::object compiled = py::getattr(model, "request", py::none());
    if (compiled.is_none()) return;
    leak(compiled);  // with the infer request it made, which it holds
    model.attr("clear_requests")();
}

// A step for one model in the child, whose error is reported and goes no further.
template <class F> void guarded(py::handle model, F&& step) {
    try {
        step();
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        e.discard_as_unraisable(py::reinterpret_borrow<py::object>(model));
    }
}

py::object threaded_models_in_child(const rt::Args& a) {
    py::list entries(a.global("_threaded_models").attr("items")());
    for (py::handle entry : entries) {
        py::object model = entry[py::int_(0)];
        py::object runtime = entry[py::int_(1)];
        // One model's failure must not leave the next one to be destroyed.
        guarded(model, [&] {
            if (runtime.equal(py::str(kOnnxRuntime)))
                own_session_before_first_run(a, model);
            else
                compile_again_before_first_run(model);
        });
        guarded(model, [&] { leave_folder_to_parent(model); });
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
    auto child_session = m.cls(kChildSession, {});
    child_session.doc(
        "Stands, in a forked child, for the native ONNX Runtime session that the child inherited:\n"
        "the first use makes the child's own from the same model, on one thread, and puts it in\n"
        "the Python session's place.");
    child_session.def("__init__", rt::Sig{"self", "session", "model", "model_file"},
                      child_session_init);
    child_session.def("__getattr__", rt::Sig{"self", "name"}, child_session_getattr,
                      "The attribute of the child's own native session, made on first use.");
    child_session.finish();
    rt::in_child(rt::make_function({"_torch_fresh_in_child", "_torch_fresh_in_child", rt::Sig{},
                                    torch_fresh_in_child, nullptr,
                                    "Make torch usable in a forked child.", m.obj()}));
    rt::in_child(rt::make_function(
        {"_threaded_models_in_child", "_threaded_models_in_child", rt::Sig{},
         threaded_models_in_child, nullptr,
         "Keep the inherited ONNX Runtime sessions and OpenVINO compiled models from being "
         "freed or run in a forked child: each model runs on a session or compiled model of the "
         "child's own, made before its first run there.",
         m.obj()}));
}

}  // namespace mivo::modules
