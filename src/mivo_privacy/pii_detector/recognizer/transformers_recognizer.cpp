// TransformersRecognizer: names of people, places and organizations found by a Hugging Face
// token-classification model, on texts of any length.
//
// Set-up is two calls by the user: the constructor loads nothing; `load_transformer` resolves
// the configuration, lets an OptimumPipelineManager choose the backend and loads tokenizer,
// model and pipeline once per configuration into a process-wide cache. Analysis asks the
// token-aware chunker whether the text fits the model, sends it whole or in windows (batched),
// and merges, trims and maps the model's spans. The span and window kernels are in src/core.
#include "core/ner_spans.hpp"
#include "core/token_windows.hpp"
#include "mivo_privacy/logger_manager.hpp"
#include "mivo_privacy/pii_detector/recognizer/model_loading.hpp"
#include "mivo_privacy/pii_detector/utils/rewrite_support.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace mivo::modules {
namespace {

constexpr const char* kClass = "TransformersRecognizer";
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

// The tokenizer and pipeline locks of a model: shared by every recognizer of the model through
// the cache, and made free in a forked child.
py::object new_lock(const rt::Args& a) {
    return rt::fresh_in_child(a.global("threading").attr("RLock")());
}

constexpr const char* kAnalyzeDoc = R"(Find entities in the text with the model.

Args:
    text: The text to analyze.
    entities: The entity types to keep.
    nlp_artifacts: Not used.

Returns:
    One RecognizerResult per span whose mapped entity is requested, with an explanation.

Raises:
    ValueError: The text needs windows in batches and chunk_batch_size is not greater than 0.
)";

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

bool is_space(char32_t c) {
    return Py_UNICODE_ISSPACE(c);
}
bool is_word(char32_t c) {
    return Py_UNICODE_ISALNUM(c) || c == U'_';
}

bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object add(py::handle a, py::handle b) {
    return rt::steal(PyNumber_Add(a.ptr(), b.ptr()));
}

int64_t as_offset(py::handle value) {
    py::object index = rt::steal(PyNumber_Index(value.ptr()));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0)
        return overflow > 0 ? std::numeric_limits<int64_t>::max()
                            : std::numeric_limits<int64_t>::min();
    return v;
}

// A positive int (not a bool), as a number; 0 otherwise.
long long positive_int(py::handle value) {
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) return 0;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) return std::numeric_limits<long long>::max();
    return v > 0 ? v : 0;
}

py::object logger(const rt::Args& a) {
    return a.global("logger");
}

py::object slice(py::handle text, py::handle start, py::handle end) {
    py::object s = rt::steal(PySlice_New(start.ptr(), end.ptr(), nullptr));
    return rt::steal(PyObject_GetItem(text.ptr(), s.ptr()));
}

// round(float(score), 2): the score as a plain float first, so that a float32 score rounds to
// the float the caller reads (0.88, not 0.8799999952316284).
py::object round2(const rt::Args& a, py::handle score) {
    py::object plain = rt::steal(PyNumber_Float(score.ptr()));
    return a.global("round")(plain, 2);
}

// Runs `call` while `lock` is held.
template <class F> py::object with_lock(py::handle lock, F&& call) {
    rt::Holding held(py::reinterpret_borrow<py::object>(lock));
    return call();
}

// --- set-up --------------------------------------------------------------------------------

py::object init(const rt::Args& a) {
    py::handle self = a.self();
    py::handle model_path = a[1];
    py::handle pipeline = a[2];
    py::handle supported_entities = a[3];
    py::handle supported_language = a[4];
    py::object supported = py::reinterpret_borrow<py::object>(supported_entities);
    if (!rt::truthy(supported))
        supported = a.global("RANTU_BERT_CONFIGURATION")["PRESIDIO_SUPPORTED_ENTITIES"];
    a.super().attr("__init__")("supported_entities"_a = supported,
                               "supported_language"_a = supported_language,
                               "name"_a = py::str("Transformers model ") + py::str(model_path));
    self.attr("model_path") = model_path;
    self.attr("pipeline") = pipeline;
    self.attr("is_loaded") = false;
    self.attr("aggregation_mechanism") = py::none();
    self.attr("ignore_labels") = py::none();
    self.attr("model_to_presidio_mapping") = py::none();
    self.attr("entity_mapping") = py::none();
    self.attr("default_explanation") = py::none();
    self.attr("chunk_length") = py::none();
    self.attr("enable_chunk_batching") = true;
    self.attr("chunk_batch_size") = 8;
    self.attr("id_entity_name") = py::none();
    self.attr("id_score_reduction") = py::none();
    self.attr("model") = py::none();
    self.attr("tokenizer") = py::none();
    self.attr("text_chunker") = py::none();
    self.attr("optimum_manager") = py::none();
    self.attr("_tokenizer_lock") = new_lock(a);
    self.attr("_pipeline_lock") = py::none();
    return py::none();
}

