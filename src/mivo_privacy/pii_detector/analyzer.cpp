// BaseTextAnalyzer: the abstract analyzer and its entry points into the component framework.
#include "mivo_privacy/pii_detector/component.hpp"

namespace mivo::modules {
namespace {

// Docstring of the abstract `analyze`. Its Args section describes the same parameters, in the same
// order, as the Sig built for `analyze` in pii_detector_analyzer, so a change to either should be
// made to both.
constexpr const char* kAnalyzeDoc = R"(Analyze the text and extract the PII entities.

Args:
    text: The text to analyze.
    language: The language of the text.
    entities: The entity types to extract; None for all.
    score_threshold: The minimum score of a finding.
    allow_list: Words that may stay in the text.
    allow_list_match: How the allow list is matched.
    regex_flags: The regular-expression flags of the analysis.
    **kwargs: Further keyword arguments.

Returns:
    The findings, as a list of RecognizerResult.
)";

// Body of the abstract `analyze`. It is only reached through an explicit call, because
// abstractmethod on an ABC subclass stops a class that does not override `analyze` from being
// instantiated.
py::object analyze(const rt::Args&) {
    return py::none();
}

// a[1] is the dict collected by `**kwargs`. Both checks run before anything else, so `{"text": "
// ", "language": "id"}` fails on `text` (its strip() is empty) and `analyze` is never called.
rt::Task execute(rt::OwnedArgs a) {
    py::handle self = a.self();
    py::handle kwargs = a[1];
    if (!has_nonblank_str(kwargs, "text"))
        throw py::value_error(
            "The input kwargs for analyzer must include a non-empty `text` key of type `str`.");
    if (!has_nonblank_str(kwargs, "language"))
        throw py::value_error(
            "The input kwargs for analyzer must include a non-empty `language` key of type `str`.");
    // Looked up on `self`, so a subclass's `analyze` runs. Every key is passed on, including ones
    // `analyze` does not name, which its own `**kwargs` receives.
    py::object result = self.attr("analyze")(**py::reinterpret_borrow<py::dict>(kwargs));
    co_return result;
}

}  // namespace

void pii_detector_analyzer(rt::Module& m) {
    m.doc("BaseTextAnalyzer class to analyze the text and extract the PII entities.");
    // `re` must be imported before the `regex_flags` default below is evaluated in this module's
    // namespace.
    m.import("re");
    m.from("abc", {"ABC", "abstractmethod"});
    m.from("typing", {"Any"});
    m.from("mivo_core.schema", {"Component"});
    m.from("mivo_core.schema.component", {"main"});
    m.from("mivo_privacy.pii_detector.constants", {"RecognizerResult"});

    // One evaluated annotation, shared as the return type of `analyze`, `execute` and `_run`.
    py::object results = m.eval("list[RecognizerResult]");
    auto cls = m.cls("BaseTextAnalyzer", {m["Component"], m["ABC"]});
    cls.doc("Analyzer class to analyze the text and extract the PII entities.");
    cls.set("analyze",
            m["abstractmethod"](cls.method(
                "analyze",
                rt::Sig{"self", rt::Arg("text").ann(m.eval("str")),
                        rt::Arg("language").ann(m.eval("str")),
                        rt::Arg("entities", py::none()).ann(m.eval("list[str] | None")),
                        rt::Arg("score_threshold", py::none()).ann(m.eval("float | None")),
                        rt::Arg("allow_list", py::none()).ann(m.eval("list[str] | None")),
                        rt::Arg("allow_list_match", "exact").ann(m.eval("str | None")),
                        rt::Arg("regex_flags", m.eval("re.DOTALL | re.MULTILINE | re.IGNORECASE"))
                            .ann(m.eval("int | None")),
                        rt::star_kwargs().ann(m["Any"])}
                    .ret(results),
                analyze, kAnalyzeDoc)));
    // `main` receives the native coroutine method and its result becomes the class attribute, so
    // `execute` is the framework's entry point.
    cls.set("execute",
            m["main"](cls.method_async(
                "execute", rt::Sig{"self", rt::star_kwargs().ann(m["Any"])}.ret(results), execute,
                "Execute the analysis process.\n\nValidates the keyword "
                "arguments and hands them to `analyze`.")));
    // `_run` awaits `self.execute(**kwargs)`, so the validation above still applies on this path.
    cls.def_async("_run", rt::Sig{"self", rt::star_kwargs().ann(m["Any"])}.ret(results),
                  run_execute, "Backwards-compatible entrypoint for mivo-core < 0.4.");
    cls.finish();
}

}  // namespace mivo::modules
