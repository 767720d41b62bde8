// FlairRecognizer: person, location and organization names found by a Flair sequence tagger.
#include "mivo_privacy/logger_manager.hpp"
#include "mivo_privacy/pii_detector/recognizer/model_loading.hpp"

#include <unordered_map>
#include <vector>

namespace mivo::modules {
namespace {

constexpr const char* kNotInstalled =
    "Flair is not installed, make sure to add extra dependencies for 'flair'";

constexpr const char* kInitDoc = R"(Set up the recognizer, loading its tagger unless one is given.

Args:
    supported_language: The language served; it chooses the model when none is given.
    supported_entities: The entity types served; None or empty for ENTITIES.
    check_label_groups: Pairs of (entity types, model labels) that count as those entities;
        None or empty for DEFAULT_CHECK_LABEL_GROUPS.
    model: A loaded SequenceTagger; None to load (or reuse) the language's model.

Raises:
    ValueError: No model is given and the language has none.
)";

constexpr const char* kAnalyzeDoc = R"(Tag the whole text with the Flair model.

Prediction errors are logged and give no results.

Args:
    text: The text to analyze.
    entities: The entity types to report; None or empty for the supported ones.
    nlp_artifacts: Not used.

Returns:
    One RecognizerResult per matching span, grouped by requested entity in request order.
)";

// Calls `callable` with keyword arguments only. The names are interned, so that the callee
// matches them to its parameters by identity, as it does for a call written in Python; a
// results-heavy text builds two objects per span this way.
py::object call_with_keywords(py::handle callable,
                              std::initializer_list<std::pair<const char*, py::handle>> keywords) {
    py::tuple names(keywords.size());
    std::vector<PyObject*> values;
    values.reserve(keywords.size());
    Py_ssize_t i = 0;
    for (const auto& [name, value] : keywords) {
        PyTuple_SET_ITEM(names.ptr(), i++,
                         rt::steal(PyUnicode_InternFromString(name)).release().ptr());
        values.push_back(value.ptr());
    }
    return rt::steal(PyObject_Vectorcall(callable.ptr(), values.data(), 0, names.ptr()));
}

// `first, second = item`, with the interpreter's errors for an item of another length.
std::pair<py::object, py::object> unpack_pair(py::handle item) {
    PyObject* it = PyObject_GetIter(item.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(item.ptr())->tp_iter &&
            !PySequence_Check(item.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(item.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iterator = rt::steal(it);
    py::object values[2];
    for (int got = 0; got < 2; ++got) {
        PyObject* value = PyIter_Next(it);
        if (!value) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", got);
            throw py::error_already_set();
        }
        values[got] = py::reinterpret_steal<py::object>(value);
    }
    if (PyObject* extra = PyIter_Next(it)) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {std::move(values[0]), std::move(values[1])};
}

// Flair cleans a text before tokenizing it: it drops zero-width characters, the line and
// paragraph separators, the emoji variation selector and some C1 controls, and its spans count
// characters of that cleaned text. Left as they are, those offsets point before the entity
// whenever such a character precedes it (a heart emoji is enough), and the anonymizer would
// replace the wrong characters. This gives, for each character of the cleaned text, its offset
// in `text`; it is empty when the two texts are the same, or when the cleaning is not the
// character-by-character removal or replacement that can be mapped back.
std::vector<Py_ssize_t> cleaned_offsets(const rt::Args& a, py::handle text) {
    std::vector<Py_ssize_t> offsets;
    if (!PyUnicode_Check(text.ptr())) return offsets;
    py::object clean = py::getattr(a.global("Sentence"), "_handle_problem_characters", py::none());
    if (clean.is_none()) return offsets;
    py::object cleaned = clean(text);
    if (!PyUnicode_Check(cleaned.ptr())) return offsets;
    int same = PyObject_RichCompareBool(cleaned.ptr(), text.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    if (same) return offsets;

    // The cleaning is per character: ask once for each distinct character what it becomes.
    std::unordered_map<Py_UCS4, Py_ssize_t> kept_length;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), i);
        auto known = kept_length.find(c);
        if (known == kept_length.end()) {
            py::object one = rt::steal(PyUnicode_FromOrdinal(static_cast<int>(c)));
            known = kept_length.emplace(c, py::len(clean(one))).first;
        }
        if (known->second > 1) return {};
        if (known->second == 1) offsets.push_back(i);
    }
    if (static_cast<Py_ssize_t>(offsets.size()) != PyUnicode_GET_LENGTH(cleaned.ptr())) return {};
    return offsets;
}

