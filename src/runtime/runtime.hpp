// The bridge between the interpreter and the module bodies of the package.
//
// Module bodies are written against this header only. It gives them:
//  - `Module`: the namespace of the module being executed, with import helpers and late-bound
//    global lookup;
//  - `ClassBuilder`: classes made the way a class statement makes them (metaclass `__prepare__`,
//    ordered namespace, `__classcell__` for `super()`), so ABCMeta, enums and dataclasses work;
//  - native functions that look like Python functions to `inspect` (real code object, defaults,
//    annotations, attribute dict), optionally coroutine functions driven by C++20 coroutines;
//  - one conversion of C++ exceptions into Python errors, used at every entry point.
//
// The runtime knows nothing about PII.
#pragma once

#include "runtime/pch.hpp"

#include <exception>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <vector>

namespace mivo::rt {

namespace py = pybind11;

// ---------------------------------------------------------------------------------------------
// Errors

// Converts the exception being handled into the Python error indicator. Call it from a catch
// block only. Python errors pass through unchanged; the forced unwinding that ends a thread at
// interpreter exit is rethrown, never swallowed.
void set_error_from_current_exception();

// True when `e` would be caught by `except Exception` (so not KeyboardInterrupt, SystemExit,
// GeneratorExit, or asyncio's CancelledError, which derives from BaseException).
bool is_exception(const py::error_already_set& e);

// Owns a new reference returned by the C API, or throws the error it set.
inline py::object steal(PyObject* o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// The truth value of `o`, as `bool(o)` gives it; errors raised by `__bool__` propagate.
inline bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// `item in container`, with the interpreter's fallback to iteration; errors propagate.
inline bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `format(value, spec)`.
inline py::str format(py::handle value, const char* spec = "") {
    PyObject* s = PyObject_Format(value.ptr(), py::str(spec).ptr());
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// Refuses anything but a str (or a subclass) for the parameter `parameter` of `function`, with
// the TypeError the interpreter's own str-only functions give ("f() argument 'text' must be
// str, not bytes"): text entry points check it before any work. Returns the plain str value: a
// subclass (numpy.str_, pandas' values) is copied without calling its `__str__`, since spaCy and
// the rewrite take exact str only.
inline py::str require_str(py::handle value, const char* function, const char* parameter) {
    if (!PyUnicode_Check(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str, not %.200s", function,
                     parameter, Py_TYPE(value.ptr())->tp_name);
        throw py::error_already_set();
    }
    PyObject* plain = PyUnicode_FromObject(value.ptr());
    if (!plain) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(plain);
}

// `text` with each surrogate code point (what `surrogateescape` decoding leaves of bytes that
// were not UTF-8) replaced by U+FFFD, one for one, so that offsets into the result are offsets
// into `text`: tokenizers and UTF-8 encoders refuse surrogates. `text` itself when it holds none
// or is not a str.
py::object without_surrogates(py::handle text);

// Holds a Python lock for a C++ scope, as `with lock:` holds it: `acquire` on construction (the
// GIL is free while the thread waits its turn), `release` on destruction. An error from the
// release reaches the caller, unless the scope is already left by an error of its own, which
// stays the one raised (the release's is then reported as unraisable: C++ carries one exception
// at a time).
//
// The thread that holds it is noted (a plain lock cannot tell): a fork from that thread, by a
// signal handler that runs inside the scope, leaves the lock held in the child, where the scope
// ends and releases it.
void note_holding(PyObject* lock);
void note_released(PyObject* lock);

class Holding {
public:
    explicit Holding(py::object lock)
        : lock_(std::move(lock)), unwinding_(std::uncaught_exceptions()) {
        lock_.attr("acquire")();
        note_holding(lock_.ptr());
    }
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;
    ~Holding() noexcept(false) {
        note_released(lock_.ptr());
        PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
        if (r) {
            Py_DECREF(r);
            return;
        }
        if (std::uncaught_exceptions() == unwinding_) throw py::error_already_set();
        PyErr_WriteUnraisable(lock_.ptr());
    }

private:
    py::object lock_;
    int unwinding_;
};

// Whether this thread holds `lock`, as the lock's `_is_owned()` tells, or the notes of `Holding`
// scopes and of a library's lock put behind one that notes its holder (`held_over_fork`): 1 if it
// does, 0 if not or if nothing tells (a plain `threading.Lock` taken elsewhere, a caller's
// stand-in), -1 with the error set when asking failed. Raises no C++ exception, so that the fork
// hooks can use it in a child.
int held_by_this_thread(PyObject* lock);

// Whether this thread is the interpreter's main thread, the one that runs signal handlers (in a
// forked child, the thread that forked).
bool on_main_thread();

// Whether this thread is inside an import: it holds the lock that importlib takes for the whole
// import of a module (its private registry of those locks is read). The global import lock
// counts whoever holds it: it is held for moments only, unless a caller took it.
bool importing_here();

// A forked child has only the thread that forked: locks that other threads held stay held
// there. These make the package's process-wide state fresh in the child.
// Registers a `threading.Lock` or `RLock` to be made free in a forked child; returns it.
py::object fresh_in_child(py::object lock);
// Registers a function that resets C++ state in a forked child (run before the locks are made
// free), or a Python callable that resets Python state (run after). Run in registration order.
void in_child(void (*reset)());
void in_child(py::object callable);
// Registers a function that a fork runs, with the GIL held, once the gate's wait is over (no
// call in flight): for threads of a library's own that go on after the calls that used them
// return.
void before_fork_once_calls_are_over(void (*wait)());

// A lock of another library that it holds while it loads something lazily (its data, under
// which it imports modules) and that it never makes fresh in a child: a fork while another
// thread holds it gives a child whose first turn on it never comes. A fork takes it, once the
// gate is closed and the calls in flight are out, and releases it on both sides, so that no
// child starts with a load half done. `path` is (module name, attribute, ...): the lock is
// found at each fork as `sys.modules[module].attribute...`, and skipped while that module is not
// imported. The wait shares the gate's bound; a lock that stays held past it is made free in the
// child. A lock that the forking thread holds is its own: neither waited for nor made free. A
// plain `threading.Lock` cannot tell its holder, so it is put, in its place, behind an object
// that notes who holds it (at registration, and at a fork that finds it there): the library
// goes on taking the same lock, with the same semantics.
void held_over_fork(py::tuple path);

// The fork gate. A fork cannot make a library's own state fresh in the child: a module that
// another thread was importing stays half imported there, and a native mutex that another
// thread held (blis's memory pool under spaCy, say) stays held for good. So a fork first waits,
// with the GIL released, until no thread is inside a `NoForkDuring` scope (the forking thread's
// own scopes aside), and threads that reach one meanwhile wait until the fork is over. Scopes
// nest on a thread, and a thread that forks from inside one does not wait for itself.
//
// The wait is bounded (`fork_wait_limit`): a call in flight may itself wait for a thread that is
// held at the closed gate (a lock of the caller's), and a fork must not hang on that. Past the
// limit the fork goes on, and the callable given to `fork_gate_warns_with` hears of it.
class NoForkDuring {
public:
    NoForkDuring();
    NoForkDuring(const NoForkDuring&) = delete;
    NoForkDuring& operator=(const NoForkDuring&) = delete;
    ~NoForkDuring();
};

// Inside `NoForkDuring` scopes: a stretch that only waits for something outside the process (a
// remote answer) lets a fork go on meanwhile. At its end the thread goes back in, after a fork
// that is under way.
class ForkMayGoOn {
public:
    ForkMayGoOn();
    ForkMayGoOn(const ForkMayGoOn&) = delete;
    ForkMayGoOn& operator=(const ForkMayGoOn&) = delete;
    ~ForkMayGoOn();

private:
    int depth_;
};

// On a thread that does work for another one, which waits inside a `NoForkDuring` scope until
// the work is done: the scopes that the work enters count as the waiting thread's. A fork waits
// for the work as it waits for the caller, and the work never queues at a gate that a fork under
// way has closed (that fork would wait for the caller, and the caller for the work).
class InScopeOfCaller {
public:
    InScopeOfCaller();
    InScopeOfCaller(const InScopeOfCaller&) = delete;
    InScopeOfCaller& operator=(const InScopeOfCaller&) = delete;
    ~InScopeOfCaller();

private:
    int depth_;
    long pid_;
};

// `warn(message)` is called (with a message that names no data) when a fork stops waiting for
// the calls in flight; the latest one given counts.
void fork_gate_warns_with(py::object warn);
// How long a fork waits for the calls in flight, in seconds; setting it returns the old value.
double fork_wait_limit();
double set_fork_wait_limit(double seconds);

// A new list of the items of `iterable`, as `list(iterable)` makes it. (py::list(obj) does not
// copy an object that already is a list.)
inline py::list new_list(py::handle iterable) {
    PyObject* l = PySequence_List(iterable.ptr());
    if (!l) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(l);
}

// `deepcopy(obj)`, where `deepcopy` is the interpreter's `copy.deepcopy`: lists, dicts, tuples,
// atoms and plain class instances are copied natively, with the result and memo the function
// would give; everything else goes through `deepcopy` itself. Any other callable is just called.
py::object deep_copy(py::handle obj, py::handle deepcopy);

// What the interpreter calls a callable in its own TypeErrors ("f()", "C.m()"); private API,
// since the message must match what Python gives for the same call.
py::str function_str(py::handle callable);

// The dict's version tag, which changes with every change to it: how a cache built from a dict
// tells it is still current without walking it (private layout, fixed for CPython 3.11).
uint64_t dict_version(PyObject* dict);

// The scope of an `except` block: makes a caught error the exception being handled, so that
// errors raised meanwhile carry it as their `__context__`.
class Handling {
public:
    explicit Handling(const py::error_already_set& e) : previous_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(e.value().ptr());
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;
    ~Handling() {
        PyErr_SetHandledException(previous_);
        Py_XDECREF(previous_);
    }

private:
    PyObject* previous_;
};

// `raise type(message) from cause`, inside the handler of `cause`.
[[noreturn]] void raise_from(PyObject* type, py::handle message,
                             const py::error_already_set& cause);

// ---------------------------------------------------------------------------------------------
// Ctrl-C during work that must not be cut anywhere
//
// SIGINT's Python handler runs on the main thread at its next check between two bytecodes,
// wherever that falls. Inside the initialization of a native module, pybind11 turns the
// KeyboardInterrupt into ImportError("initialization failed"), which libraries read as "not
// installed", and the module, its types half registered, cannot be imported again in the
// process; elsewhere a library may turn it into another error, or swallow it.

// A callable run by reference: the caller waits until it returns.
struct Body {
    void (*call)(void*);
    void* callable;

    template <class F> static Body of(F& f) {
        using Callable = std::remove_reference_t<F>;
        return Body{[](void* c) { (*static_cast<Callable*>(c))(); },
                    const_cast<void*>(static_cast<const void*>(&f))};
    }
};

// Runs `body`. On the main thread, while a Python callable handles SIGINT, the handler is
// watched for the duration: a module imported meanwhile is imported whole, with the handler held
// back until the import is complete (a second SIGINT meanwhile runs it at once, for both), and
// an exception that the handler raised reaches the caller as it was raised, even where a library
// turned it into another error or swallowed it (then once `body` is over). Elsewhere, and inside
// a watch already, `body` just runs.
void watch_interruptions(Body body);
template <class F> void watching_interruptions(F&& body) {
    watch_interruptions(Body::of(body));
}

// Runs `body` with SIGINT's handler held back, inside a watch on the main thread: a Ctrl-C that
// comes meanwhile is handled once `body` is over (its exception then replaces any of `body`'s).
void hold_back_interruptions(Body body);
template <class F> void holding_back_interruptions(F&& body) {
    hold_back_interruptions(Body::of(body));
}

// Raises the interruption behind `caught`, if any: the exception that SIGINT's handler raised
// during the watch under way, or a KeyboardInterrupt or SystemExit among the causes and contexts
// of `caught` (an ImportError that an interrupted import became is that interruption), short of
// the exception this thread is handling (the caller's own, from before). Returns when there is
// none: a handler that only catches what a library raises calls it first, so that no fallback or
// "not installed" is decided on an interruption.
void rethrow_interruption(const py::error_already_set& caught);

// Raises the exception that SIGINT's handler raised during the watch under way, if any: called
// before a result is cached, so that nothing computed under an interruption is kept.
void raise_if_interrupted();

// Raises KeyboardInterrupt in each of these threads (by `PyThread_get_thread_ident`) at its next
// bytecode, and from then on in every `rethrow_interruption` and `raise_if_interrupted` inside a
// body that `watch_interruptions` began before this call, on any thread: for the work of a
// process that is leaving, which must end, not fall back or be kept. Native code between two
// bytecodes goes on until it calls back into Python.
void interrupt_threads(const std::vector<unsigned long>& threads);

// ---------------------------------------------------------------------------------------------
// Signatures

enum class Kind { PositionalOnly, PositionalOrKeyword, VarPositional, KeywordOnly, VarKeyword };

// One parameter of a native function. A parameter without a default is required.
struct Arg {
    std::string name;
    Kind kind = Kind::PositionalOrKeyword;
    py::object default_value;
    py::object annotation;

    Arg(const char* n) : name(n) {}  // NOLINT: implicit, so a Sig reads like a parameter list
    template <class T> Arg(const char* n, T&& def) : name(n) {
        if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>)
            default_value = py::reinterpret_borrow<py::object>(def);
        else
            default_value = py::cast(std::forward<T>(def));
    }

    Arg ann(py::object a) && {
        annotation = std::move(a);
        return std::move(*this);
    }
    Arg kwonly() && {
        kind = Kind::KeywordOnly;
        return std::move(*this);
    }
    Arg posonly() && {
        kind = Kind::PositionalOnly;
        return std::move(*this);
    }
};

inline Arg star_args(const char* name = "args") {
    Arg a(name);
    a.kind = Kind::VarPositional;
    return a;
}
inline Arg star_kwargs(const char* name = "kwargs") {
    Arg a(name);
    a.kind = Kind::VarKeyword;
    return a;
}

// A parameter list in Python order: positional-only, positional-or-keyword, *args,
// keyword-only, **kwargs. The bound values reach the implementation in the order of the code
// object's `co_varnames`: positional parameters, keyword-only parameters, then the `*args`
// tuple and the `**kwargs` dict.
struct Sig {
    std::vector<Arg> params;
    py::object returns;

    Sig(std::initializer_list<Arg> p) : params(p) {}
    Sig ret(py::object r) && {
        returns = std::move(r);
        return std::move(*this);
    }
};

// ---------------------------------------------------------------------------------------------
// Calls

// The bound arguments of one call, in signature order (`*args` as a tuple, `**kwargs` as a
// dict), plus what the implementation needs to behave like Python code: its module's globals,
// read at each use, and the class cell for `super()`.
class Args {
public:
    Args(PyObject* function, PyObject* const* slots, size_t n)
        : fn_(function), slots_(slots), n_(n) {}

    py::handle operator[](size_t i) const { return slots_[i]; }
    size_t size() const { return n_; }
    py::handle self() const { return slots_[0]; }
    py::handle function() const { return fn_; }

    // A module-level name looked up now, falling back to builtins; NameError when absent.
    py::object global(const char* name) const;
    py::dict globals() const;
    // super(__class__, self) for the class the function was defined in.
    py::object super() const;
    // The object attached to the function when it was made (None when nothing was attached).
    py::handle data() const;

protected:
    PyObject* fn_;
    PyObject* const* slots_;
    size_t n_;
};

// Args that own their references, for coroutines whose bodies outlive the call.
class OwnedArgs : public Args {
public:
    explicit OwnedArgs(const Args& a);
    OwnedArgs(const OwnedArgs& o);
    OwnedArgs(OwnedArgs&& o) noexcept;
    OwnedArgs& operator=(const OwnedArgs&) = delete;
    OwnedArgs& operator=(OwnedArgs&&) = delete;
    ~OwnedArgs();

    // Visits the references it owns, for the garbage collector.
    int traverse(visitproc visit, void* arg) const;

private:
    std::vector<PyObject*> refs_;
};

// ---------------------------------------------------------------------------------------------
// Native coroutines

class Task;

namespace detail {
struct Promise;
}

// The result type of a C++ coroutine that implements an `async def`. `co_await` on any Python
// awaitable works as `yield from` its `__await__` iterator; `co_return` a Python object.
//
// The garbage collector sees two things of a suspended body: its arguments (`OwnedArgs`) and
// the iterator it awaits. Any other Python reference held in the C++ frame across a `co_await`
// is one it cannot see, so a cycle through it (self -> pending task -> coroutine -> a local
// holding self) is never collected, where the same `async def` would be. Hence:
//  - make the awaitable in a statement of its own and `co_await std::move(it)` (or await a
//    handle into the arguments): the temporaries of a full expression live until its end, and
//    a `co_await` inside one would keep them across the suspension;
//  - before a `co_await`, release every other `py::object` local (scope it, or reset it), or
//    store the object where the collector sees it (an attribute of self), and read it again
//    after the await.
// Awaiting a named `py::object` does not compile, so that the hold is never kept by accident.
class Task {
public:
    using promise_type = detail::Promise;
    using handle_type = std::coroutine_handle<promise_type>;

    explicit Task(handle_type h) : h_(h) {}
    Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    Task& operator=(Task&&) = delete;
    ~Task();

    handle_type release() { return std::exchange(h_, {}); }

private:
    handle_type h_;
};

namespace detail {

struct Promise;

struct Awaiter {
    py::object awaitable;
    Promise* promise;

    bool await_ready();
    void await_suspend(std::coroutine_handle<>) noexcept {}
    py::object await_resume();
};

struct Promise {
    // The arguments of a body taking `OwnedArgs`: its copy in the coroutine frame, which the
    // compiler hands to this constructor. The coroutine object visits them for the garbage
    // collector, so that a cycle through an argument (self holding its own pending task) is
    // collected as it is for `async def`.
    const OwnedArgs* args = nullptr;

    Promise() = default;
    explicit Promise(const OwnedArgs& a) noexcept : args(&a) {}

    py::object result;
    std::exception_ptr error;
    // The `__await__` iterator the body is suspended on; owned, visited by the GC through the
    // coroutine object.
    PyObject* delegate = nullptr;
    py::object resume_value;
    bool resume_error = false;

    Task get_return_object() noexcept { return Task(Task::handle_type::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(py::object v) { result = std::move(v); }
    void unhandled_exception();

    Awaiter await_transform(py::handle awaitable) {
        return Awaiter{py::reinterpret_borrow<py::object>(awaitable), this};
    }
    Awaiter await_transform(py::object&& awaitable) { return Awaiter{std::move(awaitable), this}; }
    // A named object would stay in the frame, hidden from the collector: move it in.
    Awaiter await_transform(py::object& awaitable) = delete;
    Awaiter await_transform(const py::object& awaitable) = delete;

    ~Promise() { Py_CLEAR(delegate); }
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Functions

using Impl = py::object (*)(const Args&);
using CoImpl = Task (*)(OwnedArgs);

struct FunctionDef {
    const char* name;
    std::string qualname;
    Sig sig;
    Impl impl = nullptr;
    CoImpl coimpl = nullptr;  // set for `async def`
    const char* doc = nullptr;
    py::handle module;     // the module whose globals the body reads
    py::object classcell;  // for super(); may be empty
    py::object data;       // attached object; may be empty
};

py::object make_function(FunctionDef def);

// ---------------------------------------------------------------------------------------------
// Modules and classes

class ClassBuilder;

class Module {
public:
    explicit Module(py::handle module) : mod_(module) {}

    py::handle obj() const { return mod_; }
    py::dict dict() const;
    std::string name() const;

    void doc(const char* text);
    void set(const char* name, py::object value);
    // Module global, then builtins; NameError when absent.
    py::object get(const char* name) const;
    py::object operator[](const char* name) const { return get(name); }

    // `import name` (bound under its top-level name unless `as` is given).
    py::object import(const char* name, const char* as = nullptr);
    // `from module import a, b` with Python's submodule handling and ImportError text.
    void from(const char* module, std::initializer_list<const char*> names);
    // `from module import name as alias`.
    void from_as(const char* module, const char* name, const char* alias);

    // Evaluates a Python expression in this module's namespace: annotations read like the
    // source they stand for ("list[str] | None").
    py::object eval(const char* expr) const;

    py::object def(const char* name, Sig sig, Impl impl, const char* doc = nullptr);
    py::object def_async(const char* name, Sig sig, CoImpl impl, const char* doc = nullptr);

    ClassBuilder cls(const char* name, std::initializer_list<py::handle> bases,
                     py::dict keywords = py::dict());

private:
    py::handle mod_;
};

class ClassBuilder {
public:
    ClassBuilder(Module& m, const char* name, py::tuple bases, py::dict keywords);

    ClassBuilder& doc(const char* text);
    ClassBuilder& set(const char* name, py::object value);
    ClassBuilder& annotate(const char* name, py::object annotation);

    // Makes a method without binding it, e.g. to pass it through a decorator first.
    py::object method(const char* name, Sig sig, Impl impl, const char* doc = nullptr,
                      py::object data = py::object());
    py::object method_async(const char* name, Sig sig, CoImpl impl, const char* doc = nullptr,
                            py::object data = py::object());

    ClassBuilder& def(const char* name, Sig sig, Impl impl, const char* doc = nullptr) {
        return set(name, method(name, std::move(sig), impl, doc));
    }
    ClassBuilder& def_async(const char* name, Sig sig, CoImpl impl, const char* doc = nullptr) {
        return set(name, method_async(name, std::move(sig), impl, doc));
    }

    Module& module() { return m_; }
    py::object ns() const { return ns_; }

    // Calls the metaclass, binds the class in the module, and returns it.
    py::object finish();

private:
    Module& m_;
    std::string name_;
    py::tuple orig_bases_;
    py::tuple bases_;
    py::object meta_;
    py::object ns_;
    py::dict keywords_;
    py::object annotations_;
    py::object cell_;
    bool cell_used_ = false;
};

// ---------------------------------------------------------------------------------------------
// The package

struct ModuleEntry {
    const char* name;  // dotted name
    void (*body)(Module&);
    bool package;
};

struct PackageDef {
    const char* name;
    const char* doc;
    const ModuleEntry* modules;
    size_t count;
};

// The module init of the package's extension.
PyObject* init_package(const PackageDef* package);

}  // namespace mivo::rt
