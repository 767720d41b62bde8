// Native coroutines: a Python coroutine object that drives a C++20 coroutine.
//
// The C++ body suspends only at `co_await` on a Python awaitable, and the object then
// delegates to that awaitable's `__await__` iterator exactly as `yield from` does: what the
// iterator yields goes out to the event loop, `send` and `throw` go into it, and its return
// value or exception resumes the body. So asyncio's tasks, cancellation, `gather`, `wait_for`
// and `run_coroutine_threadsafe` treat it as they treat an `async def` coroutine.
#include "runtime/internal.hpp"

#include <frameobject.h>

#include <cxxabi.h>

namespace mivo::rt {

using detail::FunctionObject;
using detail::Promise;

namespace {

enum class State : char { Created, Suspended, Running, Finished };

struct CoroutineObject {
    PyObject_HEAD Task::handle_type h;
    PyObject* name;
    PyObject* qualname;
    PyObject* code;
    PyObject* globals;  // of the function, for `cr_frame`; NULL once the function was cleared
    PyObject* frame;    // `cr_frame`, made on first request
    PyObject* weakreflist;
    State state;
};

CoroutineObject* as_co(PyObject* o) {
    return reinterpret_cast<CoroutineObject*>(o);
}

// 1 with *result set, 0 when the attribute is missing, -1 on another error.
int get_optional_attr(PyObject* o, const char* name, PyObject** result) {
    *result = PyObject_GetAttrString(o, name);
    if (*result) return 1;
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

// Destroys the C++ frame, releasing what its locals hold.
void destroy_frame(CoroutineObject* co) {
    if (auto h = std::exchange(co->h, {})) h.destroy();
}

// The awaitable's iterator, as the interpreter's GET_AWAITABLE finds it.
PyObject* awaitable_iter(PyObject* o) {
    if (PyCoro_CheckExact(o)) return Py_NewRef(o);
    PyTypeObject* t = Py_TYPE(o);
    if (PyGen_CheckExact(o)) {
        PyObject* code = PyObject_GetAttrString(o, "gi_code");
        if (!code) return nullptr;
        bool iterable = reinterpret_cast<PyCodeObject*>(code)->co_flags & CO_ITERABLE_COROUTINE;
        Py_DECREF(code);
        if (iterable) return Py_NewRef(o);
    }
    unaryfunc getter = t->tp_as_async ? t->tp_as_async->am_await : nullptr;
    if (!getter) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                     t->tp_name);
        return nullptr;
    }
    PyObject* res = getter(o);
    if (!res) return nullptr;
    if (PyCoro_CheckExact(res)) {
        Py_DECREF(res);
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        return nullptr;
    }
    if (!PyIter_Check(res)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(res)->tp_name);
        Py_DECREF(res);
        return nullptr;
    }
    return res;
}

// Throws the pending exception into the delegate, as `gen.throw` does for `yield from`.
PySendResult throw_into_delegate(PyObject* delegate, PyObject** out) {
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        // Close the delegate first; the body then receives GeneratorExit, or the close error.
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyObject* close = nullptr;
        if (get_optional_attr(delegate, "close", &close) < 0) {
            Py_XDECREF(t), Py_XDECREF(v), Py_XDECREF(tb);
            return PYGEN_ERROR;
        }
        if (close) {
            PyObject* r = PyObject_CallNoArgs(close);
            Py_DECREF(close);
            if (!r) {
                Py_XDECREF(t), Py_XDECREF(v), Py_XDECREF(tb);
                return PYGEN_ERROR;
            }
            Py_DECREF(r);
        }
        PyErr_Restore(t, v, tb);
        return PYGEN_ERROR;
    }
    PyObject* meth = nullptr;
    {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        if (get_optional_attr(delegate, "throw", &meth) < 0) {
            Py_XDECREF(t), Py_XDECREF(v), Py_XDECREF(tb);
            return PYGEN_ERROR;
        }
        if (!meth) {
            PyErr_Restore(t, v, tb);
            return PYGEN_ERROR;
        }
        PyErr_NormalizeException(&t, &v, &tb);
        PyObject* ret = PyObject_CallFunctionObjArgs(meth, t, v, tb, nullptr);
        Py_DECREF(meth);
        Py_XDECREF(t), Py_XDECREF(v), Py_XDECREF(tb);
        if (ret) {
            *out = ret;
            return PYGEN_NEXT;
        }
    }
    PyObject* value = nullptr;
    if (PyErr_ExceptionMatches(PyExc_StopIteration) &&
        _PyGen_FetchStopIterationValue(&value) == 0) {
        *out = value;
        return PYGEN_RETURN;
    }
    return PYGEN_ERROR;
}

