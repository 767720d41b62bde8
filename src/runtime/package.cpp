// The package: its module init, and the finder and loader that serve the module table.
//
// The extension is the top package itself (multi-phase init with the import spec, so the
// interpreter gives it `__path__` and `__package__` like any package). Every other module is a
// `{dotted name, body}` entry of the table, executed by the loader on first import; a body that
// raises leaves nothing in `sys.modules`, so a later import runs it again. A path hook answers
// for the packages' `__path__` entries, so that `pkgutil.iter_modules` lists their children.
#include "runtime/internal.hpp"

#include <cstring>

namespace mivo::rt {

namespace {

const PackageDef* g_package = nullptr;

struct FinderObject {
    PyObject_HEAD const PackageDef* pkg;
    PyObject* origin;   // file of the extension
    PyObject* package;  // dotted name of the package it lists, NULL for the meta-path finder
};

FinderObject* as_finder(PyObject* o) {
    return reinterpret_cast<FinderObject*>(o);
}

const ModuleEntry* find_entry(const PackageDef* pkg, std::string_view name) {
    for (size_t i = 0; i < pkg->count; ++i)
        if (name == pkg->modules[i].name) return &pkg->modules[i];
    return nullptr;
}

bool is_package_name(const PackageDef* pkg, std::string_view name) {
    if (name == pkg->name) return true;
    const ModuleEntry* e = find_entry(pkg, name);
    return e && e->package;
}

std::string_view parent_of(std::string_view name) {
    size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(0, dot);
}

// "<extension file>/mivo_privacy/pii_detector" for "mivo_privacy.pii_detector". The file name
// is kept as the interpreter decoded it (it may hold surrogates), never re-encoded.
py::str path_entry(PyObject* origin, std::string_view dotted) {
    std::string rel(dotted);
    for (char& c : rel)
        if (c == '.') c = '/';
    return py::reinterpret_steal<py::str>(
        steal(PyUnicode_FromFormat("%S/%s", origin, rel.c_str())).release());
}

// The finders sit first in sys.meta_path and sys.path_hooks, so every import and every path
// entry of the process reaches them. They answer for the package's own names only, read
// without encoding: any other name (a lone surrogate from a non-UTF-8 file name included)
// goes on to the next finder at once. Table names are ASCII.
bool is_ours(const PackageDef* pkg, PyObject* fullname) {
    if (!PyUnicode_IS_ASCII(fullname)) return false;
    std::string_view name(reinterpret_cast<const char*>(PyUnicode_DATA(fullname)),
                          static_cast<size_t>(PyUnicode_GET_LENGTH(fullname)));
    std::string_view top = pkg->name;
    return name.substr(0, top.size()) == top &&
           (name.size() == top.size() || name[top.size()] == '.');
}

py::object new_finder(const PackageDef* pkg, PyObject* origin, PyObject* package);

// --- finder and loader methods ---------------------------------------------------------------

PyObject* finder_find_spec(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"fullname", "path", "target", nullptr};
    PyObject* fullname;
    PyObject* path = Py_None;
    PyObject* target = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|OO:find_spec", const_cast<char**>(kwlist),
                                     &fullname, &path, &target))
        return nullptr;
    auto* f = as_finder(self);
    if (!is_ours(f->pkg, fullname)) Py_RETURN_NONE;
    try {
        std::string name = py::str(fullname).cast<std::string>();
        if (!f->package && name == f->pkg->name) {
            // importlib.reload asks the finders again. Found by its file name, the extension
            // would get a plain module's spec, and reload would set `__spec__` and
            // `__package__` ('') from it: answer with the package's own spec instead.
            py::list locations;
            locations.append(path_entry(f->origin, name));
            return py::module_::import("importlib.util")
                .attr("spec_from_file_location")(py::handle(fullname), py::handle(f->origin),
                                                 py::arg("submodule_search_locations") = locations)
                .release()
                .ptr();
        }
        const ModuleEntry* e = find_entry(f->pkg, name);
        if (!e) Py_RETURN_NONE;
        if (f->package && parent_of(name) != py::str(f->package).cast<std::string>())
            Py_RETURN_NONE;
        py::object machinery = py::module_::import("importlib.machinery");
        py::object spec = machinery.attr("ModuleSpec")(py::handle(fullname), py::handle(self),
                                                       py::arg("origin") = py::handle(f->origin),
                                                       py::arg("is_package") = e->package);
        if (e->package) {
            py::list locations;
            locations.append(path_entry(f->origin, name));
            spec.attr("submodule_search_locations") = locations;
        }
        return spec.release().ptr();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

PyObject* finder_create_module(PyObject*, PyObject*) {
    Py_RETURN_NONE;
}

PyObject* finder_exec_module(PyObject* self, PyObject* module) {
    auto* f = as_finder(self);
    try {
        std::string name = py::str(py::handle(module).attr("__name__")).cast<std::string>();
        const ModuleEntry* e = find_entry(f->pkg, name);
        if (!e) {
            PyErr_Format(PyExc_ImportError, "no module body for %R", module);
            return nullptr;
        }
        Module m(module);
        e->body(m);
        Py_RETURN_NONE;
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

PyObject* finder_iter_modules(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"prefix", nullptr};
    const char* prefix = "";
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|s:iter_modules", const_cast<char**>(kwlist),
                                     &prefix))
        return nullptr;
    auto* f = as_finder(self);
    try {
        std::string package =
            f->package ? py::str(f->package).cast<std::string>() : std::string(f->pkg->name);
        py::list out;
        for (size_t i = 0; i < f->pkg->count; ++i) {
            std::string_view name = f->pkg->modules[i].name;
            if (parent_of(name) != package) continue;
            std::string child(name.substr(package.size() + 1));
            out.append(py::make_tuple(std::string(prefix) + child, f->pkg->modules[i].package));
        }
        return out.release().ptr();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

PyObject* finder_invalidate_caches(PyObject*, PyObject*) {
    Py_RETURN_NONE;
}

PyObject* finder_repr(PyObject* self) {
    auto* f = as_finder(self);
    if (f->package)
        return PyUnicode_FromFormat("<%s path finder for %R>", f->pkg->name, f->package);
    return PyUnicode_FromFormat("<%s module finder>", f->pkg->name);
}

void finder_dealloc(PyObject* self) {
    auto* f = as_finder(self);
    Py_CLEAR(f->origin);
    Py_CLEAR(f->package);
    Py_TYPE(self)->tp_free(self);
}

PyMethodDef finder_methods[] = {
    {"find_spec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(finder_find_spec)),
     METH_VARARGS | METH_KEYWORDS, "Finds how to import a module of the package."},
    {"create_module", finder_create_module, METH_O, "Default module creation."},
    {"exec_module", finder_exec_module, METH_O, "Runs the module's body."},
    {"iter_modules",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(finder_iter_modules)),
     METH_VARARGS | METH_KEYWORDS, "Lists the children of the package, for pkgutil."},
    {"invalidate_caches", finder_invalidate_caches, METH_NOARGS, "Nothing is cached."},
    {nullptr, nullptr, 0, nullptr},
};

// --- path hook -------------------------------------------------------------------------------

PyObject* path_hook(PyObject* self, PyObject* entry) {
    auto* meta = as_finder(self);
    try {
        if (PyUnicode_Check(entry)) {
            // Compared as text: an entry of another directory may not encode.
            py::object base = steal(PyUnicode_FromFormat("%S/", meta->origin));
            Py_ssize_t n = PyUnicode_GET_LENGTH(base.ptr());
            Py_ssize_t len = PyUnicode_GET_LENGTH(entry);
            int under = len > n ? PyUnicode_Tailmatch(entry, base.ptr(), 0, n, -1) : 0;
            if (under < 0) throw py::error_already_set();
            if (under) {
                py::object rest = steal(PyUnicode_Substring(entry, n, len));
                if (PyUnicode_IS_ASCII(rest.ptr())) {
                    std::string dotted = py::str(rest).cast<std::string>();
                    for (char& c : dotted)
                        if (c == '/') c = '.';
                    if (is_package_name(meta->pkg, dotted))
                        return new_finder(meta->pkg, meta->origin, py::str(dotted).ptr())
                            .release()
                            .ptr();
                }
            }
        }
        PyErr_SetString(PyExc_ImportError, "not a path entry of this package");
        return nullptr;
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

PyMethodDef path_hook_def = {"path_hook", path_hook, METH_O,
                             "Path hook for the packages' __path__ entries."};

// --- module init -----------------------------------------------------------------------------

bool has_instance(py::list seq, PyTypeObject* type) {
    for (py::handle h : seq)
        if (Py_TYPE(h.ptr()) == type) return true;
    return false;
}

bool has_our_hook(py::list hooks) {
    for (py::handle h : hooks) {
        if (!PyCFunction_Check(h.ptr())) continue;
        PyObject* self = PyCFunction_GET_SELF(h.ptr());
        if (self && Py_TYPE(self) == &detail::FinderType) return true;
    }
    return false;
}

PyObject* package_create(PyObject* spec, PyModuleDef*) {
    // Checked before the first C++ exception: every one of them unwinds through that routine.
    if (!detail::unwinding_ready()) {
        PyErr_SetString(PyExc_ImportError,
                        "mivo_privacy: the C++ runtime's __gxx_personality_v0 was not found");
        return nullptr;
    }
    try {
        py::handle s(spec);
        py::str name = s.attr("name");
        py::object origin = s.attr("origin");
        // Makes the extension a package: importlib then gives it __path__ and __package__.
        py::list locations;
        locations.append(path_entry(origin.ptr(), name.cast<std::string>()));
        s.attr("submodule_search_locations") = locations;
        return PyModule_NewObject(name.ptr());
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

int package_exec(PyObject* module) {
    try {
        if (detail::ready_types() < 0) return -1;
        py::module_ sys = py::module_::import("sys");
        py::list meta_path = sys.attr("meta_path");
        // An import of the package after it left sys.modules makes a new module and runs this
        // again (a reload does not: the interpreter executes an extension module once): the
        // hooks are installed once.
        if (has_instance(meta_path, &detail::FinderType)) return 0;
        py::object spec = py::handle(module).attr("__spec__");
        py::object finder = new_finder(g_package, spec.attr("origin").ptr(), nullptr);
        meta_path.insert(0, finder);
        py::list hooks = sys.attr("path_hooks");
        if (!has_our_hook(hooks)) {
            PyObject* hook = PyCFunction_New(&path_hook_def, finder.ptr());
            if (!hook) throw py::error_already_set();
            hooks.insert(0, py::reinterpret_steal<py::object>(hook));
        }
        return 0;
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}

PyModuleDef_Slot package_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(package_create)},
    {Py_mod_exec, reinterpret_cast<void*>(package_exec)},
    {0, nullptr},
};

PyModuleDef package_def = {PyModuleDef_HEAD_INIT};

}  // namespace

namespace detail {

PyTypeObject FinderType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "mivo_privacy.ModuleTableFinder";
    t.tp_basicsize = sizeof(FinderObject);
    t.tp_dealloc = finder_dealloc;
    t.tp_repr = finder_repr;
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = "Finds and loads the modules of the package's module table.";
    t.tp_methods = finder_methods;
    return t;
}();

int ready_types() {
    static bool done = false;
    if (done) return 0;
    if (PyType_Ready(&FunctionType) < 0 || PyType_Ready(&CoroutineType) < 0 ||
        PyType_Ready(&FinderType) < 0)
        return -1;
    // asyncio accepts a coroutine that collections.abc.Coroutine recognises.
    PyObject* abc = PyImport_ImportModule("collections.abc");
    if (!abc) return -1;
    PyObject* r = PyObject_GetAttrString(abc, "Coroutine");
    Py_DECREF(abc);
    if (!r) return -1;
    PyObject* reg =
        PyObject_CallMethod(r, "register", "O", reinterpret_cast<PyObject*>(&CoroutineType));
    Py_DECREF(r);
    if (!reg) return -1;
    Py_DECREF(reg);
    done = true;
    return 0;
}

}  // namespace detail

namespace {

py::object new_finder(const PackageDef* pkg, PyObject* origin, PyObject* package) {
    auto* f = PyObject_New(FinderObject, &detail::FinderType);
    if (!f) throw py::error_already_set();
    f->pkg = pkg;
    f->origin = Py_NewRef(origin);
    f->package = Py_XNewRef(package);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

}  // namespace

PyObject* init_package(const PackageDef* package) {
    g_package = package;
    package_def.m_name = package->name;
    package_def.m_doc = package->doc;
    package_def.m_size = 0;
    package_def.m_slots = package_slots;
    return PyModuleDef_Init(&package_def);
}

}  // namespace mivo::rt
