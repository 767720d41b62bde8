// TransformersRecognizer's set-up (see transformers_setup.hpp).
#include "mivo_privacy/pii_detector/recognizer/transformers_setup.hpp"

#include "mivo_privacy/pii_detector/recognizer/model_loading.hpp"

#include <algorithm>

namespace mivo::modules::transformers {
namespace {

constexpr const char* kLockedMark = "_mivo_privacy_locked";

// The tokenizer methods that a fast tokenizer must not run on two threads at once ("Already
// borrowed"), in the order they are wrapped.
constexpr const char* kLockedMethods[] = {
    "_call_one",
    "_encode_plus",
    "_batch_encode_plus",
    "encode",
    "encode_plus",
    "batch_encode_plus",
    "tokenize",
    "decode",
    "decode_batch",
    "convert_ids_to_tokens",
    "convert_tokens_to_string",
};

// What the chunker also assumes: a `model_max_length` above kMaxReasonableLength is a
// placeholder for "no limit", and such a model is taken to read kDefaultSafeLength tokens.
constexpr long long kMaxReasonableLength = 8192;
constexpr long long kDefaultSafeLength = 512;

constexpr const char* kLoadTransformerDoc = R"(Resolve the configuration and load the model.

Keyword arguments, each optional (an absent one takes its default): DATASET_TO_PRESIDIO_MAPPING,
MODEL_TO_PRESIDIO_MAPPING, LABELS_TO_IGNORE, SUB_WORD_AGGREGATION, DEFAULT_EXPLANATION,
CHUNK_SIZE, ENABLE_CHUNK_BATCHING, CHUNK_BATCH_SIZE, ID_ENTITY_NAME, ID_SCORE_REDUCTION and the
backend keys OPTIMUM_BACKEND, OPTIMUM_DEVICE, ONNX_INTRA_OP_THREADS, ONNX_INTER_OP_THREADS,
OPENVINO_PERFORMANCE_HINT, OPENVINO_NUM_STREAMS, OPENVINO_INFERENCE_NUM_THREADS. Other names are
ignored. Typically called with RANTU_BERT_CONFIGURATION spread into keywords.

Model loads of the whole process take turns: a load waits while another thread loads a model.
A model that is loaded already with the same settings is taken from the cache without waiting.

Settings that can never work are refused before anything of the load is kept: the fields take
the new values, and the recognizer keeps the pipeline of an earlier load.

Raises:
    ValueError: CHUNK_BATCH_SIZE is not an int greater than 0, SUB_WORD_AGGREGATION is not one
        of 'simple', 'first', 'average' or 'max', CHUNK_SIZE leaves no room for a word beside
        the model's special tokens, or no model path is known.
    ImportError: transformers is not installed.
    OSError: The model path is neither an existing folder nor a model id.
    RuntimeError: The model was built without its weights (on the meta device); nothing is
        cached.
)";

// The backend keys and their values when neither the caller nor the configuration gives one.
struct BackendKey {
    const char* key;
    py::object (*fallback)();
};
const BackendKey kBackendKeys[] = {
    {"OPTIMUM_BACKEND", [] { return py::object(py::str("auto")); }},
    {"OPTIMUM_DEVICE", [] { return py::object(py::str("auto")); }},
    {"ONNX_INTRA_OP_THREADS", [] { return py::object(py::int_(0)); }},
    {"ONNX_INTER_OP_THREADS", [] { return py::object(py::int_(0)); }},
    {"OPENVINO_PERFORMANCE_HINT", [] { return py::object(py::str("THROUGHPUT")); }},
    {"OPENVINO_NUM_STREAMS", [] { return py::object(py::str("AUTO")); }},
    {"OPENVINO_INFERENCE_NUM_THREADS", [] { return py::object(py::int_(0)); }},
};

py::object logger(const rt::Args& a) {
    return a.global("logger");
}

// --- tokenizer locks -----------------------------------------------------------------------

py::object call_locked(const rt::Args& a) {
    py::tuple data = py::reinterpret_borrow<py::tuple>(a.data());
    py::object lock = data[0];
    py::object method = data[1];
    py::handle args = a[0];
    py::handle kwargs = a[1];
    // A fast tokenizer that a fork catches inside a call stays borrowed in the child for good.
    rt::NoForkDuring no_fork;
    return with_lock(
        lock, [&] { return rt::steal(PyObject_Call(method.ptr(), args.ptr(), kwargs.ptr())); });
}

py::object wrap_method_with_lock(const rt::Args& a) {
    py::handle obj = a[0];
    py::handle method_name = a[1];
    py::handle lock = a[2];
    py::object method = py::getattr(obj, method_name, py::none());
    if (method.is_none() || !PyCallable_Check(method.ptr())) return py::none();
    if (rt::truthy(py::getattr(method, kLockedMark, py::bool_(false)))) return py::none();
    py::object owner = rt::steal(PyImport_GetModule(a.global("__name__").ptr()));
    rt::FunctionDef def{"locked",
                        std::string(kClass) + "._wrap_method_with_lock.<locals>.locked",
                        rt::Sig{rt::star_args(), rt::star_kwargs()},
                        call_locked,
                        nullptr,
                        "Call the wrapped method while the lock is held.",
                        owner,
                        py::object(),
                        py::make_tuple(lock, method)};
    py::object locked = rt::make_function(std::move(def));
    locked.attr(kLockedMark) = true;
    py::setattr(obj, method_name, locked);
    return py::none();
}

py::object ensure_tokenizer_thread_safe(const rt::Args& a) {
    py::handle self = a.self();
    if (!rt::truthy(self.attr("tokenizer"))) return py::none();
    if (!rt::truthy(self.attr("_tokenizer_lock"))) self.attr("_tokenizer_lock") = new_lock(a);
    for (const char* name : kLockedMethods)
        self.attr("_wrap_method_with_lock")(self.attr("tokenizer"), name,
                                            self.attr("_tokenizer_lock"));
    return py::none();
}

// --- loading -------------------------------------------------------------------------------

// The aggregation strategies of transformers' token-classification pipeline that group tokens
// into spans ("none" leaves single tokens without an entity group). The pipeline upper-cases
// the name to find the strategy.
constexpr const char* kAggregations[] = {"SIMPLE", "FIRST", "AVERAGE", "MAX"};

[[noreturn]] void refuse(const char* setting, const py::str& takes, py::handle value) {
    throw py::value_error(py::str("{} must be {} (got {!r})").format(setting, takes, value));
}

void require_aggregation(py::handle value) {
    if (PyUnicode_Check(value.ptr())) {
        py::str upper = value.attr("upper")();
        for (const char* name : kAggregations)
            if (compare(upper, py::str(name), Py_EQ)) return;
    }
    refuse("SUB_WORD_AGGREGATION", "one of 'simple', 'first', 'average' or 'max'", value);
}

// Loads keep a size of 0 or less on the recognizer, with this message (analysis refuses it too).
void require_batch_size(py::handle value) {
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
        refuse("CHUNK_BATCH_SIZE", "an int greater than 0", value);
    if (compare(value, py::int_(0), Py_LE))
        throw py::value_error("CHUNK_BATCH_SIZE must be greater than 0");
}

py::object load_transformer(const rt::Args& a) {
    py::handle self = a.self();
    py::dict kwargs = py::reinterpret_borrow<py::dict>(a[1]);
    py::object configuration = a.global("RANTU_BERT_CONFIGURATION");
    // A keyword that is present counts, even with the value None.
    auto get = [&](const char* key, auto make_default) -> py::object {
        if (kwargs.contains(key)) return kwargs[key];
        return make_default();
    };
    auto from_configuration = [&](const char* key) {
        return [&configuration, key]() -> py::object { return configuration[key]; };
    };
    self.attr("entity_mapping") =
        get("DATASET_TO_PRESIDIO_MAPPING", [] { return py::object(py::dict()); });
    self.attr("model_to_presidio_mapping") =
        get("MODEL_TO_PRESIDIO_MAPPING", [] { return py::object(py::dict()); });
    self.attr("ignore_labels") = get("LABELS_TO_IGNORE", [] {
        py::list labels;
        labels.append("O");
        return py::object(labels);
    });
    self.attr("aggregation_mechanism") =
        get("SUB_WORD_AGGREGATION", [] { return py::object(py::str("simple")); });
    self.attr("default_explanation") = get("DEFAULT_EXPLANATION", [] { return py::none(); });
    self.attr("chunk_length") = get("CHUNK_SIZE", from_configuration("CHUNK_SIZE"));
    self.attr("enable_chunk_batching") =
        get("ENABLE_CHUNK_BATCHING", from_configuration("ENABLE_CHUNK_BATCHING"));
    self.attr("chunk_batch_size") = get("CHUNK_BATCH_SIZE", from_configuration("CHUNK_BATCH_SIZE"));
    require_aggregation(self.attr("aggregation_mechanism"));
    require_batch_size(self.attr("chunk_batch_size"));
    self.attr("id_entity_name") = get("ID_ENTITY_NAME", [] { return py::object(py::str("ID")); });
    // The factor of ID_SCORE_REDUCTION; the configuration's ID_SCORE_MULTIPLIER is not read.
    self.attr("id_score_reduction") =
        get("ID_SCORE_REDUCTION", [] { return py::object(py::float_(0.5)); });

    py::dict backend;
    for (const BackendKey& k : kBackendKeys) {
        backend[k.key] = get(
            k.key, [&]() -> py::object { return configuration.attr("get")(k.key, k.fallback()); });
    }

    if (!rt::truthy(self.attr("pipeline")) && !rt::truthy(self.attr("model_path"))) {
        self.attr("model_path") = configuration["DEFAULT_MODEL_PATH"];
        logger(a).attr("warning")(
            py::str("Both 'model' and 'model_path' arguments are None. Using default model_path=") +
            py::str(self.attr("model_path")));
    }
    self.attr("optimum_manager") = a.global("OptimumPipelineManager")(backend);
    logger(a).attr("info")("Initialized pipeline manager with backend: %s",
                           self.attr("optimum_manager").attr("backend"));
    self.attr("_load_pipeline")();
    return py::none();
}

// What shapes a loaded pipeline besides the model path: recognizers that differ in any of it
// must not share one.
py::object pipeline_settings(py::handle self) {
    py::object labels = self.attr("ignore_labels");
    py::object labels_key =
        labels.is_none() ? py::object(py::none()) : py::object(py::tuple(rt::new_list(labels)));
    py::object manager = self.attr("optimum_manager");
    py::object backend = py::getattr(manager, "config", py::none());
    py::object backend_key = py::none();
    if (!backend.is_none()) {
        py::list items;
        for (py::handle item : backend.attr("items")()) items.append(item);
        backend_key = py::tuple(items);
    }
    return py::make_tuple(self.attr("aggregation_mechanism"), labels_key, self.attr("chunk_length"),
                          backend_key);
}

// The longest input the tokenizer lets through: never above its own limit (or, when it has no
// real one, the safe default), and not above the caller's chunk length.
void limit_tokenizer(py::handle tokenizer, py::handle chunk_length) {
    long long limit = positive_int(py::getattr(tokenizer, "model_max_length", py::none()));
    if (limit == 0 || limit > kMaxReasonableLength) limit = kDefaultSafeLength;
    if (long long wanted = positive_int(chunk_length); wanted > 0) limit = std::min(limit, wanted);
    tokenizer.attr("model_max_length") = limit;
}

// A chunk size caps the tokenizer, and a cap at or below the special tokens of every window
// lets no word reach the model: every analysis would find nothing. Refused before the
// recognizer takes anything of this load, so an earlier load stays in use.
void require_room_for_a_word(py::handle tokenizer, py::handle chunk_length) {
    const long long wanted = positive_int(chunk_length);
    if (wanted == 0) return;
    const size_t special = py::len(tokenizer.attr("encode")("", "add_special_tokens"_a = true));
    if (static_cast<unsigned long long>(wanted) > special) return;
    refuse("CHUNK_SIZE",
           py::str("greater than {}, the special tokens the model adds to every window, or None "
                   "for the model's own length")
               .format(special),
           chunk_length);
}

// Once the model is known: not above what its position table holds either.
void limit_tokenizer_to_model(py::handle tokenizer, py::handle model) {
    if (model.is_none()) return;
    py::object config = py::getattr(model, "config", py::none());
    long long positions = positive_int(py::getattr(config, "max_position_embeddings", py::none()));
    long long current = positive_int(py::getattr(tokenizer, "model_max_length", py::none()));
    if (positions > 0 && current > positions) tokenizer.attr("model_max_length") = positions;
}

// The replacement of torch.nn.Module.register_parameter, when the method is not torch's own.
// transformers swaps it while it builds a model; two builds that overlap on different threads
// restore each other's swap, and the process keeps a replacement for good.
py::object replaced_register_parameter(const rt::Args& a) {
    py::object method = a.global("torch").attr("nn").attr("Module").attr("register_parameter");
    py::object module = py::getattr(method, "__module__", py::none());
    py::object name = py::getattr(method, "__qualname__", py::none());
    if (compare(module, py::str("torch.nn.modules.module"), Py_EQ) &&
        compare(name, py::str("Module.register_parameter"), Py_EQ))
        return py::none();
    return py::str("{}.{}").format(module, name);
}

// A PyTorch model whose parameters stayed on the meta device has no weights: it was built while
// something outside our loads held torch's module state swapped. Such a load failed, and it
// must not reach the cache.
void require_weights(const rt::Args& a, py::handle model, const py::str& path) {
    if (!py::isinstance(model, a.global("torch").attr("nn").attr("Module"))) return;
    for (py::handle parameter : model.attr("parameters")()) {
        if (!rt::truthy(parameter.attr("is_meta"))) continue;
        py::str message = py::str("The model at ") + path +
                          py::str(" was loaded without its weights (parameters on the meta "
                                  "device); it is not cached");
        py::object replacement = replaced_register_parameter(a);
        if (!replacement.is_none()) {
            py::str restart(". torch.nn.Module.register_parameter is replaced by {} in this "
                            "process: transformers leaves it so for good when models are "
                            "loaded on several threads at once outside this package, and while "
                            "it stays replaced every model load fails the same way. Restart "
                            "the process.");
            message = message + restart.format(replacement);
        }
        PyErr_SetObject(PyExc_RuntimeError, message.ptr());
        throw py::error_already_set();
    }
}

// A cache hit: the recognizer takes the entry's components and gets a chunker of its own.
void use_cached(const rt::Args& a, py::handle entry, const py::str& path) {
    py::handle self = a.self();
    logger(a).attr("info")(py::str("Loading cached model components for ") + path);
    self.attr("tokenizer") = entry["tokenizer"];
    self.attr("model") = entry.attr("get")("model");
    self.attr("pipeline") = entry["pipeline"];
    self.attr("optimum_manager") = entry.attr("get")("optimum_manager");
    py::object lock = entry.attr("get")("tokenizer_lock");
    if (lock.is_none()) {
        lock = new_lock(a);
        entry["tokenizer_lock"] = lock;
    }
    self.attr("_tokenizer_lock") = lock;
    self.attr("_pipeline_lock") = entry.attr("get")("pipeline_lock");
    self.attr("_ensure_tokenizer_thread_safe")();
    self.attr("text_chunker") = a.global("TokenAwareTextChunker")(
        self.attr("tokenizer"), "max_tokens"_a = self.attr("chunk_length"));
    self.attr("is_loaded") = true;
    logger(a).attr("info")(py::str("Successfully loaded cached model components for ") + path);
}

// transformers takes whatever is not a folder for a hub id, and a mistyped folder then fails
// on the id's syntax without saying which path was meant.
void require_model_source(py::handle model_path, const py::str& path) {
    if (rt::truthy(py::module_::import("os").attr("path").attr("isdir")(model_path))) return;
    py::object hub = py::module_::import("huggingface_hub.utils");
    try {
        hub.attr("validate_repo_id")(model_path);
    } catch (py::error_already_set& e) {
        if (!e.matches(hub.attr("HFValidationError"))) throw;
        rt::raise_from(PyExc_OSError,
                       py::str("The model path '") + path +
                           py::str("' is neither an existing folder nor a model id: give a "
                                   "folder that holds a token-classification model and its "
                                   "tokenizer saved with save_pretrained, or the id of such a "
                                   "model on the Hugging Face Hub"),
                       e);
    }
}

// A cache miss: tokenizer, model and pipeline loaded afresh, and cached once all of it worked.
void load_fresh(const rt::Args& a, py::handle cache, py::handle key, const py::str& path) {
    py::handle self = a.self();
    py::object auto_tokenizer = a.global("AutoTokenizer");
    if (auto_tokenizer.is_none()) {
        PyErr_SetObject(PyExc_ImportError, a.global("ERR_TRANSFORMERS_NOT_INSTALLED").ptr());
        throw py::error_already_set();
    }
    if (!rt::truthy(self.attr("model_path")))
        throw py::value_error("model_path must be set before loading the pipeline");
    logger(a).attr("info")(py::str("Loading model components for the first time: ") + path);
    require_model_source(self.attr("model_path"), path);
    py::object tokenizer = auto_tokenizer.attr("from_pretrained")(self.attr("model_path"));
    require_room_for_a_word(tokenizer, self.attr("chunk_length"));
    self.attr("tokenizer") = tokenizer;
    limit_tokenizer(tokenizer, self.attr("chunk_length"));
    tokenizer.attr("truncation_side") = "right";
    self.attr("_tokenizer_lock") = new_lock(a);
    self.attr("_ensure_tokenizer_thread_safe")();

    if (!rt::truthy(self.attr("optimum_manager")))
        self.attr("optimum_manager") = a.global("OptimumPipelineManager")(py::dict());
    py::object manager = self.attr("optimum_manager");
    manager.attr("create_pipeline")("model_path"_a = self.attr("model_path"),
                                    "tokenizer"_a = tokenizer,
                                    "aggregation_strategy"_a = self.attr("aggregation_mechanism"),
                                    "ignore_labels"_a = self.attr("ignore_labels"));
    py::object pipeline = manager.attr("get_pipeline")();
    py::object model = py::getattr(manager, "model", py::none());
    if (model.is_none()) model = py::getattr(pipeline, "model", py::none());
    require_weights(a, model, path);
    self.attr("pipeline") = pipeline;
    self.attr("model") = model;
    limit_tokenizer_to_model(tokenizer, model);

    py::object info = manager.attr("get_backend_info")();
    logger(a).attr("info")("Pipeline created with backend: %s", info["backend"]);
    logger(a).attr("info")("Device: %s", info["device"]);
    logger(a).attr("info")("Optimizations: %s", info["optimizations"]);

    self.attr("text_chunker") =
        a.global("TokenAwareTextChunker")(tokenizer, "max_tokens"_a = self.attr("chunk_length"));
    if (rt::truthy(self.attr("_is_openvino_backend")())) {
        self.attr("_pipeline_lock") = new_lock(a);
        logger(a).attr("info")(
            "OpenVINO backend detected, pipeline lock enabled for thread-safe inference");
    }
    // A model loaded through a Ctrl-C (one that a library swallowed, say) is not cached.
    rt::raise_if_interrupted();
    py::dict new_entry;
    new_entry["tokenizer"] = tokenizer;
    new_entry["model"] = self.attr("model");
    new_entry["pipeline"] = pipeline;
    new_entry["optimum_manager"] = manager;
    new_entry["tokenizer_lock"] = self.attr("_tokenizer_lock");
    new_entry["pipeline_lock"] = self.attr("_pipeline_lock");
    cache[key] = new_entry;
    logger(a).attr("info")(py::str("Cached model components for ") + path);
    self.attr("is_loaded") = true;
}

py::object load_pipeline(const rt::Args& a) {
    py::handle self = a.self();
    py::str path(self.attr("model_path"));
    a.global("logging").attr("debug")(py::str("Initializing NER pipeline using ") + path +
                                      py::str(" path"));
    py::object cache = a.global(kClass).attr("_MODEL_CACHE");
    py::object key =
        self.attr("_generate_cache_key")(self.attr("model_path"), pipeline_settings(self));
    // A model that is loaded already is taken without waiting for another model's load.
    py::object entry = cache.attr("get")(key);
    if (!entry.is_none()) {
        use_cached(a, entry, path);
        return py::none();
    }
    // The miss looks again once it has its turn: a recognizer that waited while another thread
    // loaded the same configuration finds that load in the cache.
    in_load_turn([&] {
        py::object waited_for = cache.attr("get")(key);
        if (waited_for.is_none())
            load_fresh(a, cache, key, path);
        else
            use_cached(a, waited_for, path);
    });
    return py::none();
}

py::object generate_cache_key(const rt::Args& a) {
    py::handle model_path = a[0];
    py::handle settings = a[1];
    py::str key = py::str("transformers_") + py::str(model_path);
    if (settings.is_none()) return key;
    return key + py::str("|") + py::repr(settings);
}

}  // namespace