// Converts what ended the body into the error indicator. StopIteration cannot leave a
// coroutine as itself (it would read as a return), so it becomes RuntimeError, as in Python.
void raise_body_error(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (...) {
        set_error_from_current_exception();
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyErr_NormalizeException(&t, &v, &tb);
        if (tb) PyException_SetTraceback(v, tb);
        PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
        PyObject *t2, *v2, *tb2;
        PyErr_Fetch(&t2, &v2, &tb2);
        PyErr_NormalizeException(&t2, &v2, &tb2);
        Py_INCREF(v);
        PyException_SetCause(v2, v);
        PyException_SetContext(v2, v);
        Py_XDECREF(t);
        Py_XDECREF(tb);
        PyErr_Restore(t2, v2, tb2);
    }
}

// Takes one step of the delegate: what it yielded goes out to the caller (true); its return
// value or its error is handed to the body for its next resume (false).
bool delegate_yielded(CoroutineObject* co, PySendResult r, PyObject* v, PyObject** out) {
    Promise& p = co->h.promise();
    if (r == PYGEN_NEXT) {
        co->state = State::Suspended;
        *out = v;
        return true;
    }
    Py_CLEAR(p.delegate);
    if (r == PYGEN_RETURN)
        p.resume_value = py::reinterpret_steal<py::object>(v);
    else
        p.resume_error = true;
    return false;
}

// Resumes the body and keeps going while delegates finish at once. The body has been handed its
// resume value or error through the promise.
PySendResult run_body(CoroutineObject* co, PyObject** out) {
    for (;;) {
        Promise& p = co->h.promise();
        co->h.resume();
        if (co->h.done()) {
            co->state = State::Finished;
            PySendResult r;
            if (p.error) {
                raise_body_error(std::exchange(p.error, nullptr));
                r = PYGEN_ERROR;
            } else {
                *out = p.result ? p.result.release().ptr() : Py_NewRef(Py_None);
                r = PYGEN_RETURN;
            }
            PyObject *t, *v, *tb;
            PyErr_Fetch(&t, &v, &tb);
            destroy_frame(co);
            PyErr_Restore(t, v, tb);
            return r;
        }
        PyObject* v = nullptr;
        PySendResult r = PyIter_Send(p.delegate, Py_None, &v);
        if (delegate_yielded(co, r, v, out)) return r;
    }
}

