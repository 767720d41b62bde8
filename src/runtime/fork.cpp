// What a process started by fork() needs made fresh, and what a fork waits for.
//
// The child has one thread, the one that forked. A lock that another thread held at that moment
// stays held in the child for good, and the child's first turn on it never comes: a prefork
// server or a multiprocessing pool started while a model loads, or while another thread
// anonymizes, would hang. So every lock of the package is made fresh in the child: Python locks
// through their own `_at_fork_reinit`, as the interpreter does for its own, and C++ state
// through functions that its owner registers. What the package cannot make fresh (a module
// half imported, the native mutexes of the libraries it drives) the fork gate keeps from being
// caught half done: the fork waits until the calls that reach them are over. A library's own
// lock around a lazy load (phonenumbers' metadata) is taken by the fork itself, after the gate.
//
// A lock that the forking thread itself holds (a signal handler that forks in the middle of a
// load) is neither waited for nor made free in the child: that thread goes on there and
// releases it (lock_holders.cpp tells who holds a lock).
//
// A Ctrl-C while a fork waits must reach the program. CPython runs a signal's handler at the
// next Python code of the main thread, and during a fork that is another library's fork hook,
// whose error it reports and drops (and that hook is left half run). So the wait looks for
// SIGINT itself, without running its handler, stops there, and trips the signal again once
// every hook of the parent has run: the handler runs as os.fork() returns, as if the signal had
// come then. The child, which the signal never reached, goes on.
#include "runtime/internal.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

namespace mivo::rt {

namespace {

std::vector<void (*)()>& native_resets() {
    // Pure C++ data: safe to keep past interpreter shutdown.
    static std::vector<void (*)()> resets;
    return resets;
}

std::vector<void (*)()>& waits_once_calls_are_over() {
    static std::vector<void (*)()> waits;
    return waits;
}

// (WeakSet of locks, list of callables, list holding the gate's warning callable, list of the
// other libraries' locks that a fork holds as (module, attribute, ...) tuples, dict from a
// forking thread's id to (locks it took, locks it could not take)), owned by the hooks that the
// interpreter keeps until it finalizes; borrowed here.
PyObject* g_hook_state = nullptr;
enum Slot : Py_ssize_t { kLocks, kCallables, kWarn, kHeld, kTaken, kSlots };

// --- The gate -----------------------------------------------------------------------------------

// Pure C++ state, touched with the GIL held or not. The mutex and condition variable are made
// anew in a child (another thread may have held the mutex at the fork); the old ones are left
// to the parent's memory image.
struct Gate {
    std::mutex* mutex = new std::mutex;
    std::condition_variable* changed = new std::condition_variable;
    long inside = 0;          // threads inside a scope
    long forks = 0;           // forks between their `before` and `after` steps
    long forking_inside = 0;  // of those, forks made from inside a scope
};

Gate& gate() {
    static Gate g;
    return g;
}

// How deep this thread is in scopes; 0 outside.
thread_local int t_depth = 0;
// Whether this thread is forking: what runs in the fork hooks (a log handler that anonymizes,
// another library's hook) must not wait for its own fork.
thread_local bool t_forking = false;

double g_wait_limit = 60.0;  // read and set with the GIL held

// A thread reaching the gate: in at once unless a fork is under way, else it waits, without the
// GIL, for the fork's end.
void go_in() {
    Gate& g = gate();
    {
        std::lock_guard<std::mutex> lock(*g.mutex);
        if (g.forks == 0 || t_forking) {
            ++g.inside;
            return;
        }
    }
    PyThreadState* saved = PyEval_SaveThread();
    {
        std::unique_lock<std::mutex> lock(*g.mutex);
        g.changed->wait(lock, [&] { return g.forks == 0; });
        ++g.inside;
    }
    PyEval_RestoreThread(saved);
}

void go_out() {
    Gate& g = gate();
    std::lock_guard<std::mutex> lock(*g.mutex);
    --g.inside;
    if (g.forks > 0) g.changed->notify_all();
}

bool g_registered = false;
PyObject* hook_state();

// One failure must not keep the rest of the child's state held: each is reported and the next
// one still runs, as the interpreter does with its own fork hooks.
void report(PyObject* what) {
    if (PyErr_Occurred()) PyErr_WriteUnraisable(what);
}

// A lock that the forking thread itself holds stays as it is: that thread goes on in the child
// and releases it when it leaves its block. Every other holder is gone.
void make_free(PyObject* lock) {
    if (held_by_this_thread(lock) != 0) return;  // this thread's, or an error to report
    PyObject* r = PyObject_CallMethod(lock, "_at_fork_reinit", nullptr);
    Py_XDECREF(r);
}

// `each` on every item of a snapshot of `items` (a lock's reinit runs no Python code, but a
// callable may register more), each failure reported apart.
template <class Each> void for_each_item(PyObject* items, PyObject* state, Each&& each) {
    PyObject* snapshot = PySequence_List(items);
    if (!snapshot) return report(state);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot); ++i) {
        each(PyList_GET_ITEM(snapshot, i));
        report(PyList_GET_ITEM(snapshot, i));
    }
    Py_DECREF(snapshot);
}

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// Seconds left of the fork's bound; in double, so that any limit, however large, is safe.
double seconds_left(Clock::time_point started, double limit) {
    return limit - Seconds(Clock::now() - started).count();
}

