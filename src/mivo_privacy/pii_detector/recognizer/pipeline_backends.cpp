// Inference backends of the transformer recognizer: which optional runtimes are installed, which
// one a configuration gets, and the token-classification pipeline built on it (ONNX Runtime on
// the CUDA or CPU provider, OpenVINO, Apple MPS, or plain transformers on PyTorch), each
// accelerated creator falling back along its chain down to the plain PyTorch pipeline.
//
// Both accelerated runtimes report usage by default: onnxruntime writes a device id under
// ~/.cache/Microsoft and sends events unless ORT_DISABLE_TELEMETRY is set when it is imported,
// and OpenVINO's tools write ~/intel and send events on import and conversion unless they find
// themselves in CI. Every import and load of either runs inside `in_load_turn_quietly`, which
// sets both opt-outs for that call only and puts the caller's environment back afterwards.
#include "mivo_privacy/logger_manager.hpp"
#include "mivo_privacy/pii_detector/recognizer/backend_forks.hpp"
#include "mivo_privacy/pii_detector/recognizer/model_loading.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace mivo::modules {
namespace {

// The same text serves as an ImportError message, as a logged error, and as the module constant
// ERR_TRANSFORMERS_NOT_INSTALLED.
constexpr const char* kErrTransformersNotInstalled =
    "transformers is not installed, make sure to add extra dependencies for 'transformers'";

// --- Telemetry ------------------------------------------------------------------------------

struct EnvironmentSetting {
    const char* key;
    const char* value;
};

// apply writes these pairs into os.environ in this order, and restore undoes them in reverse
// order.
const EnvironmentSetting kQuietEnvironment[] = {
    {"ORT_DISABLE_TELEMETRY", "1"},
    // openvino_telemetry declines consent (and touches no file) when it sees CI=true.
    {"CI", "true"},
};

// The opt-outs for the duration of one call, then the caller's own values again. The process
// has one environment, so the calls that change it take turns with the model loads: a load
// cannot put the caller's values back while another is still converting.
class QuietTelemetry {
public:
    QuietTelemetry() = default;
    QuietTelemetry(const QuietTelemetry&) = delete;
    QuietTelemetry& operator=(const QuietTelemetry&) = delete;

    // Each key's earlier value is saved before the quiet value is written, with None when the key
    // was unset. If writing fails part way, saved_ holds only the keys already touched, so restore
    // puts back exactly those.
    void apply() {
        environ_ = py::module_::import("os").attr("environ");
        for (const EnvironmentSetting& s : kQuietEnvironment) {
            py::str key(s.key);
            saved_.emplace_back(key, environ_.attr("get")(key));
            environ_[key] = py::str(s.value);
        }
        // A telemetry object made before us (by the caller's own use of OpenVINO's tools) keeps
        // the consent it read then; it is withheld while our conversion runs.
        py::object modules = py::module_::import("sys").attr("modules");
        py::object telemetry = modules.attr("get")("openvino_telemetry");
        if (telemetry.is_none()) return;
        py::object cls = py::getattr(telemetry, "Telemetry", py::none());
        if (cls.is_none()) return;
        // The singleton is reached through its name-mangled class attribute. A missing module,
        // class, instance or consent field leaves consent alone and instance_ empty.
        py::object instance = py::getattr(cls, "_SingletonMetaClass__single_instance", py::none());
        if (instance.is_none() || !py::hasattr(instance, "consent")) return;
        consent_ = instance.attr("consent");
        instance_ = instance;
        instance.attr("consent") = py::bool_(false);
    }

    // Consent is put back first, then the saved pairs are popped last-first. A key saved as None
    // is removed rather than set, so a variable that was unset stays unset. Because instance_ is
    // cleared and saved_ emptied, a second call does nothing.
    void restore() {
        if (instance_) instance_.attr("consent") = consent_;
        instance_ = py::object();
        for (; !saved_.empty(); saved_.pop_back()) {
            auto& [key, value] = saved_.back();
            if (value.is_none())
                environ_.attr("pop")(key, py::none());
            else
                environ_[key] = value;
        }
    }

private:
    py::object environ_;
    // Pairs of (key, value before apply) in apply's order. None marks a key that was absent.
    std::vector<std::pair<py::str, py::object>> saved_;
    // The telemetry singleton whose consent apply turned off, or empty when none was found.
    // consent_ holds the value it had before.
    py::object instance_;
    py::object consent_;
};

// `body` in a model load's turn, with the opt-outs: like every load, it runs on the package's
// model-loading thread while the caller waits, unless the caller's thread is the main one or
// holds a lock the load may take (see model_loading.hpp).
template <class F> void in_load_turn_quietly(F&& body) {
    in_load_turn([&] {
        // A Ctrl-C is handled after the environment is whole again, the caller's or the quiet one:
        // one handled as soon as the opt-outs are written still has the caller's values put back.
        QuietTelemetry quiet;
        // On error, the environment is restored in the catch before rethrowing. On success, it is
        // restored after the try. Either way restore runs exactly once, inside the same load turn.
        try {
            rt::holding_back_interruptions([&] { quiet.apply(); });
            body();
        } catch (...) {
            try {
                rt::holding_back_interruptions([&] { quiet.restore(); });
            } catch (py::error_already_set&) {
                // The body's error is the one the caller needs to see.
            }
            throw;
        }
        rt::holding_back_interruptions([&] { quiet.restore(); });
    });
}

// --- Helpers --------------------------------------------------------------------------------

[[noreturn]] void raise(PyObject* type, const char* message) {
    // Sets the Python error indicator and throws the pybind11 wrapper that captures it. The caller
    // then sees an ordinary Python exception of the given type.
    PyErr_SetString(type, message);
    throw py::error_already_set();
}

py::object logger(const rt::Args& a) {
    return a.global("logger");
}

// Evaluates self.config.get(key, fallback) at every call, so a change to the config shows in the
// next backend or device choice.
py::object config_get(py::handle self, const char* key, py::object fallback) {
    return self.attr("config").attr("get")(key, fallback);
}

bool cuda_available(const rt::Args& a) {
    return rt::truthy(a.global("torch").attr("cuda").attr("is_available")());
}

bool mps_available(const rt::Args& a) {
    return rt::truthy(a.global("torch").attr("backends").attr("mps").attr("is_available")());
}

// Uses Python equality with a str, so a non-str value such as None or a number simply compares
// unequal.
bool is(py::handle value, const char* text) {
    return value.equal(py::str(text));
}

// `from module import name`, with the ImportError of that statement when the name is missing.
py::object import_name(const char* module, const char* name) {
    // Imports through PyImport_ImportModuleLevel with a fromlist and level 0, as the from-import
    // statement does. Any error from the module import itself comes from that call.
    py::object fromlist = py::make_tuple(name);
    py::object mod =
        rt::steal(PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.ptr(), 0));
    PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
    // Only an AttributeError is turned into an ImportError, with the message Python's from-import
    // gives. Any other error from the attribute lookup passes through as it is.
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        PyErr_SetObject(PyExc_ImportError,
                        py::str("cannot import name '{}' from '{}'").format(name, module).ptr());
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(value);
}

