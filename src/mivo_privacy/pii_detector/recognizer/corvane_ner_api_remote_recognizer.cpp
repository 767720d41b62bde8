// Recognizers backed by the Corvane NER API: a shared base that converts the service's answer,
// a blocking client on requests and a pooled asynchronous client on httpx.
#include "mivo_privacy/logger_manager.hpp"
#include "mivo_privacy/pii_detector/recognizer/remote_spans.hpp"

namespace mivo::modules {
namespace {

// Both analyze methods hand this template to remote::keep_spans_inside_text, which fills its four
// %s placeholders; changing their number changes what that call receives.
constexpr const char* kCorvaneSpanError =
    "Error processing entity: span %s-%s of %s lies outside the text of length %s";

// Used both as the registered class name and to look the class up as a module global inside
// convert_response, so the two always refer to the same class.
constexpr const char* kBaseName = "CorvaneNerApiRemoteRecognizerBase";

// Docstring of the static converter. The instance wrapper further down fills recognizer_name and
// default_explanation from the instance.
constexpr const char* kConvertDoc =
    R"(Convert the answer of the NER service into recognizer results.

Args:
    entities: The entity types to keep; None or empty keeps every type.
    ner_results: The parsed JSON answer of the service.
    recognizer_name: The recognizer named in each explanation.
    default_explanation: The explanation template; its placeholder receives the entity type.

Returns:
    One RecognizerResult per accepted entity, in the order of the answer. Entities that lack
    a member are logged and skipped.
)";

constexpr const char* kAnalyzeDoc = R"(Analyze the text with the Corvane NER API.

Args:
    text: The text to analyze.
    entities: The entity types to keep; None for all.
    nlp_artifacts: Not used.

Returns:
    The entities found by the service, as a list of RecognizerResult.
)";

// The module global "logger" is set when the module is registered, so this works only after
// recognizer_corvane_ner_api has run.
py::object logger(const rt::Args& a) {
    return a.global("logger");
}

