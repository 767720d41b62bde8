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
//   file, and the files beside it (a model's external data), are kept open from the fork on, and
//   with the child's session once it is made, for the child's own children: a parent that frees
//   its model removes the folder that optimum exported it to.
// - An OpenVINO compiled model runs each request on its executor's threads and, in the child,
//   waits for them for good; freeing it waits for them too. So the child keeps it (leaked) and
//   clears the model's request: optimum compiles the model again, on stream threads the child
//   starts, before its first run there (a pipeline call, under the model's pipeline lock), and
//   a child that never runs it compiles nothing. The parent having run the model changes
//   nothing. oneTBB, whose workers the streams share, does not start them again in a forked
//   process: each request there computes on its stream's thread. And the scheduler's state
//   must be whole at the fork (see the wait below). What the package cannot help: OpenVINO
//   keeps the executor of a compiled model the parent freed, to hand it to a later compile,
//   and the child's compile can be handed one whose threads exist only in the parent.
//
// The ONNX Runtime and OpenVINO models are those the creators loaded, noted in a registry of
// weak references: one that left the model cache is handled too, one the process freed is gone.
// A folder that optimum exported such a model to is the parent's: its finalizer, which a child
// that leaves through sys.exit would run, is taken off in the child.
#include "mivo_privacy/pii_detector/recognizer/backend_forks.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unordered_set>
#include <vector>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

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

bool is_os_error(py::error_already_set& e) {
    return e.matches(PyExc_OSError);
}

// The model file of `session`, open, then the other files of its folder, each open with its name:
// a model saved with external data reads its weights from files beside it (`model.onnx_data`),
// by the names it holds. Empty when the session has no file, or it is gone already.
py::list open_model_files(py::handle session) {
    py::list files;
    py::object path = py::getattr(session, "_model_path", py::none());
    if (path.is_none()) return files;
    py::object os = py::module_::import("os");
    py::object file_io = py::module_::import("io").attr("FileIO");
    try {
        files.append(py::make_tuple(py::none(), file_io(path, "rb")));
    } catch (py::error_already_set& e) {
        if (!is_os_error(e)) throw;
        return files;
    }
    py::object model = os.attr("fstat")(files[0][py::int_(1)].attr("fileno")());
    try {
        py::object folder = os.attr("path").attr("dirname")(os.attr("path").attr("abspath")(path));
        for (py::handle entry : py::list(os.attr("scandir")(folder))) {
            try {
                if (!rt::truthy(entry.attr("is_file")())) continue;
                py::object file = file_io(entry.attr("path"), "rb");
                if (rt::truthy(os.attr("path").attr("samestat")(
                        model, os.attr("fstat")(file.attr("fileno")()))))
                    file.attr("close")();
                else
                    files.append(py::make_tuple(entry.attr("name"), file));
            } catch (py::error_already_set& e) {
                if (!is_os_error(e)) throw;  // gone meanwhile, or not to be read: not the model's
            }
        }
    } catch (py::error_already_set& e) {
        if (!is_os_error(e)) throw;
    }
    return files;
}

// What the Python session keeps of the native session the child made for it: the options it was
// made with, the mappings of external data those options point at by address, and the model's
// files, open since the fork. A process forked from this child makes its own session from them
// in turn, the parent's folder gone or not.
constexpr const char* kSessionSource = "_mivo_privacy_session_source";

// The model's files for a session of this process's own: those kept with the session when it is
// already one that a child made, else the session's files opened now.
py::list model_files(py::handle session) {
    py::object kept = py::getattr(session, kSessionSource, py::none());
    if (!kept.is_none()) return py::list(kept[py::int_(2)]);
    return open_model_files(session);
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
    session.attr("_sess") = child_session(session, model, model_files(session));
}

// Whether `path` still names the file kept open as `file`.
bool still_there(py::handle os, py::handle path, py::handle file) {
    try {
        return rt::truthy(os.attr("path").attr("samestat")(
            os.attr("stat")(path), os.attr("fstat")(file.attr("fileno")())));
    } catch (py::error_already_set& e) {
        if (!is_os_error(e)) throw;
        return false;
    }
}