// Moves a result from offsets in the cleaned text to offsets in the analysed text.
void map_back(py::handle result, const std::vector<Py_ssize_t>& offsets) {
    const auto size = static_cast<Py_ssize_t>(offsets.size());
    py::object start_obj = result.attr("start");
    py::object end_obj = result.attr("end");
    if (!PyLong_Check(start_obj.ptr()) || !PyLong_Check(end_obj.ptr())) return;
    Py_ssize_t start = PyLong_AsSsize_t(start_obj.ptr());
    Py_ssize_t end = PyLong_AsSsize_t(end_obj.ptr());
    if (PyErr_Occurred()) throw py::error_already_set();
    if (start < 0 || end <= start || end > size) return;
    result.attr("start") = py::int_(offsets[start]);
    result.attr("end") = py::int_(offsets[end - 1] + 1);
}

py::object init(const rt::Args& a) {
    py::handle self = a.self();
    py::handle supported_language = a[1];
    py::handle supported_entities = a[2];
    py::handle check_label_groups = a[3];
    py::handle model = a[4];

    self.attr("check_label_groups") = rt::truthy(check_label_groups)
                                          ? py::reinterpret_borrow<py::object>(check_label_groups)
                                          : self.attr("DEFAULT_CHECK_LABEL_GROUPS");
    py::object entities = rt::truthy(supported_entities)
                              ? py::reinterpret_borrow<py::object>(supported_entities)
                              : self.attr("ENTITIES");
    self.attr("model") = rt::truthy(model) ? py::reinterpret_borrow<py::object>(model)
                                           : self.attr("_load_model")(supported_language);
    a.super().attr("__init__")("supported_entities"_a = entities,
                               "supported_language"_a = supported_language,
                               "name"_a = "Flair Recognizer");
    return py::none();
}

py::object load(const rt::Args&) {
    return py::none();
}

py::object get_supported_entities(const rt::Args& a) {
    py::handle self = a.self();
    return self.attr("supported_entities");
}

py::object analyze(const rt::Args& a) {
    py::handle self = a.self();
    // Flair's dictionaries encode each word as UTF-8, which a lone surrogate cannot be.
    py::object text = rt::without_surrogates(a[1]);
    py::handle requested = a[2];

    py::list results;
    py::object sentences;
    try {
        sentences = a.global("Sentence")(text);
        rt::NoForkDuring no_fork;
        note_model_ran();
        self.attr("model").attr("predict")(sentences);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        a.global("logger").attr("error")(py::str("Error during Flair model prediction: ") +
                                         py::str(e.value()));
        return results;
    }

    const std::vector<Py_ssize_t> offsets = cleaned_offsets(a, text);
    py::object entities = rt::truthy(requested) ? py::reinterpret_borrow<py::object>(requested)
                                                : self.attr("supported_entities");
    py::object round_ = a.global("round");
    for (py::handle entity : entities) {
        if (!rt::contains(self.attr("supported_entities"), entity)) continue;
        for (py::handle span : sentences.attr("get_spans")("ner")) {
            py::object label = span.attr("labels")[py::int_(0)].attr("value");
            if (!rt::truthy(
                    self.attr("_check_label")(entity, label, self.attr("check_label_groups"))))
                continue;
            py::object textual_explanation = self.attr("DEFAULT_EXPLANATION").attr("format")(label);
            // Python's round: correctly rounded, an exact half to the even neighbour.
            py::object score = round_(span.attr("score"), 2);
            py::object explanation =
                self.attr("build_flair_explanation")(score, textual_explanation);
            py::object result = self.attr("_convert_to_recognizer_result")(span, explanation);
            if (!offsets.empty()) map_back(result, offsets);
            results.append(result);
        }
    }
    return results;
}

py::object convert_to_recognizer_result(const rt::Args& a) {
    py::handle self = a.self();
    py::handle entity = a[1];
    py::handle explanation = a[2];

    py::object tag = entity.attr("tag");
    py::object entity_type = self.attr("PRESIDIO_EQUIVALENCES").attr("get")(tag, tag);
    py::object start = entity.attr("start_position");
    py::object end = entity.attr("end_position");
    py::object score = explanation.attr("original_score");
    return call_with_keywords(a.global("RecognizerResult"),
                              {{"entity_type", entity_type},
                               {"start", start},
                               {"end", end},
                               {"score", score},
                               {"analysis_explanation", explanation}});
}

