// Module namespaces and classes, made as the interpreter's own statements make them.
#include "runtime/internal.hpp"

namespace mivo::rt {

// --- Module ----------------------------------------------------------------------------------

py::dict Module::dict() const {
    // PyModule_GetDict returns a borrowed reference, so it is borrowed here and the reference
    // counts stay balanced.
    return py::reinterpret_borrow<py::dict>(PyModule_GetDict(mod_.ptr()));
}

std::string Module::name() const {
    // Any `__name__` value is passed through `str()` before the cast, so a non-string name does
    // not fail the cast.
    return py::str(mod_.attr("__name__")).cast<std::string>();
}

void Module::doc(const char* text) {
    set("__doc__", py::str(text));
}

void Module::set(const char* name, py::object value) {
    // Stores straight into the module's dict; a failed store leaves the Python error set for the
    // thrown `error_already_set`.
    if (PyDict_SetItemString(PyModule_GetDict(mod_.ptr()), name, value.ptr()) < 0)
        throw py::error_already_set();
}

py::object Module::get(const char* name) const {
    return detail::global_lookup(PyModule_GetDict(mod_.ptr()), name);
}

py::object Module::import(const char* name, const char* as) {
    // With no fromlist and level 0, this absolute import returns the top-level package of a dotted
    // name: "a.b" returns `a`. The module's dict is passed as globals.
    PyObject* top =
        PyImport_ImportModuleLevel(name, PyModule_GetDict(mod_.ptr()), nullptr, nullptr, 0);
    if (!top) throw py::error_already_set();
    py::object result = py::reinterpret_steal<py::object>(top);
    std::string dotted(name);
    // Without an alias, the first dotted component is bound. `find` gives npos for an undotted
    // name, so `substr(0, npos)` keeps the whole name.
    if (!as) {
        // `import a.b` binds `a`.
        set(dotted.substr(0, dotted.find('.')).c_str(), result);
        return result;
    }
    // `import a.b as c` must bind `a.b`, not the package `a` returned above, so the leaf module is
    // looked up in sys.modules.
    if (dotted.find('.') != std::string::npos) {
        PyObject* leaf = PyImport_GetModule(py::str(dotted).ptr());
        if (!leaf) {
            // `PyImport_GetModule` can return NULL without setting an error, so an ImportError is
            // raised to ensure the throw carries one.
            if (!PyErr_Occurred()) PyErr_Format(PyExc_ImportError, "No module named '%s'", name);
            throw py::error_already_set();
        }
        result = py::reinterpret_steal<py::object>(leaf);
    }
    set(as, result);
    return result;
}

namespace {

// The value of `from <mod> import <name>`, with the interpreter's fallback to sys.modules for
// circular imports and its ImportError text.
py::object import_from(py::handle mod, py::str name) {
    PyObject* v = PyObject_GetAttr(mod.ptr(), name.ptr());
    if (v) return py::reinterpret_steal<py::object>(v);
    // Only AttributeError falls back to the submodule lookup; any other error propagates.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    py::object pkgname = py::getattr(mod, "__name__", py::none());
    // With package `a` and name `b`, this looks up "a.b" in sys.modules. That covers a submodule
    // registered but not yet set as an attribute, as in a circular import.
    if (PyUnicode_Check(pkgname.ptr())) {
        py::str full = py::str("{}.{}").format(pkgname, name);
        PyObject* sub = PyImport_GetModule(full.ptr());
        if (sub) return py::reinterpret_steal<py::object>(sub);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    py::object shown = PyUnicode_Check(pkgname.ptr()) ? pkgname : py::str("<unknown module name>");
    PyObject* path = PyModule_Check(mod.ptr()) ? PyModule_GetFilenameObject(mod.ptr()) : nullptr;
    py::object pkgpath = py::reinterpret_steal<py::object>(path);
    // Clears any error from the filename lookup, so that only the ImportError below is raised.
    PyErr_Clear();
    py::str msg;
    if (!pkgpath || !PyUnicode_Check(pkgpath.ptr())) {
        msg = py::str("cannot import name {!r} from {!r} (unknown location)").format(name, shown);
        pkgpath = py::none();
    } else {
        py::object spec = py::getattr(mod, "__spec__", py::none());
        // A spec whose `_initializing` is true marks a partially initialized module, which selects
        // the circular-import message.
        bool initializing =
            !spec.is_none() && py::bool_(py::getattr(spec, "_initializing", py::bool_(false)));
        msg =
            py::str(initializing ? "cannot import name {!r} from partially initialized module {!r} "
                                   "(most likely due to a circular import) ({})"
                                 : "cannot import name {!r} from {!r} ({})")
                .format(name, shown, pkgpath);
    }
    // The ImportError gets the module's name and its path, or None for the path when it is
    // unknown.
    PyErr_SetImportError(msg.ptr(), pkgname.ptr(), pkgpath.ptr());
    throw py::error_already_set();
}

py::object import_with_fromlist(py::handle globals, const char* module, py::tuple fromlist) {
    // A non-empty fromlist makes the import return the named module itself rather than its
    // top-level package, and imports the listed submodules.
    PyObject* m = PyImport_ImportModuleLevel(module, globals.ptr(), nullptr, fromlist.ptr(), 0);
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

}  // namespace

void Module::from(const char* module, std::initializer_list<const char*> names) {
    py::tuple fromlist(names.size());
    size_t i = 0;
    for (const char* n : names) fromlist[i++] = py::str(n);
    py::object m = import_with_fromlist(dict(), module, fromlist);
    // Names are bound in order, so if a later name fails, the earlier ones stay bound.
    for (const char* n : names) set(n, import_from(m, py::str(n)));
}

void Module::from_as(const char* module, const char* name, const char* alias) {
    py::tuple fromlist = py::make_tuple(py::str(name));
    py::object m = import_with_fromlist(dict(), module, fromlist);
    set(alias, import_from(m, py::str(name)));
}

py::object Module::eval(const char* expr) const {
    PyObject* r = PyRun_String(expr, Py_eval_input, PyModule_GetDict(mod_.ptr()),
                               PyModule_GetDict(mod_.ptr()));
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object Module::def(const char* name, Sig sig, Impl impl, const char* doc) {
    // A module function's second name field is its plain name; a method's is "Class.method".
    FunctionDef d{name, name, std::move(sig), impl, nullptr, doc, mod_};
    py::object f = make_function(std::move(d));
    set(name, f);
    return f;
}

py::object Module::def_async(const char* name, Sig sig, CoImpl impl, const char* doc) {
    FunctionDef d{name, name, std::move(sig), nullptr, impl, doc, mod_};
    py::object f = make_function(std::move(d));
    set(name, f);
    return f;
}

ClassBuilder Module::cls(const char* name, std::initializer_list<py::handle> bases,
                         py::dict keywords) {
    py::tuple b(bases.size());
    size_t i = 0;
    for (py::handle h : bases) b[i++] = py::reinterpret_borrow<py::object>(h);
    return ClassBuilder(*this, name, b, std::move(keywords));
}

// --- ClassBuilder ----------------------------------------------------------------------------

ClassBuilder::ClassBuilder(Module& m, const char* name, py::tuple bases, py::dict keywords)
    : m_(m), name_(name), orig_bases_(bases), keywords_(std::move(keywords)) {
    // The steps follow a class statement: `resolve_bases`, then `prepare_class` for the metaclass,
    // the namespace from `__prepare__`, and the keywords.
    py::module_ types = py::module_::import("types");
    // Generic aliases and other __mro_entries__ providers are resolved as a class statement
    // resolves them.
    bases_ = types.attr("resolve_bases")(orig_bases_);
    py::tuple prepared = types.attr("prepare_class")(name, bases_, keywords_);
    meta_ = prepared[0];
    ns_ = prepared[1];
    // `prepare_class` returns the keywords without `metaclass`, so `finish` passes only the
    // remaining keywords to the metaclass.
    keywords_ = prepared[2];
    set("__module__", py::str(m_.name()));
    set("__qualname__", py::str(name));
    // The cell starts empty. When the namespace carries it as `__classcell__`, `type.__new__`
    // fills it with the new class.
    PyObject* cell = PyCell_New(nullptr);
    if (!cell) throw py::error_already_set();
    cell_ = py::reinterpret_steal<py::object>(cell);
}

ClassBuilder& ClassBuilder::doc(const char* text) {
    return set("__doc__", py::str(text));
}

ClassBuilder& ClassBuilder::set(const char* name, py::object value) {
    // `PyObject_SetItem` is used because `__prepare__` may return any mapping, not only a dict.
    if (PyObject_SetItem(ns_.ptr(), py::str(name).ptr(), value.ptr()) < 0)
        throw py::error_already_set();
    return *this;
}

ClassBuilder& ClassBuilder::annotate(const char* name, py::object annotation) {
    // The annotations dict is created and placed in the namespace only once; later calls add to
    // that same dict.
    if (!annotations_) {
        annotations_ = py::dict();
        set("__annotations__", annotations_);
    }
    if (PyDict_SetItemString(annotations_.ptr(), name, annotation.ptr()) < 0)
        throw py::error_already_set();
    return *this;
}

py::object ClassBuilder::method(const char* name, Sig sig, Impl impl, const char* doc,
                                py::object data) {
    // Any method marks the cell as used, so `finish` adds `__classcell__` only when at least one
    // method was given the cell.
    cell_used_ = true;
    FunctionDef d{name, name_ + "." + name, std::move(sig), impl,           nullptr,
                  doc,  m_.obj(),           cell_,          std::move(data)};
    return make_function(std::move(d));
}

py::object ClassBuilder::method_async(const char* name, Sig sig, CoImpl impl, const char* doc,
                                      py::object data) {
    cell_used_ = true;
    FunctionDef d{name, name_ + "." + name, std::move(sig), nullptr,        impl,
                  doc,  m_.obj(),           cell_,          std::move(data)};
    return make_function(std::move(d));
}

py::object ClassBuilder::finish() {
    if (cell_used_) set("__classcell__", cell_);
    // `__orig_bases__` is recorded only when `resolve_bases` changed the bases, e.g. a generic
    // alias replaced by its origin.
    if (!orig_bases_.equal(bases_)) set("__orig_bases__", orig_bases_);
    PyObject* args = PyTuple_Pack(3, py::str(name_).ptr(), bases_.ptr(), ns_.ptr());
    if (!args) throw py::error_already_set();
    // The metaclass is called as `meta(name, bases, ns, **keywords)`. `args` is released before
    // the result is checked, so it is freed on failure as well.
    PyObject* cls = PyObject_Call(meta_.ptr(), args, keywords_.ptr());
    Py_DECREF(args);
    if (!cls) throw py::error_already_set();
    py::object result = py::reinterpret_steal<py::object>(cls);
    // The module name is bound only after the class was created successfully.
    m_.set(name_.c_str(), result);
    return result;
}

}  // namespace mivo::rt