py::object call_locked(const rt::Args& a) {
    py::tuple data = py::reinterpret_borrow<py::tuple>(a.data());
    py::object lock = data[0];
    py::object method = data[1];
    py::handle args = a[0];
    py::handle kwargs = a[1];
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

py::object is_openvino_backend(const rt::Args& a) {
    py::handle self = a.self();
    py::object manager = self.attr("optimum_manager");
    if (manager.is_none()) return py::bool_(false);
    return py::bool_(compare(manager.attr("backend"), a.global("BACKEND_OPENVINO"), Py_EQ));
}

// torch's batch sampler allocates a list as long as the batch size, so a size beyond the texts
// of the call costs memory for nothing; the batches it makes are the same.
py::object capped_batch_size(py::handle batch_size, py::handle texts) {
    const long long size = positive_int(batch_size);
    const Py_ssize_t n = std::max<Py_ssize_t>(PyList_GET_SIZE(texts.ptr()), 1);
    if (size > n) return py::int_(n);
    return py::reinterpret_borrow<py::object>(batch_size);
}

py::object call_pipeline(const rt::Args& a) {
    py::handle self = a.self();
    py::handle text = a[1];
    py::handle batch_size = a[2];
    note_model_ran();
    auto run = [&]() -> py::object {
        py::object pipeline = self.attr("pipeline");
        if (PyList_Check(text.ptr()) && !batch_size.is_none())
            return pipeline(text, "batch_size"_a = capped_batch_size(batch_size, text));
        return pipeline(text);
    };
    if (rt::truthy(self.attr("_is_openvino_backend")())) {
        py::object lock = self.attr("_pipeline_lock");
        if (rt::truthy(lock)) return with_lock(lock, run);
    }
    return run();
}

py::object load(const rt::Args&) {
    return py::none();
}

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
    rt::Holding turn(model_load_lock());
    entry = cache.attr("get")(key);
    if (entry.is_none())
        load_fresh(a, cache, key, path);
    else
        use_cached(a, entry, path);
    return py::none();
}

py::object generate_cache_key(const rt::Args& a) {
    py::handle model_path = a[0];
    py::handle settings = a[1];
    py::str key = py::str("transformers_") + py::str(model_path);
    if (settings.is_none()) return key;
    return key + py::str("|") + py::repr(settings);
}

py::object get_supported_entities(const rt::Args& a) {
    py::handle self = a.self();
    return self.attr("supported_entities");
}

py::object get_pipeline_info(const rt::Args& a) {
    py::handle self = a.self();
    py::object manager = self.attr("optimum_manager");
    if (rt::truthy(manager)) return manager.attr("get_backend_info")();
    py::dict info;
    info["backend"] = a.global("BACKEND_TRANSFORMERS");
    bool cuda = rt::truthy(a.global("torch").attr("cuda").attr("is_available")());
    info["device"] = a.global(cuda ? "DEVICE_CUDA" : "DEVICE_CPU");
    py::dict optimizations;
    for (const char* flag : {"fp16", "quantization", "onnx_optimization", "mps_acceleration"})
        optimizations[flag] = false;
    info["optimizations"] = optimizations;
    return info;
}

// --- analysis ------------------------------------------------------------------------------

py::object analyze(const rt::Args& a) {
    py::handle self = a.self();
    py::handle text = a[1];
    py::handle entities = a[2];
    py::object spans = self.attr("_get_ner_results_for_text")(text);
    py::object convert = a.global(kClass).attr("_convert_to_recognizer_result");
    py::list results;
    for (py::handle span : spans) {
        py::object label = self.attr("_TransformersRecognizer__check_label_transformer")(
            span["entity_group"], span["word"]);
        span["entity_group"] = label;
        if (!rt::truthy(label) || !rt::contains(entities, label)) continue;
        if (compare(label, self.attr("id_entity_name"), Py_EQ)) {
            py::object factor = self.attr("id_score_reduction");
            logger(a).attr("debug")("ID entity found, multiplying score by %s", factor);
            span["score"] =
                rt::steal(PyNumber_Multiply(py::object(span["score"]).ptr(), factor.ptr()));
        }
        py::object template_ = self.attr("default_explanation");
        if (template_.is_none())
            throw py::value_error("DEFAULT_EXPLANATION must be given to load_transformer before "
                                  "the recognizer can explain its results");
        py::object textual = template_.attr("format")(label);
        py::object score = round2(a, span["score"]);
        py::object explanation =
            self.attr("build_transformers_explanation")(score, textual, span["word"]);
        results.append(convert(span, explanation));
    }
    return results;
}

