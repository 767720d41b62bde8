// The process's model-loading thread, and where each load runs (see model_loading.hpp).
//
// The thread is a daemon `threading.Thread` made on the first load that goes to it (in a forked
// child too, where the parent's does not exist), kept with its queue of loads in the
// pipeline_backends module's `_model_loader`. It never ends while the process lives, and it
// keeps no exit waiting: between loads it waits on its queue without the GIL. A load goes to it
// as a capsule of the caller's job and a lock that the thread releases when the job is done;
// the caller waits on that lock.
#include "mivo_privacy/pii_detector/recognizer/model_loading.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include <unistd.h>

namespace mivo::modules {
namespace {

constexpr const char* kLoaderThreadName = "mivo-privacy-model-loader";
constexpr const char* kJobCapsule = "mivo_privacy.model_load";

// Whether this thread is the loading thread: a load it asks for runs where it is.
thread_local bool t_loading_thread = false;

// The loads under way as their callers count them, a load that waits for the loading thread
// included: this thread's, and the process's (read and written with the GIL held). Exit waits
// until the process's are the exiting thread's own.
thread_local long t_loads = 0;
long g_loads = 0;
// Set once exit has begun: loads asked from then on run where they are asked.
bool g_exiting = false;

// The threads that run a load's body now, one entry per body (read and written with the GIL
// held): a Ctrl-C during the exit wait interrupts them.
std::vector<unsigned long> g_loading_threads;

class BodyUnderWay {
public:
    BodyUnderWay() : thread_(PyThread_get_thread_ident()) { g_loading_threads.push_back(thread_); }
    BodyUnderWay(const BodyUnderWay&) = delete;
    BodyUnderWay& operator=(const BodyUnderWay&) = delete;
    ~BodyUnderWay() {
        auto it = std::find(g_loading_threads.begin(), g_loading_threads.end(), thread_);
        if (it != g_loading_threads.end()) g_loading_threads.erase(it);
    }

private:
    unsigned long thread_;
};

class LoadUnderWay {
public:
    LoadUnderWay() {
        ++t_loads;
        ++g_loads;
    }
    LoadUnderWay(const LoadUnderWay&) = delete;
    LoadUnderWay& operator=(const LoadUnderWay&) = delete;
    ~LoadUnderWay() {
        --t_loads;
        --g_loads;
    }
};

// A forked child has only the thread that forked: the loads under way there are its own.
void count_own_loads_in_child() {
    g_loads = t_loads;
}

// One load handed to the loading thread. Read and written with the GIL held.
struct LoadJob {
    enum State { Queued, Running, Done, Dropped };