// --- Ctrl-C during a fork's waits ---------------------------------------------------------------

// How often a wait on the main thread looks for a Ctrl-C: it takes the GIL back to do so, for
// moments.
constexpr double kLookEvery = 0.02;
// The longest a wait sleeps in one go, whatever the bound (a wait of a duration that the clock
// cannot hold would overflow).
constexpr double kLongestSleep = 3600.0;

// Only the main thread runs signal handlers, so only a fork from it can meet one in its hooks.
struct Interrupt {
    bool watched = false;
    bool came = false;

    // Whether SIGINT came, taking it back from the interpreter so that its handler does not run
    // here. Call with the GIL held.
    bool look() {
        if (watched && !came && PyOS_InterruptOccurred()) came = true;
        return came;
    }
};

// SIGINT's handler, as the interpreter runs it for a signal that came: with the signal's number
// and the frame under way; its exception is raised there.
int run_sigint_handler(void*) {
    PyObject* signal = PyImport_ImportModule("signal");
    PyObject* handler = signal ? PyObject_CallMethod(signal, "getsignal", "i", SIGINT) : nullptr;
    Py_XDECREF(signal);
    if (!handler) return -1;
    // SIG_IGN and SIG_DFL (and None: a handler not set from Python) run nothing here, as a
    // signal tripped under them would not.
    PyObject* result = Py_None;
    Py_INCREF(result);
    if (PyCallable_Check(handler)) {
        PyObject* frame = reinterpret_cast<PyObject*>(PyEval_GetFrame());
        Py_DECREF(result);
        result = PyObject_CallFunction(handler, "iO", SIGINT, frame ? frame : Py_None);
    }
    Py_DECREF(handler);
    if (!result) return -1;
    Py_DECREF(result);
    return 0;
}

// After every other hook of the parent (and before the first bytecode after os.fork()), SIGINT's
// handler is made to run, where an error reaches the program. `armed` holds the pid of the process
// that forked, once: the child, which the signal never reached, has the hook too, and runs it when
// it forks in turn.
PyObject* interrupt_once_forked(PyObject* armed, PyObject*) {
    const long pid = PyLong_AsLong(PyList_GET_ITEM(armed, 0));
    if (pid != static_cast<long>(getpid())) Py_RETURN_NONE;
    if (PyList_SetItem(armed, 0, PyLong_FromLong(0)) < 0) return nullptr;
    // The signal wrote its number to the wakeup fd (asyncio's) when it came: tripping it again
    // would write it twice, and asyncio would run its handler twice. A pending call runs the
    // handler at the same moment and writes nothing; the wakeup fd stays as its owner set it
    // (none can be put back whole: its warn_on_full_buffer cannot be read). Only with the
    // interpreter's queue of pending calls full is the signal tripped again instead.
    if (Py_AddPendingCall(run_sigint_handler, nullptr) < 0) PyErr_SetInterruptEx(SIGINT);
    Py_RETURN_NONE;
}

PyMethodDef interrupt_def = {"_interrupt_once_forked", interrupt_once_forked, METH_NOARGS,
                             "Trips SIGINT again once a fork that it cut short is made."};