py::object build_flair_explanation(const rt::Args& a) {
    py::handle self = a.self();
    py::handle original_score = a[1];
    py::handle explanation = a[2];

    py::object recognizer = py::type::handle_of(self).attr("__name__");
    return call_with_keywords(a.global("AnalysisExplanation"),
                              {{"recognizer", recognizer},
                               {"original_score", original_score},
                               {"textual_explanation", explanation}});
}

// A logging filter for the duration of one tagger load: on the loading thread it drops flair's
// informational records, which list the model's whole vocabulary (the words of the corpus it
// was trained on, names included). Other threads, and warnings and errors, pass.
py::object keep_record(const rt::Args& a) {
    py::handle record = a[0];
    py::handle data = a.data();
    py::handle loading_thread = PyTuple_GET_ITEM(data.ptr(), 0);
    py::handle warning = PyTuple_GET_ITEM(data.ptr(), 1);
    if (PyThread_get_thread_ident() != loading_thread.cast<unsigned long>()) return py::bool_(true);
    return rt::steal(PyObject_RichCompare(record.attr("levelno").ptr(), warning.ptr(), Py_GE));
}

py::object load_tagger_quietly(const rt::Args& a, py::handle model_name) {
    py::object logging = py::module_::import("logging");
    py::object flair_logger = logging.attr("getLogger")("flair");
    py::object owner = rt::steal(PyImport_GetModule(a.global("__name__").ptr()));
    rt::FunctionDef def{
        "keep_record",
        "FlairRecognizer._load_model.<locals>.keep_record",
        rt::Sig{"record"},
        keep_record,
        nullptr,
        nullptr,
        owner,
        py::object(),
        py::make_tuple(py::int_(PyThread_get_thread_ident()), logging.attr("WARNING"))};
    py::object filter = rt::make_function(std::move(def));
    flair_logger.attr("addFilter")(filter);
    py::object tagger;
    try {
        tagger = a.global("SequenceTagger").attr("load")(model_name);
    } catch (py::error_already_set& e) {
        rt::Handling handling(e);
        flair_logger.attr("removeFilter")(filter);
        throw;
    }
    flair_logger.attr("removeFilter")(filter);
    return tagger;
}

py::object load_model(const rt::Args& a) {
    py::handle self = a.self();
    py::handle language = a[1];

    py::object model_name = self.attr("MODEL_LANGUAGES").attr("get")(language);
    if (!rt::truthy(model_name)) {
        py::object message = py::str("Unsupported language: ") + py::str(language);
        PyErr_SetObject(PyExc_ValueError, message.ptr());
        throw py::error_already_set();
    }
    // Flair builds the tagger's torch modules as it loads: it takes its turn with every other
    // model load of the process (see model_loading.hpp), the cache lookup included.
    py::object tagger;
    in_load_turn([&] {
        py::object cache = self.attr("MODEL_CACHE");
        if (rt::contains(cache, model_name)) {
            tagger = cache[model_name];
            return;
        }
        // Flair copies the saved weights into modules it builds: copies of large tensors run on
        // PyTorch's threads, which a forked child must not wait for.
        note_model_ran();
        tagger = load_tagger_quietly(a, model_name);
        rt::raise_if_interrupted();  // a tagger loaded through a Ctrl-C is not kept
        cache[model_name] = tagger;
    });
    return tagger;
}

py::object check_label(const rt::Args& a) {
    py::handle entity = a[0];
    py::handle label = a[1];
    py::handle check_label_groups = a[2];

    for (py::handle group : check_label_groups) {
        auto [entities, labels] = unpack_pair(group);
        if (rt::contains(entities, entity) && rt::contains(labels, label)) return py::bool_(true);
    }
    return py::bool_(false);
}

py::set set_of(std::initializer_list<py::object> items) {
    py::set s;
    for (const py::object& item : items) s.add(item);
    return s;
}

}  // namespace