// One step of the coroutine: send `arg` into it, or, when `throwing`, the pending exception.
PySendResult step(CoroutineObject* co, PyObject* arg, bool throwing, PyObject** out) {
    *out = nullptr;
    switch (co->state) {
    case State::Running:
        if (throwing) PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    case State::Finished:
        // Thrown in, the exception is replaced too, as the interpreter does for its coroutines
        // (close() never gets here).
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    case State::Created:
        if (throwing) {
            // Thrown in before it started: the body never runs, the exception goes back out.
            co->state = State::Finished;
            PyObject *t, *v, *tb;
            PyErr_Fetch(&t, &v, &tb);
            destroy_frame(co);
            PyErr_Restore(t, v, tb);
            return PYGEN_ERROR;
        }
        if (arg && arg != Py_None) {
            PyErr_SetString(PyExc_TypeError,
                            "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        break;
    case State::Suspended: {
        Promise& p = co->h.promise();
        co->state = State::Running;
        PyObject* v = nullptr;
        PySendResult r = throwing ? throw_into_delegate(p.delegate, &v)
                                  : PyIter_Send(p.delegate, arg ? arg : Py_None, &v);
        if (delegate_yielded(co, r, v, out)) return r;
        break;
    }
    }
    co->state = State::Running;
    PySendResult r;
    try {
        r = run_body(co, out);
    } catch (...) {
        // Only the forced unwinding of a thread at interpreter exit gets here.
        co->state = State::Finished;
        throw;
    }
    return r;
}

PyObject* set_stop_iteration(PyObject* value) {
    if (value == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
    } else {
        PyObject* e = PyObject_CallOneArg(PyExc_StopIteration, value);
        if (e) {
            PyErr_SetObject(PyExc_StopIteration, e);
            Py_DECREF(e);
        }
    }
    Py_DECREF(value);
    return nullptr;
}

PyObject* result_of(PySendResult r, PyObject* v) {
    if (r == PYGEN_NEXT) return v;
    if (r == PYGEN_RETURN) return set_stop_iteration(v);
    return nullptr;
}

PySendResult co_am_send(PyObject* self, PyObject* arg, PyObject** out) {
    return step(as_co(self), arg, false, out);
}

PyObject* co_send(PyObject* self, PyObject* arg) {
    PyObject* v;
    PySendResult r = step(as_co(self), arg, false, &v);
    return result_of(r, v);
}

PyObject* co_iternext(PyObject* self) {
    return co_send(self, Py_None);
}

PyObject* co_am_await(PyObject* self) {
    // A second awaiter would drive the same body and steal the first one's results; the
    // interpreter refuses an `await` on a coroutine that is suspended in one already.
    if (as_co(self)->state == State::Suspended) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    return Py_NewRef(self);
}

PyObject* co_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : nullptr;
    PyObject* tb = nargs > 2 ? args[2] : nullptr;
    if (tb == Py_None) tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    if (PyExceptionClass_Check(typ)) {
        PyErr_SetObject(typ, val ? val : Py_None);
        if (tb) {
            PyObject *t, *v, *oldtb;
            PyErr_Fetch(&t, &v, &oldtb);
            Py_XDECREF(oldtb);
            PyErr_Restore(t, v, Py_NewRef(tb));
        }
    } else if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        PyObject* own_tb = tb ? Py_NewRef(tb) : PyException_GetTraceback(typ);
        PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(typ))), Py_NewRef(typ), own_tb);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    PyObject* v;
    PySendResult r = step(as_co(self), nullptr, true, &v);
    return result_of(r, v);
}

PyObject* co_close(PyObject* self, PyObject*) {
    auto* co = as_co(self);
    switch (co->state) {
    case State::Created:
        co->state = State::Finished;
        destroy_frame(co);
        Py_RETURN_NONE;
    case State::Finished:
        Py_RETURN_NONE;
    case State::Running:
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    case State::Suspended:
        break;
    }
    PyErr_SetNone(PyExc_GeneratorExit);
    PyObject* v;
    PySendResult r = step(co, nullptr, true, &v);
    if (r == PYGEN_NEXT) {
        Py_DECREF(v);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (r == PYGEN_RETURN) {
        Py_DECREF(v);
        Py_RETURN_NONE;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration) ||
        PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

void co_finalize(PyObject* self) {
    auto* co = as_co(self);
    if (co->state == State::Finished || !co->h) return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    if (co->state == State::Created) {
        co->state = State::Finished;
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited",
                             co->qualname) < 0)
            PyErr_WriteUnraisable(self);
        destroy_frame(co);
    } else if (co->state == State::Suspended) {
        PyObject* r = co_close(self, nullptr);
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(self);
    }
    PyErr_Restore(t, v, tb);
}

int co_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* co = as_co(self);
    Py_VISIT(co->name);
    Py_VISIT(co->qualname);
    Py_VISIT(co->code);
    Py_VISIT(co->globals);
    Py_VISIT(co->frame);
    if (co->h) {
        const Promise& p = co->h.promise();
        Py_VISIT(p.delegate);
        if (p.args) {
            if (int r = p.args->traverse(visit, arg)) return r;
        }
    }
    return 0;
}

