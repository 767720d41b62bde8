// The one conversion from C++ exceptions to Python errors, shared by every entry point.
#include "runtime/runtime.hpp"

#include <cxxabi.h>

#include <new>
#include <stdexcept>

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

bool is_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

void raise_from(PyObject* type, const std::string& message, py::error_already_set& cause) {
    cause.restore();
    PyObject *ctype, *cvalue, *ctb;
    PyErr_Fetch(&ctype, &cvalue, &ctb);
    PyErr_NormalizeException(&ctype, &cvalue, &ctb);
    if (ctb) PyException_SetTraceback(cvalue, ctb);
    PyErr_SetString(type, message.c_str());
    PyObject *etype, *evalue, *etb;
    PyErr_Fetch(&etype, &evalue, &etb);
    PyErr_NormalizeException(&etype, &evalue, &etb);
    Py_INCREF(cvalue);
    PyException_SetCause(evalue, cvalue);     // steals
    PyException_SetContext(evalue, cvalue);   // steals the original reference
    Py_XDECREF(ctype);
    Py_XDECREF(ctb);
    PyErr_Restore(etype, evalue, etb);
    throw py::error_already_set();
}

}  // namespace mivo::rt