// The batch size as the step through the windows. A load rejects a size not above 0 but keeps
// it (and the pipeline of an earlier load stays), so it is checked here as well: a step of 0
// or less never reaches the end (Python's `range` refuses a step of 0 alike). A size past
// Py_ssize_t makes one batch of all windows.
Py_ssize_t batch_step(py::handle batch_size) {
    py::object index = rt::steal(PyNumber_Index(batch_size.ptr()));
    if (compare(index, py::int_(0), Py_LE))
        throw py::value_error("CHUNK_BATCH_SIZE must be greater than 0");
    const Py_ssize_t step = PyNumber_AsSsize_t(index.ptr(), nullptr);
    if (step == -1 && PyErr_Occurred()) throw py::error_already_set();
    return step;
}

// Offset `value` as a number, when it is an int that fits; nullopt otherwise.
std::optional<int64_t> exact_offset(py::handle value) {
    if (!PyLong_Check(value.ptr())) return std::nullopt;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0) return std::nullopt;
    return v;
}

// The group of each window: windows that overlap their predecessor (the pieces a long word was
// cut into) share one; the count of windows in each group.
std::pair<std::vector<size_t>, std::vector<size_t>> overlap_groups(py::handle windows) {
    std::vector<size_t> group, size;
    py::object reach;
    for (py::handle w : windows) {
        py::object start = w[py::int_(0)];
        py::object end = w[py::int_(1)];
        if (!group.empty() && compare(start, reach, Py_LT)) {
            ++size.back();
            if (compare(end, reach, Py_GT)) reach = end;
        } else {
            size.push_back(1);
            reach = end;
        }
        group.push_back(size.size() - 1);
    }
    return {group, size};
}

py::object shallow_copy(py::handle span) {
    if (PyDict_Check(span.ptr())) return rt::steal(PyDict_Copy(span.ptr()));
    return py::dict(py::reinterpret_borrow<py::object>(span));
}

// The id of `label` among `labels` (equal labels share one), added when new. Models have a
// handful of labels.
size_t label_id(std::vector<py::object>& labels, py::handle label) {
    for (size_t k = 0; k < labels.size(); ++k)
        if (compare(labels[k], label, Py_EQ)) return k;
    labels.push_back(py::reinterpret_borrow<py::object>(label));
    return labels.size() - 1;
}

// One record for a set of records of one label that overlapping windows saw: it spans them all
// with the highest score, and keeps the word of one that already spans them all, else takes the
// text's own.
py::object joined_record(py::handle text, py::list records, const std::vector<size_t>& members) {
    py::object start = records[members[0]]["start"];
    py::object end = records[members[0]]["end"];
    py::object score = records[members[0]]["score"];
    for (size_t i : members) {
        py::object record = records[i];
        if (compare(record["start"], start, Py_LT)) start = record["start"];
        if (compare(record["end"], end, Py_GT)) end = record["end"];
        if (compare(record["score"], score, Py_GT)) score = record["score"];
    }
    py::object word;
    for (size_t i : members) {
        py::object record = records[i];
        if (compare(record["start"], start, Py_EQ) && compare(record["end"], end, Py_EQ)) {
            word = record["word"];
            break;
        }
    }
    if (!word) word = slice(text, start, end);
    py::object joined = shallow_copy(records[members[0]]);
    joined["start"] = start;
    joined["end"] = end;
    joined["score"] = score;
    joined["word"] = word;
    return joined;
}

