// TextAnalyzer: the concrete analyzer, and the bridge that lets recognizers with a coroutine
// `analyze` take part in presidio's synchronous analysis.
#include "mivo_privacy/modules.hpp"
#include "mivo_privacy/pii_detector/email_domains.hpp"
#include "mivo_privacy/pii_detector/utils/finding_filters.hpp"

namespace mivo::modules {
namespace {

constexpr const char* kRunnerThreadName = "text-analyzer-async-runner";

// The thirteen own recognizers, in registration order.
constexpr const char* kOwnRecognizers[] = {
    "BankAccountNumberRecognizer",
    "BPJSNumberRecognizer",
    "IndonesianPhoneNumberRecognizer",
    "CorvaneEmployeeIdRecognizer",
    "FacebookAccountRecognizer",
    "FamilyCardNumberRecognizer",
    "KTPRecognizer",
    "LinkedinAccountRecognizer",
    "MoneyRecognizer",
    "NPWPRecognizer",
    "OrganizationNameRecognizer",
    "ProjectNameRecognizer",
    "CreditCardRecognizer",
};

py::list languages() {
    return py::list(py::make_tuple("en", "id"));
}

// --- the background runner -------------------------------------------------------------------

rt::Task await_value(rt::OwnedArgs a) {
    py::handle awaitable = a[0];
    py::object value = co_await awaitable;
    co_return value;
}

py::object runner_init(const rt::Args& a) {
    py::handle self = a.self();
    self.attr("_loop") = py::none();
    self.attr("_ready") = a.global("Event")();
    self.attr("_thread") = a.global("Thread")("target"_a = self.attr("_run_loop"),
                                              "name"_a = kRunnerThreadName, "daemon"_a = true);
    self.attr("_thread").attr("start")();
    self.attr("_ready").attr("wait")();
    // A thread that failed before publishing its loop has still set `_ready`; its error is
    // raised here, in the caller, instead of leaving every later analysis waiting.
    if (self.attr("_loop").is_none()) {
        py::object error = py::getattr(self, "_startup_error", py::none());
        if (!error.is_none()) {
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
            throw py::error_already_set();
        }
        PyErr_SetString(PyExc_RuntimeError, "Async awaitable runner loop is not initialized.");
        throw py::error_already_set();
    }
    return py::none();
}

py::object runner_run_loop(const rt::Args& a) {
    py::handle self = a.self();
    py::object asyncio = a.global("asyncio");
    py::object loop;
    try {
        loop = asyncio.attr("new_event_loop")();
        asyncio.attr("set_event_loop")(loop);
        self.attr("_loop") = loop;
    } catch (py::error_already_set& e) {
        self.attr("_startup_error") = e.value();
        self.attr("_loop") = py::none();
        if (loop && !loop.is_none()) loop.attr("close")();
        self.attr("_ready").attr("set")();
        return py::none();
    }
    self.attr("_ready").attr("set")();
    loop.attr("run_forever")();

    py::object tasks = asyncio.attr("all_tasks")("loop"_a = loop);
    for (py::handle task : tasks) task.attr("cancel")();
    if (py::len(tasks)) {
        py::object gather = asyncio.attr("gather")(*py::tuple(tasks), "return_exceptions"_a = true);
        loop.attr("run_until_complete")(gather);
    }
    loop.attr("run_until_complete")(loop.attr("shutdown_asyncgens")());
    loop.attr("close")();
    return py::none();
}

py::object runner_run(const rt::Args& a) {
    py::handle self = a.self();
    py::handle awaitable = a[1];
    if (self.attr("_loop").is_none()) {
        PyErr_SetString(PyExc_RuntimeError, "Async awaitable runner loop is not initialized.");
        throw py::error_already_set();
    }
    py::object coroutine = a.global("_await_value")(awaitable);
    py::object loop = self.attr("_loop");
    py::object future = a.global("asyncio").attr("run_coroutine_threadsafe")(coroutine, loop);
    return future.attr("result")();
}

py::object runner_close(const rt::Args& a) {
    py::handle self = a.self();
    py::object loop = self.attr("_loop");
    if (loop.is_none()) return py::none();
    loop.attr("call_soon_threadsafe")(loop.attr("stop"));
    self.attr("_thread").attr("join")();
    self.attr("_loop") = py::none();
    return py::none();
}

// --- the proxy -------------------------------------------------------------------------------

py::object proxy_init(const rt::Args& a) {
    py::handle self = a.self();
    py::handle recognizer = a[1];
    // Stored first: the base initializer calls `load`, which needs it.
    self.attr("_recognizer") = recognizer;
    py::list entities = rt::new_list(recognizer.attr("supported_entities"));
    a.super().attr("__init__")(
        "supported_entities"_a = entities, "name"_a = recognizer.attr("name"),
        "supported_language"_a = recognizer.attr("supported_language"),
        "version"_a = recognizer.attr("version"), "context"_a = recognizer.attr("context"));
    self.attr("is_loaded") = recognizer.attr("is_loaded");
    return py::none();
}

py::object proxy_load(const rt::Args& a) {
    py::handle self = a.self();
    py::object recognizer = self.attr("_recognizer");
    if (!rt::truthy(recognizer.attr("is_loaded"))) {
        recognizer.attr("load")();
        recognizer.attr("is_loaded") = true;
    }
    self.attr("is_loaded") = recognizer.attr("is_loaded");
    return py::none();
}

py::object proxy_analyze(const rt::Args& a) {
    py::handle self = a.self();
    py::handle text = a[1];
    py::handle entities = a[2];
    py::handle nlp_artifacts = a[3];
    py::object result = self.attr("_recognizer")
                            .attr("analyze")("text"_a = text, "entities"_a = entities,
                                             "nlp_artifacts"_a = nlp_artifacts);
    if (rt::truthy(a.global("inspect").attr("isawaitable")(result))) {
        py::object awaitable = result;
        try {
            result = a.global("TextAnalyzer").attr("_resolve_awaitable")(awaitable);
        } catch (py::error_already_set&) {
            // When the runner could not take it, the coroutine never ran: close it, so that
            // the caller sees the error alone and no "never awaited" warning beside it.
            if (PyCoro_CheckExact(awaitable.ptr()) || PyGen_CheckExact(awaitable.ptr()))
                awaitable.attr("close")();
            throw;
        }
    }
    // presidio keeps a finding only when its recognizer id is a registered one. A recognizer
    // that stamps its own id would lose every finding behind the proxy, so they carry ours.
    if (PyList_Check(result.ptr())) {
        py::object key = a.global("RecognizerResult").attr("RECOGNIZER_IDENTIFIER_KEY");
        py::object id = self.attr("id");
        for (py::handle r : result) {
            py::object metadata = py::getattr(r, "recognition_metadata", py::none());
            if (metadata.is_none()) {
                metadata = py::dict();
                r.attr("recognition_metadata") = metadata;
            }
            metadata[key] = id;
        }
    }
    return result;
}

py::object proxy_enhance(const rt::Args& a) {
    py::handle self = a.self();
    py::handle text = a[1];
    py::handle raw_recognizer_results = a[2];
    py::handle other_raw_recognizer_results = a[3];
    py::handle nlp_artifacts = a[4];
    py::handle context = a[5];
    return self.attr("_recognizer")
        .attr("enhance_using_context")(
            "text"_a = text, "raw_recognizer_results"_a = raw_recognizer_results,
            "other_raw_recognizer_results"_a = other_raw_recognizer_results,
            "nlp_artifacts"_a = nlp_artifacts, "context"_a = context);
}

// --- TextAnalyzer ----------------------------------------------------------------------------

// spaCy's pipeline, run by the analyzer's NLP engine. Its matrix products hold blis's own
// mutex, which a fork must not catch held in the child, so a fork waits for this call. For this
// call only, not for the engine's whole run: the recognizers it also runs may be the caller's,
// and one that waits for threads of its own, which reach the gate after it closed, would hold
// every fork up for the whole bound.
//
// The gate is a method of the engine's class, in place of the class's own `process_text`: bound
// to the engine that it is called through, so that the engine holds no reference to itself (it
// is freed as soon as its analyzer is) and a copy runs its own pipelines. It gates the engines
// that an analyzer built, which carry a marker in their own dict, and so do their copies and
// pickles; any other engine of the class runs as it did. The marker pickles as a call that puts
// the gate on the class again, in a process that has not built an analyzer.
constexpr const char* kGatedMarker = "_nlp_runs_gated";
constexpr const char* kGateOf = "_nlp_run_gate_of";

bool marked(py::handle engine) {
    py::object state = py::getattr(engine, "__dict__", py::none());
    if (!PyDict_Check(state.ptr())) return false;
    PyObject* marker = PyDict_GetItemWithError(state.ptr(), py::str(kGatedMarker).ptr());
    if (!marker && PyErr_Occurred()) throw py::error_already_set();
    return marker != nullptr;
}

py::object gated_process_text(const rt::Args& a) {
    py::handle engine = a[0];
    py::handle args = a[1];
    py::handle kwargs = a[2];
    // The class the gate was put on, and what that class defined itself (None: it inherited).
    py::tuple replaced = py::reinterpret_borrow<py::tuple>(a.data());
    py::object own = replaced[1];
    py::object method;
    if (own.is_none()) {
        method = a.global("super")(replaced[0], engine).attr("process_text");
    } else if (descrgetfunc get = Py_TYPE(own.ptr())->tp_descr_get) {
        method = rt::steal(get(own.ptr(), engine.ptr(), py::type::handle_of(engine).ptr()));
    } else {
        method = own;
    }
    if (!marked(engine)) return rt::steal(PyObject_Call(method.ptr(), args.ptr(), kwargs.ptr()));
    rt::NoForkDuring no_fork;
    return rt::steal(PyObject_Call(method.ptr(), args.ptr(), kwargs.ptr()));
}

constexpr const char* kModule = "mivo_privacy.pii_detector.text_analyzer";

// The marker: made with the engine's class, on which it puts the gate unless that class has it.
py::object marker_init(const rt::Args& a) {
    py::handle self = a.self();
    py::handle engine_class = a[1];
    self.attr("engine_class") = engine_class;
    py::object current = engine_class.attr("__dict__").attr("get")("process_text");
    if (py::getattr(current, kGateOf, py::none()).is(engine_class)) return py::none();
    std::string qualname = py::str(engine_class.attr("__qualname__")).cast<std::string>();
    py::object gate = rt::make_function(
        {"process_text", qualname + ".process_text",
         rt::Sig{"self", rt::star_args(), rt::star_kwargs()}, gated_process_text, nullptr,
         "The class's own process_text (see __wrapped__); for the engine of a TextAnalyzer,\n"
         "spaCy's run inside the fork gate.",
         py::module_::import(kModule), py::object(), py::make_tuple(engine_class, current)});
    py::setattr(gate, kGateOf, engine_class);
    if (!current.is_none()) py::setattr(gate, "__wrapped__", current);
    py::setattr(engine_class, "process_text", gate);
    return py::none();
}

py::object marker_reduce(const rt::Args& a) {
    py::handle self = a.self();
    return py::make_tuple(py::type::handle_of(self), py::make_tuple(self.attr("engine_class")));
}

// The engines that cannot take the gate (an extension type's, one without an instance dict)
// run as they are.
void gate_nlp_runs(const rt::Args& a, py::handle nlp_engine) {
    py::handle engine_class = py::type::handle_of(nlp_engine);
    if (!py::hasattr(engine_class, "process_text")) return;
    if (PyType_HasFeature(reinterpret_cast<PyTypeObject*>(engine_class.ptr()),
                          Py_TPFLAGS_IMMUTABLETYPE))
        return;
    py::object state = py::getattr(nlp_engine, "__dict__", py::none());
    if (!PyDict_Check(state.ptr())) return;
    state[kGatedMarker] = a.global("_NlpRunsGated")(engine_class);
}

py::object analyzer_init(const rt::Args& a) {
    py::handle self = a.self();
    py::handle additional = a[1];
    py::handle nlp_configuration = a[2];
    py::object configuration = py::reinterpret_borrow<py::object>(nlp_configuration);
    if (configuration.is_none()) configuration = a.global("DEFAULT_NLP_CONFIGURATION");
    // presidio's provider silently ignores an empty configuration and only fails, obscurely,
    // when the engine is created after every recognizer is built; refuse it up front instead.
    if (PyMapping_Check(configuration.ptr()) && py::len(configuration) == 0)
        throw py::value_error(
            "Illegal nlp configuration. Configuration should include nlp_engine_name and models "
            "(list of model_name for each lang_code).");

    py::object models = configuration.attr("get")("models", py::list());
    for (py::handle entry : models) {
        py::object name = entry.attr("get")("model_name", "en_core_web_sm");
        a.global("ensure_spacy_model")("model_name"_a = name);
    }
    py::object provider = a.global("NlpEngineProvider")("nlp_configuration"_a = configuration);

    py::object registry = self.attr("_initialize_registry")();
    self.attr("_registry") = registry;

    py::list recognizers;
    for (py::handle language : languages())
        for (const char* cls : kOwnRecognizers)
            recognizers.append(a.global(cls)("supported_language"_a = language));
    recognizers.append(a.global("EmailRecognizer")("supported_language"_a = "id"));
    recognizers.append(a.global("PhoneRecognizer")("supported_language"_a = "id"));
    py::object add = registry.attr("add_recognizer");
    for (py::handle r : recognizers) add(r);
    // phonenumbers loads a region's metadata on first use, importing its module under a lock
    // that it does not release when the import fails: a Ctrl-C in the first analysis of a
    // phone number left it held, and the next such analysis in the process, and every fork,
    // waited for it. The phone recognizers can meet a number of any region, so every region is
    // loaded here (tens of milliseconds and under 2 MB, once per process), and no analysis
    // loads any. `load_all` takes no lock: an interruption here leaves nothing held.
    {
        rt::NoForkDuring no_fork;  // it imports the regions' modules
        py::module_::import("phonenumbers").attr("PhoneMetadata").attr("load_all")();
    }
    // Only the recognizers this analyzer made itself: the caller's are the caller's.
    email_domains::keep_offline(registry,
                                py::module_::import("mivo_privacy.pii_detector.text_analyzer"));

    py::list prepared;
    if (rt::truthy(additional)) {
        py::object prepare = self.attr("_prepare_additional_recognizer");
        for (py::handle r : additional) prepared.append(prepare(r));
    }
    py::tuple prepared_tuple(prepared);
    self.attr("_additional_recognizers") = prepared_tuple;
    for (py::handle r : prepared_tuple) add(r);

    py::object enhancer = a.global("CustomLemmaContextAwareEnhancer")(
        "context_similarity_factor"_a = 0.45, "min_score_with_context_similarity"_a = 0.46);
    py::object engine_class = a.global("AnalyzerEngine");
    py::object nlp_engine;
    {
        rt::NoForkDuring no_fork;  // spaCy imports and loads its pipelines
        nlp_engine = provider.attr("create_engine")();
    }
    gate_nlp_runs(a, nlp_engine);
    self.attr("analyzer") =
        engine_class("registry"_a = registry, "nlp_engine"_a = nlp_engine,
                     "supported_languages"_a = languages(), "context_aware_enhancer"_a = enhancer);
    self.attr("_TextAnalyzer__post_processing_fn") =
        py::list(py::make_tuple(self.attr("_filter_entities_based_on_the_text_length")));
    return py::none();
}

py::object analyzer_analyze(const rt::Args& a) {
    py::handle self = a.self();
    py::handle text = a[1];
    py::handle language = a[2];
    py::handle entities = a[3];
    py::handle score_threshold = a[4];
    py::handle allow_list = a[5];
    py::handle allow_list_match = a[6];
    py::handle regex_flags = a[7];
    py::handle extra_kwargs = a[8];
    // Other objects (bytes above all) get deep into spaCy before anything notices.
    py::str plain_text = rt::require_str(text, "analyze", "text");
    py::dict kwargs;
    // spaCy and the models read a lone surrogate as U+FFFD; the offsets found are the same.
    kwargs["text"] = rt::without_surrogates(plain_text);
    kwargs["entities"] = entities;
    kwargs["language"] = language;
    kwargs["score_threshold"] = score_threshold;
    kwargs["allow_list"] = allow_list;
    kwargs["allow_list_match"] = allow_list_match;
    kwargs["regex_flags"] = regex_flags;
    if (PyDict_Update(kwargs.ptr(), extra_kwargs.ptr()) < 0) throw py::error_already_set();
    py::object engine = self.attr("analyzer");
    // Not inside the fork gate as a whole: the engine runs the caller's recognizers too (see
    // `run_nlp_engine`).
    py::object results = engine.attr("analyze")(**kwargs);
    py::object post_processing = self.attr("_TextAnalyzer__post_processing_fn");
    for (py::handle fn : post_processing) results = fn(results);
    return results;
}

py::object prepare_additional_recognizer(const rt::Args& a) {
    py::handle recognizer = a[0];
    py::object analyze = py::getattr(recognizer, "analyze", py::none());
    if (PyCallable_Check(analyze.ptr()) &&
        rt::truthy(a.global("inspect").attr("iscoroutinefunction")(analyze)))
        return a.global("_SyncAwaitableEntityRecognizerProxy")(recognizer);
    return py::reinterpret_borrow<py::object>(recognizer);
}

py::object resolve_awaitable(const rt::Args& a) {
    py::handle awaitable = a[0];
    py::object runner = a.global("TextAnalyzer").attr("_get_async_awaitable_runner")();
    // Waiting for a remote answer touches no model: a fork need not wait for it, and the
    // runner's thread must not find the gate closed on a call that waits for it.
    rt::ForkMayGoOn outside;
    return runner.attr("run")(awaitable);
}

py::object get_async_awaitable_runner(const rt::Args& a) {
    py::handle cls = a[0];
    if (!cls.attr("_async_awaitable_runner").is_none()) return cls.attr("_async_awaitable_runner");
    {
        rt::Holding held(cls.attr("_async_awaitable_runner_lock"));
        if (cls.attr("_async_awaitable_runner").is_none())
            cls.attr("_async_awaitable_runner") = a.global("_AsyncAwaitableRunner")();
    }
    return cls.attr("_async_awaitable_runner");
}

py::object close_async_awaitable_runner(const rt::Args& a) {
    py::handle cls = a[0];
    rt::Holding held(cls.attr("_async_awaitable_runner_lock"));
    py::object runner = cls.attr("_async_awaitable_runner");
    if (!runner.is_none()) {
        runner.attr("close")();
        cls.attr("_async_awaitable_runner") = py::none();
    }
    return py::none();
}

// The runner's thread does not exist in a forked child, and a run on its loop would wait for
// good: the child starts a runner of its own on first use.
py::object forget_runner_in_child(const rt::Args& a) {
    py::handle cls = a.data();
    cls.attr("_async_awaitable_runner") = py::none();
    return py::none();
}

py::object initialize_registry(const rt::Args& a) {
    py::object registry = a.global("RecognizerRegistry")();
    registry.attr("load_predefined_recognizers")();
    // presidio's loader finds each predefined class by name among every EntityRecognizer
    // subclass in the process, in set order. Our CreditCardRecognizer carries the framework's
    // name, so the loader would build ours instead of the framework's in some runs and not in
    // others; the framework's own class is put back, built as the loader builds it.
    py::object predefined = py::module_::import("presidio_analyzer.predefined_recognizers");
    py::list recognizers = registry.attr("recognizers");
    for (size_t i = 0; i < recognizers.size(); ++i) {
        // Held: the calls below run Python code that may drop the recognizer and its class.
        py::object cls = py::reinterpret_borrow<py::object>(
            reinterpret_cast<PyObject*>(Py_TYPE(recognizers[i].ptr())));
        py::object name = cls.attr("__name__");
        py::object framework_cls = py::getattr(predefined, name, py::none());
        if (framework_cls.is_none() || framework_cls.is(cls) ||
            !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.ptr()),
                              reinterpret_cast<PyTypeObject*>(framework_cls.ptr())))
            continue;
        recognizers[i] =
            framework_cls("supported_language"_a = recognizers[i].attr("supported_language"));
    }
    registry.attr("supported_languages") = languages();
    return registry;
}