// Registered now, at the fork, so that it comes after every `after_in_parent` hook, those
// registered after the package's included. Each fork that a Ctrl-C cut short adds one to the
// interpreter's list, armed for that fork only: a few bytes for each such Ctrl-C.
void interrupt_in_parent_once_forked(PyObject* state) {
    PyObject* pid = PyLong_FromLong(static_cast<long>(getpid()));
    PyObject* armed = pid ? PyList_New(1) : nullptr;
    if (!armed) {
        Py_XDECREF(pid);
        return report(state);
    }
    PyList_SET_ITEM(armed, 0, pid);
    PyObject* hook = PyCFunction_New(&interrupt_def, armed);
    Py_DECREF(armed);
    PyObject* os = hook ? PyImport_ImportModule("os") : nullptr;
    PyObject* reg = os ? PyObject_GetAttrString(os, "register_at_fork") : nullptr;
    PyObject* args = reg ? PyTuple_New(0) : nullptr;
    PyObject* kwargs = args ? Py_BuildValue("{s:O}", "after_in_parent", hook) : nullptr;
    PyObject* r = kwargs ? PyObject_Call(reg, args, kwargs) : nullptr;
    Py_XDECREF(r);
    Py_XDECREF(kwargs);
    Py_XDECREF(args);
    Py_XDECREF(reg);
    Py_XDECREF(os);
    Py_XDECREF(hook);
    report(state);
}

// --- The gate's wait ----------------------------------------------------------------------------

// Closes the gate, then waits without the GIL until every thread inside a scope is out, forking
// threads excepted, until the limit, or until a Ctrl-C. Whether they are out.
bool wait_for_calls(Clock::time_point started, double limit, Interrupt& interrupt) {
    Gate& g = gate();
    auto out = [&] { return g.inside <= g.forking_inside; };
    PyThreadState* saved = PyEval_SaveThread();
    std::unique_lock<std::mutex> lock(*g.mutex);
    ++g.forks;
    if (t_depth > 0) ++g.forking_inside;
    g.changed->notify_all();  // another fork may be waiting for this thread's scope
    for (;;) {
        if (out()) break;
        const double left = seconds_left(started, limit);
        if (left <= 0) break;
        const double sleep = std::min(left, interrupt.watched ? kLookEvery : kLongestSleep);
        if (g.changed->wait_for(lock, Seconds(sleep), out) || !interrupt.watched) continue;
        // Never the GIL with the gate's mutex held: a thread that has the GIL may be waiting
        // for that mutex to enter.
        lock.unlock();
        PyEval_RestoreThread(saved);
        const bool came = interrupt.look();
        saved = PyEval_SaveThread();
        lock.lock();
        if (came) break;
    }
    const bool over = out();
    lock.unlock();
    PyEval_RestoreThread(saved);
    return over;
}

// --- Other libraries' locks held over a fork ----------------------------------------------------

// "module.attribute...", the name of the lock at `path`.
py::str path_name(PyObject* path) {
    return py::str(".").attr("join")(py::handle(path));
}