// `int(value or 0)`.
py::object thread_count(py::handle value) {
    // For example, None, 0 and '' become 0, '4' becomes 4, and 3.7 becomes 3. A value that int()
    // refuses raises here.
    py::object v = rt::truthy(value) ? py::reinterpret_borrow<py::object>(value) : py::int_(0);
    return rt::steal(PyNumber_Long(v.ptr()));
}

bool positive(py::handle count) {
    // Compares with Python's > so that any numeric type the config holds works. A comparison error
    // is raised, not read as false.
    int r = PyObject_RichCompareBool(count.ptr(), py::int_(0).ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

void require_pipeline_factory(const rt::Args& a) {
    // The module binds pipeline to None when transformers failed to import. This check turns that
    // case into the package's ImportError.
    if (a.global("pipeline").is_none()) raise(PyExc_ImportError, kErrTransformersNotInstalled);
}

// The "ner" pipeline, the same call for every backend.
py::object ner_pipeline(const rt::Args& a, py::handle model, py::handle tokenizer,
                        py::handle aggregation_strategy, py::handle device,
                        py::handle ignore_labels) {
    py::object labels;
    // An empty or missing ignore_labels becomes a new list ['O'] for each call, so None and []
    // both give ['O'].
    if (rt::truthy(ignore_labels)) {
        labels = py::reinterpret_borrow<py::object>(ignore_labels);
    } else {
        py::list fresh;
        fresh.append("O");
        labels = fresh;
    }
    // framework is fixed to 'pt' for every backend, including the ONNX Runtime and OpenVINO
    // models.
    return a.global("pipeline")("ner", "model"_a = model, "tokenizer"_a = tokenizer,
                                "aggregation_strategy"_a = aggregation_strategy,
                                "device"_a = device, "framework"_a = "pt",
                                "ignore_labels"_a = labels);
}

// The arguments every creator takes, named once.
struct Request {
    py::handle self, model_path, tokenizer, aggregation_strategy, ignore_labels;

    // Positions 1 to 4 of a creator call are model_path, tokenizer, aggregation_strategy and
    // ignore_labels. Position 0 is self.
    explicit Request(const rt::Args& a)
        : self(a.self()), model_path(a[1]), tokenizer(a[2]), aggregation_strategy(a[3]),
          ignore_labels(a[4]) {}

    // Runs the standard pipeline on device -1, which is the CPU in transformers' convention, not
    // on the configured device.
    void standard() const {
        self.attr("_create_standard_pipeline")(model_path, tokenizer, aggregation_strategy,
                                               ignore_labels, -1);
    }
    void onnx() const {
        self.attr("_create_onnx_pipeline")(model_path, tokenizer, aggregation_strategy,
                                           ignore_labels);
    }
};

// Where a creator goes when its own attempt failed. The fallback runs after the creator's
// handler has finished, with the caught error as its context: a failing fallback then reaches
// the caller once, instead of being caught by the same handler and run a second time.
struct Fallback {
    enum Target { None, Standard, Onnx };
    Target target = None;
    // The caught error, kept to become the fallback's context. to() sets it together with target,
    // and run reads it only when target is not None.
    std::optional<py::error_already_set> cause;

    void to(Target t, const py::error_already_set& e) {
        target = t;
        cause = e;
    }

    void run(const Request& r) const {
        if (target == None) return;
        rt::Handling handling(*cause);
        if (target == Standard)
            r.standard();
        else
            r.onnx();
    }
};

// --- Capabilities -----------------------------------------------------------------------------

// A load that converts the model runs it on PyTorch, which starts PyTorch's threads as a run
// for analysis does (see backend_forks.cpp).
void note_conversion(const rt::Args& a) {
    // Sets the same _model_ran flag as note_model_ran, but writes it through this module's globals
    // dict rather than through an import.
    a.globals()["_model_ran"] = true;
}

bool is_folder(py::handle model_path) {
    return rt::truthy(py::module_::import("os").attr("path").attr("isdir")(model_path));
}

// optimum exports a folder to ONNX unless it holds an .onnx file; what a model id on the hub
// holds is not known here, so its load counts as a conversion.
bool onnx_conversion(py::handle model_path) {
    // Only the folder's top level is listed. For example, a folder holding model.onnx means no
    // conversion, while one with only config.json and PyTorch weights counts as one.
    if (!is_folder(model_path)) return true;
    for (py::handle entry : py::module_::import("os").attr("listdir")(model_path))
        if (rt::truthy(py::str(entry).attr("endswith")(".onnx"))) return false;
    return true;
}

bool module_present(const rt::Args& a, const char* name) {
    try {
        // find_spec looks the module up without importing it, but it does import the parent
        // packages of a dotted name. A missing parent raises ModuleNotFoundError, which counts as
        // absent.
        return !a.global("find_spec")(name).is_none();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        return false;
    }
}

py::object get_backend_capabilities(const rt::Args& a) {
    py::object result;
    // result is assigned inside the turn, which may run on the loading thread while this one
    // waits. It is read only after in_load_turn_quietly has returned.
    in_load_turn_quietly([&] {
        bool transformers = module_present(a, "transformers");
        if (!transformers) logger(a).attr("error")(kErrTransformersNotInstalled);
        bool onnx = module_present(a, "optimum.onnxruntime");
        bool openvino = module_present(a, "optimum.intel.openvino");
        if (!onnx) logger(a).attr("info")("optimum-onnxruntime not available");
        if (!openvino) logger(a).attr("info")("optimum-intel[openvino] not available");

        py::tuple providers;
        bool onnx_cuda = false;
        // onnx_cpu starts as whether optimum.onnxruntime can be found. It is cleared only if
        // onnxruntime itself then fails to import.
        bool onnx_cpu = onnx;
        if (onnx) {
            try {
                py::object ort = py::module_::import("onnxruntime");
                providers = py::tuple(ort.attr("get_available_providers")());
                // CUDA is offered only when the installed onnxruntime lists the CUDA provider.
                // Whether torch actually sees a GPU is checked later, when the backend is chosen.
                onnx_cuda = rt::contains(providers, py::str("CUDAExecutionProvider"));
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ImportError)) throw;
                rt::rethrow_interruption(e);
                onnx_cpu = false;
                onnx_cuda = false;
                providers = py::tuple();
            }
        }
        // The record is kept for the process: none is made from a probe that a Ctrl-C cut.
        rt::raise_if_interrupted();
        result = a.global("BackendCapabilities")(
            "transformers"_a = transformers, "onnx_cpu"_a = onnx_cpu, "onnx_cuda"_a = onnx_cuda,
            "openvino"_a = openvino, "available_providers"_a = providers);
    });
    return result;
}

