// spaCy model loader: loads a pipeline by package name with retries and, when it is missing,
// installs its wheel into the running interpreter's environment with uv or pip.
//
// Every module-level name (spacy, subprocess, time, the constants, the helpers) is read when
// it is used, so that callers and tests can replace them.
#include "mivo_privacy/modules.hpp"

namespace mivo::modules {
namespace {

// Sets the message as the pending Python error of the given type and throws error_already_set, so
// the exception reaches the Python caller. It never returns, which lets callers use it where a
// value would otherwise be returned.
[[noreturn]] void raise(PyObject* type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

// The plain string forms of the parts, joined.
template <class... Parts> py::str concat(const Parts&... parts) {
    // Each part goes through str() and the pieces are joined with no separator, so non-string
    // parts are allowed. For example, concat("m-", 3, ".", 0) gives "m-3.0".
    py::list pieces;
    (pieces.append(py::str(parts)), ...);
    return py::str("").attr("join")(pieces);
}

// Package names (letters, digits, ".", "_", "-", starting and ending with a letter or digit)
// and versions (the same, plus "+" and "!"). Anything else could steer the wheel address to
// another location or the installer's command line elsewhere.
bool plain_name(py::handle value, bool version) {
    // The value is judged by its str() form, so a non-string argument passes if its text does.
    // Examples: "en_core_web_sm" passes as a name, and "3.8.0" passes as a version. "-x" fails on
    // its first character, and "" fails on length.
    py::str s = py::str(value);
    // The kind, data and length macros below are only valid on a ready string. A failure here
    // leaves a Python error set, which is rethrown.
    if (PyUnicode_READY(s.ptr()) < 0) throw py::error_already_set();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    const int kind = PyUnicode_KIND(s.ptr());
    const void* data = PyUnicode_DATA(s.ptr());
    // Only ASCII letters and digits count, so a name with non-ASCII letters is rejected even where
    // Python's isalnum would accept it.
    auto alnum = [](Py_UCS4 c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    // The ends are checked apart from the loop because the loop allows "." "_" "-" anywhere. For
    // example, "model." passes the loop but fails here.
    if (n == 0 || !alnum(PyUnicode_READ(kind, data, 0)) ||
        !alnum(PyUnicode_READ(kind, data, n - 1)))
        return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        bool allowed =
            alnum(c) || c == '.' || c == '_' || c == '-' || (version && (c == '+' || c == '!'));
        if (!allowed) return false;
    }
    return true;
}

// The checks run in order. No uv executable on PATH gives false. A non-empty UV_VIRTUAL_ENV gives
// true. A prefix that does not look like uv gives false. Only a prefix that passes the heuristic
// pays for the probe run.
py::object is_uv_environment(const rt::Args& a) {
    if (a.global("shutil").attr("which")("uv").is_none()) return py::bool_(false);
    py::object os = a.global("os");
    if (rt::truthy(os.attr("environ").attr("get")("UV_VIRTUAL_ENV"))) return py::bool_(true);
    py::object prefix = a.global("sys").attr("prefix");
    // ".venv" is matched case-sensitively and "uv" case-insensitively. For example, a prefix
    // ending in "/.venv" passes, and so does one containing "UV".
    bool looks_like_uv =
        prefix.contains(py::str(".venv")) || prefix.attr("lower")().contains(py::str("uv"));
    if (!looks_like_uv) return py::bool_(false);

    py::object subprocess = a.global("subprocess");
    try {
        // check=false makes a nonzero exit come back as a result rather than an exception. Only
        // return code 0 counts as uv.
        py::object probe =
            subprocess.attr("run")(py::list(py::make_tuple("uv", "pip", "list")),
                                   "capture_output"_a = true, "timeout"_a = 10, "check"_a = false);
        return py::bool_(py::object(probe.attr("returncode")).equal(py::int_(0)));
    } catch (py::error_already_set& e) {
        // A probe that times out, or an executable that cannot be found, means not uv. Any other
        // exception propagates.
        if (e.matches(subprocess.attr("TimeoutExpired")) || e.matches(PyExc_FileNotFoundError))
            return py::bool_(false);
        throw;
    }
}

// Both values are checked before they are substituted into the wheel address and the installer's
// command line.
py::object install_spacy_model(const rt::Args& a) {
    py::handle model_name = a[0], model_version = a[1];
    if (!plain_name(model_name, false))
        raise(PyExc_ValueError, py::str("Invalid spaCy model name: {!r}").format(model_name));
    if (!plain_name(model_version, true))
        raise(PyExc_ValueError, py::str("Invalid spaCy model version: {!r}").format(model_version));

    py::object model_url = a.global("SPACY_MODEL_URL_TEMPLATE")
                               .attr("format")("model"_a = model_name, "version"_a = model_version);
    py::object logger = a.global("logger");
    py::object executable = a.global("sys").attr("executable");
    py::list command;
    // The helper is looked up by its module name at call time, so a replacement module attribute
    // decides which installer is used.
    if (rt::truthy(a.global("_is_uv_environment")())) {
        logger.attr("info")(
            concat("Installing spaCy model using uv: ", model_name, "-", model_version));
        // "--python" with the running interpreter makes uv install into this interpreter's
        // environment.
        command =
            py::list(py::make_tuple("uv", "pip", "install", "--python", executable, model_url));
    } else {
        logger.attr("info")(
            concat("Installing spaCy model using pip: ", model_name, "-", model_version));
        // Running pip as a module of the same interpreter installs into its environment.
        command = py::list(py::make_tuple(executable, "-m", "pip", "install", model_url));
    }

    py::str manual = concat("Please install manually:\n  pip install ", model_url,
                            "\n  or: uv pip install ", model_url);
    py::object subprocess = a.global("subprocess");
    py::object result;
    try {
        // text=true makes stderr a str for the failure message. check=false leaves success to the
        // return code test below.
        result = subprocess.attr("run")(command, "capture_output"_a = true, "text"_a = true,
                                        "timeout"_a = 300, "check"_a = false);
    } catch (py::error_already_set& e) {
        // Only a timeout becomes a RuntimeError, chained from the timeout. Other errors, such as
        // an installer that cannot be found, propagate unchanged.
        if (!e.matches(subprocess.attr("TimeoutExpired"))) throw;
        rt::raise_from(PyExc_RuntimeError,
                       concat("Timeout while installing spaCy model ", model_name, ". ", manual),
                       e);
    }
    if (!py::object(result.attr("returncode")).equal(py::int_(0))) {
        // The installer's own words come first, verbatim, whatever their line ends.
        raise(PyExc_RuntimeError, concat("Failed to install spaCy model ", model_name,
                                         ". Error: ", result.attr("stderr"), "\n", manual));
    }
    logger.attr("info")(
        concat("Successfully installed spaCy model: ", model_name, "-", model_version));
    // Installing does not load anything, so callers must load the model again afterwards.
    return py::none();
}

// These three types mean the model could not be loaded and are retried. Any other exception leaves
// the retry loop at once.
bool load_failure(const py::error_already_set& e) {
    return e.matches(PyExc_OSError) || e.matches(PyExc_ImportError) ||
           e.matches(PyExc_AttributeError);
}

// Each attempt tries spacy.load, then a direct import of the package, and returns the first
// pipeline obtained. With the module defaults (3 attempts, 0.5 s delay), a model that never loads
// costs three rounds and two sleeps, 1.0 s in all, before the OSError.
py::object load_model_with_fallback(const rt::Args& a) {
    py::handle model_name = a[0];
    py::object last_error = py::none();
    // PyNumber_Index accepts ints but raises TypeError for a float. With a count of 0 or less the
    // loop never runs, and the message ends with "None".
    const Py_ssize_t attempts =
        rt::steal(PyNumber_Index(a.global("MAX_LOAD_ATTEMPTS").ptr())).cast<Py_ssize_t>();
    for (Py_ssize_t attempt = 0; attempt < attempts; ++attempt) {
        try {
            rt::NoForkDuring no_fork;  // spaCy imports the pipeline's package and its modules
            return a.global("spacy").attr("load")(model_name);
        } catch (py::error_already_set& e) {
            if (!load_failure(e)) throw;
            rt::Handling handling(e);
            // A wheel installed by this process is importable before spaCy's registry has
            // heard of it.
            try {
                rt::NoForkDuring no_fork;
                py::object importlib = a.global("importlib");
                importlib.attr("invalidate_caches")();
                // The fallback calls the package module's own load() function.
                return importlib.attr("import_module")(model_name).attr("load")();
            } catch (py::error_already_set& fallback) {
                // An OSError raised inside the package's load() is not retried and escapes the
                // loop directly.
                if (!fallback.matches(PyExc_ImportError) && !fallback.matches(PyExc_AttributeError))
                    throw;
                // Only the fallback's error is kept. The spacy.load error of the same attempt does
                // not reach the final message.
                last_error = fallback.value();
            }
        }
        // The sleep happens between attempts, never after the last one. The delay is read at each
        // use.
        if (attempt < attempts - 1) a.global("time").attr("sleep")(a.global("RETRY_DELAY_SECONDS"));
    }
    py::str message = concat("Could not load spaCy model '", model_name, "': ", last_error);
    // The OSError is built as an object first so that its cause can be cleared before it is
    // raised.
    py::object error = rt::steal(PyObject_CallOneArg(PyExc_OSError, message.ptr()));
    // Like `raise ... from None`: the last failure is in the message already.
    PyException_SetCause(error.ptr(), nullptr);
    // Callers tell a missing model from other failures by matching OSError on this exception.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// At most one install is attempted. An OSError on the second load propagates as is, and installer
// errors (ValueError, RuntimeError) propagate as well. When auto_install is falsy, the first
// OSError reaches the caller.
py::object load_spacy_model(const rt::Args& a) {
    py::handle model_name = a[0], model_version = a[1], auto_install = a[2];
    try {
        return a.global("_load_model_with_fallback")(model_name);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError) || !rt::truthy(auto_install)) throw;
        rt::Handling handling(e);
        a.global("logger").attr("warning")(
            concat("spaCy model '", model_name, "' not found. Attempting to install..."));
        a.global("_install_spacy_model")(model_name, model_version);
        return a.global("_load_model_with_fallback")(model_name);
    }
}

// The loaded pipeline is discarded. Unlike load_spacy_model, this always installs on an OSError,
// and it turns a post-install OSError into a RuntimeError chained from it.
py::object ensure_spacy_model(const rt::Args& a) {
    py::handle model_name = a[0], model_version = a[1];
    try {
        a.global("_load_model_with_fallback")(model_name);
        return py::none();
    } catch (py::error_already_set& e) {
        // Errors other than OSError from the first load propagate without an install.
        if (!e.matches(PyExc_OSError)) throw;
        rt::Handling handling(e);
        a.global("logger").attr("warning")(
            concat("spaCy model '", model_name, "' not found. Installing..."));
        a.global("_install_spacy_model")(model_name, model_version);
        try {
            a.global("_load_model_with_fallback")(model_name);
        } catch (py::error_already_set& again) {
            // Only an OSError is converted; other errors from the reload propagate unchanged.
            if (!again.matches(PyExc_OSError)) throw;
            rt::raise_from(
                PyExc_RuntimeError,
                concat("spaCy model '", model_name, "' could not be loaded after installation."),
                again);
        }
        return py::none();
    }
}

}  // namespace

// The imports and constants become module globals, which the functions above read at call time.
// Importing spacy here means the module cannot initialise without it.
void utils_spacy_model_loader(rt::Module& m) {
    m.doc("Load spaCy models, installing a missing one with uv or pip.");
    m.import("importlib");
    py::object logging = m.import("logging");
    m.import("os");
    m.import("shutil");
    m.import("subprocess");
    m.import("sys");
    m.import("time");
    m.import("spacy");

    m.set("logger", logging.attr("getLogger")(m["__name__"]));
    m.set("DEFAULT_SPACY_MODEL", py::str("en_core_web_sm"));
    m.set("DEFAULT_SPACY_MODEL_VERSION", py::str("3.8.0"));
    m.set("SPACY_MODEL_URL_TEMPLATE",
          py::str("https://github.com/explosion/spacy-models/releases/download/"
                  "{model}-{version}/{model}-{version}-py3-none-any.whl"));
    // These two values control load_model_with_fallback: 3 rounds and a 0.5 s pause between them.
    m.set("MAX_LOAD_ATTEMPTS", py::int_(3));
    m.set("RETRY_DELAY_SECONDS", py::float_(0.5));

    py::object str_ = m.eval("str");
    py::object language = m.eval("spacy.Language");
    // These lambdas read the default constants when they are called, at the defs below, so the
    // constants must be set before that.
    auto name = [&] { return rt::Arg("model_name", m["DEFAULT_SPACY_MODEL"]).ann(str_); };
    auto version = [&] {
        return rt::Arg("model_version", m["DEFAULT_SPACY_MODEL_VERSION"]).ann(str_);
    };

    m.def("_is_uv_environment", rt::Sig{}.ret(m.eval("bool")), is_uv_environment,
          "Whether the running environment is managed by uv.");
    m.def("_install_spacy_model",
          rt::Sig{rt::Arg("model_name").ann(str_), rt::Arg("model_version").ann(str_)}.ret(
              py::none()),
          install_spacy_model,
          "Install a spaCy model wheel with uv or pip.\n\n"
          "Raises:\n    RuntimeError: The installer failed or timed out.");
    m.def("_load_model_with_fallback", rt::Sig{rt::Arg("model_name").ann(str_)}.ret(language),
          load_model_with_fallback,
          "Load a spaCy model, falling back to importing its package, with retries.\n\n"
          "Raises:\n    OSError: The model could not be loaded.");
    m.def(
        "load_spacy_model",
        rt::Sig{name(), version(), rt::Arg("auto_install", true).ann(m.eval("bool"))}.ret(language),
        load_spacy_model,
        "Load a spaCy model, installing it first when it is missing.\n\n"
        "Args:\n    model_name: The model's package name.\n"
        "    model_version: The version to install.\n"
        "    auto_install: Whether to install a missing model.\n\n"
        "Returns:\n    The loaded pipeline.");
    m.def("ensure_spacy_model", rt::Sig{name(), version()}.ret(py::none()), ensure_spacy_model,
          "Make sure a spaCy model can be loaded, installing it when it is missing.\n\n"
          "Raises:\n    RuntimeError: The installation failed, or the model still cannot be "
          "loaded after it.");
}

}  // namespace mivo::modules