// The object that `path` (module, attribute, ...) names now, to its `depth`-th item; nullptr,
// with no error set, where the module is not imported or has no such attribute.
PyObject* find_in(PyObject* path, Py_ssize_t depth) {
    PyObject* found = PyImport_GetModule(PyTuple_GET_ITEM(path, 0));
    for (Py_ssize_t i = 1; found && i < depth; ++i) {
        PyObject* next = PyObject_GetAttr(found, PyTuple_GET_ITEM(path, i));
        Py_DECREF(found);
        found = next;
    }
    if (!found && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    return found;
}

// The lock that `path` names now. A plain lock of the interpreter's is put behind one that notes
// its holder, in its place, first: the two share the one lock, so that a caller still holding
// the plain one is still excluded, and nothing is waited for.
PyObject* find_lock(PyObject* path) {
    const Py_ssize_t depth = PyTuple_GET_SIZE(path);
    PyObject* lock = find_in(path, depth);
    if (!lock || depth < 2) return lock;
    PyObject* thread = PyImport_GetModule(py::str("_thread").ptr());
    PyObject* plain = thread ? PyObject_GetAttrString(thread, "LockType") : nullptr;
    Py_XDECREF(thread);
    const bool is_plain = plain && Py_IS_TYPE(lock, reinterpret_cast<PyTypeObject*>(plain));
    Py_XDECREF(plain);
    PyErr_Clear();  // no `_thread`: nothing to put in place
    if (!is_plain) return lock;
    PyObject* owner = find_in(path, depth - 1);
    PyObject* noting = owner ? detail::lock_noting_holder(lock) : nullptr;
    if (noting && PyObject_SetAttr(owner, PyTuple_GET_ITEM(path, depth - 1), noting) == 0) {
        Py_DECREF(lock);
        lock = Py_NewRef(noting);
    }
    PyErr_Clear();  // left as it was: the plain lock serves as before
    Py_XDECREF(noting);
    Py_XDECREF(owner);
    return lock;
}

enum class Took { Taken, Missed, Own };

// Takes `lock` without blocking, again and again, sleeping without the GIL in between: the
// holder needs the GIL to finish its load, and a blocking `acquire` would run signal handlers
// inside the fork's hook, where their errors could only be reported, never raised. The holder
// keeps it for milliseconds, so a short pause costs a fork little. A lock that this thread holds
// (a signal handler that forks in the middle of a load) is its own: not waited for.
Took take(PyObject* lock, Clock::time_point started, double limit, Interrupt& interrupt) {
    const int own = held_by_this_thread(lock);
    if (own > 0) return Took::Own;
    if (own < 0) report(lock);
    auto pause = std::chrono::microseconds(50);
    for (;;) {
        PyObject* r = PyObject_CallMethod(lock, "acquire", "O", Py_False);
        if (!r) return Took::Missed;
        const int got = PyObject_IsTrue(r);
        Py_DECREF(r);
        if (got != 0) return got > 0 ? Took::Taken : Took::Missed;
        const double left = seconds_left(started, limit);
        if (left <= 0 || interrupt.look()) return Took::Missed;
        PyThreadState* saved = PyEval_SaveThread();
        std::this_thread::sleep_for(std::min<Seconds>(pause, Seconds(left)));
        PyEval_RestoreThread(saved);
        pause = std::min(pause * 2, std::chrono::microseconds(2000));
    }
}

// Takes the locks in registration order; the paths of those it could not take. What was taken
// and what not is kept under the thread's id for the `after` hooks, which run on the same
// thread. After a Ctrl-C, each is tried once.
py::list take_held_locks(PyObject* state, Clock::time_point started, double limit,
                         Interrupt& interrupt) {
    py::list missed_paths;
    PyObject* paths = PySequence_List(PyTuple_GET_ITEM(state, kHeld));
    if (!paths) {
        report(state);
        return missed_paths;
    }
    PyObject* taken = PyList_New(0);
    PyObject* missed = PyList_New(0);
    PyObject* record = taken && missed ? PyTuple_Pack(2, taken, missed) : nullptr;
    PyObject* key = PyLong_FromUnsignedLong(PyThread_get_thread_ident());
    if (!record || !key || PyDict_SetItem(PyTuple_GET_ITEM(state, kTaken), key, record) < 0) {
        report(state);
        Py_XDECREF(key);
        Py_XDECREF(record);
        Py_XDECREF(taken);
        Py_XDECREF(missed);
        Py_DECREF(paths);
        return missed_paths;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(paths); ++i) {
        PyObject* path = PyList_GET_ITEM(paths, i);
        PyObject* lock = find_lock(path);
        if (lock) {
            const Took took = take(lock, started, interrupt.came ? 0.0 : limit, interrupt);
            report(lock);
            if (took != Took::Own && PyList_Append(took == Took::Taken ? taken : missed, lock) < 0)
                report(path);
            if (took == Took::Missed && PyList_Append(missed_paths.ptr(), path) < 0) report(path);
            Py_DECREF(lock);
        }
        report(path);
    }
    Py_DECREF(key);
    Py_DECREF(record);
    Py_DECREF(taken);
    Py_DECREF(missed);
    Py_DECREF(paths);
    return missed_paths;
}

// After the fork, on the thread that forked: the locks it took are released, in the reverse
// order; in a child, those it could not take are made free, as their holders are gone there.
void give_back_held_locks(PyObject* state, bool in_child) {
    PyObject* key = PyLong_FromUnsignedLong(PyThread_get_thread_ident());
    if (!key) return report(state);
    PyObject* record = PyDict_GetItemWithError(PyTuple_GET_ITEM(state, kTaken), key);
    Py_XINCREF(record);
    if (record && PyDict_DelItem(PyTuple_GET_ITEM(state, kTaken), key) < 0) report(state);
    Py_DECREF(key);
    if (!record) return report(state);
    PyObject* taken = PyTuple_GET_ITEM(record, 0);
    for (Py_ssize_t i = PyList_GET_SIZE(taken) - 1; i >= 0; --i) {
        Py_XDECREF(PyObject_CallMethod(PyList_GET_ITEM(taken, i), "release", nullptr));
        report(PyList_GET_ITEM(taken, i));
    }
    if (in_child) for_each_item(PyTuple_GET_ITEM(record, 1), state, make_free);
    Py_DECREF(record);
}

// Runs each registered function in turn: one's error is reported, and the next runs all the same.
void run_each(const std::vector<void (*)()>& functions, PyObject* state) {
    for (auto function : functions) {
        try {
            function();
        } catch (...) {
            set_error_from_current_exception();
            report(state);
        }
    }
}

// The gate's warning that a fork went on before what it waited for was over, naming what.
// Whether it raised KeyboardInterrupt: a Ctrl-C that came while it ran the caller's logging.
bool warn(PyObject* state, double waited, bool calls_over, const py::list& missed_paths,
          bool interrupted) {
    py::handle holder = PyTuple_GET_ITEM(state, kWarn);
    if (PyList_GET_SIZE(holder.ptr()) == 0) return false;
    py::object warn = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(holder.ptr(), 0));
    try {
        py::list what;
        if (!calls_over) what.append(py::str("calls that other threads had in flight"));
        for (py::handle path : missed_paths)
            what.append(
                py::str("the lock {}, which another thread held").format(path_name(path.ptr())));
        warn(
            py::str("A fork went on after waiting {:.2f} s for {}{}; the child may find what "
                    "those threads were doing half done")
                .format(waited, py::str(" and ").attr("join")(what),
                        interrupted ? ", cut short by Ctrl-C (raised once the fork is made)" : ""));
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyboardInterrupt)) return true;
        e.restore();
        report(warn.ptr());
    }
    return false;
}