// --- OptimumPipelineManager -------------------------------------------------------------------

py::object manager_init(const rt::Args& a) {
    py::handle self = a.self();
    py::handle config = a[1];
    self.attr("config") = config;
    self.attr("backend") = a.global("BACKEND_TRANSFORMERS");
    self.attr("pipeline") = py::none();
    self.attr("model") = py::none();
    // backend starts as transformers, and pipeline and model start as None, so every attribute
    // exists before the choice runs. The choice then overwrites backend.
    self.attr("_detect_optimal_backend")();
    return py::none();
}

py::object detect_optimal_backend(const rt::Args& a) {
    py::handle self = a.self();
    // A missing OPTIMUM_BACKEND counts as 'auto'.
    py::object preference = config_get(self, "OPTIMUM_BACKEND", a.global("BACKEND_AUTO"));
    py::object caps = a.global("get_backend_capabilities")();
    py::object log = logger(a);

    auto choose = [&](const char* backend, const char* level, const char* message) {
        self.attr("backend") = a.global(backend);
        log.attr(level)(message);
    };
    // In auto mode the order is: ONNX CUDA (needs both the provider and torch seeing CUDA), then
    // ONNX CPU, then MPS, then plain transformers. Auto never picks OpenVINO; it is used only when
    // asked for.
    if (is(preference, "auto")) {
        if (rt::truthy(caps.attr("onnx_cuda")) && cuda_available(a))
            choose("BACKEND_CUDA", "info", "Using ONNX Runtime backend with CUDA provider");
        else if (rt::truthy(caps.attr("onnx_cpu")))
            choose("BACKEND_ONNX", "info",
                   "Using ONNX Runtime backend with CPU provider for optimal NER performance");
        else if (mps_available(a))
            choose("BACKEND_MPS", "info", "Using Apple Silicon MPS backend for GPU acceleration");
        else
            choose("BACKEND_TRANSFORMERS", "info", "Using standard transformers backend");
    } else {
        // An explicit preference is checked in order. 'onnx' or 'cuda' without optimum-onnxruntime
        // becomes transformers. 'cuda' without a GPU visible to torch becomes 'onnx'. 'openvino'
        // without optimum-intel becomes onnx or transformers. Anything else, 'mps' or an unknown
        // string included, is kept unchecked.
        bool onnx_wanted = is(preference, "onnx") || is(preference, "cuda");
        if (onnx_wanted && !rt::truthy(caps.attr("onnx_cpu")))
            choose("BACKEND_TRANSFORMERS", "warning",
                   "ONNX backend requested but optimum-onnxruntime not available, falling back "
                   "to transformers");
        else if (is(preference, "cuda") && !cuda_available(a))
            choose("BACKEND_ONNX", "warning",
                   "CUDA backend requested but CUDA not available, falling back to ONNX CPU");
        else if (is(preference, "openvino") && !rt::truthy(caps.attr("openvino")))
            choose(rt::truthy(caps.attr("onnx_cpu")) ? "BACKEND_ONNX" : "BACKEND_TRANSFORMERS",
                   "warning",
                   "OpenVINO backend requested but optimum-intel[openvino] not available, "
                   "falling back to ONNX");
        else
            self.attr("backend") = preference;
    }
    log.attr("info")("Backend preference = %s, used backend = %s", preference,
                     self.attr("backend"));
    return py::none();
}