py::object new_lock(const rt::Args& a) {
    return rt::fresh_in_child(a.global("threading").attr("RLock")());
}

void define_tokenizer_locks(rt::ClassBuilder& cls) {
    rt::Module& m = cls.module();
    py::object str_ = m.eval("str");
    py::object none_ = m.eval("None");
    py::object staticmethod = m["staticmethod"];
    cls.set(
        "_wrap_method_with_lock",
        staticmethod(cls.method("_wrap_method_with_lock",
                                rt::Sig{"obj", rt::Arg("method_name").ann(str_), "lock"}.ret(none_),
                                wrap_method_with_lock,
                                "Replace the object's method by one that holds the lock; "
                                "a method is wrapped at most once.")));
    cls.def("_ensure_tokenizer_thread_safe", rt::Sig{"self"}.ret(none_),
            ensure_tokenizer_thread_safe, "Wrap the tokenizer's methods with the tokenizer lock.");
}

void define_loading(rt::ClassBuilder& cls) {
    rt::Module& m = cls.module();
    py::object str_ = m.eval("str");
    py::object none_ = m.eval("None");
    py::object staticmethod = m["staticmethod"];
    cls.def("load_transformer", rt::Sig{"self", rt::star_kwargs()}.ret(none_), load_transformer,
            kLoadTransformerDoc);
    cls.def("_load_pipeline", rt::Sig{"self"}.ret(none_), load_pipeline,
            "Take tokenizer, model and pipeline from the cache, or load them once; model loads "
            "of the whole process take turns.");
    cls.set("_generate_cache_key",
            staticmethod(cls.method(
                "_generate_cache_key",
                rt::Sig{rt::Arg("model_path").ann(m.eval("str | None")),
                        rt::Arg("settings", py::none())}
                    .ret(str_),
                generate_cache_key,
                "The model cache key: \"transformers_\" and the model path, followed by the "
                "settings that shape the pipeline when they are given.")));
}

}  // namespace mivo::modules::transformers