py::object filter_by_length(const rt::Args& a) {
    py::handle results = a[0];
    py::list kept;
    py::int_ one(1);
    for (py::handle r : results) {
        py::object end = r.attr("end");
        py::object length = end - r.attr("start");
        if (!(one < length)) continue;  // a rich comparison taken by its truth value
        py::object bound = a.global("MAX_PII_TEXT_LENGTH");
        if (length < bound) kept.append(r);
    }
    return kept;
}

}  // namespace

void pii_detector_text_analyzer(rt::Module& m) {
    m.doc("TextAnalyzer: finds PII in Indonesian and English text with presidio.");
    m.import("asyncio");
    m.import("atexit");
    m.import("inspect");
    m.import("re");
    m.from("collections.abc", {"Awaitable"});
    m.from("threading", {"Event", "Lock", "Thread"});
    m.from("typing", {"Any", "Sequence"});
    m.from("presidio_analyzer", {"AnalyzerEngine", "EntityRecognizer", "RecognizerRegistry"});
    m.from("presidio_analyzer.nlp_engine", {"NlpArtifacts", "NlpEngineProvider"});
    m.from("presidio_analyzer.predefined_recognizers", {"EmailRecognizer", "PhoneRecognizer"});
    email_domains::define(m);
    m.from("mivo_privacy.pii_detector.analyzer", {"BaseTextAnalyzer"});
    m.from("mivo_privacy.pii_detector.constants", {"RecognizerResult"});
    m.from("mivo_privacy.pii_detector.custom_lemma_context_aware_enhancer",
           {"CustomLemmaContextAwareEnhancer"});
    m.from("mivo_privacy.pii_detector.recognizer",
           {"BankAccountNumberRecognizer", "BPJSNumberRecognizer", "CreditCardRecognizer",
            "FacebookAccountRecognizer", "FamilyCardNumberRecognizer",
            "CorvaneEmployeeIdRecognizer", "IndonesianPhoneNumberRecognizer", "KTPRecognizer",
            "LinkedinAccountRecognizer", "MoneyRecognizer", "NPWPRecognizer",
            "OrganizationNameRecognizer", "ProjectNameRecognizer"});
    m.from("mivo_privacy.pii_detector.utils.spacy_model_loader", {"ensure_spacy_model"});

    py::dict configuration;
    configuration["nlp_engine_name"] = "spacy";
    py::list models;
    for (const char* lang : {"en", "id"}) {
        py::dict model;
        model["lang_code"] = lang;
        model["model_name"] = "en_core_web_sm";
        models.append(model);
    }
    configuration["models"] = models;
    m.set("DEFAULT_NLP_CONFIGURATION", configuration);
    m.set("MAX_PII_TEXT_LENGTH", py::int_(139));

    py::object any = m["Any"];
    py::object awaitable_any = m.eval("Awaitable[Any]");
    m.def_async("_await_value", rt::Sig{rt::Arg("awaitable").ann(awaitable_any)}.ret(any),
                await_value, "Awaits `awaitable` and returns its result.");

    auto runner = m.cls("_AsyncAwaitableRunner", {});
    runner.doc("One event loop on one daemon thread, on which awaitables of recognizers run.");
    py::object none_type = py::none();
    runner.def("__init__", rt::Sig{"self"}.ret(none_type), runner_init);
    runner.def("_run_loop", rt::Sig{"self"}.ret(none_type), runner_run_loop);
    runner.def("run", rt::Sig{"self", rt::Arg("awaitable").ann(awaitable_any)}.ret(any), runner_run,
               "Runs `awaitable` on the background loop and waits for its result.");
    runner.def("close", rt::Sig{"self"}.ret(none_type), runner_close,
               "Stops the loop, drains its tasks and joins the thread.");
    runner.finish();

    auto marker = m.cls("_NlpRunsGated", {});
    marker.doc("Marks an NLP engine whose spaCy runs a fork waits for; its class gets the gate.");
    marker.def("__init__", rt::Sig{"self", "engine_class"}.ret(none_type), marker_init);
    marker.def("__reduce__", rt::Sig{"self"}, marker_reduce);
    marker.finish();

    py::object results = m.eval("list[RecognizerResult]");
    py::object nlp_artifacts = m["NlpArtifacts"];
    auto proxy = m.cls("_SyncAwaitableEntityRecognizerProxy", {m["EntityRecognizer"]});
    proxy.doc("Presents a recognizer with a coroutine `analyze` to presidio as a synchronous one.");
    proxy.def("__init__", rt::Sig{"self", rt::Arg("recognizer").ann(m["EntityRecognizer"])},
              proxy_init);
    proxy.def("load", rt::Sig{"self"}.ret(none_type), proxy_load);
    proxy.def("analyze",
              rt::Sig{"self", rt::Arg("text").ann(m.eval("str")),
                      rt::Arg("entities").ann(m.eval("list[str]")),
                      rt::Arg("nlp_artifacts").ann(nlp_artifacts)}
                  .ret(results),
              proxy_analyze);
    proxy.def("enhance_using_context",
              rt::Sig{"self", rt::Arg("text").ann(m.eval("str")),
                      rt::Arg("raw_recognizer_results").ann(results),
                      rt::Arg("other_raw_recognizer_results").ann(results),
                      rt::Arg("nlp_artifacts").ann(nlp_artifacts),
                      rt::Arg("context", py::none()).ann(m.eval("list[str] | None"))}
                  .ret(results),
              proxy_enhance);
    proxy.finish();

    py::object staticmethod = m["staticmethod"];
    py::object classmethod = m["classmethod"];
    auto cls = m.cls("TextAnalyzer", {m["BaseTextAnalyzer"]});
    cls.doc("Finds PII in Indonesian and English text.\n"
            "\n"
            "Runs presidio's analyzer engine with presidio's predefined recognizers, the\n"
            "package's own pattern recognizers for both languages (KTP, NPWP, BPJS and family\n"
            "card numbers, bank accounts, money amounts, credit cards, Indonesian phone\n"
            "numbers, Facebook and LinkedIn accounts, organization and project names, employee\n"
            "IDs) and a lemma-based context enhancer that raises the score of a finding when\n"
            "supportive words surround it. spaCy supplies the tokens and lemmas; a spaCy\n"
            "pipeline with a named-entity recognizer also finds names, places and dates in\n"
            "English text.\n"
            "\n"
            "Languages: \"id\" (Indonesian, the default of `analyze`) and \"en\" (English).\n"
            "Indonesian analysis registers no spaCy named-entity recognizer: names in\n"
            "Indonesian text come only from model recognizers (TransformersRecognizer,\n"
            "FlairRecognizer) passed as `additional_recognizers`.\n"
            "\n"
            "Example:\n"
            "    analyzer = TextAnalyzer(nlp_configuration={\n"
            "        \"nlp_engine_name\": \"spacy\",\n"
            "        \"models\": [{\"lang_code\": \"en\", \"model_name\": \"en_core_web_sm\"},\n"
            "                   {\"lang_code\": \"id\", \"model_name\": \"en_core_web_sm\"}],\n"
            "    })\n"
            "    for r in analyzer.analyze(\"NIK saya 3201154501900001\", language=\"id\"):\n"
            "        print(r.entity_type, r.start, r.end, r.score)\n"
            "\n"
            "Build one analyzer and reuse it: construction loads every configured spaCy\n"
            "pipeline, and `analyze` may be called from several threads.");
    cls.set("_async_awaitable_runner", py::none());
    cls.annotate("_async_awaitable_runner", m.eval("_AsyncAwaitableRunner | None"));
    cls.set("_async_awaitable_runner_lock", rt::fresh_in_child(m["Lock"]()));
    cls.def("__init__",
            rt::Sig{"self",
                    rt::Arg("additional_recognizers", py::none())
                        .ann(m.eval("Sequence[EntityRecognizer] | None")),
                    rt::Arg("nlp_configuration", py::none()).ann(m.eval("dict[str, Any] | None"))},
            analyzer_init,
            "Build the analyzer: spaCy pipelines, recognizer registry, context enhancer and\n"
            "engine.\n"
            "\n"
            "Args:\n"
            "    additional_recognizers: presidio recognizers to register after the built-in\n"
            "        ones, in this order: a TransformersRecognizer, a FlairRecognizer, a remote\n"
            "        recognizer or any EntityRecognizer. One whose `analyze` is a coroutine\n"
            "        function runs on a shared background event loop. None for none. Model and\n"
            "        remote recognizers are never added by default.\n"
            "    nlp_configuration: presidio's NLP configuration, {\"nlp_engine_name\":\n"
            "        \"spacy\", \"models\": [{\"lang_code\": \"en\", \"model_name\": ...},\n"
            "        {\"lang_code\": \"id\", \"model_name\": ...}]}. None for\n"
            "        DEFAULT_NLP_CONFIGURATION, spaCy's \"en_core_web_sm\" for both languages.\n"
            "        A configured pipeline that is not installed is installed with uv or pip\n"
            "        from spaCy's release site.\n"
            "\n"
            "Raises:\n"
            "    ValueError: The configuration is empty.\n"
            "    RuntimeError: A spaCy pipeline could not be installed, or not loaded once\n"
            "        installed.");
    cls.def("analyze",
            rt::Sig{"self", rt::Arg("text").ann(m.eval("str")),
                    rt::Arg("language", "id").ann(m.eval("str")),
                    rt::Arg("entities", py::none()).ann(m.eval("list[str] | None")),
                    rt::Arg("score_threshold", 0.46).ann(m.eval("float | None")),
                    rt::Arg("allow_list", py::none()).ann(m.eval("list[str] | None")),
                    rt::Arg("allow_list_match", "exact").ann(m.eval("str | None")),
                    rt::Arg("regex_flags", m.eval("re.DOTALL | re.MULTILINE | re.IGNORECASE"))
                        .ann(m.eval("int | None")),
                    rt::star_kwargs().ann(any)}
                .ret(results),
            analyzer_analyze,
            "Find the PII in a text.\n"
            "\n"
            "Args:\n"
            "    text: The text to analyze.\n"
            "    language: \"id\" (Indonesian, the default) or \"en\" (English); any other\n"
            "        language raises presidio's ValueError. Names in Indonesian text are found\n"
            "        only by model recognizers passed to the constructor.\n"
            "    entities: The entity types to report, e.g. [\"PERSON\", \"ID_KTP\"]; None for\n"
            "        all.\n"
            "    score_threshold: The lowest score that a finding may have.\n"
            "    allow_list: Words that are never reported.\n"
            "    allow_list_match: How the allow list matches: \"exact\" or \"regex\".\n"
            "    regex_flags: The flags of the pattern recognizers' regular expressions.\n"
            "    **kwargs: Further keyword arguments of presidio's AnalyzerEngine.analyze,\n"
            "        passed on.\n"
            "\n"
            "Returns:\n"
            "    presidio RecognizerResult objects (entity_type, start, end, score,\n"
            "    analysis_explanation), in the engine's order; findings shorter than 2 or\n"
            "    longer than 138 characters are left out.\n"
            "\n"
            "Raises:\n"
            "    TypeError: `text` is not a str (bytes are not decoded).");
    cls.set("_prepare_additional_recognizer",
            staticmethod(cls.method("_prepare_additional_recognizer",
                                    rt::Sig{rt::Arg("recognizer").ann(m["EntityRecognizer"])}.ret(
                                        m["EntityRecognizer"]),
                                    prepare_additional_recognizer)));
    cls.set("_resolve_awaitable",
            staticmethod(cls.method("_resolve_awaitable",
                                    rt::Sig{rt::Arg("awaitable").ann(awaitable_any)}.ret(any),
                                    resolve_awaitable)));
    cls.set("_get_async_awaitable_runner",
            classmethod(cls.method("_get_async_awaitable_runner",
                                   rt::Sig{"cls"}.ret(m["_AsyncAwaitableRunner"]),
                                   get_async_awaitable_runner)));
    cls.set("_close_async_awaitable_runner",
            classmethod(cls.method("_close_async_awaitable_runner", rt::Sig{"cls"}.ret(none_type),
                                   close_async_awaitable_runner)));
    cls.set("_initialize_registry",
            staticmethod(cls.method("_initialize_registry", rt::Sig{}.ret(m["RecognizerRegistry"]),
                                    initialize_registry)));
    cls.set("_filter_entities_based_on_the_text_length",
            staticmethod(cls.method("_filter_entities_based_on_the_text_length",
                                    rt::Sig{rt::Arg("results").ann(results)}.ret(results),
                                    filter_by_length)));
    py::object text_analyzer = cls.finish();

    m["atexit"].attr("register")(text_analyzer.attr("_close_async_awaitable_runner"));
    rt::in_child(rt::make_function(
        {"_forget_runner_in_child", "TextAnalyzer._forget_runner_in_child", rt::Sig{},
         forget_runner_in_child, nullptr, "Drop the parent's runner in a forked child.", m.obj(),
         py::object(), text_analyzer}));
    // phonenumbers loads what an analyzer did not load when it was built (short-number
    // metadata, which no analysis uses, for a caller's own use of the library) on first use,
    // importing its module under this lock; presidio's engine and pattern recognizers compile
    // with `regex`, whose cache is stored and trimmed under its own. Neither library makes its
    // lock fresh in a forked child, and a child forked while another thread held one would wait
    // for it for good, with the import half done. The analyses run outside the fork gate.
    rt::held_over_fork(
        py::make_tuple("phonenumbers.phonemetadata", "PhoneMetadata", "_metadata_lock"));
    rt::held_over_fork(py::make_tuple("regex._main", "_cache_lock"));
    // presidio de-duplicates every recognizer's findings and then all of them, comparing each
    // with each; on long texts that dominates the analysis.
    findings::install_remove_duplicates(m);
}

}  // namespace mivo::modules