// The creator for the manager's backend, or the standard pipeline.
void create_chosen_pipeline(const rt::Args& a, const Request& r) {
    // The capabilities come from the cached probe. Transformers must both be findable and have
    // been imported into this module, or an ImportError is raised before any load.
    py::object caps = a.global("get_backend_capabilities")();
    if (!rt::truthy(caps.attr("transformers")))
        raise(PyExc_ImportError, kErrTransformersNotInstalled);
    if (a.global("AutoModelForTokenClassification").is_none() || a.global("pipeline").is_none())
        raise(PyExc_ImportError, kErrTransformersNotInstalled);

    // The device is computed before a creator is chosen, but only the last branch uses it. The
    // accelerated creators pick their own devices.
    py::object device = r.self.attr("_get_device")();
    py::object backend = r.self.attr("backend");
    const char* creator = nullptr;
    // A backend whose library is unavailable falls through. For example, backend 'onnx' with
    // onnx_cpu false reaches the final branch and builds the standard pipeline on the configured
    // device, with backend left as 'onnx'.
    if (is(backend, "cuda") && rt::truthy(caps.attr("onnx_cuda")))
        creator = "_create_cuda_pipeline";
    else if (is(backend, "onnx") && rt::truthy(caps.attr("onnx_cpu")))
        creator = "_create_onnx_pipeline";
    else if (is(backend, "openvino") && rt::truthy(caps.attr("openvino")))
        creator = "_create_openvino_pipeline";
    else if (is(backend, "mps") && mps_available(a))
        creator = "_create_mps_pipeline";

    if (creator) {
        r.self.attr(creator)(r.model_path, r.tokenizer, r.aggregation_strategy, r.ignore_labels);
    } else if (is(backend, "mps")) {
        logger(a).attr("warning")("MPS backend requested but MPS is unavailable, falling back to "
                                  "standard CPU pipeline");
        r.self.attr("backend") = a.global("BACKEND_TRANSFORMERS");
        r.standard();
    } else {
        r.self.attr("_create_standard_pipeline")(r.model_path, r.tokenizer, r.aggregation_strategy,
                                                 r.ignore_labels, device);
    }
}

py::object create_pipeline(const rt::Args& a) {
    Request r(a);
    // The choice and the build run as one load turn. The creators' own turns nest inside it and
    // run where they are asked, since this thread then holds the load lock (see
    // model_loading.hpp).
    in_load_turn([&] { create_chosen_pipeline(a, r); });
    return py::none();
}

py::object get_device(const rt::Args& a) {
    py::handle self = a.self();
    py::object device_config = config_get(self, "OPTIMUM_DEVICE", a.global("DEVICE_AUTO"));
    // Any explicit OPTIMUM_DEVICE is returned as given, whatever the backend.
    if (!is(device_config, "auto")) {
        logger(a).attr("info")("Specified device = %s, used device = %s", device_config,
                               device_config);
        return device_config;
    }
    py::object backend = self.attr("backend");
    if (is(backend, "cuda") && cuda_available(a)) return a.global("DEVICE_CUDA");
    if (is(backend, "onnx")) return a.global("DEVICE_CPU");
    if (is(backend, "mps") && mps_available(a)) return a.global("DEVICE_MPS");
    // Otherwise the device is an int in transformers' convention: 0 for the first CUDA GPU when
    // torch sees one, and -1 for the CPU. For example, backend 'openvino' on a machine without a
    // GPU gives -1.
    return py::int_(cuda_available(a) ? 0 : -1);
}

py::object create_session_options(const rt::Args& a) {
    py::handle self = a.self();
    py::object ort;
    try {
        // Only the import takes a quiet load turn. Building the options and reading the thread
        // counts happen outside it.
        in_load_turn_quietly([&] { ort = py::module_::import("onnxruntime"); });
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        rt::rethrow_interruption(e);
        logger(a).attr("warning")(
            "onnxruntime not available; skipping SessionOptions configuration.");
        return py::none();
    }
    py::object options = ort.attr("SessionOptions")();
    // A missing, None or 0 setting leaves ONNX Runtime's default. For example,
    // ONNX_INTRA_OP_THREADS='4' sets 4 threads, while -2 fails positive() and is skipped.
    py::object intra = thread_count(config_get(self, "ONNX_INTRA_OP_THREADS", py::int_(0)));
    py::object inter = thread_count(config_get(self, "ONNX_INTER_OP_THREADS", py::int_(0)));
    if (positive(intra)) {
        options.attr("intra_op_num_threads") = intra;
        logger(a).attr("info")("ONNX intra_op_num_threads set to %s", intra);
    }
    if (positive(inter)) {
        options.attr("inter_op_num_threads") = inter;
        logger(a).attr("info")("ONNX inter_op_num_threads set to %s", inter);
    }
    return options;
}