// Following a redirect would send the text and the caller's headers to a host the caller never
// configured, so a redirect is answered like an error status.
void refuse_redirect(const rt::Args& a, py::handle response) {
    // requests does not raise for a 3xx status in raise_for_status, so the blocking path calls
    // this first. A non-redirect response returns at once.
    if (!response.attr("is_redirect").cast<bool>()) return;
    // The message mirrors the shape of requests' own HTTPError text: status, reason, url.
    py::object message =
        py::str("{} Redirect refused: {} for url: {}")
            .format(response.attr("status_code"), response.attr("reason"), response.attr("url"));
    // The response is attached to the error, as raise_for_status does, so callers can inspect it.
    py::object error =
        a.global("requests").attr("exceptions").attr("HTTPError")(message, "response"_a = response);
    // Sets the Python error indicator to this exception object so that py::error_already_set
    // carries it up to the Python caller unchanged.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// --- CorvaneNerApiRemoteRecognizerBase ---------------------------------------------------------

py::object base_init(const rt::Args& a) {
    // a[0] is self; the remaining positions follow the order of the signature declared for
    // __init__ at registration.
    py::handle self = a.self();
    py::handle api_url = a[1], supported_entities = a[2], api_headers = a[3],
               supported_language = a[4];
    self.attr("api_endpoint") = api_url;
    // None or an empty dict both become a new empty dict per instance, so a missing header
    // argument never leaves api_headers as None.
    self.attr("api_headers") =
        rt::truthy(api_headers) ? py::reinterpret_borrow<py::object>(api_headers) : py::dict();
    // A falsy supported_entities (None or []) falls back to a list built by rt::new_list from the
    // package's MIVO_PRIVACY_ENTITIES.
    py::object supported = rt::truthy(supported_entities)
                               ? py::reinterpret_borrow<py::object>(supported_entities)
                               : rt::new_list(a.global("MIVO_PRIVACY_ENTITIES"));
    // The recognizer's name is the concrete class name, so the sync and async subclasses each
    // report their own; the version is fixed at "0.1.0".
    a.super().attr("__init__")("supported_entities"_a = supported,
                               "name"_a = py::type::handle_of(self).attr("__name__"),
                               "supported_language"_a = supported_language, "version"_a = "0.1.0");
    return py::none();
}

// Returns the list set by the base __init__, fallback included.
py::object get_supported_entities(const rt::Args& a) {
    py::handle self = a.self();
    return self.attr("supported_entities");
}

// Static: there is no self, so the arguments start at a[0].
py::object convert_response(const rt::Args& a) {
    py::handle entities = a[0];
    py::handle ner_results = a[1];
    py::handle recognizer_name = a[2];
    py::handle default_explanation = a[3];
    // Only a truthy entities list filters; None and [] keep every entity type.
    bool filter = rt::truthy(entities);
    py::list results;
    // A missing "entities" key yields an empty result list; ner_results must offer a dict-like
    // get.
    py::object items = ner_results.attr("get")("entities", py::list());
    for (py::handle entity : items) {
        try {
            // Under filtering, the type check is the first read of "entity_type", so an entity
            // lacking it raises KeyError here and is skipped by the handler below.
            if (filter && !rt::contains(entities, entity["entity_type"])) continue;
            // Read in a fixed order: the first missing member is the one reported.
            py::object entity_type = entity["entity_type"];
            py::object start = entity["start"];
            py::object end = entity["end"];
            py::object score = entity["score"];
            py::dict metadata;
            metadata["name"] = entity["entity_type"];
            // Looked up through the base class by name, so an override of
            // build_analysis_explanation on a subclass is not used from here.
            py::object build = a.global(kBaseName).attr("build_analysis_explanation");
            py::object explanation_score = entity["score"];
            // The template's {} receives the type, e.g. "Identified as {} by ..." with "PERSON"
            // gives "Identified as PERSON by ...".
            py::object text = default_explanation.attr("format")(entity["entity_type"]);
            py::object explanation = build("recognizer_name"_a = recognizer_name,
                                           "score"_a = explanation_score, "explanation"_a = text);
            results.append(a.global("RecognizerResult")(
                "entity_type"_a = entity_type, "start"_a = start, "end"_a = end, "score"_a = score,
                "recognition_metadata"_a = metadata, "analysis_explanation"_a = explanation));
        } catch (py::error_already_set& e) {
            // Only KeyError is logged and skipped; any other error, such as an entity that is not
            // a mapping, propagates and ends the whole conversion with no results returned.
            if (!e.matches(PyExc_KeyError)) throw;
            // The text of a KeyError is the quoted key, so the log reads like "Error processing
            // entity: 'score'".
            logger(a).attr("error")(py::str("Error processing entity: ") + py::str(e.value()));
        }
    }
    // One result per accepted entity, in the order of the answer.
    return results;
}

py::object build_explanation(const rt::Args& a) {
    py::handle recognizer_name = a[0], score = a[1], explanation = a[2];
    return a.global("AnalysisExplanation")("recognizer"_a = recognizer_name,
                                           "original_score"_a = score,
                                           "textual_explanation"_a = explanation);
}

// Goes through self, so a subclass override of the static converter is honoured, and
// DEFAULT_EXPLANATION resolves on the instance: the async class gets its own template.
py::object convert_with_instance(const rt::Args& a) {
    py::handle self = a.self();
    py::handle entities = a[1], ner_results = a[2];
    return self.attr("convert_response_to_recognizer_result")(
        "entities"_a = entities, "ner_results"_a = ner_results,
        "recognizer_name"_a = py::type::handle_of(self).attr("__name__"),
        "default_explanation"_a = self.attr("DEFAULT_EXPLANATION"));
}

// Same pattern: the explanation names the concrete class.
py::object build_explanation_with_instance(const rt::Args& a) {
    py::handle self = a.self();
    py::handle score = a[1], explanation = a[2];
    return self.attr("build_analysis_explanation")(
        "recognizer_name"_a = py::type::handle_of(self).attr("__name__"), "score"_a = score,
        "explanation"_a = explanation);
}

// --- CorvaneNerApiRemoteRecognizer -------------------------------------------------------------

py::object sync_init(const rt::Args& a) {
    // The base __init__ runs first and sets endpoint, headers and entities; api_timeout is stored
    // afterwards.
    py::handle self = a.self();
    py::handle api_url = a[1], supported_entities = a[2], api_headers = a[3], api_timeout = a[4],
               supported_language = a[5];
    a.super().attr("__init__")("api_url"_a = api_url, "supported_entities"_a = supported_entities,
                               "api_headers"_a = api_headers,
                               "supported_language"_a = supported_language);
    self.attr("api_timeout") = api_timeout;
    return py::none();
}

// The body is {"text": text}; the text goes out unchanged here, unlike the async path.
py::object sync_analyze(const rt::Args& a) {
    py::handle self = a.self();
    py::handle text = a[1], entities = a[2];
    py::dict body;
    body["text"] = text;
    py::object response;
    {
        // The guard spans only the blocking post; redirect handling, status checks and conversion
        // run after the scope ends.
        rt::ForkMayGoOn outside;  // waiting for the service touches no model
        // With allow_redirects false, requests hands back the 3xx response itself, which
        // refuse_redirect then raises as an error. api_timeout defaults to 60.0 seconds.
        response =
            a.global("requests")
                .attr("post")(self.attr("api_endpoint"), "json"_a = body,
                              "headers"_a = self.attr("api_headers"),
                              "timeout"_a = self.attr("api_timeout"), "allow_redirects"_a = false);
    }
    refuse_redirect(a, response);
    // Raises HTTPError for 4xx and 5xx statuses.
    response.attr("raise_for_status")();
    // A body that is not JSON raises here and propagates to the caller.
    py::object ner_results = response.attr("json")();
    py::object results = self.attr("_convert_response_to_recognizer_result")(entities, ner_results);
    // The results and the original text go to keep_spans_inside_text, whose return is the method's
    // result.
    return remote::keep_spans_inside_text(a, text, results, kCorvaneSpanError);
}

// --- CorvaneNerApiRemoteRecognizerAsync --------------------------------------------------------

py::object async_init(const rt::Args& a) {
    // Positions follow the thirteen-entry signature declared at registration, self included.
    py::handle self = a.self();
    py::handle api_url = a[1], supported_entities = a[2], api_headers = a[3], api_timeout = a[4],
               api_connect_timeout = a[5], max_connections = a[6], max_keepalive_connections = a[7],
               keepalive_expiry = a[8], supported_language = a[9], client_cert_path = a[10],
               client_key_path = a[11], ca_cert_path = a[12];
    a.super().attr("__init__")("api_url"_a = api_url, "supported_entities"_a = supported_entities,
                               "api_headers"_a = api_headers,
                               "supported_language"_a = supported_language);
    // An empty path is as good as none: a certificate without its key must not be dropped
    // silently and leave the connection without client authentication.
    bool has_cert = rt::truthy(client_cert_path);
    bool has_key = rt::truthy(client_key_path);
    // Both paths must be truthy or both falsy. A cert "c.pem" with key None raises ValueError,
    // while "" and "" are both falsy and accepted with no client certificate. The check runs after
    // the base __init__ has already set its attributes.
    if (has_cert != has_key)
        throw py::value_error(
            "Both 'client_cert_path' and 'client_key_path' must be provided together for mTLS "
            "authentication.");
    // Only configuration is stored; no connection or client is made until the first _get_client.
    self.attr("api_timeout") = api_timeout;
    self.attr("api_connect_timeout") = api_connect_timeout;
    self.attr("max_connections") = max_connections;
    self.attr("max_keepalive_connections") = max_keepalive_connections;
    self.attr("keepalive_expiry") = keepalive_expiry;
    self.attr("_client_cert_path") = client_cert_path;
    self.attr("_client_key_path") = client_key_path;
    self.attr("_ca_cert_path") = ca_cert_path;
    // _client and _client_loop always change together: both None until a client is made for a
    // running loop.
    self.attr("_client") = py::none();
    self.attr("_client_loop") = py::none();
    return py::none();
}

// Drops both references without closing anything; callers close first when that is wanted.
void forget_client(py::handle self) {
    self.attr("_client") = py::none();
    self.attr("_client_loop") = py::none();
}

// A forked child inherits the parent's client, bound to a loop of the parent's. Closing it there
// would abort the parent's connections and take their sockets out of the epoll instance that
// both processes share, so an answer the parent waits for would never reach it: the child only
// lets go of it and makes a client of its own on first use. Letting go touches nothing of the
// parent's: httpx and httpcore have no finalizers, and asyncio's transports, should they be
// freed, only close the child's own descriptors (no shutdown, no epoll change, no TLS alert).
py::object forget_clients_in_child(const rt::Args& a) {
    // Walks a list built from the weak set and then empties the set; get_client registers a
    // recognizer again when it makes the child's own client.
    py::object holding = a.global("_recognizers_holding_clients");
    for (py::handle recognizer : rt::new_list(holding)) forget_client(recognizer);
    holding.attr("clear")();
    return py::none();
}

// Holds nothing in its frame across the await but its arguments (see rt::Task): the loop is
// asked for again afterwards, and the stale client stays reachable through self.
rt::Task get_client(rt::OwnedArgs a) {
    // OwnedArgs keeps self alive while the coroutine is suspended.
    py::handle self = a.self();
    bool stale;
    {
        // The inner scope releases the loop and client references before any await, as the note
        // above requires.
        py::object current_loop = a.global("asyncio").attr("get_running_loop")();
        py::object client = self.attr("_client");
        // A client is reused only when its loop is the very same object as the running loop.
        if (!client.is_none() && py::object(self.attr("_client_loop")).is(current_loop))
            co_return client;
        // Stale means a client exists but was made on another loop; with no client at all, a new
        // one is simply built.
        stale = !client.is_none();
    }

    if (stale) {
        // The client belongs to another loop: its connections cannot be used from this one.
        try {
            // The old client is read again through self rather than kept from the block above.
            py::object closing = self.attr("_client").attr("aclose")();
            co_await std::move(closing);
        } catch (py::error_already_set& e) {
            // Errors that rt::is_exception accepts are logged as a warning and replacement goes
            // on; any other error clears the client and propagates, so the next call starts fresh.
            if (!rt::is_exception(e)) {
                forget_client(self);
                throw;
            }
            logger(a).attr("warning")(py::str("Failed to close stale async HTTP client: ") +
                                      py::str(e.value()));
        } catch (...) {
            forget_client(self);
            throw;
        }
        // Reached after a clean close or a logged failure: the old client is forgotten before the
        // new one is built.
        forget_client(self);
    }

    py::object httpx = a.global("httpx");
    // Connect uses api_connect_timeout (default 10.0); read, write and pool all use api_timeout
    // (default 60.0).
    py::object timeout = httpx.attr("Timeout")(
        "connect"_a = self.attr("api_connect_timeout"), "read"_a = self.attr("api_timeout"),
        "write"_a = self.attr("api_timeout"), "pool"_a = self.attr("api_timeout"));
    // The defaults are 10 connections, of which 5 may stay idle for up to 30.0 seconds.
    py::object limits =
        httpx.attr("Limits")("max_connections"_a = self.attr("max_connections"),
                             "max_keepalive_connections"_a = self.attr("max_keepalive_connections"),
                             "keepalive_expiry"_a = self.attr("keepalive_expiry"));
    py::object cert_path = self.attr("_client_cert_path");
    py::object key_path = self.attr("_client_key_path");
    py::object cert = py::none();
    // The client certificate is sent only when both paths are truthy; __init__ rejects a lone one.
    if (rt::truthy(cert_path) && rt::truthy(key_path)) cert = py::make_tuple(cert_path, key_path);
    py::object ca_path = self.attr("_ca_cert_path");
    // True keeps httpx's default certificate verification; a CA path swaps in an SSLContext that
    // loads that file.
    py::object verify = py::bool_(true);
    if (rt::truthy(ca_path))
        verify = a.global("ssl").attr("create_default_context")("cafile"_a = ca_path);
    // Redirects are not followed: they would carry the text and the caller's headers, API keys
    // included, to wherever the service points, https to http included.
    py::object client =
        httpx.attr("AsyncClient")("timeout"_a = timeout, "follow_redirects"_a = false,
                                  "limits"_a = limits, "cert"_a = cert, "verify"_a = verify);
    // The client and its loop are stored together, and the recognizer is registered in the weak
    // set so a forked child can let go of it; the weak set does not keep the recognizer alive.
    self.attr("_client") = client;
    self.attr("_client_loop") = a.global("asyncio").attr("get_running_loop")();
    a.global("_recognizers_holding_clients").attr("add")(self);
    co_return client;
}

// Does nothing when no client exists, so repeated calls are harmless.
rt::Task close_client(rt::OwnedArgs a) {
    py::handle self = a.self();
    py::object closing;
    {
        py::object client = self.attr("_client");
        if (client.is_none()) co_return py::none();
        closing = client.attr("aclose")();
    }
    // If aclose raises, the error propagates and the client stays remembered, since forget_client
    // is not reached.
    co_await std::move(closing);
    forget_client(self);
    co_return py::none();
}

rt::Task async_analyze(rt::OwnedArgs a) {
    py::handle self = a.self();
    py::handle text = a[1], entities = a[2];
    // The _get_client coroutine is created here and awaited inside the block, so the client
    // reference is dropped before the post is awaited.
    py::object getting = self.attr("_get_client")();
    py::object posting;
    {
        py::object client = co_await std::move(getting);
        py::dict body;
        // httpx writes JSON as UTF-8 without escapes, which a lone surrogate cannot be.
        body["text"] = rt::without_surrogates(text);
        // No per-request timeout is given: the client's Timeout and Limits from _get_client apply.
        posting = client.attr("post")(self.attr("api_endpoint"), "json"_a = body,
                                      "headers"_a = self.attr("api_headers"));
    }
    py::object response = co_await std::move(posting);
    // httpx reports an unfollowed redirect here too.
    response.attr("raise_for_status")();
    // A body that is not JSON raises here.
    py::object ner_results = response.attr("json")();
    py::object results = self.attr("_convert_response_to_recognizer_result")(entities, ner_results);
    co_return remote::keep_spans_inside_text(a, text, results, kCorvaneSpanError);
}

// Returns self without making a client; the first analysis makes it.
rt::Task aenter(rt::OwnedArgs a) {
    py::handle self = a.self();
    co_return py::reinterpret_borrow<py::object>(self);
}

// Delegates to close looked up on self and returns None, so the exception of the async with body
// propagates.
rt::Task aexit(rt::OwnedArgs a) {
    py::handle self = a.self();
    py::object closing = self.attr("close")();
    co_await std::move(closing);
    co_return py::none();
}

}  // namespace

