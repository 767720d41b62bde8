// Ctrl-C during work that must not be cut anywhere (see runtime.hpp).
//
// Blocking SIGINT would not do: the C-level handler only marks the signal as come, and the Python
// handler runs at the main thread's next check between bytecodes; a signal marked before the
// block, or delivered to another thread of the process (a signal sent to the process goes to any
// thread that does not block it), is handled inside the import all the same. So the watch puts a
// Python handler of its own in the caller's place: it calls the caller's, except while a module
// is imported, when it only notes that the signal came; the caller's handler runs once the
// import is complete. A second Ctrl-C during that import is not held back: an import that does
// not end (a hung network mount) must not keep the caller from being interrupted.
#include "runtime/internal.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace mivo::rt {
namespace {

struct Watch {
    py::object signal_module;
    py::object sigint;
    py::object handler;  // the caller's
    py::object watcher;  // ours, in its place for the duration
    py::object raised;   // what the caller's handler raised last, or empty
    int held = 0;        // bodies that hold every signal back
    int importing = 0;   // imports that hold back the first signal only
    bool pending = false;
    bool pressed_again = false;  // a second signal came during the imports under way
    bool closing = false;
};

// The watch under way: only the main thread runs signal handlers, so only it has one. (A child
// forked inside a watch goes on in the same frames, which hold it.)
Watch* g_watch = nullptr;

// How many times the process has interrupted the work of its threads (see interrupt_threads),
// and the count when this thread's outermost watched body began, or -1 outside one: a body
// that began before the last interruption is stopped, one that began after is not.
long g_interruptions = 0;
thread_local long t_work_since = -1;

class WorkUnderWay {
public:
    WorkUnderWay() : outermost_(t_work_since < 0) {
        if (outermost_) t_work_since = g_interruptions;
    }
    WorkUnderWay(const WorkUnderWay&) = delete;
    WorkUnderWay& operator=(const WorkUnderWay&) = delete;
    ~WorkUnderWay() {
        if (outermost_) t_work_since = -1;
    }

private:
    bool outermost_;
};

py::object current_frame() {
    PyFrameObject* frame = PyEval_GetFrame();
    return frame ? py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(frame))
                 : py::object(py::none());
}

// The caller's handler, as the interpreter would have called it; what it raises is noted.
void run_handler(Watch& w, py::handle signum, py::handle frame) {
    try {
        w.handler(signum, frame);
    } catch (py::error_already_set& e) {
        w.raised = e.value();
        throw;
    }
}

[[noreturn]] void raise_again(py::handle error) {
    PyObject* traceback = PyException_GetTraceback(error.ptr());
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr()))),
                  Py_NewRef(error.ptr()), traceback);
    throw py::error_already_set();
}

// The handler put in the caller's place. It keeps the caller's handler as its data, so that one
// kept past the watch (read with signal.getsignal meanwhile) still calls it.
py::object watcher(const Args& a) {
    py::handle signum = a[0];
    py::handle frame = a[1];
    Watch* w = g_watch;
    if (!w || !w->watcher.is(a.function())) return a.data()(signum, frame);
    if (w->held > 0 || w->closing || (w->importing > 0 && !w->pending && !w->pressed_again)) {
        w->pending = true;
        return py::none();
    }
    if (w->importing > 0) w->pressed_again = true;
    // The signal held back first, then this one: a handler that counts presses sees both. Should
    // the first one's raise, this one stays pending.
    if (w->pending) {
        run_handler(*w, signum, frame);
        w->pending = false;
    }
    run_handler(*w, signum, frame);
    return py::none();
}

void deliver_pending(Watch& w) {
    if (w.held > 0 || w.importing > 0 || !w.pending || w.closing) return;
    w.pending = false;
    run_handler(w, w.sigint, current_frame());
}