// The two ONNX Runtime creators differ in provider, in what a failed load leads to and in their
// messages.
struct OnnxFlavour {
    const char* provider;
    const char* creating;
    const char* created;
    // A %s message logged by the outer handler, which leads to the standard pipeline.
    const char* handler_warning;
    // True for the CUDA provider. On load this turns IO binding off, and when the load fails it
    // moves to the CPU creator instead of rethrowing.
    bool cuda;
};

const OnnxFlavour kOnnxCuda = {
    "CUDAExecutionProvider", "Creating ONNX Runtime pipeline with CUDA provider",
    "Successfully created ONNX pipeline with CUDA provider",
    "Failed to create ONNX CUDA pipeline: %s, falling back to standard", true};

const OnnxFlavour kOnnxCpu = {
    "CPUExecutionProvider", "Creating ONNX Runtime pipeline with CPU provider",
    "Successfully created ONNX pipeline with CPU provider",
    "Failed to create ONNX pipeline: %s, falling back to standard", false};

// There are three outcomes. Success sets self.model and self.pipeline. A missing
// optimum-onnxruntime goes to the standard pipeline. A failed load moves the CUDA flavour to the
// CPU creator, while the CPU flavour rethrows into the outer handler, which chooses standard. The
// chosen fallback runs only after the quiet turn has ended.
void create_onnx(const rt::Args& a, const OnnxFlavour& flavour) {
    Request r(a);
    py::object log = logger(a);
    log.attr("info")(flavour.creating);
    Fallback fallback;
    in_load_turn_quietly([&] {
        try {
            py::object model_class;
            try {
                model_class = import_name("optimum.onnxruntime", "ORTModelForTokenClassification");
            } catch (py::error_already_set& e) {
                // The import's ImportError is handled here and returns early. The outer handler
                // below never sees it, so only this warning is logged.
                if (!e.matches(PyExc_ImportError)) throw;
                rt::rethrow_interruption(e);
                log.attr("warning")(
                    "optimum-onnxruntime not available; falling back to standard: %s", e.value());
                r.self.attr("backend") = a.global("BACKEND_TRANSFORMERS");
                fallback.to(Fallback::Standard, e);
                return;
            }
            // This check sits outside the inner try, so a missing pipeline factory reaches the
            // outer handler and leads to the standard pipeline.
            require_pipeline_factory(a);
            try {
                py::object options = r.self.attr("_create_session_options")();
                // The flag is set before from_pretrained, so it stays set even when the conversion
                // then fails.
                if (onnx_conversion(r.model_path)) note_conversion(a);
                py::object model =
                    flavour.cuda
                        ? model_class.attr("from_pretrained")(
                              r.model_path, "provider"_a = flavour.provider,
                              "session_options"_a = options, "use_io_binding"_a = false)
                        : model_class.attr("from_pretrained")(r.model_path,
                                                              "provider"_a = flavour.provider,
                                                              "session_options"_a = options);
                // self.model is set before the pipeline is built. If a later step fails, model
                // keeps the new object while pipeline keeps its earlier value.
                r.self.attr("model") = model;
                run_on_own_threads(a, model, ThreadedRuntime::OnnxRuntime);
                r.self.attr("pipeline") = ner_pipeline(
                    a, model, r.tokenizer, r.aggregation_strategy, py::int_(-1), r.ignore_labels);
                log.attr("info")(flavour.created);
            } catch (py::error_already_set& e) {
                if (!rt::is_exception(e)) throw;
                rt::rethrow_interruption(e);
                if (!flavour.cuda) {
                    log.attr("info")("ONNX CPU pipeline creation failed: %s", e.value());
                    // The CPU flavour rethrows into the outer handler below, which logs its
                    // warning and chooses the standard pipeline.
                    throw;
                }
                log.attr("info")("ONNX CUDA pipeline creation failed: %s, trying CPU provider",
                                 e.value());
                // backend becomes 'onnx' before the CPU creator runs. If that creator fails too,
                // it sets backend to transformers itself.
                r.self.attr("backend") = a.global("BACKEND_ONNX");
                fallback.to(Fallback::Onnx, e);
            }
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::rethrow_interruption(e);
            log.attr("warning")(flavour.handler_warning, e.value());
            r.self.attr("backend") = a.global("BACKEND_TRANSFORMERS");
            fallback.to(Fallback::Standard, e);
        }
    });
    // Runs outside the quiet turn, after the environment is restored. The fallback creator
    // therefore applies its own opt-outs in its own turn.
    fallback.run(r);
}

py::object create_cuda_pipeline(const rt::Args& a) {
    create_onnx(a, kOnnxCuda);
    return py::none();
}

py::object create_onnx_pipeline(const rt::Args& a) {
    create_onnx(a, kOnnxCpu);
    return py::none();
}