// Where windows overlap, a name in the overlap comes from both, and a name across a window's
// edge comes whole from one and cut short from the other: those records become one. Records of
// windows that overlap none come back as they are.
py::list join_overlaps(py::handle text, py::handle windows, py::list records,
                       const std::vector<size_t>& window_of) {
    auto [group, size] = overlap_groups(windows);
    if (std::all_of(size.begin(), size.end(), [](size_t n) { return n < 2; })) return records;
    std::vector<py::object> labels;
    std::vector<core::WindowedSpan> spans;
    std::vector<size_t> index;
    for (size_t i = 0; i < records.size(); ++i) {
        const size_t g = group[window_of[i]];
        if (size[g] < 2) continue;
        py::object record = records[i];
        std::optional<int64_t> start = exact_offset(record["start"]);
        std::optional<int64_t> end = exact_offset(record["end"]);
        if (!start || !end) continue;
        spans.push_back({*start, *end, label_id(labels, record["entity_group"]), g});
        index.push_back(i);
    }
    std::vector<size_t> first = core::join_overlapping(spans);
    std::vector<std::vector<size_t>> members(records.size());
    std::vector<bool> absorbed(records.size(), false);
    for (size_t k = 0; k < spans.size(); ++k) {
        const size_t head = index[first[k]];
        members[head].push_back(index[k]);
        absorbed[index[k]] = head != index[k];
    }
    py::list out;
    for (size_t i = 0; i < records.size(); ++i) {
        if (absorbed[i]) continue;
        if (members[i].size() > 1)
            out.append(joined_record(text, records, members[i]));
        else
            out.append(records[i]);
    }
    return out;
}

// The model reads a lone surrogate as U+FFFD (see rt::without_surrogates): the tokenizer
// refuses it, and the offsets of what the model finds stay those of the given text.
py::object get_ner_results_for_text(const rt::Args& a) {
    py::handle self = a.self();
    py::object text = rt::without_surrogates(a[1]);
    py::object chunker = self.attr("text_chunker");
    if (!rt::truthy(chunker.attr("should_chunk")(text)))
        return self.attr("_predicts_with_pipeline")(text);
    py::list windows = rt::new_list(chunker.attr("split_text")(text));
    logger(a).attr("debug")("Text requires chunking based on token count");

    py::list collected;
    std::vector<size_t> window_of;
    auto collect = [&](py::handle predictions, py::handle start, size_t window) {
        py::object aligned = self.attr("_align_chunk_predictions")(predictions, start);
        for (py::handle record : aligned) {
            collected.append(record);
            window_of.push_back(window);
        }
    };
    if (rt::truthy(self.attr("enable_chunk_batching"))) {
        py::object batch_size = self.attr("chunk_batch_size");
        const Py_ssize_t step = batch_step(batch_size);
        const Py_ssize_t n = static_cast<Py_ssize_t>(windows.size());
        for (Py_ssize_t first = 0, last = 0; first < n; first = last) {
            last = step < n - first ? first + step : n;
            py::list batch = rt::steal(PyList_GetSlice(windows.ptr(), first, last));
            py::list texts;
            for (py::handle w : batch) texts.append(slice(text, w[py::int_(0)], w[py::int_(1)]));
            py::object predictions =
                self.attr("_predicts_with_pipeline_batch")(texts, "batch_size"_a = batch_size);
            py::object pairs = a.global("zip")(batch, predictions, "strict"_a = true);
            size_t window = static_cast<size_t>(first);
            for (py::handle pair : pairs)
                collect(pair[py::int_(1)], pair[py::int_(0)][py::int_(0)], window++);
        }
    } else {
        size_t window = 0;
        for (py::handle w : windows) {
            py::object window_text = slice(text, w[py::int_(0)], w[py::int_(1)]);
            collect(self.attr("_predicts_with_pipeline")(window_text), w[py::int_(0)], window++);
        }
    }
    collected = join_overlaps(text, windows, collected, window_of);

    // Exact duplicates (same keys, values and key order) fold into their first occurrence, so
    // the records keep window order.
    std::vector<py::object> keys;
    keys.reserve(collected.size());
    for (py::handle record : collected)
        keys.push_back(py::tuple(rt::new_list(record.attr("items")())));
    std::vector<size_t> kept = core::first_occurrences(
        keys.size(),
        [&](size_t i) {
            Py_hash_t h = PyObject_Hash(keys[i].ptr());
            if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
            return static_cast<size_t>(h);
        },
        [&](size_t i, size_t j) { return compare(keys[i], keys[j], Py_EQ); });
    py::list unique;
    for (size_t i : kept)
        unique.append(rt::steal(
            PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), keys[i].ptr())));
    return unique;
}

py::object align_chunk_predictions(const rt::Args& a) {
    py::handle predictions = a[0];
    py::handle chunk_start = a[1];
    py::object deepcopy = a.global("copy").attr("deepcopy");
    py::list aligned;
    for (py::handle record : rt::new_list(predictions)) {
        py::object copy = rt::deep_copy(record, deepcopy);
        copy["start"] = add(copy["start"], chunk_start);
        copy["end"] = add(copy["end"], chunk_start);
        aligned.append(copy);
    }
    return aligned;
}