void recognizer_flair(rt::Module& m) {
    m.doc("FlairRecognizer: finds person, location and organization names with a Flair model.");
    import_logger_manager(m);
    m.from("presidio_analyzer", {"AnalysisExplanation", "EntityRecognizer", "RecognizerResult"});
    m.from("presidio_analyzer.nlp_engine", {"NlpArtifacts"});
    m.from("mivo_privacy.pii_detector.constants", {"Entities"});
    py::object manager = m["LoggerManager"]();
    m.set("manager", manager);
    m.set("logger", manager.attr("get_logger")(m.name()));

    try {
        m.from("flair.data", {"Sentence", "Span"});
        m.from("flair.models", {"SequenceTagger"});
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        rt::rethrow_interruption(e);
        rt::raise_from(PyExc_ImportError, py::str(kNotInstalled), e);
    }

    py::object entities = m["Entities"];
    py::object location = entities.attr("LOCATION");
    py::object person = entities.attr("PERSON");
    py::object organization = entities.attr("ORGANIZATION_NAME");

    py::object str_ = m.eval("str");
    py::object groups_ann = m.eval("list[tuple[set, set]] | None");

    auto cls = m.cls("FlairRecognizer", {m["EntityRecognizer"]});
    cls.doc("Finds person, location and organization names with a Flair sequence tagger.\n\n"
            "A loaded tagger is kept for the whole process and shared by every recognizer that "
            "uses the same model.");
    cls.set("ENTITIES", py::list(py::make_tuple(location, person, organization)));
    cls.set("DEFAULT_EXPLANATION", py::str("Identified as {} by Flair's Named Entity Recognition"));
    cls.set("DEFAULT_CHECK_LABEL_GROUPS",
            py::list(py::make_tuple(
                py::make_tuple(set_of({location}), set_of({py::str("LOC"), py::str("LOCATION")})),
                py::make_tuple(set_of({person}), set_of({py::str("PER"), py::str("PERSON")})),
                py::make_tuple(set_of({organization}), set_of({py::str("ORG")})))));
    // Indonesian text goes to the English model too: there is no Indonesian Flair NER model.
    py::dict languages;
    languages["en"] = "flair/ner-english-large";
    languages["id"] = "flair/ner-english-large";
    cls.set("MODEL_LANGUAGES", languages);
    py::dict equivalences;
    equivalences["PER"] = person;
    equivalences["LOC"] = location;
    equivalences["ORG"] = organization;
    cls.set("PRESIDIO_EQUIVALENCES", equivalences);
    cls.set("MODEL_CACHE", py::dict());

    cls.def("__init__",
            rt::Sig{"self", rt::Arg("supported_language", "en").ann(str_),
                    rt::Arg("supported_entities", py::none()).ann(m.eval("list[str] | None")),
                    rt::Arg("check_label_groups", py::none()).ann(groups_ann),
                    rt::Arg("model", py::none()).ann(m.eval("SequenceTagger | None"))}
                .ret(m.eval("None")),
            init, kInitDoc);
    cls.def("load", rt::Sig{"self"}.ret(m.eval("None")), load,
            "Do nothing: the model is loaded when the recognizer is constructed.");
    cls.def("get_supported_entities", rt::Sig{"self"}.ret(m.eval("list[str]")),
            get_supported_entities, "Return the supported entity types.");
    cls.def("analyze",
            rt::Sig{"self", rt::Arg("text").ann(str_),
                    rt::Arg("entities").ann(m.eval("list[str] | None")),
                    rt::Arg("nlp_artifacts", py::none()).ann(m.eval("NlpArtifacts | None"))}
                .ret(m.eval("list[RecognizerResult]")),
            analyze, kAnalyzeDoc);
    cls.def("_convert_to_recognizer_result",
            rt::Sig{"self", rt::Arg("entity").ann(m["Span"]),
                    rt::Arg("explanation").ann(m["AnalysisExplanation"])}
                .ret(m["RecognizerResult"]),
            convert_to_recognizer_result,
            "Turn a tagged span into a result; the entity type comes from the span's tag.");
    cls.def("build_flair_explanation",
            rt::Sig{"self", rt::Arg("original_score").ann(m.eval("float")),
                    rt::Arg("explanation").ann(str_)}
                .ret(m["AnalysisExplanation"]),
            build_flair_explanation, "Build the explanation of one result, named after the class.");
    cls.def("_load_model", rt::Sig{"self", rt::Arg("language").ann(str_)}.ret(m["SequenceTagger"]),
            load_model,
            "Return the tagger for the language, loading it once per model for the process.\n\n"
            "Raises:\n    ValueError: The language has no model.");
    cls.set("_check_label",
            m["staticmethod"](cls.method(
                "_check_label",
                rt::Sig{rt::Arg("entity").ann(str_), rt::Arg("label").ann(str_),
                        rt::Arg("check_label_groups").ann(m.eval("list[tuple[set, set]]"))}
                    .ret(m.eval("bool")),
                check_label,
                "Whether some label group serves the entity and counts the label as it.")));
    cls.finish();
}

}  // namespace mivo::modules