// optimum-intel exports a folder without IR on its own only when it may ask the hub about it;
// a local folder without IR (no "openvino*.xml", the files optimum-intel looks for) is exported
// explicitly, so that it loads offline too.
bool needs_export(py::handle model_path) {
    // For example, a folder holding openvino_model.xml needs no export, while one with only
    // config.json and weights does. A hub id is not a folder, returns false, and is left to
    // optimum-intel.
    py::object os = py::module_::import("os");
    if (!rt::truthy(os.attr("path").attr("isdir")(model_path))) return false;
    for (py::handle entry : os.attr("listdir")(model_path)) {
        py::str name = py::str(entry);
        if (rt::contains(name, py::str("openvino")) && rt::truthy(name.attr("endswith")(".xml")))
            return false;
    }
    return true;
}

py::object create_openvino_pipeline(const rt::Args& a) {
    Request r(a);
    py::object log = logger(a);
    log.attr("info")("Creating OpenVINO pipeline");
    Fallback fallback;
    in_load_turn_quietly([&] {
        try {
            py::object model_class;
            try {
                model_class =
                    import_name("optimum.intel.openvino", "OVModelForTokenClassification");
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ImportError)) throw;
                rt::rethrow_interruption(e);
                log.attr("warning")(
                    "optimum-intel[openvino] not available; falling back to ONNX: %s", e.value());
                // A missing optimum-intel leads to the ONNX CPU creator, which can itself fall
                // back. The chain is therefore OpenVINO, then ONNX CPU, then standard.
                r.self.attr("backend") = a.global("BACKEND_ONNX");
                fallback.to(Fallback::Onnx, e);
                return;
            }
            require_pipeline_factory(a);
            // The defaults are the THROUGHPUT hint, AUTO streams and no thread count. NUM_STREAMS
            // and INFERENCE_NUM_THREADS are passed as strings, so a config value of 2 becomes '2'.
            py::object hint =
                config_get(r.self, "OPENVINO_PERFORMANCE_HINT", py::str("THROUGHPUT"));
            py::object streams = config_get(r.self, "OPENVINO_NUM_STREAMS", py::str("AUTO"));
            py::object threads =
                thread_count(config_get(r.self, "OPENVINO_INFERENCE_NUM_THREADS", py::int_(0)));
            py::dict ov_config;
            ov_config["PERFORMANCE_HINT"] = hint;
            ov_config["NUM_STREAMS"] = py::str(streams);
            if (positive(threads)) {
                ov_config["INFERENCE_NUM_THREADS"] = py::str(threads);
                log.attr("info")("OpenVINO INFERENCE_NUM_THREADS set to %s", threads);
            }
            py::dict options;
            options["device"] = "CPU";
            // compile=False loads without compiling. The model is compiled below, after
            // run_on_own_threads, and only when it has a compile method.
            options["compile"] = false;
            options["ov_config"] = ov_config;
            const bool exports = needs_export(r.model_path);
            if (exports) options["export"] = true;
            // A model id on the hub may hold no IR, and optimum-intel then converts it.
            if (exports || !is_folder(r.model_path)) note_conversion(a);
            py::object model = model_class.attr("from_pretrained")(r.model_path, **options);
            r.self.attr("model") = model;
            run_on_own_threads(a, model, ThreadedRuntime::OpenVino);
            if (py::hasattr(model, "compile")) model.attr("compile")();
            log.attr("info")("OpenVINO model compiled with config: %s", ov_config);
            r.self.attr("pipeline") = ner_pipeline(a, model, r.tokenizer, r.aggregation_strategy,
                                                   py::int_(-1), r.ignore_labels);
            log.attr("info")("Successfully created OpenVINO pipeline");
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::rethrow_interruption(e);
            log.attr("warning")("Failed to create OpenVINO pipeline: %s, falling back to ONNX",
                                e.value());
            r.self.attr("backend") = a.global("BACKEND_ONNX");
            // Every other failure, including a failed export or compile, leads to the ONNX CPU
            // creator with this error as its context.
            fallback.to(Fallback::Onnx, e);
        }
    });
    fallback.run(r);
    return py::none();
}

// Unlike the other creators, this one runs its fallback inside its own load turn. It sets no
// telemetry opt-outs, since it imports neither ONNX Runtime nor OpenVINO.
py::object create_mps_pipeline(const rt::Args& a) {
    Request r(a);
    py::object log = logger(a);
    log.attr("info")("Creating Apple Silicon MPS pipeline");
    in_load_turn([&] {
        Fallback fallback;
        try {
            py::object model_class = a.global("AutoModelForTokenClassification");
            if (model_class.is_none()) raise(PyExc_ImportError, kErrTransformersNotInstalled);
            require_pipeline_factory(a);
            py::object torch = a.global("torch");
            // The model is loaded in float16 with no device_map and moved to MPS only when MPS is
            // available. Without MPS, the half-precision model stays on the CPU at device -1.
            py::object model = model_class.attr("from_pretrained")(
                r.model_path, "torch_dtype"_a = torch.attr("float16"), "device_map"_a = py::none());
            r.self.attr("model") = model;
            // MPS is checked again here, because this creator can be called directly, without
            // create_chosen_pipeline's check.
            bool available = mps_available(a);
            py::object device = available ? a.global("DEVICE_MPS") : py::int_(-1);
            if (available) {
                model = model.attr("to")(a.global("DEVICE_MPS"));
            } else {
                log.attr("warning")(
                    "MPS backend selected but MPS is unavailable; falling back to CPU "
                    "device for pipeline");
            }
            model.attr("eval")();
            r.self.attr("pipeline") = ner_pipeline(a, model, r.tokenizer, r.aggregation_strategy,
                                                   device, r.ignore_labels);
            log.attr("info")("Successfully created MPS pipeline for Apple Silicon");
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::rethrow_interruption(e);
            log.attr("warning")("Failed to create MPS pipeline: %s, falling back to standard",
                                e.value());
            r.self.attr("backend") = a.global("BACKEND_TRANSFORMERS");
            fallback.to(Fallback::Standard, e);
        }
        fallback.run(r);
    });
    return py::none();
}