// In the order of the interpreter's gen_dealloc: weak references are cleared first, and the
// object is tracked again while its finalizer runs, so that a finalizer that resurrects it
// leaves it where the garbage collector sees it.
void co_dealloc(PyObject* self) {
    auto* co = as_co(self);
    PyObject_GC_UnTrack(self);
    if (co->weakreflist) PyObject_ClearWeakRefs(self);
    PyObject_GC_Track(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
    destroy_frame(co);
    Py_CLEAR(co->name);
    Py_CLEAR(co->qualname);
    Py_CLEAR(co->code);
    Py_CLEAR(co->globals);
    Py_CLEAR(co->frame);
    Py_TYPE(self)->tp_free(self);
}

PyObject* co_repr(PyObject* self) {
    return PyUnicode_FromFormat("<coroutine object %U at %p>", as_co(self)->qualname, self);
}

PyObject* co_get_running(PyObject* self, void*) {
    return PyBool_FromLong(as_co(self)->state == State::Running);
}

PyObject* co_get_suspended(PyObject* self, void*) {
    return PyBool_FromLong(as_co(self)->state == State::Suspended);
}

// The body's locals live in C++, so the frame shows none; it carries the function's code and
// globals, and is None once the coroutine has finished, as `inspect.getcoroutinestate` expects.
PyObject* co_get_frame(PyObject* self, void*) {
    auto* co = as_co(self);
    if (co->state == State::Finished) {
        Py_CLEAR(co->frame);
        Py_RETURN_NONE;
    }
    if (!co->frame) {
        PyObject* globals = co->globals ? Py_NewRef(co->globals) : PyDict_New();
        if (!globals) return nullptr;
        co->frame = reinterpret_cast<PyObject*>(PyFrame_New(
            PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(co->code), globals, nullptr));
        Py_DECREF(globals);
        if (!co->frame) return nullptr;
    }
    return Py_NewRef(co->frame);
}

PyObject* co_get_await(PyObject* self, void*) {
    auto* co = as_co(self);
    PyObject* d = co->h && co->state != State::Finished ? co->h.promise().delegate : nullptr;
    return Py_NewRef(d ? d : Py_None);
}

PyObject* co_get_name(PyObject* self, void*) {
    return Py_NewRef(as_co(self)->name);
}
PyObject* co_get_qualname(PyObject* self, void*) {
    return Py_NewRef(as_co(self)->qualname);
}
PyObject* co_get_code(PyObject* self, void*) {
    return Py_NewRef(as_co(self)->code);
}

PyMethodDef co_methods[] = {
    {"send", co_send, METH_O,
     "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(co_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next "
     "iterated value or raise StopIteration."},
    {"close", co_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef co_getset[] = {
    {"__name__", co_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", co_get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", co_get_running, nullptr, nullptr, nullptr},
    {"cr_await", co_get_await, nullptr, nullptr, nullptr},
    {"cr_suspended", co_get_suspended, nullptr, nullptr, nullptr},
    {"cr_frame", co_get_frame, nullptr, nullptr, nullptr},
    {"cr_code", co_get_code, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyAsyncMethods co_async = {co_am_await, nullptr, nullptr, co_am_send};

}  // namespace

namespace detail {

PyTypeObject CoroutineType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "mivo_privacy.native_coroutine";
    t.tp_basicsize = sizeof(CoroutineObject);
    t.tp_dealloc = co_dealloc;
    t.tp_as_async = &co_async;
    t.tp_repr = co_repr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = "A coroutine implemented in C++.";
    t.tp_traverse = co_traverse;
    t.tp_weaklistoffset = offsetof(CoroutineObject, weakreflist);
    t.tp_iternext = co_iternext;
    t.tp_methods = co_methods;
    t.tp_getset = co_getset;
    t.tp_finalize = co_finalize;
    return t;
}();

PyObject* make_coroutine(Task task, FunctionObject* fn) {
    auto* co = PyObject_GC_New(CoroutineObject, &CoroutineType);
    if (!co) return nullptr;
    co->h = task.release();
    co->name = Py_NewRef(fn->name);
    co->qualname = Py_NewRef(fn->qualname);
    co->code = Py_NewRef(fn->code);
    co->globals = Py_XNewRef(fn->globals);
    co->frame = nullptr;
    co->weakreflist = nullptr;
    co->state = State::Created;
    PyObject_GC_Track(co);
    return reinterpret_cast<PyObject*>(co);
}

// --- the promise and the awaiter -------------------------------------------------------------

void Promise::unhandled_exception() {
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        error = std::current_exception();
    }
}

bool Awaiter::await_ready() {
    PyObject* it = awaitable_iter(awaitable.ptr());
    if (!it) throw py::error_already_set();
    promise->delegate = it;
    // As `await` does, keep only the iterator: it holds what it needs, and the frame's hold on
    // the awaitable would be a reference the garbage collector cannot see.
    awaitable = py::object();
    return false;
}

py::object Awaiter::await_resume() {
    if (promise->resume_error) {
        promise->resume_error = false;
        throw py::error_already_set();
    }
    return std::move(promise->resume_value);
}

}  // namespace detail

Task::~Task() {
    if (h_) h_.destroy();
}

}  // namespace mivo::rt