// Order matters: the imports and globals used by the method bodies (logger, the weak set, the
// entity constants) are set before any class is defined.
void recognizer_corvane_ner_api(rt::Module& m) {
    m.doc("Recognizers that find entities with the Corvane NER API.");
    m.import("asyncio");
    m.import("ssl");
    m.from("typing", {"Any"});
    m.import("httpx");
    m.import("requests");
    import_logger_manager(m);
    m.from("presidio_analyzer", {"AnalysisExplanation", "RemoteRecognizer"});
    m.from("presidio_analyzer.nlp_engine", {"NlpArtifacts"});
    m.from("mivo_privacy.pii_detector.constants", {"MIVO_PRIVACY_ENTITIES", "RecognizerResult"});
    // One LoggerManager per module; the logger is named after this module.
    py::object manager = m["LoggerManager"]();
    m.set("manager", manager);
    m.set("logger", manager.attr("get_logger")(m.name()));
    // Holds the recognizers that own a client, weakly, for the fork handler registered just below.
    m.set("_recognizers_holding_clients", py::module_::import("weakref").attr("WeakSet")());
    rt::in_child(rt::make_function(
        {"_forget_clients_in_child", "_forget_clients_in_child", rt::Sig{}, forget_clients_in_child,
         nullptr, "Let go of the parent's HTTP clients in a forked child.", m.obj()}));

    // Annotations are evaluated in the module namespace, so the names they use must already have
    // been imported above.
    py::object str_ = m.eval("str");
    py::object none_ = m.eval("None");
    py::object results_ann = m.eval("list[RecognizerResult]");
    py::object entities_ann = m.eval("list[str] | None");
    py::object headers_ann = m.eval("dict[str, str] | None");
    py::object artifacts_ann = m.eval("NlpArtifacts | None");
    py::object path_ann = m.eval("str | None");

    auto base = m.cls(kBaseName, {m["RemoteRecognizer"]});
    base.doc("What every client of the Corvane NER API shares: configuration and the conversion "
             "of the service's answer into recognizer results.");
    // The {} placeholder receives the entity type when an answer is converted.
    base.set("DEFAULT_EXPLANATION",
             py::str("Identified as {} by CorvaneNerApiRemoteRecognizer's Named Entity "
                     "Recognition"));
    // The signature order fixes the positions base_init reads; supported_language defaults to
    // "en".
    base.def("__init__",
             rt::Sig{"self", rt::Arg("api_url").ann(str_),
                     rt::Arg("supported_entities", py::none()).ann(entities_ann),
                     rt::Arg("api_headers", py::none()).ann(headers_ann),
                     rt::Arg("supported_language", "en").ann(str_)}
                 .ret(none_),
             base_init,
             "Configure the recognizer.\n\nArgs:\n    api_url: The full URL of the service "
             "endpoint.\n    supported_entities: The entity types declared; None for all of "
             "the package's.\n    api_headers: Headers sent with every request.\n    "
             "supported_language: The language served.");
    base.def("get_supported_entities", rt::Sig{"self"}.ret(m.eval("list[str]")),
             get_supported_entities, "Return the supported entity types.");
    // Wrapped in staticmethod so it can be called on the class or an instance without self.
    base.set(
        "convert_response_to_recognizer_result",
        m["staticmethod"](base.method("convert_response_to_recognizer_result",
                                      rt::Sig{rt::Arg("entities").ann(entities_ann),
                                              rt::Arg("ner_results").ann(m.eval("dict[str, Any]")),
                                              rt::Arg("recognizer_name").ann(str_),
                                              rt::Arg("default_explanation").ann(str_)}
                                          .ret(results_ann),
                                      convert_response, kConvertDoc)));
    base.set("build_analysis_explanation",
             m["staticmethod"](base.method(
                 "build_analysis_explanation",
                 rt::Sig{rt::Arg("recognizer_name").ann(str_),
                         rt::Arg("score").ann(m.eval("float")), rt::Arg("explanation").ann(str_)}
                     .ret(m["AnalysisExplanation"]),
                 build_explanation, "Build the explanation of one result.")));
    base.def("_convert_response_to_recognizer_result",
             rt::Sig{"self", rt::Arg("entities").ann(entities_ann),
                     rt::Arg("ner_results").ann(m.eval("dict[str, Any]"))}
                 .ret(results_ann),
             convert_with_instance,
             "Convert an answer with this recognizer's name and explanation template.");
    base.def(
        "_build_analysis_explanation",
        rt::Sig{"self", rt::Arg("score").ann(m.eval("float")), rt::Arg("explanation").ann(str_)}
            .ret(m["AnalysisExplanation"]),
        build_explanation_with_instance, "Build an explanation naming this recognizer.");
    // finish returns the class object that both clients below derive from.
    py::object base_cls = base.finish();

    auto sync = m.cls("CorvaneNerApiRemoteRecognizer", {base_cls});
    sync.doc("Finds entities with the Corvane NER API, one blocking request per analysis.");
    sync.def("__init__",
             rt::Sig{"self", rt::Arg("api_url").ann(str_),
                     rt::Arg("supported_entities", py::none()).ann(entities_ann),
                     rt::Arg("api_headers", py::none()).ann(headers_ann),
                     rt::Arg("api_timeout", 60.0).ann(m.eval("float")),
                     rt::Arg("supported_language", "en").ann(str_)}
                 .ret(none_),
             sync_init,
             "Configure the recognizer; `api_timeout` is the request timeout in seconds.");
    sync.def("analyze",
             rt::Sig{"self", rt::Arg("text").ann(str_),
                     rt::Arg("entities", py::none()).ann(entities_ann),
                     rt::Arg("nlp_artifacts", py::none()).ann(artifacts_ann)}
                 .ret(results_ann),
             sync_analyze, kAnalyzeDoc);
    sync.finish();

    // The async class overrides DEFAULT_EXPLANATION, and its converted results pick this text up
    // through the instance wrapper.
    auto async = m.cls("CorvaneNerApiRemoteRecognizerAsync", {base_cls});
    async.doc("Finds entities with the Corvane NER API from coroutines, through one pooled HTTP "
              "client per event loop, optionally with mutual TLS.");
    async.set("DEFAULT_EXPLANATION",
              py::str("Identified as {} by CorvaneNerApiRemoteRecognizerAsync's Named Entity "
                      "Recognition"));
    py::object float_ = m.eval("float");
    py::object int_ = m.eval("int");
    async.def("__init__",
              rt::Sig{"self", rt::Arg("api_url").ann(str_),
                      rt::Arg("supported_entities", py::none()).ann(entities_ann),
                      rt::Arg("api_headers", py::none()).ann(headers_ann),
                      rt::Arg("api_timeout", 60.0).ann(float_),
                      rt::Arg("api_connect_timeout", 10.0).ann(float_),
                      rt::Arg("max_connections", 10).ann(int_),
                      rt::Arg("max_keepalive_connections", 5).ann(int_),
                      rt::Arg("keepalive_expiry", 30.0).ann(float_),
                      rt::Arg("supported_language", "en").ann(str_),
                      rt::Arg("client_cert_path", py::none()).ann(path_ann),
                      rt::Arg("client_key_path", py::none()).ann(path_ann),
                      rt::Arg("ca_cert_path", py::none()).ann(path_ann)}
                  .ret(none_),
              async_init,
              "Configure the recognizer; no connection is made.\n\nRaises:\n    ValueError: "
              "when only one of the client certificate and key paths is given.");
    // Returns the running loop's client, making one or replacing a stale one as needed.
    async.def_async("_get_client", rt::Sig{"self"}.ret(m.eval("httpx.AsyncClient")), get_client,
                    "Return the HTTP client of the running event loop, replacing one made on "
                    "another loop.");
    async.def_async("close", rt::Sig{"self"}.ret(none_), close_client,
                    "Close the HTTP client, if any, and forget it.");
    async.def_async("analyze",
                    rt::Sig{"self", rt::Arg("text").ann(str_),
                            rt::Arg("entities", py::none()).ann(entities_ann),
                            rt::Arg("nlp_artifacts", py::none()).ann(artifacts_ann)}
                        .ret(results_ann),
                    async_analyze, kAnalyzeDoc);
    async.def_async("__aenter__",
                    rt::Sig{"self"}.ret(m.eval("'CorvaneNerApiRemoteRecognizerAsync'")), aenter,
                    "Enter the asynchronous context; the client is made by the first analysis.");
    async.def_async("__aexit__",
                    rt::Sig{"self", rt::Arg("exc_type").ann(m["Any"]),
                            rt::Arg("exc_val").ann(m["Any"]), rt::Arg("exc_tb").ann(m["Any"])}
                        .ret(none_),
                    aexit, "Close the HTTP client; an exception of the body is not suppressed.");
    async.finish();
}

}  // namespace mivo::modules