py::object predicts_with_pipeline(const rt::Args& a) {
    py::handle self = a.self();
    py::object text = rt::without_surrogates(a[1]);
    py::object raw = self.attr("_call_pipeline")(text);
    return self.attr("_post_process_pipeline_predictions")(text, raw);
}

py::object predicts_with_pipeline_batch(const rt::Args& a) {
    py::handle self = a.self();
    py::handle given = a[1];
    py::handle batch_size = a[2];
    if (!rt::truthy(given)) return py::list();
    py::list texts;
    for (py::handle text : given) texts.append(rt::without_surrogates(text));
    py::object raw = self.attr("_call_pipeline")(texts, "batch_size"_a = batch_size);
    const size_t n = py::len(texts);
    if (raw.is_none() || !rt::truthy(raw)) {
        py::list empty;
        for (size_t i = 0; i < n; ++i) empty.append(py::list());
        return empty;
    }
    // One text's records come back flat.
    if (PyDict_Check(py::object(raw[py::int_(0)]).ptr())) {
        py::list wrapped;
        wrapped.append(raw);
        raw = wrapped;
    }
    if (py::len(raw) != n)
        throw py::value_error(py::str("Pipeline returned {} prediction batches for {} input texts")
                                  .format(py::len(raw), n));
    py::list processed;
    py::object pairs = a.global("zip")(texts, raw, "strict"_a = true);
    for (py::handle pair : pairs)
        processed.append(
            self.attr("_post_process_pipeline_predictions")(pair[py::int_(0)], pair[py::int_(1)]));
    return processed;
}

py::object post_process_pipeline_predictions(const rt::Args& a) {
    py::handle self = a.self();
    py::handle text = a[1];
    py::handle predictions = a[2];
    py::object merged = self.attr("_merge_adjacent_entities")(predictions);
    py::object boundaries = self.attr("_get_actual_boundaries_without_spaces");
    py::object complete = self.attr("_is_a_complete_word");
    py::list kept;
    for (py::handle span : merged) {
        py::tuple actual = boundaries(text, span["start"], span["end"]);
        py::object start = actual[0];
        py::object end = actual[1];
        if (start.is_none() || end.is_none()) continue;
        if (!rt::truthy(complete(text, start, end))) continue;
        span["start"] = start;
        span["end"] = end;
        kept.append(span);
    }
    return kept;
}

py::object merge_adjacent_entities(const rt::Args& a) {
    py::handle predictions = a[1];
    py::list spans = rt::new_list(predictions);
    if (spans.empty()) return py::list();
    // Equal labels share an id; models have a handful of labels. Offsets are numbered in order
    // of appearance, equal offsets alike: the merge only asks whether two are equal, and a
    // number of any size keeps its identity.
    std::vector<py::object> labels;
    py::dict offset_ids;
    auto offset_id = [&](py::handle value) -> int64_t {
        py::object index = rt::steal(PyNumber_Index(value.ptr()));
        py::object id = offset_ids.attr("setdefault")(index, py::len(offset_ids));
        return id.cast<int64_t>();
    };
    std::vector<core::LabelledSpan> input;
    input.reserve(spans.size());
    for (py::handle span : spans) {
        const size_t id = label_id(labels, span["entity_group"]);
        int64_t start = offset_id(span["start"]);
        input.push_back({start, offset_id(span["end"]), id});
    }
    py::list out;
    for (const core::MergedRun& run : core::merge_touching(input)) {
        py::object current = shallow_copy(spans[run.first]);
        for (size_t i = run.first + 1; i <= run.last; ++i) {
            py::handle next = spans[i];
            py::object score = current["score"];
            py::object next_score = next["score"];
            py::dict joined;
            joined["entity_group"] = current["entity_group"];
            joined["score"] = compare(next_score, score, Py_GT) ? next_score : score;
            joined["word"] = add(current["word"], next["word"]);
            joined["start"] = current["start"];
            joined["end"] = next["end"];
            current = joined;
        }
        out.append(current);
    }
    return out;
}

py::object build_transformers_explanation(const rt::Args& a) {
    py::handle self = a.self();
    py::handle original_score = a[1], explanation = a[2], pattern = a[3];
    py::object score = rt::steal(PyNumber_Float(original_score.ptr()));
    return a.global("AnalysisExplanation")(
        "recognizer"_a = py::type::handle_of(self).attr("__name__"), "original_score"_a = score,
        "textual_explanation"_a = explanation, "pattern"_a = pattern);
}

