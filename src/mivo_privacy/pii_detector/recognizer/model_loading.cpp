// The process's model-loading thread (see model_loading.hpp).
//
// The thread is a daemon `threading.Thread` made on the first load of a process (and of a
// forked child, where the parent's does not exist), kept with its queue of loads in the
// pipeline_backends module's `_model_loader`. It never ends while the process lives, and it
// keeps no exit waiting: between loads it waits on its queue without the GIL. A load goes to it
// as a capsule of the caller's job and a lock that the thread releases when the job is done;
// the caller waits on that lock, so a signal still interrupts it.
#include "mivo_privacy/pii_detector/recognizer/model_loading.hpp"

#include <optional>

#include <unistd.h>

namespace mivo::modules {
namespace {

constexpr const char* kLoaderThreadName = "mivo-privacy-model-loader";
constexpr const char* kJobCapsule = "mivo_privacy.model_load";

// Whether this thread is the loading thread: a load it asks for runs where it is.
thread_local bool t_loading_thread = false;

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
    PyObject* owned = PyObject_CallMethod(lock.ptr(), "_is_owned", nullptr);
    if (!owned) {
        // A lock without owners (a caller's stand-in) is never this thread's to re-enter.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    return rt::truthy(rt::steal(owned));
}

void run_here(py::object lock, LoadBody body) {
    rt::Holding turn(std::move(lock));
    body.call(body.callable);
}

// `_model_loader` when it is this process's and its thread runs.
bool serving(py::handle loader) {
    if (loader.is_none()) return false;
    if (!py::int_(getpid()).equal(loader[py::int_(2)])) return false;
    return rt::truthy(loader[py::int_(0)].attr("is_alive")());
}

// The loader, made if this process has none yet; None where no thread can be started.
py::object loader_of(py::handle module) {
    py::object loader = module.attr("_model_loader");
    if (serving(loader)) return loader;
    rt::Holding making(module.attr("_model_loader_lock"));
    loader = module.attr("_model_loader");
    if (serving(loader)) return loader;
    py::object queue = py::module_::import("queue").attr("SimpleQueue")();
    py::object thread = py::module_::import("threading")
                            .attr("Thread")("target"_a = module.attr("_serve_model_loads"),
                                            "args"_a = py::make_tuple(queue),
                                            "name"_a = kLoaderThreadName, "daemon"_a = true);
    try {
        thread.attr("start")();
    } catch (py::error_already_set& e) {
        // "can't start new thread": the load runs on the caller's thread, as it always could.
        if (!e.matches(PyExc_RuntimeError)) throw;
        return py::none();
    }
    loader = py::make_tuple(thread, queue, py::int_(getpid()));
    module.attr("_model_loader") = loader;
    return loader;
}

// The caller was interrupted (a signal handler raised) while its load ran: the load gets the
// same exception, as it would have on the caller's own thread, at its next Python line.
void interrupt(py::handle thread, py::handle error_type) {
    unsigned long ident = thread.attr("ident").cast<unsigned long>();
    PyThreadState_SetAsyncExc(ident, error_type.ptr());
}

// Waits until the loading thread is done with `job`. The caller's interruption is its own error:
// a job not started yet is dropped, one under way is interrupted and waited for (the caller's
// gate scope must outlast it), and the interruption then reaches the caller.
void wait_for(LoadJob& job, py::handle done, py::handle thread) {
    try {
        done.attr("acquire")();
    } catch (py::error_already_set& e) {
        if (job.state == LoadJob::Queued) {
            job.state = LoadJob::Dropped;
            throw;
        }
        for (;;) {
            if (job.state == LoadJob::Running) interrupt(thread, e.type());
            try {
                done.attr("acquire")();
                break;
            } catch (py::error_already_set&) {
                // Interrupted again: the first interruption is the one the caller gets.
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
        job->state = LoadJob::Done;  // the caller interrupts no more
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

}  // namespace

void take_load_turn(py::object lock, LoadBody body) {
    rt::NoForkDuring no_fork;
    if (t_loading_thread || held_here(lock) || _Py_IsFinalizing()) return run_here(lock, body);
    py::object module = py::module_::import(kPipelineBackendsModule);
    py::object loader = loader_of(module);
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
    loader[py::int_(1)].attr("put")(py::make_tuple(capsule, done, lock, context));
    wait_for(*job, done, loader[py::int_(0)]);
    if (job->error) {
        job->error->restore();
        throw py::error_already_set();
    }
}

void define_model_loader(rt::Module& m) {
    m.set("_model_loader", py::none());
    m.set("_model_loader_lock",
          rt::fresh_in_child(py::module_::import("threading").attr("Lock")()));
    m.def("_serve_model_loads", rt::Sig{"loads"}, serve_model_loads,
          "Run the model loads of the process as they come, for good (the model-loading "
          "thread's function).");
}

}  // namespace mivo::modules
