// BaseTextAnonymizer: the abstract anonymizer, its operations and its framework entry points.
#include "mivo_privacy/pii_detector/component.hpp"

namespace mivo::modules {
namespace {

// Docstring of the abstract `anonymize`. The defaults it implies ("id", 0.46) are the same ones
// that `execute` supplies for missing keys.
constexpr const char* kAnonymizeDoc = R"(Anonymize the text.

Args:
    text: The text to anonymize.
    entities: The entity types to find and replace; None for all.
    language: The language of the text.
    conflict_resolution: How conflicting (overlapping) findings are resolved.
    analyzer_score_threshold: The score threshold handed to the analyzer.

Returns:
    The anonymized text.
)";

constexpr const char* kDeanonymizeDoc = R"(Restore the original values in an anonymized text.

Args:
    text: The anonymized text.

Returns:
    The text with the anonymized values replaced by their originals.
)";

// Shared body of the two abstract operations. abstractmethod keeps a subclass that leaves either
// one undefined from being instantiated.
py::object abstract_operation(const rt::Args&) {
    return py::none();
}

// Only `text` is validated. Every other key is optional and gets the same default as in
// `anonymize`'s signature. A key passed explicitly as None stays None, because `get` fills in only
// missing keys.
rt::Task execute(rt::OwnedArgs a) {
    py::handle self = a.self();
    py::dict kwargs = py::reinterpret_borrow<py::dict>(a[1]);
    if (!has_nonblank_str(kwargs, "text"))
        throw py::value_error(
            "The input kwargs for anonymizer must include a non-empty `text` key of type `str`.");
    // Read from the module's globals at call time. This is the StrEnum defined in
    // pii_detector_anonymizer.
    py::object Operation = a.global("Operation");
    py::object anonymize = Operation.attr("ANONYMIZE");
    // Because Operation is a StrEnum, `equal` also matches plain strings.
    // `operation="deanonymize"` selects the DEANONYMIZE branch just as `Operation.DEANONYMIZE`
    // does.
    py::object operation = kwargs.attr("get")("operation", anonymize);
    py::object text = kwargs.attr("get")("text");
    py::object entities = kwargs.attr("get")("entities", py::none());
    // Defaults for missing keys: "id" for the language and 0.46 for the analyzer threshold, the
    // same values as in `anonymize`'s signature.
    py::object language = kwargs.attr("get")("language", "id");
    py::object conflict_resolution = kwargs.attr("get")("conflict_resolution", py::none());
    py::object threshold = kwargs.attr("get")("analyzer_score_threshold", 0.46);

    py::object result;
    if (operation.equal(anonymize)) {
        // Called through `self` with exactly these five keywords, so any other keys in kwargs are
        // dropped rather than passed to `anonymize`.
        result = self.attr("anonymize")("text"_a = text, "entities"_a = entities,
                                        "language"_a = language,
                                        "conflict_resolution"_a = conflict_resolution,
                                        "analyzer_score_threshold"_a = threshold);
    } else if (operation.equal(Operation.attr("DEANONYMIZE"))) {
        // Only `text` is used here. Entities, language, conflict resolution and threshold are
        // ignored for this operation.
        result = self.attr("deanonymize")("text"_a = text);
    } else {
        // A mistyped operation must not hand back the restored originals as a success.
        throw py::value_error(
            py::str("Unsupported anonymizer operation {!r}: expected 'anonymize' or 'deanonymize'.")
                .format(operation)
                .cast<std::string>());
    }
    co_return result;
}

}  // namespace

void pii_detector_anonymizer(rt::Module& m) {
    m.doc("BaseTextAnonymizer class to anonymize and deanonymize text.");
    m.from("abc", {"ABC", "abstractmethod"});
    m.from("enum", {"StrEnum"});
    m.from("mivo_core.schema", {"Component"});
    m.from("mivo_core.schema.component", {"main"});
    m.from("presidio_anonymizer", {"ConflictResolutionStrategy"});

    // A StrEnum, so each member compares equal to its lower-case string value. `execute` relies on
    // this.
    auto operation = m.cls("Operation", {m["StrEnum"]});
    operation.doc("The operations of an anonymizer.");
    operation.set("ANONYMIZE", py::str("anonymize"));
    operation.set("DEANONYMIZE", py::str("deanonymize"));
    operation.finish();

    // The evaluated `str` annotation, reused by both operations and by `execute`.
    py::object str = m.eval("str");
    auto cls = m.cls("BaseTextAnonymizer", {m["Component"], m["ABC"]});
    cls.doc("Anonymizer class to anonymize and deanonymize the PII entities of a text.");
    // abstractmethod applied to a native method, as in the analyzer. The signature's defaults
    // match those documented in kAnonymizeDoc.
    cls.set("anonymize",
            m["abstractmethod"](
                cls.method("anonymize",
                           rt::Sig{"self", rt::Arg("text").ann(str),
                                   rt::Arg("entities", py::none()).ann(m.eval("list[str] | None")),
                                   rt::Arg("language", "id").ann(str),
                                   rt::Arg("conflict_resolution", py::none())
                                       .ann(m.eval("ConflictResolutionStrategy | None")),
                                   rt::Arg("analyzer_score_threshold", 0.46).ann(m.eval("float"))}
                               .ret(str),
                           abstract_operation, kAnonymizeDoc)));
    cls.set("deanonymize", m["abstractmethod"](cls.method(
                               "deanonymize", rt::Sig{"self", rt::Arg("text").ann(str)}.ret(str),
                               abstract_operation, kDeanonymizeDoc)));
    // Wrapped by `main`, like the analyzer's `execute`. Its signature takes keyword arguments
    // only.
    cls.set("execute", m["main"](cls.method_async(
                           "execute", rt::Sig{"self", rt::star_kwargs()}.ret(str), execute,
                           "Execute the anonymizer operation named by `operation`.\n"
                           "\n"
                           "The entry point of mivo_core's component framework, awaited with\n"
                           "keyword arguments only.\n"
                           "\n"
                           "Keyword Args:\n"
                           "    text: The text, a non-empty str.\n"
                           "    operation: \"anonymize\" (the default) or \"deanonymize\".\n"
                           "    entities, language, conflict_resolution,\n"
                           "        analyzer_score_threshold: As for `anonymize`.\n"
                           "\n"
                           "Returns:\n"
                           "    The result of `anonymize` or `deanonymize`.\n"
                           "\n"
                           "Raises:\n"
                           "    ValueError: `text` is missing, not a str, or blank.")));
    // Awaits `self.execute(**kwargs)`, so an override of `execute` and the `main` wrapping both
    // apply.
    cls.def_async("_run", rt::Sig{"self", rt::star_kwargs()}.ret(str), run_execute,
                  "Backwards-compatible entrypoint for mivo-core < 0.4.");
    cls.finish();
}

}  // namespace mivo::modules