py::object check_label_transformer(const rt::Args& a) {
    py::handle self = a.self();
    py::handle label = a[1];
    py::handle word = a[2];
    py::object mapped = self.attr("model_to_presidio_mapping").attr("get")(label, py::none());
    if (rt::contains(self.attr("ignore_labels"), mapped)) return py::none();
    if (mapped.is_none()) {
        logger(a).attr("info")(py::str("Found unrecognized label ") + py::str(label) +
                               py::str(" for ") + py::str(word) +
                               py::str(", returning entity as is"));
        return py::reinterpret_borrow<py::object>(label);
    }
    if (!rt::contains(self.attr("supported_entities"), mapped))
        logger(a).attr("info")(py::str("Found entity ") + py::str(mapped) +
                               py::str(" which is not supported by Presidio"));
    return mapped;
}

py::object split_long_text(const rt::Args& a) {
    py::handle text = a[0], start_pos = a[1], max_length = a[2];
    const std::u32string points = rewrite::code_points(text);
    // Shifted with Python's integers: a window may lie anywhere, also past 2**63.
    py::object offset = rt::steal(PyNumber_Index(start_pos.ptr()));
    auto shifted = [&](size_t position) {
        return add(offset, rt::steal(PyLong_FromSize_t(position)));
    };
    py::list out;
    for (const core::Window& w : core::split_at_blanks(points, as_offset(max_length)))
        out.append(py::make_tuple(shifted(w.start), shifted(w.end)));
    return out;
}

py::object convert_to_recognizer_result(const rt::Args& a) {
    py::handle prediction = a[0];
    py::handle explanation = a[1];
    return a.global("RecognizerResult")(
        "entity_type"_a = prediction["entity_group"], "start"_a = prediction["start"],
        "end"_a = prediction["end"], "score"_a = round2(a, prediction["score"]),
        "analysis_explanation"_a = explanation);
}

Py_ssize_t text_length(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) throw py::type_error("text must be a str");
    return PyUnicode_GET_LENGTH(text.ptr());
}

py::object is_a_complete_word(const rt::Args& a) {
    py::handle text = a[0];
    const Py_ssize_t n = text_length(text);
    const int64_t start = as_offset(a[1]);
    const int64_t end = as_offset(a[2]);
    if (start < 0 || end > n || start >= end) throw py::value_error("Invalid start or end indices");
    const char32_t before = start == 0 ? U'\0' : PyUnicode_READ_CHAR(text.ptr(), start - 1);
    const char32_t after = end >= n ? U'\0' : PyUnicode_READ_CHAR(text.ptr(), end);
    return py::bool_(core::covers_whole_words(before, after, is_word));
}

py::object get_actual_boundaries_without_spaces(const rt::Args& a) {
    py::handle text = a[0], raw_start = a[1], raw_end = a[2];
    const Py_ssize_t n = text_length(text);
    const int64_t start = as_offset(raw_start);
    const int64_t end = as_offset(raw_end);
    if (start < 0 || end > n || start >= end) return py::make_tuple(py::none(), py::none());
    std::u32string span(static_cast<size_t>(end - start), U'\0');
    for (int64_t i = start; i < end; ++i)
        span[static_cast<size_t>(i - start)] = PyUnicode_READ_CHAR(text.ptr(), i);
    auto edges = core::strip_edges(span, is_space);
    if (!edges) return py::make_tuple(py::none(), py::none());
    return py::make_tuple(start + static_cast<int64_t>(edges->first),
                          start + static_cast<int64_t>(edges->second));
}

}  // namespace

