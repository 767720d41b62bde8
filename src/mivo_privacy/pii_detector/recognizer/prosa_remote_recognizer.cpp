// ProsaRemoteRecognizer: named entities in Indonesian text from the Prosa NER service.
#include "mivo_privacy/logger_manager.hpp"
#include "mivo_privacy/pii_detector/recognizer/remote_spans.hpp"

namespace mivo::modules {
namespace {

// Format string handed to `remote::keep_spans_inside_text`. Its four `%s` fields receive start,
// end, entity type and text length, in that order, for each span the service placed outside the
// posted text.
constexpr const char* kProsaSpanError =
    "Prosa API returned a span outside the text: %s-%s of %s, text length %s";

// This is the attribute name a Python class body named ProsaRemoteRecognizer would give a private
// `__post_processing_fn`, so Python code of the class reaches the same list as
// `self.__post_processing_fn`. `post_process` applies every callable in it, in list order.
constexpr const char* kPostProcessingAttr = "_ProsaRemoteRecognizer__post_processing_fn";

constexpr const char* kAnalyzeDoc = R"(Analyze the text with the Prosa NER service.

Transport errors and error statuses of the service are logged and give no results.

Args:
    text: The text to analyze.
    entities: The entity types to keep; None keeps the recognizer's supported entities.
    nlp_artifacts: Not used.

Returns:
    The entities found by the service, as a list of RecognizerResult.
)";

// Reads the named attribute from the module's `ProsaNERConstant` at each call, so keys, header
// values, timeout and score are looked up when they are used rather than when the module is set
// up.
py::object constant(const rt::Args& a, const char* name) {
    return a.global("ProsaNERConstant").attr(name);
}

void log_error(const rt::Args& a, py::object message) {
    a.global("logger").attr("error")(message);
}

// The headers are built from `self.prosa_api_key` after it is assigned, so the key is set before
// the dict is made. The only post-processing step is the bound `_filter_supported_entities`. The
// base recognizer gets the stored entity list, no name, and the Indonesian language and custom NER
// version constants.
py::object init(const rt::Args& a) {
    py::handle self = a.self();
    py::handle prosa_api_url = a[1], prosa_api_key = a[2], supported_entities_list = a[3];
    self.attr("prosa_api_url") = prosa_api_url;
    self.attr("prosa_api_key") = prosa_api_key;
    self.attr("supported_entities_list") = supported_entities_list;
    py::dict headers;
    headers[constant(a, "HEADER_CONTENT_TYPE_KEY")] = constant(a, "HEADER_CONTENT_TYPE_VAL");
    headers[constant(a, "HEADER_USER_AGENT")] = constant(a, "HEADER_USER_AGENT_VAL");
    headers[constant(a, "HEADER_X_API_KEY_KEY")] = self.attr("prosa_api_key");
    self.attr("headers") = headers;
    // A bound method is stored, so `post_process` calls each step as `step(results, entities)`
    // without passing `self`.
    py::list steps;
    steps.append(self.attr("_filter_supported_entities"));
    self.attr(kPostProcessingAttr) = steps;
    a.super().attr("__init__")("supported_entities"_a = self.attr("supported_entities_list"),
                               "name"_a = py::none(),
                               "supported_language"_a = constant(a, "ID_LANGUAGE"),
                               "version"_a = constant(a, "VERSION_CUSTOM_NER"));
    return py::none();
}

py::object analyze(const rt::Args& a) {
    py::handle self = a.self();
    py::handle text = a[1], entities = a[2];
    // Request body: a version field plus the text. The API key travels only in the headers built
    // by `__init__`.
    py::dict payload;
    payload[constant(a, "PAYLOAD_VERSION_KEY")] = constant(a, "PAYLOAD_VERSION_VAL");
    payload[constant(a, "PAYLOAD_TEXT_KEY")] = text;

    py::object requests = a.global("requests");
    py::object url = self.attr("prosa_api_url");
    py::object response;
    try {
        // Redirects are not followed: they would carry the text and the API key to a host the
        // caller never configured.
        {
            // The guard spans only the POST call, not the checks on the response that follow.
            rt::ForkMayGoOn outside;  // waiting for the service touches no model
            response = requests.attr("post")(
                url, "json"_a = payload, "headers"_a = self.attr("headers"),
                "timeout"_a = constant(a, "RESPONSE_TIMEOUT"), "allow_redirects"_a = false);
        }
        // With `allow_redirects=False`, requests hands back a 3xx response without raising, and
        // `raise_for_status` does not raise for 3xx either. A redirect is therefore turned into an
        // HTTPError here so that it takes the HTTPError branch below and is logged with its
        // status.
        if (response.attr("is_redirect").cast<bool>()) {
            py::object error =
                requests.attr("exceptions")
                    .attr("HTTPError")(py::str("{} Redirect refused: {} for url: {}")
                                           .format(response.attr("status_code"),
                                                   response.attr("reason"), response.attr("url")),
                                       "response"_a = response);
            // Sets the new HTTPError instance as the pending Python exception, then throws. The
            // catch below then sees it as an `error_already_set` that matches HTTPError, just like
            // one from `raise_for_status`.
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
            throw py::error_already_set();
        }
        // Raises HTTPError for 4xx and 5xx statuses.
        response.attr("raise_for_status")();
    } catch (py::error_already_set& e) {
        py::object exceptions = requests.attr("exceptions");
        // Order matters: a ConnectTimeout derives from both ConnectionError and Timeout, so it is
        // logged as a connection failure. RequestException, the base class, catches any other
        // requests error. Exceptions outside requests are re-raised.
        if (e.matches(exceptions.attr("HTTPError"))) {
            log_error(a, py::str("Prosa API returned ") +
                             py::str(e.value().attr("response").attr("status_code")));
        } else if (e.matches(exceptions.attr("ConnectionError"))) {
            log_error(a, py::str("Failed to connect to Prosa API at ") + py::str(url));
        } else if (e.matches(exceptions.attr("ReadTimeout")) ||
                   e.matches(exceptions.attr("Timeout"))) {
            log_error(a,
                      py::str("Request to Prosa API at ") + py::str(url) + py::str(" timed out"));
        } else if (e.matches(exceptions.attr("RequestException"))) {
            log_error(a, py::str("Failed to connect to Prosa API at ") + py::str(url) +
                             py::str(" due to unexpected error: ") + py::str(e.value()));
        } else {
            throw;
        }
        // Every logged failure gives an empty list, not an exception.
        return py::list();
    }
    // Parsing the body is outside the try: a body that is not JSON raises to the caller instead of
    // being logged.
    py::object detection_result = response.attr("json")();
    py::object results = self.attr("_convert_response_to_recognizer_result")(detection_result);
    results = self.attr("_post_process")(results, entities);
    // Dropping out-of-range spans comes last, so it also covers whatever the post-processing steps
    // returned.
    return remote::keep_spans_inside_text(a, text, results, kProsaSpanError);
}

// Returns the stored list object itself, not a copy.
py::object get_supported_entities(const rt::Args& a) {
    py::handle self = a.self();
    return self.attr("supported_entities_list");
}

py::object post_process(const rt::Args& a) {
    py::handle self = a.self();
    py::handle recognizer_results = a[1], entities = a[2];
    py::object results = py::reinterpret_borrow<py::object>(recognizer_results);
    // Each step's output is the next step's input. With an empty step list the given results come
    // back unchanged.
    for (py::handle step : self.attr(kPostProcessingAttr)) results = step(results, entities);
    return results;
}

py::object convert_response(const rt::Args& a) {
    py::handle detection_result = a[0];
    py::object entity_map = a.global("PROSA_ENTITY_MAP");
    py::list recorded;
    // Only the values of the response dict are read; each one is a list of item dicts, and the
    // keys are ignored.
    for (py::handle member : detection_result.attr("items")()) {
        for (py::handle item : member[py::int_(1)]) {
            py::object begin = item[constant(a, "START_IDX_KEY")];
            // Only a None start or length skips an item. A missing key makes the lookup itself
            // raise.
            if (begin.is_none()) continue;
            py::object length = item[constant(a, "LENGTH_KEY")];
            if (length.is_none()) continue;
            py::object tag = item[constant(a, "ENTITY_KEY")];
            // Tags missing from `PROSA_ENTITY_MAP` are dropped. A mapped tag becomes both the
            // entity type and the metadata name.
            if (!rt::contains(entity_map, tag)) continue;
            py::object entity = entity_map[tag];
            py::dict metadata;
            metadata[constant(a, "NAME_KEY")] = entity;
            py::dict keywords;
            keywords[constant(a, "ENTITY_TYPE_KEY")] = entity;
            keywords[constant(a, "START_KEY")] = begin;
            // The end is exclusive: start 5 and length 4 give end 9.
            keywords[constant(a, "END_KEY")] = begin + length;
            keywords[constant(a, "SCORE_KEY")] = constant(a, "DEFAULT_SCORE");
            keywords[constant(a, "RECOGNITION_METADATA_KEY")] = metadata;
            recorded.append(keywords);
        }
    }
    py::object result_cls = a.global("RecognizerResult");
    py::list results;
    // No RecognizerResult is built until every item has been read, so a malformed item raises
    // before any result exists.
    for (py::handle keywords : recorded) results.append(result_cls(**keywords));
    return results;
}

py::object filter_supported_entities(const rt::Args& a) {
    py::handle self = a.self();
    py::handle recognizer_results = a[1], entities = a[2];
    // Only None falls back to the supported list. An empty `entities` list is used as given and
    // keeps nothing.
    py::object allowed = entities.is_none() ? self.attr("supported_entities_list")
                                            : py::reinterpret_borrow<py::object>(entities);
    py::list kept;
    for (py::handle r : recognizer_results) {
        if (rt::contains(allowed, r.attr("entity_type"))) kept.append(r);
    }
    return kept;
}

}  // namespace