// --- The hooks -----------------------------------------------------------------------------------

// Closes the gate, then waits until every thread inside a scope is out, forking threads
// excepted, or until the limit. New entrants wait meanwhile: calls that keep coming cannot keep
// the fork waiting. Only then are the other libraries' locks taken: a call inside the gate may
// need one of them to finish, while what holds one of them is outside the gate, so that taking
// them first could only keep the gate from emptying. Both waits share one bound, and a Ctrl-C
// ends both: the fork goes on, and the parent raises it once os.fork() returns.
PyObject* before_fork(PyObject* state, PyObject*) {
    const double limit = g_wait_limit;
    const Clock::time_point started = Clock::now();
    Interrupt interrupt{on_main_thread()};
    t_forking = true;
    const bool calls_over = wait_for_calls(started, limit, interrupt);
    const py::list missed = take_held_locks(state, started, calls_over ? limit : 0.0, interrupt);
    const double waited = Seconds(Clock::now() - started).count();
    run_each(waits_once_calls_are_over(), state);
    bool raised = false;
    if (!calls_over || py::len(missed) > 0)
        raised = warn(state, waited, calls_over, missed, interrupt.came);
    // A handler that ran in the caller's logging above has raised already: it is raised again,
    // as it would have been had the signal come a moment later.
    if (interrupt.look() || raised) interrupt_in_parent_once_forked(state);
    Py_RETURN_NONE;
}

PyObject* after_fork_in_parent(PyObject* state, PyObject*) {
    give_back_held_locks(state, false);
    Gate& g = gate();
    std::lock_guard<std::mutex> lock(*g.mutex);
    --g.forks;
    if (t_depth > 0) --g.forking_inside;
    t_forking = false;
    g.changed->notify_all();
    Py_RETURN_NONE;
}

PyObject* after_fork_in_child(PyObject* state, PyObject*) {
    Gate& g = gate();
    g.mutex = new std::mutex;
    g.changed = new std::condition_variable;
    g.inside = t_depth > 0 ? 1 : 0;
    g.forks = 0;
    g.forking_inside = 0;
    t_forking = false;
    run_each(native_resets(), state);
    for_each_item(PyTuple_GET_ITEM(state, kLocks), state, make_free);
    give_back_held_locks(state, true);
    for_each_item(PyTuple_GET_ITEM(state, kCallables), state,
                  [](PyObject* callable) { Py_XDECREF(PyObject_CallNoArgs(callable)); });
    Py_RETURN_NONE;
}

PyMethodDef before_def = {"_before_fork", before_fork, METH_NOARGS,
                          "Waits until no call into the models is in flight."};