    LoadBody body;
    State state = Queued;
    std::optional<py::error_already_set> error;
};

void free_job(PyObject* capsule) {
    delete static_cast<LoadJob*>(PyCapsule_GetPointer(capsule, kJobCapsule));
}

bool held_here(py::handle lock) {
    const int held = rt::held_by_this_thread(lock.ptr());
    if (held < 0) throw py::error_already_set();
    return held != 0;
}

// `sys.modules[name]`, or None: what is not imported yet holds no lock.
py::object imported(const char* name) {
    PyObject* module = PyImport_GetModule(py::str(name).ptr());
    if (!module) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return rt::steal(module);
}

// The object a weak reference in one of logging's registries points at, or None.
py::object referent(py::handle ref) {
    if (!PyWeakref_Check(ref.ptr())) return py::none();
    PyObject* target = PyWeakref_GetObject(ref.ptr());
    if (!target) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(target);
}

// Whether this thread holds the logging module's lock (taken while it configures logging) or a
// handler's (taken while the handler emits a record): a load logs through those handlers, and
// a handler or configuration of the caller's may be what asked for the load.
bool inside_logging() {
    py::object logging = imported("logging");
    if (logging.is_none()) return false;
    py::object module_lock = py::getattr(logging, "_lock", py::none());
    if (!module_lock.is_none() && held_here(module_lock)) return true;
    py::object handlers = py::getattr(logging, "_handlerList", py::none());
    if (handlers.is_none()) return false;
    for (py::handle ref : rt::new_list(handlers)) {
        py::object handler = referent(ref);
        if (handler.is_none()) continue;
        py::object lock = py::getattr(handler, "lock", py::none());
        if (!lock.is_none() && held_here(lock)) return true;
    }
    return false;
}

// Whether a load asked on this thread runs on it (see model_loading.hpp).
bool runs_here(py::handle lock) {
    if (t_loading_thread || g_exiting || _Py_IsFinalizing() || rt::on_main_thread()) return true;
    // An import under way holds the module's lock, and a load that imports that module or its
    // package (unpickling a model whose class lives there) waits for it.
    return held_here(lock) || rt::importing_here() || inside_logging();
}

// On the main thread, a Ctrl-C reaches the caller as the KeyboardInterrupt it raised, and leaves no
// native module of a backend half initialized (see rt::watch_interruptions).
void run_here(py::object lock, LoadBody body) {
    rt::Holding turn(std::move(lock));
    BodyUnderWay under_way;
    rt::watching_interruptions([&] { body.call(body.callable); });
}

// `_model_loader` when it is this process's and its thread runs.
bool serving(py::handle loader) {
    if (loader.is_none()) return false;
    if (!py::int_(getpid()).equal(loader.attr("pid"))) return false;
    return rt::truthy(loader.attr("thread").attr("is_alive")());
}

// The loader, made if this process has none yet. None where the load is to run on the caller's
// thread: no thread can be started, or this thread is the one starting it (a load asked inside
// `Thread.start()`, by a finalizer that runs there, would wait for its own start).
py::object loader_of(py::handle module) {
    py::object loader = module.attr("_model_loader");
    if (serving(loader)) return loader;
    py::object making = module.attr("_model_loader_lock");
    if (held_here(making)) return py::none();
    rt::Holding turn(making);
    loader = module.attr("_model_loader");
    if (serving(loader)) return loader;
    py::object loads = py::module_::import("queue").attr("SimpleQueue")();
    py::object thread = py::module_::import("threading")
                            .attr("Thread")("target"_a = module.attr("_serve_model_loads"),
                                            "args"_a = py::make_tuple(loads),
                                            "name"_a = kLoaderThreadName, "daemon"_a = true);
    try {
        thread.attr("start")();
    } catch (py::error_already_set& e) {
        // A start interrupted while it waits for the new thread leaves that thread running, with
        // a queue that nobody else holds: the end of the queue is the first thing it finds.
        loads.attr("put")(py::none());
        // "can't start new thread": the load runs on the caller's thread, as it always could.
        if (!e.matches(PyExc_RuntimeError)) throw;
        return py::none();
    }
    loader = py::module_::import("types").attr("SimpleNamespace")(
        "thread"_a = thread, "loads"_a = loads, "pid"_a = getpid());
    module.attr("_model_loader") = loader;
    return loader;
}

// Waits until the loading thread is done with `job`. Nothing interrupts this wait in practice:
// signal handlers run on the main thread only, whose loads never come here, and a thread
// blocked on a lock sees an asynchronous exception only once it has the lock. Were it to end
// with an error all the same, the job must not outlive the caller's frame, whose callable it
// runs: a job not started yet is dropped, one under way is waited for.
void wait_for(LoadJob& job, py::handle done) {
    try {
        done.attr("acquire")();
    } catch (py::error_already_set&) {
        if (job.state == LoadJob::Queued) {
            job.state = LoadJob::Dropped;
            throw;
        }
        for (;;) {
            try {
                done.attr("acquire")();
                break;
            } catch (py::error_already_set&) {
                // The first error is the one the caller gets.
            }
        }
        throw;
    }
}

// An interruption that came too late for the load it was meant for must not reach the next
// one. The interpreter raises it, and lowers the flag that announced it to every thread, only
// where this thread runs bytecode: so a line of bytecode runs here and the error is dropped.
// (Clearing it with PyThreadState_SetAsyncExc(..., NULL) would raise that flag for good: every
// thread would then handle it at every step, and a thread under sys.setprofile never gets on.)
void drop_late_interruption() {
    if (!PyThreadState_Get()->async_exc) return;
    py::dict scope;
    PyObject* result = PyRun_String("None", Py_eval_input, scope.ptr(), scope.ptr());
    if (result)
        Py_DECREF(result);
    else
        PyErr_Clear();
}

// The loading thread's side of one job.
void serve(py::handle item) {
    py::object capsule = item[py::int_(0)];
    py::object done = item[py::int_(1)];
    py::object lock = item[py::int_(2)];
    py::object context = item[py::int_(3)];
    auto* job = static_cast<LoadJob*>(PyCapsule_GetPointer(capsule.ptr(), kJobCapsule));
    if (!job) throw py::error_already_set();
    if (job->state == LoadJob::Queued) {
        job->state = LoadJob::Running;
        rt::InScopeOfCaller scope;
        bool entered = false;
        try {
            // The caller's context variables (a request id that its log records carry, say).
            if (PyContext_Enter(context.ptr()) < 0) throw py::error_already_set();
            entered = true;
            run_here(lock, job->body);
        } catch (...) {
            rt::set_error_from_current_exception();
            job->error.emplace();
        }
        if (entered && PyContext_Exit(context.ptr()) < 0) PyErr_WriteUnraisable(context.ptr());
        job->state = LoadJob::Done;
        drop_late_interruption();
    }
    done.attr("release")();
}

py::object serve_model_loads(const rt::Args& a) {
    py::handle loads = a[0];
    t_loading_thread = true;
    for (;;) {
        py::object item = loads.attr("get")();
        if (item.is_none()) return py::none();
        try {
            serve(item);
        } catch (py::error_already_set& e) {
            // Only a broken hand-over gets here (the job's own errors went to its caller): the
            // thread goes on serving the loads of the others.
            e.discard_as_unraisable(py::reinterpret_borrow<py::object>(a.function()));
        }
    }
}

// Run by `atexit`, once the threads that are not daemons have ended: what remains are daemon
// threads, which the interpreter then ends wherever they are, and one ended inside a model
// library's C++ frames (a conversion calling back into Python) aborts the process, or crashes it
// as those frames release Python objects without the GIL. So exit waits for their loads (those
// the loading thread runs for them included), as it waited for the other threads. Ctrl-C stops
// the loads instead: each gets KeyboardInterrupt at its next bytecode, and unwinds through the
// library's frames as any error does, with no fallback; exit waits for them a moment longer, and
// leaves once they have ended, or at a second Ctrl-C. Loads asked from now on run on the thread
// that asks.
constexpr double kStopGrace = 5.0;

void wait_for_other_loads(double limit) {
    py::object sleep = py::module_::import("time").attr("sleep");
    py::object monotonic = py::module_::import("time").attr("monotonic");
    const double deadline = monotonic().cast<double>() + limit;
    while (g_loads > t_loads && monotonic().cast<double>() < deadline) {
        // A signal that came between two sleeps interrupts neither, and no bytecode runs here
        // to handle it: without this look, a Ctrl-C at that moment would be lost for good.
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
        sleep(0.01);
    }
}

py::object finish_model_loads(const rt::Args&) {
    g_exiting = true;
    if (g_loads <= t_loads) return py::none();
    try {
        wait_for_other_loads(std::numeric_limits<double>::infinity());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        rt::interrupt_threads(g_loading_threads);
        try {
            wait_for_other_loads(kStopGrace);
        } catch (py::error_already_set&) {
            // A second Ctrl-C: leave now.
        }
        throw;
    }
    return py::none();
}

}  // namespace

void take_load_turn(LoadBody body) {
    LoadUnderWay under_way;
    rt::NoForkDuring no_fork;
    py::object module = py::module_::import(kPipelineBackendsModule);
    py::object lock = module.attr("_model_load_lock");
    py::object loader = runs_here(lock) ? py::none() : loader_of(module);
    if (loader.is_none()) return run_here(lock, body);

    auto* job = new LoadJob{body};
    PyObject* raw = PyCapsule_New(job, kJobCapsule, free_job);
    if (!raw) {
        delete job;
        throw py::error_already_set();
    }
    py::object capsule = rt::steal(raw);
    py::object done = py::module_::import("_thread").attr("allocate_lock")();
    done.attr("acquire")();
    py::object context = rt::steal(PyContext_CopyCurrent());
    loader.attr("loads").attr("put")(py::make_tuple(capsule, done, lock, context));
    wait_for(*job, done);
    if (job->error) {
        job->error->restore();
        throw py::error_already_set();
    }
}

void define_model_loader(rt::Module& m) {
    m.set("_model_loader", py::none());
    // Re-entrant, so that a load asked while this thread starts the loader finds it its own.
    m.set("_model_loader_lock",
          rt::fresh_in_child(py::module_::import("threading").attr("RLock")()));
    m.def("_serve_model_loads", rt::Sig{"loads"}, serve_model_loads,
          "Run the model loads of the process as they come, for good (the model-loading "
          "thread's function).");
    m.def("_finish_model_loads", rt::Sig{}, finish_model_loads,
          "Wait for the model loads under way on other threads; later loads run on the thread "
          "that asks (run at exit).");
    rt::in_child(count_own_loads_in_child);
    // Once per process, though the module's body runs again after a failed import.
    static bool exit_hook = false;
    if (!exit_hook) {
        py::module_::import("atexit").attr("register")(m["_finish_model_loads"]);
        exit_hook = true;
    }
}

}  // namespace mivo::modules