void recognizer_prosa(rt::Module& m) {
    m.doc("ProsaRemoteRecognizer: finds named entities with the Prosa NER service.");
    m.import("requests");
    import_logger_manager(m);
    m.from("presidio_analyzer", {"RemoteRecognizer"});
    m.from("presidio_analyzer.nlp_engine", {"NlpArtifacts"});
    m.from("mivo_privacy.pii_detector.constants",
           {"DEFAULT_PROSA_SUPPORTED_PII_ENTITIES", "PROSA_ENTITY_MAP", "Entities",
            "ProsaNERConstant", "RecognizerResult"});
    // The logger is stored as a module global named after the module; `log_error` and
    // `keep_spans_inside_text` read it by name at call time.
    py::object manager = m["LoggerManager"]();
    m.set("manager", manager);
    m.set("logger", manager.attr("get_logger")(m.name()));

    py::object str_ = m.eval("str");
    py::object results_ann = m.eval("list[RecognizerResult]");
    py::object entities_ann = m.eval("list[str] | None");

    auto cls = m.cls("ProsaRemoteRecognizer", {m["RemoteRecognizer"]});
    cls.doc("Finds named entities in Indonesian text with the Prosa NER service.");
    cls.def("__init__",
            rt::Sig{"self", rt::Arg("prosa_api_url").ann(str_), rt::Arg("prosa_api_key").ann(str_),
                    rt::Arg("supported_entities_list", m["DEFAULT_PROSA_SUPPORTED_PII_ENTITIES"])
                        .ann(m.eval("list[str]"))}
                .ret(m.eval("None")),
            init,
            "Configure the recognizer.\n\nArgs:\n    prosa_api_url: The endpoint URL.\n    "
            "prosa_api_key: The API key sent with every request.\n    supported_entities_list: "
            "The entity types kept when no entities are requested.");
    cls.def("analyze",
            rt::Sig{"self", rt::Arg("text").ann(str_),
                    rt::Arg("entities", py::none()).ann(entities_ann),
                    rt::Arg("nlp_artifacts", py::none()).ann(m.eval("NlpArtifacts | None"))}
                .ret(results_ann),
            analyze, kAnalyzeDoc);
    cls.def("get_supported_entities", rt::Sig{"self"}.ret(m.eval("list[str]")),
            get_supported_entities, "Return the supported entity types.");
    cls.def("_post_process",
            rt::Sig{"self", rt::Arg("recognizer_results").ann(results_ann),
                    rt::Arg("entities").ann(entities_ann)}
                .ret(results_ann),
            post_process, "Apply the post-processing steps in order.");
    // Registered as a staticmethod, so `analyze` calls it through `self` with the response dict as
    // its only argument.
    cls.set("_convert_response_to_recognizer_result",
            m["staticmethod"](cls.method(
                "_convert_response_to_recognizer_result",
                rt::Sig{rt::Arg("detection_result").ann(m.eval("dict[str, list[dict]]"))}.ret(
                    results_ann),
                convert_response,
                "Convert the service's answer: items with a known tag and both offsets "
                "become results with the default score.")));
    cls.def("_filter_supported_entities",
            rt::Sig{"self", rt::Arg("recognizer_results").ann(results_ann),
                    rt::Arg("entities", py::none()).ann(entities_ann)}
                .ret(results_ann),
            filter_supported_entities,
            "Keep the results of the requested entity types, or of the supported ones when "
            "none are requested.");
    cls.finish();
}

}  // namespace mivo::modules