PyMethodDef parent_def = {"_after_fork_in_parent", after_fork_in_parent, METH_NOARGS,
                          "Lets the calls that waited for the fork go on."};
PyMethodDef child_def = {"_after_fork_in_child", after_fork_in_child, METH_NOARGS,
                         "Makes the package's locks and process state fresh in a forked child."};

// Registered with the interpreter once per process, on first use.
PyObject* hook_state() {
    if (g_hook_state) return g_hook_state;
    py::object locks = py::module_::import("weakref").attr("WeakSet")();
    py::tuple state = py::make_tuple(locks, py::list(), py::list(), py::list(), py::dict());
    static_assert(kSlots == 5);
    py::object before = steal(PyCFunction_New(&before_def, state.ptr()));
    py::object parent = steal(PyCFunction_New(&parent_def, state.ptr()));
    py::object child = steal(PyCFunction_New(&child_def, state.ptr()));
    py::module_::import("os").attr("register_at_fork")(py::arg("before") = before,
                                                       py::arg("after_in_parent") = parent,
                                                       py::arg("after_in_child") = child);
    g_hook_state = state.ptr();
    g_registered = true;
    return g_hook_state;
}

}  // namespace

py::object fresh_in_child(py::object lock) {
    py::handle locks = PyTuple_GET_ITEM(hook_state(), kLocks);
    locks.attr("add")(lock);
    return lock;
}

void in_child(void (*reset)()) {
    hook_state();
    auto& resets = native_resets();
    // A module body that runs again (after a failed import) registers its reset again.
    if (std::find(resets.begin(), resets.end(), reset) == resets.end()) resets.push_back(reset);
}

void held_over_fork(py::tuple path) {
    py::list held = py::reinterpret_borrow<py::list>(PyTuple_GET_ITEM(hook_state(), kHeld));
    // A plain lock is put behind one that notes its holder now, before the library takes it
    // again (a fork does it too, for a module imported later or a lock put in place since).
    py::object lock = py::reinterpret_steal<py::object>(find_lock(path.ptr()));
    if (PyErr_Occurred()) throw py::error_already_set();
    // A module body that runs again (after a failed import) registers its locks again.
    if (held.contains(path)) return;
    held.append(path);
}

void in_child(py::object callable) {
    py::handle callables = PyTuple_GET_ITEM(hook_state(), kCallables);
    if (PyList_Append(callables.ptr(), callable.ptr()) < 0) throw py::error_already_set();
}

void before_fork_once_calls_are_over(void (*wait)()) {
    hook_state();
    auto& waits = waits_once_calls_are_over();
    if (std::find(waits.begin(), waits.end(), wait) == waits.end()) waits.push_back(wait);
}

NoForkDuring::NoForkDuring() {
    if (t_depth > 0) {
        ++t_depth;
        return;
    }
    // The hooks are in place before the first scope: a fork can only wait for what it knows.
    if (!g_registered) hook_state();
    go_in();
    t_depth = 1;
}

NoForkDuring::~NoForkDuring() {
    if (--t_depth == 0) go_out();
}

ForkMayGoOn::ForkMayGoOn() : depth_(t_depth) {
    if (depth_ == 0) return;
    t_depth = 0;
    go_out();
}

ForkMayGoOn::~ForkMayGoOn() {
    if (depth_ == 0) return;
    go_in();
    t_depth = depth_;
}

InScopeOfCaller::InScopeOfCaller() : depth_(t_depth), pid_(getpid()) {
    ++t_depth;
}

InScopeOfCaller::~InScopeOfCaller() {
    t_depth = depth_;
    // Forked from inside the work: the child counts this thread as inside, and it is the only
    // scope the child knows of.
    if (depth_ == 0 && getpid() != pid_) go_out();
}

void fork_gate_warns_with(py::object warn) {
    py::list holder = py::reinterpret_borrow<py::list>(PyTuple_GET_ITEM(hook_state(), kWarn));
    if (PyList_SetSlice(holder.ptr(), 0, PY_SSIZE_T_MAX, nullptr) < 0)
        throw py::error_already_set();
    holder.append(warn);
}

double fork_wait_limit() {
    return g_wait_limit;
}

double set_fork_wait_limit(double seconds) {
    return std::exchange(g_wait_limit, seconds);
}

}  // namespace mivo::rt
