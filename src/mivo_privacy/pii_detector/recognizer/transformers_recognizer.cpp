// TransformersRecognizer: names of people, places and organizations found by a Hugging Face
// token-classification model, on texts of any length.
//
// Set-up is two calls by the user: the constructor loads nothing; `load_transformer` resolves
// the configuration, lets an OptimumPipelineManager choose the backend and loads tokenizer,
// model and pipeline once per configuration into a process-wide cache (transformers_setup.cpp).
// Analysis asks the
// token-aware chunker whether the text fits the model, sends it whole or in windows (batched),
// and merges, trims and maps the model's spans. The span and window kernels are in src/core.
#include "core/ner_spans.hpp"
#include "core/token_windows.hpp"
#include "mivo_privacy/logger_manager.hpp"
#include "mivo_privacy/pii_detector/recognizer/model_loading.hpp"
#include "mivo_privacy/pii_detector/recognizer/transformers_setup.hpp"
#include "mivo_privacy/pii_detector/utils/rewrite_support.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace mivo::modules {
namespace {

using transformers::compare;
using transformers::kClass;
using transformers::new_lock;
using transformers::positive_int;
using transformers::with_lock;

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

// Whitespace by Python's own Unicode definition. `get_actual_boundaries_without_spaces` uses it to
// trim span edges.
bool is_space(char32_t c) {
    return Py_UNICODE_ISSPACE(c);
}
// Letters and digits per Python's `isalnum`, plus underscore. `_is_a_complete_word` uses this test
// on the characters just outside a span.
bool is_word(char32_t c) {
    return Py_UNICODE_ISALNUM(c) || c == U'_';
}

// Python's `+`, so ints add and strs concatenate. The merge uses it for both offsets and words.
py::object add(py::handle a, py::handle b) {
    return rt::steal(PyNumber_Add(a.ptr(), b.ptr()));
}

// Accepts anything with `__index__`. A value beyond int64 is clamped to the int64 limit instead of
// wrapping. For example, 2**70 becomes INT64_MAX and then fails any `end > n` check.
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

py::object logger(const rt::Args& a) {
    return a.global("logger");
}

// `text[start:end]` with Python slice rules, so negative or out-of-range bounds behave as they
// would in Python.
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

// --- set-up --------------------------------------------------------------------------------

py::object init(const rt::Args& a) {
    // Loads nothing. Every field that `load_transformer` fills starts as None, chunk batching
    // starts on with a batch size of 8, and `is_loaded` is False. The name is built with
    // `str(model_path)`, so a None path gives "Transformers model None".
    py::handle self = a.self();
    py::handle model_path = a[1];
    py::handle pipeline = a[2];
    py::handle supported_entities = a[3];
    py::handle supported_language = a[4];
    py::object supported = py::reinterpret_borrow<py::object>(supported_entities);
    // An empty list falls back to the configuration's entities just as None does.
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
    // `_call_pipeline` takes this lock only when it is truthy, so while it is None the OpenVINO
    // path runs unlocked.
    self.attr("_pipeline_lock") = py::none();
    return py::none();
}

py::object is_openvino_backend(const rt::Args& a) {
    py::handle self = a.self();
    py::object manager = self.attr("optimum_manager");
    // With no manager there is no OpenVINO backend.
    if (manager.is_none()) return py::bool_(false);
    return py::bool_(compare(manager.attr("backend"), a.global("BACKEND_OPENVINO"), Py_EQ));
}

// torch's batch sampler allocates a list as long as the batch size, so a size beyond the texts
// of the call costs memory for nothing; the batches it makes are the same.
py::object capped_batch_size(py::handle batch_size, py::handle texts) {
    // Example: batch size 8 with 3 texts gives 3. With an empty list, n is raised to 1, so the
    // result is 1.
    const long long size = positive_int(batch_size);
    const Py_ssize_t n = std::max<Py_ssize_t>(PyList_GET_SIZE(texts.ptr()), 1);
    if (size > n) return py::int_(n);
    return py::reinterpret_borrow<py::object>(batch_size);
}

py::object call_pipeline(const rt::Args& a) {
    py::handle self = a.self();
    py::handle text = a[1];
    py::handle batch_size = a[2];
    // The fork guard and the model-ran note cover the whole call, including any wait for the lock.
    rt::NoForkDuring no_fork;
    note_model_ran();
    auto run = [&]() -> py::object {
        py::object pipeline = self.attr("pipeline");
        // The batch size is passed only for a list of texts. A single str goes to the pipeline
        // without it.
        if (PyList_Check(text.ptr()) && !batch_size.is_none())
            return pipeline(text, "batch_size"_a = capped_batch_size(batch_size, text));
        return pipeline(text);
    };
    // The pipeline is read inside `run`, so under the lock the call uses whatever pipeline is
    // current at that moment.
    if (rt::truthy(self.attr("_is_openvino_backend")())) {
        py::object lock = self.attr("_pipeline_lock");
        if (rt::truthy(lock)) return with_lock(lock, run);
    }
    return run();
}

// Overrides the base hook to load nothing; models arrive only through `load_transformer`.
py::object load(const rt::Args&) {
    return py::none();
}

py::object get_supported_entities(const rt::Args& a) {
    py::handle self = a.self();
    return self.attr("supported_entities");
}

py::object get_pipeline_info(const rt::Args& a) {
    py::handle self = a.self();
    py::object manager = self.attr("optimum_manager");
    // Without a manager, the report is a fixed dict: plain transformers backend, CUDA or CPU
    // according to torch, and every optimization flag False.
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
    // For each span: map the model label, skip it if the label is ignored or not requested, reduce
    // the score of the ID entity, then build an explanation and a RecognizerResult.
    py::handle self = a.self();
    py::handle text = a[1];
    py::handle entities = a[2];
    py::object spans = self.attr("_get_ner_results_for_text")(text);
    py::object convert = a.global(kClass).attr("_convert_to_recognizer_result");
    py::list results;
    for (py::handle span : spans) {
        py::object label = self.attr("_TransformersRecognizer__check_label_transformer")(
            span["entity_group"], span["word"]);
        // The span dict is overwritten with the mapped label, so `_convert_to_recognizer_result`
        // reads the mapped name.
        span["entity_group"] = label;
        // `check_label_transformer` returns None for an ignored label; an empty label is skipped
        // as well.
        if (!rt::truthy(label) || !rt::contains(entities, label)) continue;
        // While `id_entity_name` is None, no str label compares equal and no score is changed.
        if (compare(label, self.attr("id_entity_name"), Py_EQ)) {
            py::object factor = self.attr("id_score_reduction");
            logger(a).attr("debug")("ID entity found, multiplying score by %s", factor);
            // Example: score 0.9 with a factor of 0.5 becomes 0.45 before rounding. The product is
            // written into the span, so the explanation and the result both see it.
            span["score"] =
                rt::steal(PyNumber_Multiply(py::object(span["score"]).ptr(), factor.ptr()));
        }
        py::object template_ = self.attr("default_explanation");
        // Checked inside the loop, so this error is raised only when at least one span survives
        // the filters.
        if (template_.is_none())
            throw py::value_error("DEFAULT_EXPLANATION must be given to load_transformer before "
                                  "the recognizer can explain its results");
        py::object textual = template_.attr("format")(label);
        // The explanation gets the rounded score; the result rounds the same value again in
        // `_convert_to_recognizer_result`.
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
    // `reach` is the furthest end seen in the current group. Example: windows (0,10), (8,15),
    // (15,20). The second starts at 8, before 10, so it joins group 0 and reach becomes 15. The
    // third starts at 15, not before 15, so it opens group 1. The result is group [0,0,1] and size
    // [2,1].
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
    // A dict is copied with `PyDict_Copy`; any other mapping is turned into a new dict. In both
    // cases the values are shared, not copied.
    if (PyDict_Check(span.ptr())) return rt::steal(PyDict_Copy(span.ptr()));
    return py::dict(py::reinterpret_borrow<py::object>(span));
}

// The id of `label` among `labels` (equal labels share one), added when new. Models have a
// handful of labels.
size_t label_id(std::vector<py::object>& labels, py::handle label) {
    // Linear search using Python `==`.
    for (size_t k = 0; k < labels.size(); ++k)
        if (compare(labels[k], label, Py_EQ)) return k;
    labels.push_back(py::reinterpret_borrow<py::object>(label));
    return labels.size() - 1;
}

// One record for a set of records of one label that overlapping windows saw: it spans them all
// with the highest score, and keeps the word of one that already spans them all, else takes the
// text's own.
py::object joined_record(py::handle text, py::list records, const std::vector<size_t>& members) {
    // Example: ("Budi", 3–8, 0.9) and ("Budi Santoso", 3–12, 0.7) give 3–12 with score 0.9 and the
    // word "Budi Santoso", taken from the record that already spans 3–12.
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
    // Keys other than start, end, score and word come from the first member, which is the head
    // record the set is kept under.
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
    // No group holds more than one window, so nothing can be joined and the records come back
    // unchanged.
    if (std::all_of(size.begin(), size.end(), [](size_t n) { return n < 2; })) return records;
    std::vector<py::object> labels;
    std::vector<core::WindowedSpan> spans;
    std::vector<size_t> index;
    for (size_t i = 0; i < records.size(); ++i) {
        const size_t g = group[window_of[i]];
        // Only records from multi-window groups go to the join. The rest keep `members` empty and
        // are appended unchanged below.
        if (size[g] < 2) continue;
        py::object record = records[i];
        std::optional<int64_t> start = exact_offset(record["start"]);
        std::optional<int64_t> end = exact_offset(record["end"]);
        // A start or end that is not an int fitting int64 keeps the record out of the join, and it
        // stays as it is.
        if (!start || !end) continue;
        spans.push_back({*start, *end, label_id(labels, record["entity_group"]), g});
        index.push_back(i);
    }
    // The result is read as, for each span in `spans`, the position of the span its set is kept
    // under.
    std::vector<size_t> first = core::join_overlapping(spans);
    std::vector<std::vector<size_t>> members(records.size());
    std::vector<bool> absorbed(records.size(), false);
    for (size_t k = 0; k < spans.size(); ++k) {
        const size_t head = index[first[k]];
        members[head].push_back(index[k]);
        // A record is absorbed when its set is kept under another record; the head itself stays.
        absorbed[index[k]] = head != index[k];
    }
    py::list out;
    for (size_t i = 0; i < records.size(); ++i) {
        if (absorbed[i]) continue;
        // A head with several members becomes one joined record. A record with one member, or
        // none, is appended as it was.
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
    // Without the caller's str.
    py::object text = rt::without_surrogates(a[1]);
    py::object chunker = self.attr("text_chunker");
    // A text that fits the model takes one pipeline call, and neither the overlap join nor the
    // duplicate removal below is applied to it.
    if (!rt::truthy(chunker.attr("should_chunk")(text)))
        return self.attr("_predicts_with_pipeline")(text);
    py::list windows = rt::new_list(chunker.attr("split_text")(text));
    logger(a).attr("debug")("Text requires chunking based on token count");

    py::list collected;
    std::vector<size_t> window_of;
    // `collected` and `window_of` grow in step: `window_of[i]` is the index of the window that
    // produced `collected[i]`, and `join_overlaps` relies on this.
    auto collect = [&](py::handle predictions, py::handle start, size_t window) {
        py::object aligned = self.attr("_align_chunk_predictions")(predictions, start);
        for (py::handle record : aligned) {
            collected.append(record);
            window_of.push_back(window);
        }
    };
    if (rt::truthy(self.attr("enable_chunk_batching"))) {
        py::object batch_size = self.attr("chunk_batch_size");
        // Raises before any pipeline call when the batch size is 0 or less.
        const Py_ssize_t step = batch_step(batch_size);
        const Py_ssize_t n = static_cast<Py_ssize_t>(windows.size());
        for (Py_ssize_t first = 0, last = 0; first < n; first = last) {
            // The end of the batch is computed without `first + step`, which could overflow when
            // the step was clipped to PY_SSIZE_T_MAX. Example: 10 windows with a step of 4 give
            // [0,4), [4,8), [8,10).
            last = step < n - first ? first + step : n;
            py::list batch = rt::steal(PyList_GetSlice(windows.ptr(), first, last));
            py::list texts;
            for (py::handle w : batch) texts.append(slice(text, w[py::int_(0)], w[py::int_(1)]));
            py::object predictions =
                self.attr("_predicts_with_pipeline_batch")(texts, "batch_size"_a = batch_size);
            // `strict=True` raises ValueError when the pipeline returns a different number of
            // prediction lists than there are windows.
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
    // Overlaps are joined before duplicates are removed, so a record that equals an earlier one
    // only after joining is also folded.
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
    // The kept records are rebuilt from their item tuples, so they come back as new dicts, not the
    // collected objects.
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
    // The predictions are turned into a list first, so any iterable is accepted.
    for (py::handle record : rt::new_list(predictions)) {
        // Deep copies, so shifting the offsets never changes the pipeline's own records.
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
    // An empty input returns at once, without a pipeline call.
    if (!rt::truthy(given)) return py::list();
    py::list texts;
    for (py::handle text : given) texts.append(rt::without_surrogates(text));
    py::object raw = self.attr("_call_pipeline")(texts, "batch_size"_a = batch_size);
    const size_t n = py::len(texts);
    // A None or empty answer from the pipeline gives one empty list per text.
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
    // This runs after the flat-answer wrap. A flat answer for several texts therefore counts as
    // one batch and fails here.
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
    // Merging comes first, so trimming and the whole-word test apply to merged spans. The spans
    // changed below are the merge's copies, not the pipeline's records.
    py::object merged = self.attr("_merge_adjacent_entities")(predictions);
    py::object boundaries = self.attr("_get_actual_boundaries_without_spaces");
    py::object complete = self.attr("_is_a_complete_word");
    py::list kept;
    for (py::handle span : merged) {
        py::tuple actual = boundaries(text, span["start"], span["end"]);
        py::object start = actual[0];
        py::object end = actual[1];
        // Spans with invalid offsets, or made only of white space, are dropped.
        if (start.is_none() || end.is_none()) continue;
        // Example with "Halo Budi!": a span at 5–7 ("Bu") is followed by "d", a word character, so
        // it is dropped. A span at 4–9 (" Budi") is trimmed to 5–9, which has a space before it
        // and "!" after it, so it is kept.
        if (!rt::truthy(complete(text, start, end))) continue;
        // Only the offsets are trimmed; `word` keeps the text the model gave.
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
    // Maps each offset value to its order of first appearance; `setdefault` gives a new value the
    // current size of the dict as its id.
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
    // A run of a single span is a shallow copy that keeps every key. A joined span keeps only the
    // five keys written below.
    for (const core::MergedRun& run : core::merge_touching(input)) {
        py::object current = shallow_copy(spans[run.first]);
        for (size_t i = run.first + 1; i <= run.last; ++i) {
            py::handle next = spans[i];
            py::object score = current["score"];
            py::object next_score = next["score"];
            py::dict joined;
            joined["entity_group"] = current["entity_group"];
            // Example: "Bu" 0–2 at 0.8 followed by "di" 2–4 at 0.9 gives "Budi" 0–4 at 0.9. The
            // words are joined with `+` and no space is inserted.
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
    // The score is turned into a plain float, and the recognizer name is the class name of the
    // instance, so a subclass reports its own name.
    py::object score = rt::steal(PyNumber_Float(original_score.ptr()));
    return a.global("AnalysisExplanation")(
        "recognizer"_a = py::type::handle_of(self).attr("__name__"), "original_score"_a = score,
        "textual_explanation"_a = explanation, "pattern"_a = pattern);
}

py::object check_label_transformer(const rt::Args& a) {
    py::handle self = a.self();
    py::handle label = a[1];
    py::handle word = a[2];
    // An unmapped label gives None here. That None is tested against `ignore_labels` first; if it
    // is not there, the raw label is returned.
    py::object mapped = self.attr("model_to_presidio_mapping").attr("get")(label, py::none());
    if (rt::contains(self.attr("ignore_labels"), mapped)) return py::none();
    if (mapped.is_none()) {
        logger(a).attr("info")(py::str("Found unrecognized label ") + py::str(label) +
                               py::str(" for ") + py::str(word) +
                               py::str(", returning entity as is"));
        return py::reinterpret_borrow<py::object>(label);
    }
    // A mapped entity outside `supported_entities` is only logged; it is still returned.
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
    // `max_length` goes through `as_offset`, so an oversized value is clamped to INT64_MAX rather
    // than wrapping.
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
    // Only a real str is accepted, since its characters are read directly.
    if (!PyUnicode_Check(text.ptr())) throw py::type_error("text must be a str");
    return PyUnicode_GET_LENGTH(text.ptr());
}

py::object is_a_complete_word(const rt::Args& a) {
    py::handle text = a[0];
    const Py_ssize_t n = text_length(text);
    const int64_t start = as_offset(a[1]);
    const int64_t end = as_offset(a[2]);
    // Invalid indices raise here, whereas `_get_actual_boundaries_without_spaces` answers (None,
    // None) for them.
    if (start < 0 || end > n || start >= end) throw py::value_error("Invalid start or end indices");
    // At an edge of the text, NUL stands in for the missing neighbour. NUL is not a word
    // character, so the edge counts as a word boundary.
    const char32_t before = start == 0 ? U'\0' : PyUnicode_READ_CHAR(text.ptr(), start - 1);
    const char32_t after = end >= n ? U'\0' : PyUnicode_READ_CHAR(text.ptr(), end);
    return py::bool_(core::covers_whole_words(before, after, is_word));
}

py::object get_actual_boundaries_without_spaces(const rt::Args& a) {
    py::handle text = a[0], raw_start = a[1], raw_end = a[2];
    const Py_ssize_t n = text_length(text);
    const int64_t start = as_offset(raw_start);
    const int64_t end = as_offset(raw_end);
    // The span's characters are copied out, and `strip_edges` gives the trimmed bounds relative to
    // the span, or nothing when it is all white space.
    if (start < 0 || end > n || start >= end) return py::make_tuple(py::none(), py::none());
    std::u32string span(static_cast<size_t>(end - start), U'\0');
    for (int64_t i = start; i < end; ++i)
        span[static_cast<size_t>(i - start)] = PyUnicode_READ_CHAR(text.ptr(), i);
    auto edges = core::strip_edges(span, is_space);
    if (!edges) return py::make_tuple(py::none(), py::none());
    // The relative bounds are shifted back to text offsets. Example: " Budi" at 4–9 strips to 1–5
    // relative, which is 5–9 in the text.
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
    // transformers is optional: an ImportError is logged and leaves `TRANSFORMERS_AVAILABLE` False
    // with both names set to None, while any other error propagates.
    try {
        m.from("transformers", {"AutoTokenizer", "TokenClassificationPipeline"});
        m.set("TRANSFORMERS_AVAILABLE", py::bool_(true));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        rt::rethrow_interruption(e);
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
    // Set once on the class, so every instance shares this one dict, and so does any subclass that
    // does not set its own.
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
    transformers::define_tokenizer_locks(cls);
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
    transformers::define_loading(cls);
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