// `body` with the signal held back: by `held` (every signal) or by `importing` (the first).
void hold_back(Watch& w, int Watch::*counter, Body body) {
    ++(w.*counter);
    auto leave = [&] {
        --(w.*counter);
        if (w.importing == 0) w.pressed_again = false;
    };
    try {
        body.call(body.callable);
    } catch (abi::__forced_unwind&) {
        leave();
        throw;
    } catch (...) {
        leave();
        deliver_pending(w);
        throw;
    }
    leave();
    deliver_pending(w);
}

// --- Imports -----------------------------------------------------------------------------------

// importlib's import of a module that is not in sys.modules yet, with its packages and the
// modules it imports, held back whole. An import cut short is not undone: a native module's init
// cut short leaves its types registered, and pybind11 and nanobind refuse to register them again
// (so the module can never be imported in the process); a multi-phase native module executed and
// then dropped from sys.modules is executed again by the next import, with the same refusal; and
// a submodule imported but not yet set on its package stays in sys.modules without it, so that
// `package.submodule` fails for good. The handler runs once the outermost import is complete,
// or at once at a second signal meanwhile (after the first): the caller asked twice, and an
// import that hangs would otherwise keep both for good.
py::object held_back_import(const Args& a) {
    py::handle name = a[0];
    py::handle import_ = a[1];
    py::handle find_and_load = a.data();
    if (!g_watch || !on_main_thread()) return find_and_load(name, import_);
    py::object module;
    auto body = [&] { module = find_and_load(name, import_); };
    hold_back(*g_watch, &Watch::importing, Body::of(body));
    return module;
}

// importlib's `_find_and_load` replaced for the duration of a watch (the import statement and
// importlib's functions read it from its module at each import of a module not imported yet).
// Other threads that import meanwhile go through it too, unchanged: only the main thread holds
// anything back.
class HeldBackImports {
public:
    HeldBackImports() {
        bootstrap_ = py::module_::import("_frozen_importlib");
        original_ = bootstrap_.attr("_find_and_load");
        replacement_ = make_function(FunctionDef{
            "_find_and_load", "_find_and_load", Sig{"name", "import_"}, held_back_import, nullptr,
            nullptr, py::module_::import("mivo_privacy"), py::object(), original_});
        bootstrap_.attr("_find_and_load") = replacement_;
    }
    HeldBackImports(const HeldBackImports&) = delete;
    HeldBackImports& operator=(const HeldBackImports&) = delete;

    // Puts importlib's own back, unless someone replaced ours meanwhile.
    void restore() {
        if (!replacement_) return;
        py::object current = bootstrap_.attr("_find_and_load");
        if (current.is(replacement_)) bootstrap_.attr("_find_and_load") = original_;
        replacement_ = py::object();
    }

private:
    py::object bootstrap_;
    py::object original_;
    py::object replacement_;
};

// Whether `error` is an interruption: KeyboardInterrupt or SystemExit. (asyncio's CancelledError
// and GeneratorExit are not: they end a task or a generator, not the work.)
bool is_interruption(PyObject* error) {
    return PyObject_TypeCheck(error, reinterpret_cast<PyTypeObject*>(PyExc_KeyboardInterrupt)) ||
           PyObject_TypeCheck(error, reinterpret_cast<PyTypeObject*>(PyExc_SystemExit));
}

// The exception this thread is handling and its own causes and contexts: the caller's, from
// before the work began (inside `except KeyboardInterrupt:`, or a `finally:` that sys.exit()
// unwinds through), which every error raised meanwhile carries as its context.
std::vector<PyObject*> handled_chain() {
    std::vector<PyObject*> chain;
    PyObject* handled = PyErr_GetHandledException();
    // Causes and contexts can form a cycle: the walk is bounded.
    for (PyObject* error = handled; error && error != Py_None && chain.size() < 100;) {
        chain.push_back(error);
        PyObject* next = PyException_GetCause(error);
        if (!next) next = PyException_GetContext(error);
        Py_XDECREF(next);  // the chain holds it
        error = next;
    }
    Py_XDECREF(handled);  // the thread's state holds it
    return chain;
}

}  // namespace