// The bytes of a file, read by offset: a grandchild forked before the first run shares the
// file's position.
py::bytes read_all(py::handle os, py::handle file) {
    py::object fd = file.attr("fileno")();
    const Py_ssize_t size = os.attr("fstat")(fd).attr("st_size").cast<Py_ssize_t>();
    py::list chunks;
    for (Py_ssize_t offset = 0; offset < size;) {
        py::bytes chunk = os.attr("pread")(fd, size - offset, offset);
        if (py::len(chunk) == 0) break;
        offset += static_cast<Py_ssize_t>(py::len(chunk));
        chunks.append(chunk);
    }
    return py::bytes("").attr("join")(chunks);
}

// The model as ONNX Runtime loads it: its path while it and the files beside it still name
// those kept open since the fork; else the bytes of the model file kept open, with the files
// beside it handed to `options` in memory by name (mapped, not read: only the weights the model
// names are copied), as ONNX Runtime finds external data for a model given as bytes. The
// mappings are added to `mapped`, which must outlive the session made with `options`.
py::object model_source(py::handle session, py::handle files, py::handle options,
                        py::list& mapped) {
    py::object path = session.attr("_model_path");
    if (path.is_none()) return session.attr("_model_bytes");
    if (py::len(files) == 0) return path;
    py::object os = py::module_::import("os");
    py::object folder = os.attr("path").attr("dirname")(path);
    bool unchanged = still_there(os, path, files[py::int_(0)][py::int_(1)]);
    for (Py_ssize_t i = 1; unchanged && i < static_cast<Py_ssize_t>(py::len(files)); ++i) {
        py::handle named = files[py::int_(i)];
        unchanged = still_there(os, os.attr("path").attr("join")(folder, named[py::int_(0)]),
                                named[py::int_(1)]);
    }
    if (unchanged) return path;
    py::object mmap = py::module_::import("mmap");
    py::list names, buffers, lengths;
    for (Py_ssize_t i = 1; i < static_cast<Py_ssize_t>(py::len(files)); ++i) {
        py::handle named = files[py::int_(i)];
        py::object fd = named[py::int_(1)].attr("fileno")();
        py::object size = os.attr("fstat")(fd).attr("st_size");
        if (!rt::truthy(size)) continue;  // nothing to map, and no weights in it
        py::object map = mmap.attr("mmap")(fd, 0, "access"_a = mmap.attr("ACCESS_READ"));
        mapped.append(map);
        names.append(named[py::int_(0)]);
        buffers.append(map);
        lengths.append(size);
    }
    if (py::len(names) > 0)
        options.attr("add_external_initializers_from_files_in_memory")(names, buffers, lengths);
    return read_all(os, files[py::int_(0)][py::int_(1)]);
}

py::object child_session_init(const rt::Args& a) {
    py::handle self = a.self();
    py::handle session = a[1];
    py::handle model = a[2];
    py::handle model_files = a[3];
    py::object ref = py::module_::import("weakref").attr("ref");
    self.attr("_session") = ref(session);
    self.attr("_model") = ref(model);
    self.attr("_model_files") = model_files;
    self.attr("_lock") = rt::fresh_in_child(py::module_::import("threading").attr("Lock")());
    self.attr("_native") = py::none();
    return py::none();
}

// The settings of SessionOptions that can be read back (session config entries, initializers and
// custom op libraries cannot): optimum sets none of the others, nor does the package.
constexpr const char* kOptionSettings[] = {
    "enable_cpu_mem_arena",
    "enable_mem_pattern",
    "enable_mem_reuse",
    "enable_profiling",
    "execution_mode",
    "execution_order",
    "graph_optimization_level",
    "log_severity_level",
    "log_verbosity_level",
    "logid",
    "optimized_model_filepath",
    "profile_file_prefix",
    "use_deterministic_compute",
    "use_per_session_threads",
};