void recognizer_transformers(rt::Module& m) {
    m.doc("TransformersRecognizer: finds entities with a Hugging Face token-classification "
          "model.");
    m.import("copy");
    m.import("logging");
    m.import("threading");
    m.import("torch");
    import_logger_manager(m);
    m.from("typing", {"Any", "Optional", "TypedDict"});
    m.from("presidio_analyzer", {"AnalysisExplanation", "EntityRecognizer", "RecognizerResult"});
    m.from("presidio_analyzer.nlp_engine", {"NlpArtifacts"});
    m.from("mivo_privacy.pii_detector.recognizer.config", {"RANTU_BERT_CONFIGURATION"});
    m.from("mivo_privacy.pii_detector.recognizer.pipeline_backends",
           {"BACKEND_OPENVINO", "BACKEND_TRANSFORMERS", "DEVICE_CPU", "DEVICE_CUDA",
            "ERR_TRANSFORMERS_NOT_INSTALLED", "OptimumPipelineManager"});
    m.from("mivo_privacy.pii_detector.utils.text_chunker", {"TokenAwareTextChunker"});
    py::object manager = m["LoggerManager"]();
    m.set("manager", manager);
    m.set("logger", manager.attr("get_logger")(m.name()));
    try {
        m.from("transformers", {"AutoTokenizer", "TokenClassificationPipeline"});
        m.set("TRANSFORMERS_AVAILABLE", py::bool_(true));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        m["logger"].attr("error")(m["ERR_TRANSFORMERS_NOT_INSTALLED"]);
        m.set("TRANSFORMERS_AVAILABLE", py::bool_(false));
        m.set("AutoTokenizer", py::none());
        m.set("TokenClassificationPipeline", py::none());
    }
    m.set("PUNCTUATION_CHARS", py::str(".,;:!?"));

    py::object str_ = m.eval("str");
    py::object int_ = m.eval("int");
    py::object bool_ = m.eval("bool");
    py::object none_ = m.eval("None");
    py::object record_ann = m.eval("dict");

    auto record = m.cls("PredictionEntity", {m["TypedDict"]});
    record.doc("One span predicted by the token-classification pipeline.");
    record.annotate("entity_group", str_);
    record.annotate("word", str_);
    record.annotate("start", int_);
    record.annotate("end", int_);
    record.annotate("score", m.eval("float"));
    record.finish();
    py::object spans = m.eval("list[PredictionEntity]");
    py::object staticmethod = m["staticmethod"];

    auto cls = m.cls(kClass, {m["EntityRecognizer"]});
    cls.doc("Finds entities with a Hugging Face token-classification model.\n\n"
            "Construct it, then call `load_transformer` with a configuration such as "
            "RANTU_BERT_CONFIGURATION spread into keywords; texts longer than the model can "
            "read are cut into token windows and analysed in batches.");
    cls.set("_MODEL_CACHE", py::dict());
    cls.def(
        "__init__",
        rt::Sig{
            "self", rt::Arg("model_path", py::none()).ann(m.eval("str | None")),
            rt::Arg("pipeline", py::none()).ann(m.eval("Optional[TokenClassificationPipeline]")),
            rt::Arg("supported_entities", py::none()).ann(m.eval("list[str] | None")),
            rt::Arg("supported_language", "id").ann(str_)}
            .ret(none_),
        init,
        "Configure the recognizer; nothing is loaded until `load_transformer`.\n\nArgs:\n"
        "    model_path: A model hub identifier or a local folder.\n    pipeline: A "
        "pipeline; it is replaced by the loaded one.\n    supported_entities: The entity "
        "types; None or empty for the configuration's list.\n    supported_language: The "
        "language code.");
    cls.set(
        "_wrap_method_with_lock",
        staticmethod(cls.method("_wrap_method_with_lock",
                                rt::Sig{"obj", rt::Arg("method_name").ann(str_), "lock"}.ret(none_),
                                wrap_method_with_lock,
                                "Replace the object's method by one that holds the lock; "
                                "a method is wrapped at most once.")));
    cls.def("_ensure_tokenizer_thread_safe", rt::Sig{"self"}.ret(none_),
            ensure_tokenizer_thread_safe, "Wrap the tokenizer's methods with the tokenizer lock.");
    cls.def("_is_openvino_backend", rt::Sig{"self"}.ret(bool_), is_openvino_backend,
            "Return whether the manager runs the OpenVINO backend.");
    cls.def("_call_pipeline",
            rt::Sig{"self", rt::Arg("text").ann(m.eval("str | list[str]")),
                    rt::Arg("batch_size", py::none()).ann(m.eval("int | None"))}
                .ret(m.eval("list")),
            call_pipeline,
            "Run the pipeline on one text or a list of texts; the OpenVINO backend runs under "
            "the pipeline lock.");
    cls.def("load", rt::Sig{"self"}.ret(none_), load,
            "Do nothing: models are loaded by `load_transformer`.");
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
    cls.def("get_supported_entities", rt::Sig{"self"}.ret(m.eval("list[str]")),
            get_supported_entities, "Return the supported entity types.");
    cls.def("get_pipeline_info", rt::Sig{"self"}.ret(m.eval("dict[str, Any]")), get_pipeline_info,
            "Return the backend, device and optimizations in use.");
    cls.def("analyze",
            rt::Sig{"self", rt::Arg("text").ann(str_), rt::Arg("entities").ann(m.eval("list[str]")),
                    rt::Arg("nlp_artifacts", py::none()).ann(m.eval("NlpArtifacts | None"))}
                .ret(m.eval("list[RecognizerResult]")),
            analyze, kAnalyzeDoc);
    cls.def("_get_ner_results_for_text", rt::Sig{"self", rt::Arg("text").ann(str_)}.ret(spans),
            get_ner_results_for_text,
            "Spans of the whole text: one pipeline call when it fits the model, else windows "
            "in batches, shifted to text offsets, exact duplicates removed. Spans of one label "
            "that overlapping windows (the pieces of a long word) both found, whole or cut "
            "short at a window's edge, become one span.");
    cls.set(
        "_align_chunk_predictions",
        staticmethod(cls.method(
            "_align_chunk_predictions",
            rt::Sig{rt::Arg("chunk_predictions").ann(spans), rt::Arg("chunk_start").ann(int_)}.ret(
                spans),
            align_chunk_predictions, "Copies of the window's spans, shifted by its start.")));
    cls.def("_predicts_with_pipeline", rt::Sig{"self", rt::Arg("text").ann(str_)}.ret(spans),
            predicts_with_pipeline, "Post-processed spans of one pipeline call on the text.");
    cls.def("_predicts_with_pipeline_batch",
            rt::Sig{"self", rt::Arg("texts").ann(m.eval("list[str]")),
                    rt::Arg("batch_size", py::none()).ann(m.eval("int | None"))}
                .ret(m.eval("list[list[PredictionEntity]]")),
            predicts_with_pipeline_batch,
            "Post-processed spans of each text, from one pipeline call for all of them.");
    cls.def(
        "_post_process_pipeline_predictions",
        rt::Sig{"self", rt::Arg("text").ann(str_), rt::Arg("predictions").ann(spans)}.ret(spans),
        post_process_pipeline_predictions,
        "Merge touching spans, trim white space from their edges and keep whole words.");
    cls.def("_merge_adjacent_entities",
            rt::Sig{"self", rt::Arg("predictions").ann(spans)}.ret(spans), merge_adjacent_entities,
            "Merge runs of spans of one group that touch (one ends where the next starts).");
    cls.def("build_transformers_explanation",
            rt::Sig{"self", rt::Arg("original_score").ann(m.eval("float")),
                    rt::Arg("explanation").ann(str_), rt::Arg("pattern").ann(str_)}
                .ret(m["AnalysisExplanation"]),
            build_transformers_explanation, "Build the explanation of one result.");
    // Name-mangled as a class statement would: subclasses cannot replace it for `analyze`.
    cls.set("_TransformersRecognizer__check_label_transformer",
            cls.method("__check_label_transformer",
                       rt::Sig{"self", rt::Arg("label").ann(str_), rt::Arg("word").ann(str_)}.ret(
                           m.eval("str | None")),
                       check_label_transformer,
                       "Map a model label to an entity name; None for an ignored one."));
    cls.set("split_long_text",
            staticmethod(cls.method(
                "split_long_text",
                rt::Sig{rt::Arg("text").ann(str_), rt::Arg("start_pos").ann(int_),
                        rt::Arg("max_length").ann(int_)}
                    .ret(m.eval("list[tuple[int, int]]")),
                split_long_text, "Cut a text by characters at blanks into offset windows.")));
    cls.set("_convert_to_recognizer_result",
            staticmethod(cls.method("_convert_to_recognizer_result",
                                    rt::Sig{rt::Arg("prediction_result").ann(record_ann),
                                            rt::Arg("explanation").ann(m["AnalysisExplanation"])}
                                        .ret(m["RecognizerResult"]),
                                    convert_to_recognizer_result,
                                    "Turn a span into a RecognizerResult.")));
    cls.set(
        "_is_a_complete_word",
        staticmethod(cls.method(
            "_is_a_complete_word",
            rt::Sig{rt::Arg("text").ann(str_), rt::Arg("start").ann(int_), rt::Arg("end").ann(int_)}
                .ret(bool_),
            is_a_complete_word, "Whether no word character touches the span on either side.")));
    cls.set("_get_actual_boundaries_without_spaces",
            staticmethod(cls.method(
                "_get_actual_boundaries_without_spaces",
                rt::Sig{rt::Arg("text").ann(str_), rt::Arg("raw_start").ann(int_),
                        rt::Arg("raw_end").ann(int_)}
                    .ret(m.eval("tuple[int | None, int | None]")),
                get_actual_boundaries_without_spaces,
                "The span without white space at its edges; (None, None) when it is invalid "
                "or blank.")));
    cls.finish();
}

}  // namespace mivo::modules