void watch_interruptions(Body body) {
    WorkUnderWay work;
    if (g_watch || !on_main_thread()) return body.call(body.callable);
    Watch w;
    w.signal_module = py::module_::import("signal");
    w.sigint = w.signal_module.attr("SIGINT");
    w.handler = w.signal_module.attr("getsignal")(w.sigint);
    // SIG_IGN and SIG_DFL (and None: a handler not set from Python) leave nothing to watch.
    if (!PyCallable_Check(w.handler.ptr())) return body.call(body.callable);
    w.watcher = make_function(
        FunctionDef{"interruption_watcher", "interruption_watcher", Sig{"signum", "frame"}, watcher,
                    nullptr, "SIGINT's handler while a model loads.",
                    py::module_::import("mivo_privacy"), py::object(), w.handler});
    // A Ctrl-C already marked is handled here, by the caller's handler: nothing has started.
    w.signal_module.attr("signal")(w.sigint, w.watcher);
    g_watch = &w;
    std::optional<py::error_already_set> failure;
    std::exception_ptr other;
    try {
        HeldBackImports held_back;
        try {
            body.call(body.callable);
        } catch (...) {
            held_back.restore();
            throw;
        }
        held_back.restore();
    } catch (abi::__forced_unwind&) {
        g_watch = nullptr;
        throw;
    } catch (py::error_already_set& e) {
        failure = e;
    } catch (...) {
        other = std::current_exception();
    }
    // From here a signal is only noted (handing the handler back runs one that is marked), and
    // then handled by the caller's handler.
    w.closing = true;
    try {
        if (w.signal_module.attr("getsignal")(w.sigint).is(w.watcher))
            w.signal_module.attr("signal")(w.sigint, w.handler);
    } catch (py::error_already_set& e) {
        g_watch = nullptr;
        if (!failure && !other) throw;
        e.discard_as_unraisable(w.watcher);
    }
    g_watch = nullptr;
    if (w.pending) {
        try {
            run_handler(w, w.sigint, current_frame());
        } catch (py::error_already_set&) {
            // Noted in `raised`, which is raised below.
        }
    }
    if (w.raised) {
        if (failure && failure->value().is(w.raised)) throw *failure;
        raise_again(w.raised);
    }
    if (failure) throw *failure;
    if (other) std::rethrow_exception(other);
}

void hold_back_interruptions(Body body) {
    Watch* w = g_watch;
    if (!w || !on_main_thread()) return body.call(body.callable);
    hold_back(*w, &Watch::held, body);
}

void rethrow_interruption(const py::error_already_set& caught) {
    raise_if_interrupted();
    const std::vector<PyObject*> before = handled_chain();
    // Causes and contexts can form a cycle: the walk is bounded.
    PyObject* error = caught.value().ptr();
    for (int depth = 0; error && depth < 100; ++depth) {
        // What follows was there before: the caller's, already handled.
        if (std::find(before.begin(), before.end(), error) != before.end()) return;
        if (is_interruption(error)) raise_again(error);
        PyObject* cause = PyException_GetCause(error);
        if (!cause) cause = PyException_GetContext(error);
        Py_XDECREF(cause);  // the chain holds it
        error = cause;
    }
}

void raise_if_interrupted() {
    if (g_watch && g_watch->raised) raise_again(g_watch->raised);
    if (t_work_since >= 0 && g_interruptions > t_work_since) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    }
}

void interrupt_threads(const std::vector<unsigned long>& threads) {
    ++g_interruptions;
    for (unsigned long thread : threads) {
        if (thread == PyThread_get_thread_ident()) continue;
        PyThreadState_SetAsyncExc(thread, PyExc_KeyboardInterrupt);
    }
}

}  // namespace mivo::rt
