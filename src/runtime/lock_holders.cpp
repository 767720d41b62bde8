// Locks that tell which thread holds them.
//
// A lock that the forking thread itself holds (a signal handler that forks in the middle of a
// load) is neither waited for nor made free in the child: that thread goes on there and
// releases it. So each lock must tell who holds it: re-entrant locks do, the package's plain
// ones are noted by the scopes that take them (`Holding`), and a library's plain lock is put
// behind an object that notes its holder.
#include "runtime/internal.hpp"

#include <algorithm>
#include <vector>

namespace mivo::rt {

namespace {

// The locks this thread holds through `Holding` scopes, innermost last. The forking thread's list
// goes on with it in the child; the other threads' are not there to be asked.
thread_local std::vector<PyObject*> t_holding;

// A library's plain lock, behind an object that notes which thread holds it. The library's lock
// does the locking, with its own arguments, errors and interruptions, so the semantics are a
// plain lock's: not re-entrant, released by any thread.
struct LockNotingHolder {
    PyObject_HEAD PyObject* lock;
    unsigned long holder;
    bool held;
    PyObject* weakrefs;
};

LockNotingHolder* as_noting(PyObject* o) {
    return reinterpret_cast<LockNotingHolder*>(o);
}

PyObject* noting_acquire(PyObject* o, PyObject* args, PyObject* kwargs) {
    LockNotingHolder* self = as_noting(o);
    PyObject* acquire = PyObject_GetAttrString(self->lock, "acquire");
    if (!acquire) return nullptr;
    PyObject* got = PyObject_Call(acquire, args, kwargs);
    Py_DECREF(acquire);
    // Noted before any Python code runs on this thread again (a signal handler that forks).
    if (got == Py_True) {
        self->holder = PyThread_get_thread_ident();
        self->held = true;
    }
    return got;
}

PyObject* noting_enter(PyObject* o, PyObject*) {
    PyObject* no_args = PyTuple_New(0);
    if (!no_args) return nullptr;
    PyObject* got = noting_acquire(o, no_args, nullptr);
    Py_DECREF(no_args);
    return got;
}

PyObject* noting_release(PyObject* o, PyObject*) {
    LockNotingHolder* self = as_noting(o);
    const bool held = self->held;
    self->held = false;
    PyObject* r = PyObject_CallMethod(self->lock, "release", nullptr);
    if (!r) self->held = held;
    return r;
}

PyObject* noting_exit(PyObject* o, PyObject*) {
    return noting_release(o, nullptr);
}

PyObject* noting_locked(PyObject* o, PyObject*) {
    return PyObject_CallMethod(as_noting(o)->lock, "locked", nullptr);
}

PyObject* noting_at_fork_reinit(PyObject* o, PyObject*) {
    LockNotingHolder* self = as_noting(o);
    PyObject* r = PyObject_CallMethod(self->lock, "_at_fork_reinit", nullptr);
    if (r) self->held = false;
    return r;
}

PyObject* noting_repr(PyObject* o) {
    PyObject* locked = noting_locked(o, nullptr);
    if (!locked) return nullptr;
    const int is = PyObject_IsTrue(locked);
    Py_DECREF(locked);
    if (is < 0) return nullptr;
    return PyUnicode_FromFormat("<%s %s object at %p>", is ? "locked" : "unlocked",
                                Py_TYPE(o)->tp_name, o);
}

void noting_dealloc(PyObject* o) {
    LockNotingHolder* self = as_noting(o);
    if (self->weakrefs) PyObject_ClearWeakRefs(o);
    Py_XDECREF(self->lock);
    Py_TYPE(o)->tp_free(o);
}

constexpr int kAcquireFlags = METH_VARARGS | METH_KEYWORDS;

PyMethodDef noting_methods[] = {
    {"acquire", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(noting_acquire)),
     kAcquireFlags, "acquire(blocking=True, timeout=-1) -> bool, as threading.Lock's."},
    {"acquire_lock", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(noting_acquire)),
     kAcquireFlags, "An obsolete synonym of acquire()."},
    {"__enter__", noting_enter, METH_NOARGS, "acquire()."},
    {"release", noting_release, METH_NOARGS, "Releases the lock, as threading.Lock's."},
    {"release_lock", noting_release, METH_NOARGS, "An obsolete synonym of release()."},
    {"__exit__", noting_exit, METH_VARARGS, "release()."},
    {"locked", noting_locked, METH_NOARGS, "Whether the lock is held."},
    {"locked_lock", noting_locked, METH_NOARGS, "An obsolete synonym of locked()."},
    {"_at_fork_reinit", noting_at_fork_reinit, METH_NOARGS, "Makes the lock free (in a child)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

namespace detail {

PyTypeObject LockNotingHolderType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "mivo_privacy.LockNotingHolder";
    t.tp_basicsize = sizeof(LockNotingHolder);
    t.tp_dealloc = noting_dealloc;
    t.tp_repr = noting_repr;
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = "A library's threading.Lock, put behind an object that notes which thread holds "
               "it, so that a fork from that thread neither waits for it nor frees it in the "
               "child.";
    t.tp_weaklistoffset = offsetof(LockNotingHolder, weakrefs);
    t.tp_methods = noting_methods;
    return t;
}();

PyObject* lock_noting_holder(PyObject* lock) {
    if (!(LockNotingHolderType.tp_flags & Py_TPFLAGS_READY) &&
        PyType_Ready(&LockNotingHolderType) < 0)
        return nullptr;
    LockNotingHolder* self = PyObject_New(LockNotingHolder, &LockNotingHolderType);
    if (!self) return nullptr;
    self->lock = Py_NewRef(lock);
    self->holder = 0;
    self->held = false;
    self->weakrefs = nullptr;
    return reinterpret_cast<PyObject*>(self);
}

int noted_held_here(PyObject* lock) {
    if (std::find(t_holding.begin(), t_holding.end(), lock) != t_holding.end()) return 1;
    if (!Py_IS_TYPE(lock, &LockNotingHolderType)) return -1;
    const LockNotingHolder* self = as_noting(lock);
    return self->held && self->holder == PyThread_get_thread_ident();
}

}  // namespace detail

void note_holding(PyObject* lock) {
    t_holding.push_back(lock);
}

void note_released(PyObject* lock) {
    auto last = std::find(t_holding.rbegin(), t_holding.rend(), lock);
    if (last != t_holding.rend()) t_holding.erase(std::next(last).base());
}

}  // namespace mivo::rt