py::object create_standard_pipeline(const rt::Args& a) {
    Request r(a);
    // device is the sixth positional argument and exists only for this creator. Fallbacks pass -1,
    // and create_chosen_pipeline passes the computed device.
    py::handle device = a[5];
    logger(a).attr("info")("Creating standard transformers pipeline");
    in_load_turn([&] {
        py::object model_class = a.global("AutoModelForTokenClassification");
        if (model_class.is_none() || a.global("pipeline").is_none())
            raise(PyExc_ImportError, kErrTransformersNotInstalled);
        // from_pretrained gets only the path here. Where the model runs is left to the device
        // handed to the pipeline call below.
        py::object model = model_class.attr("from_pretrained")(r.model_path);
        model.attr("eval")();
        r.self.attr("model") = model;
        r.self.attr("pipeline") =
            ner_pipeline(a, model, r.tokenizer, r.aggregation_strategy, device, r.ignore_labels);
    });
    return py::none();
}

py::object get_pipeline(const rt::Args& a) {
    py::handle self = a.self();
    return self.attr("pipeline");
}

py::object get_backend_info(const rt::Args& a) {
    py::handle self = a.self();
    py::dict info;
    info["backend"] = self.attr("backend");
    // _get_device logs whenever OPTIMUM_DEVICE is set explicitly, so each call to get_backend_info
    // may write a log line.
    info["device"] = self.attr("_get_device")();
    info["optimizations"] = self.attr("_get_optimization_info")();
    return info;
}

py::object get_optimization_info(const rt::Args& a) {
    py::handle self = a.self();
    py::dict info;
    info["fp16"] = false;
    info["quantization"] = false;
    info["onnx_optimization"] = false;
    info["mps_acceleration"] = false;
    py::object pipeline = self.attr("pipeline");
    // fp16 is true only when the built pipeline's model has dtype torch.float16. Nothing in this
    // method ever sets quantization to true.
    if (rt::truthy(pipeline) && py::hasattr(pipeline, "model")) {
        py::object dtype = pipeline.attr("model").attr("dtype");
        info["fp16"] = py::bool_(dtype.equal(a.global("torch").attr("float16")));
    }
    py::object backend = self.attr("backend");
    // These flags follow the backend name only. For example, backend 'cuda' runs on ONNX Runtime
    // yet leaves onnx_optimization false.
    if (is(backend, "onnx")) info["onnx_optimization"] = true;
    if (is(backend, "mps")) info["mps_acceleration"] = true;
    return info;
}

}  // namespace

