// The one conversion from C++ exceptions to Python errors, shared by every entry point.
#include "runtime/internal.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <unistd.h>
#include <unwind.h>

#include <cstdlib>
#include <new>
#include <stdexcept>

// The build supports GCC or Clang with libstdc++ on Linux (CMakeLists.txt checks it): the
// forced unwinding of a thread and the personality routine below are that C++ runtime's.
#if defined(_LIBCPP_VERSION) || !defined(__GLIBCXX__)
#error "mivo_privacy needs libstdc++ (abi::__forced_unwind, __gxx_personality_v0)"
#endif

namespace mivo::rt {

void set_error_from_current_exception() {
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        // pthread_exit unwinding a daemon thread at interpreter exit must go on.
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

bool is_exception(const py::error_already_set& e) {
    return e.matches(PyExc_Exception);
}

void raise_from(PyObject* type, py::handle message, const py::error_already_set& cause) {
    Handling handling(cause);
    py::object error = steal(PyObject_CallOneArg(type, message.ptr()));
    PyException_SetCause(error.ptr(), Py_NewRef(cause.value().ptr()));
    PyErr_SetObject(type, error.ptr());
    throw py::error_already_set();
}

}  // namespace mivo::rt

// --- Threads ended at interpreter exit -------------------------------------------------------
//
// On 3.11 a daemon thread that wants the GIL back once finalization has begun is ended with
// pthread_exit. Its forced unwinding would run the destructors of our frames on the way out:
// Py_DECREF without the GIL while the finalizing thread runs, which crashes the process at exit
// (a temporary bound method freed while the main thread's collector walks the same lists). The
// interpreter leaves its own C frames as they are and leaks what they hold; every C++ frame of
// this module unwinds through the routine below, which does the same for ours: it parks the
// thread for good before the first of our cleanups runs, as later CPython versions park such
// threads instead of ending them. Every other unwinding, including a forced one while the
// interpreter is not finalizing, is the C++ runtime's.
using Personality = _Unwind_Reason_Code (*)(int, _Unwind_Action, _Unwind_Exception_Class,
                                            _Unwind_Exception*, _Unwind_Context*);

namespace {

// The routine of the C++ runtime this module is linked with; NULL if it cannot be found.
Personality next_personality() {
    static const Personality next =
        reinterpret_cast<Personality>(dlsym(RTLD_NEXT, "__gxx_personality_v0"));
    return next;
}

}  // namespace

extern "C" __attribute__((visibility("hidden"))) _Unwind_Reason_Code
__gxx_personality_v0(int version, _Unwind_Action actions, _Unwind_Exception_Class exception_class,
                     _Unwind_Exception* exception, _Unwind_Context* context) {
    // The interpreter ends threads exactly when it is finalizing (see take_gil); the flag is
    // read atomically, without the GIL.
    if ((actions & _UA_FORCE_UNWIND) && _Py_IsFinalizing()) {
        for (;;) pause();
    }
    Personality next = next_personality();
    if (!next) {
        // The package init refuses to load without it, so only an exception thrown before
        // that gets here; nothing can unwind without the routine.
        static const char msg[] =
            "mivo_privacy: the C++ runtime's __gxx_personality_v0 was not found\n";
        if (write(STDERR_FILENO, msg, sizeof msg - 1) < 0) {
        }
        std::abort();
    }
    return next(version, actions, exception_class, exception, context);
}

namespace mivo::rt::detail {

bool unwinding_ready() {
    return next_personality() != nullptr;
}

}  // namespace mivo::rt::detail