// New options with the settings of `options` (None: the defaults), on one thread: a session on
// one thread has no pool. Each attempt at a session gets its own: ONNX Runtime keeps the names
// and addresses of the external data handed to options in them, so options that a failed
// attempt filled refuse the same names the next time, and point at mappings that are closed.
py::object options_for_child(py::handle ort, py::handle options) {
    py::object copy = ort.attr("SessionOptions")();
    if (!options.is_none()) {
        for (const char* setting : kOptionSettings)
            if (py::hasattr(options, setting))
                py::setattr(copy, setting, py::getattr(options, setting));
    }
    copy.attr("intra_op_num_threads") = 1;
    copy.attr("inter_op_num_threads") = 1;
    return copy;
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
    // The options the session was made with (the child's copy of them), copied.
    py::object options =
        options_for_child(ort, py::getattr(session, "_sess_options_initial", py::none()));
    py::object providers = session.attr("get_providers")();
    py::object options_by_provider = session.attr("get_provider_options")();
    py::list provider_options;
    for (py::handle provider : providers) provider_options.append(options_by_provider[provider]);
    py::object files = state["_model_files"];
    py::list mapped;
    py::object made;
    try {
        made = ort.attr("InferenceSession")(model_source(session, files, options, mapped),
                                            "sess_options"_a = options, "providers"_a = providers,
                                            "provider_options"_a = provider_options);
    } catch (...) {
        for (py::handle map : mapped) map.attr("close")();
        throw;
    }
    // ONNX Runtime keeps the mapped files in `options` by address, not by reference: the mappings
    // live as long as those options, which live as long as the session made with them.
    session.attr(kSessionSource) = py::make_tuple(options, mapped, files);
    py::object native = made.attr("_sess");
    state["_native"] = native;
    state["_model_files"] = py::list();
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

// --- OpenVINO's scheduler at a fork ------------------------------------------------------------
//
// OpenVINO computes on oneTBB's scheduler, whose threads go on after a run has returned: the
// workers leave the model's arena and go to sleep, and on the way they take the scheduler's own
// mutexes. A fork that caught one held left it held in the child for good, and the child's
// compile waited on it for good (its stream threads in tbb::detail::r1::spawn; a few children
// in a thousand forked beside threads that analyse). oneTBB has no fork handler, and OpenVINO
// tells nothing of its threads, so once a fork has no call in flight to wait for it also waits
// until no thread that the interpreter does not know is running: settled, they sleep until the
// next run, which the closed gate holds back. Threads of other libraries (ONNX Runtime's and
// PyTorch's spin a while after a run) settle too; one that never does (a native thread of the
// caller's computing) makes each fork wait the limit, then go on.

bool g_openvino_used = false;
constexpr std::chrono::milliseconds kSettleLimit{500};
constexpr std::chrono::microseconds kSettlePoll{200};

// The threads of this process that have no Python thread state, the calling one aside.
std::vector<long> native_threads() {
    std::unordered_set<unsigned long> known;
    for (PyThreadState* t = PyInterpreterState_ThreadHead(PyInterpreterState_Get()); t;
         t = PyThreadState_Next(t))
        known.insert(t->native_thread_id);
    std::vector<long> tids;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return tids;
    const long self = static_cast<long>(syscall(SYS_gettid));
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long tid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || tid == self) continue;
        if (!known.count(static_cast<unsigned long>(tid))) tids.push_back(tid);
    }
    closedir(dir);
    return tids;
}

// Whether the thread is on a CPU or waiting for one (or for the disk): only a sleeping thread is
// surely outside the scheduler's critical sections. A thread gone is not running.
bool running(long tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/stat", tid);
    FILE* file = std::fopen(path, "re");
    if (!file) return false;
    char line[1024];
    const size_t size = std::fread(line, 1, sizeof line - 1, file);
    std::fclose(file);
    line[size] = '\0';
    // The state follows the command name, which may hold spaces and parentheses.
    const char* name_end = std::strrchr(line, ')');
    if (!name_end || name_end[1] == '\0') return false;
    const char state = name_end[2];
    return state == 'R' || state == 'D';
}

// Two looks in a row that find every such thread asleep: one look reads the threads one by one,
// and a thread read asleep may have been woken by one read later.
void wait_for_openvino_threads_to_settle() {
    if (!g_openvino_used) return;
    const std::vector<long> tids = native_threads();
    PyThreadState* saved = PyEval_SaveThread();
    const auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
    for (int quiet = 0; quiet < 2 && std::chrono::steady_clock::now() < deadline;) {
        bool any = false;
        for (long tid : tids)
            if ((any = running(tid))) break;
        quiet = any ? 0 : quiet + 1;
        if (quiet < 2) std::this_thread::sleep_for(kSettlePoll);
    }
    PyEval_RestoreThread(saved);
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
    if (runtime == ThreadedRuntime::OpenVino) g_openvino_used = true;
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
    child_session.def("__init__", rt::Sig{"self", "session", "model", "model_files"},
                      child_session_init);
    child_session.def("__getattr__", rt::Sig{"self", "name"}, child_session_getattr,
                      "The attribute of the child's own native session, made on first use.");
    child_session.finish();
    rt::before_fork_once_calls_are_over(wait_for_openvino_threads_to_settle);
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