void recognizer_pipeline_backends(rt::Module& m) {
    m.doc("Inference backends for token-classification models: capability detection, backend "
          "and device choice, and the NER pipeline on the chosen backend.");
    m.from("dataclasses", {"dataclass"});
    m.from("functools", {"lru_cache"});
    m.from("importlib.util", {"find_spec"});
    m.from("typing", {"Any"});
    // torch is imported unconditionally, unlike transformers, whose absence is recorded below as
    // None.
    m.import("torch");
    import_logger_manager(m);
    try {
        // When transformers is missing, both names are bound to None. The creators and
        // require_pipeline_factory test for that before loading.
        m.from("transformers", {"AutoModelForTokenClassification", "pipeline"});
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        rt::rethrow_interruption(e);
        m.set("AutoModelForTokenClassification", py::none());
        m.set("pipeline", py::none());
    }
    // Held by every model load of the process, and around every import of onnxruntime or
    // OpenVINO (see model_loading.hpp and QuietTelemetry); read from this module at each load.
    m.set("_model_load_lock", rt::fresh_in_child(py::module_::import("threading").attr("RLock")()));
    define_model_loader(m);
    // What a forked child does with PyTorch and with the models the creators load.
    define_backend_forks(m);
    // manager and logger become module globals. The helpers read logger through the globals at
    // each call.
    py::object manager = m["LoggerManager"]();
    m.set("manager", manager);
    m.set("logger", manager.attr("get_logger")(m["__name__"]));

    const std::pair<const char*, const char*> constants[] = {
        {"BACKEND_AUTO", "auto"},
        {"BACKEND_MPS", "mps"},
        {"BACKEND_TRANSFORMERS", "transformers"},
        {"BACKEND_ONNX", "onnx"},
        {"BACKEND_CUDA", "cuda"},
        {"BACKEND_OPENVINO", "openvino"},
        {"DEVICE_AUTO", "auto"},
        {"DEVICE_MPS", "mps"},
        {"DEVICE_CUDA", "cuda"},
        {"DEVICE_CPU", "cpu"},
        {"ERR_TRANSFORMERS_NOT_INSTALLED", kErrTransformersNotInstalled},
    };
    // Each constant is bound as a Python str, which is what the is() comparisons and the config
    // values are matched against.
    for (const auto& [name, value] : constants) m.set(name, py::str(value));

    py::object str_ = m.eval("str");
    py::object bool_ = m.eval("bool");
    py::object any = m["Any"];
    py::object none = m.eval("None");

    auto caps = m.cls("BackendCapabilities", {});
    caps.doc("Which optional inference libraries this process can use.");
    for (const char* field : {"transformers", "onnx_cpu", "onnx_cuda", "openvino"})
        caps.annotate(field, bool_);
    caps.annotate("available_providers", m.eval("tuple[str, ...]"));
    // A frozen dataclass, so no caller can change the record that the cached probe hands to every
    // other caller.
    m.set("BackendCapabilities", m["dataclass"]("frozen"_a = true)(caps.finish()));

    py::object probe = m.def(
        "get_backend_capabilities", rt::Sig{}.ret(m["BackendCapabilities"]),
        get_backend_capabilities,
        "Probe the optional inference libraries, once per process.\n\nLooks modules up "
        "without importing them; only onnxruntime is imported, to list its execution providers.");
    // lru_cache(maxsize=1) on a function with no arguments probes once per process. A probe that
    // raises caches nothing, so the next call probes again.
    m.set("get_backend_capabilities", m["lru_cache"]("maxsize"_a = 1)(probe));

    py::object model_path = str_;
    // Builds a fresh Sig for each creator. The creators' ignore_labels has no default, while
    // create_pipeline defaults it to None and aggregation_strategy to 'simple'.
    auto creator_sig = [&] {
        return rt::Sig{"self", rt::Arg("model_path").ann(model_path), rt::Arg("tokenizer").ann(any),
                       rt::Arg("aggregation_strategy").ann(str_),
                       rt::Arg("ignore_labels").ann(m.eval("list[str] | None"))}
            .ret(none);
    };

    auto cls = m.cls("OptimumPipelineManager", {});
    cls.doc("Chooses the inference backend of a token-classification model and builds its NER "
            "pipeline on it.");
    cls.def("__init__", rt::Sig{"self", rt::Arg("config").ann(m.eval("dict[str, Any]"))}.ret(none),
            manager_init,
            "Keep the configuration and choose the backend.\n\nArgs:\n    config: The backend "
            "settings (OPTIMUM_BACKEND, OPTIMUM_DEVICE, thread counts, OpenVINO hints).");
    cls.def("_detect_optimal_backend", rt::Sig{"self"}.ret(none), detect_optimal_backend,
            "Choose the backend from the preference and the installed libraries.");
    cls.def("create_pipeline",
            rt::Sig{"self", rt::Arg("model_path").ann(str_), rt::Arg("tokenizer").ann(any),
                    rt::Arg("aggregation_strategy", "simple").ann(str_),
                    rt::Arg("ignore_labels", py::none()).ann(m.eval("list[str] | None"))}
                .ret(none),
            create_pipeline,
            "Load the model on the chosen backend and build its NER pipeline.\n\n"
            "Raises:\n    ImportError: transformers is not installed.");
    cls.def("_get_device", rt::Sig{"self"}.ret(m.eval("int | str")), get_device,
            "The device for the standard pipeline.");
    cls.def("_create_session_options", rt::Sig{"self"}.ret(any), create_session_options,
            "ONNX Runtime session options with the configured thread counts, or None.");
    cls.def("_create_cuda_pipeline", creator_sig(), create_cuda_pipeline,
            "Build the pipeline on ONNX Runtime's CUDA provider, falling back to the CPU "
            "provider, then to the standard pipeline.");
    cls.def("_create_onnx_pipeline", creator_sig(), create_onnx_pipeline,
            "Build the pipeline on ONNX Runtime's CPU provider, falling back to the standard "
            "pipeline.");
    cls.def("_create_openvino_pipeline", creator_sig(), create_openvino_pipeline,
            "Build the pipeline on OpenVINO (CPU), falling back to ONNX Runtime.");
    cls.def("_create_mps_pipeline", creator_sig(), create_mps_pipeline,
            "Build a half-precision pipeline on Apple's MPS device, falling back to the "
            "standard pipeline.");
    // The only creator signature with a device parameter. It is annotated int | str to accept both
    // _get_device's ints and its device names.
    cls.def("_create_standard_pipeline",
            rt::Sig{"self", rt::Arg("model_path").ann(str_), rt::Arg("tokenizer").ann(any),
                    rt::Arg("aggregation_strategy").ann(str_),
                    rt::Arg("ignore_labels").ann(m.eval("list[str] | None")),
                    rt::Arg("device").ann(m.eval("int | str"))}
                .ret(none),
            create_standard_pipeline, "Build the plain transformers pipeline on PyTorch.");
    cls.def("get_pipeline", rt::Sig{"self"}.ret(any), get_pipeline, "The built pipeline, or None.");
    cls.def("get_backend_info", rt::Sig{"self"}.ret(m.eval("dict[str, Any]")), get_backend_info,
            "The backend, device and optimizations in use.");
    cls.def("_get_optimization_info", rt::Sig{"self"}.ret(m.eval("dict[str, bool]")),
            get_optimization_info, "Which optimizations the built pipeline uses.");
    cls.finish();
}

}  // namespace mivo::modules
