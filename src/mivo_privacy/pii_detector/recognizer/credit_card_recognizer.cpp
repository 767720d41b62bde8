// CreditCardRecognizer: the framework's credit-card recognizer with more context terms and a
// score ceiling. Sixteen-digit runs are common in Indonesian text (KTP, family card, accounts),
// so a Luhn-valid run alone must not pass the analyzer's threshold; a context term near it can.
#include "mivo_privacy/modules.hpp"

namespace mivo::modules {
namespace {

// For example, "  Visa " becomes "visa", so terms that differ only in case or spacing merge in
// __init__.
py::object normalize_context_term(const rt::Args& a) {
    py::handle term = a[0];
    return term.attr("strip")().attr("lower")();
}

// min(score, ceiling), score first: a score at or below the ceiling stays the same object.
void cap_score(const rt::Args& a, py::handle holder) {
    // With the ceiling at 0.2, a score of 0.5 becomes 0.2 and a score of 0.1 is kept.
    py::object capped = a.global("min")(holder.attr("score"), a.global("CREDIT_CARD_BASE_SCORE"));
    holder.attr("score") = capped;
}

// The base __init__ runs first with any extra keyword arguments, so its context and patterns exist
// before they are adjusted.
py::object init(const rt::Args& a) {
    py::handle self = a.self();
    py::handle supported_language = a[1], kwargs = a[2];
    a.super().attr("__init__")("supported_language"_a = supported_language,
                               **py::reinterpret_borrow<py::dict>(kwargs));

    py::object context = self.attr("context");
    // A falsy context, such as None or [], contributes no terms.
    if (!rt::truthy(context)) context = py::list();
    py::object normalize = self.attr("_normalize_context_term");
    py::set merged;
    for (py::handle term : context) merged.add(normalize(term));
    py::set defaults;
    for (py::handle term : self.attr("DEFAULT_CONTEXT")) defaults.add(normalize(term));
    // The result is the union of the normalized given terms and the defaults, as a list; "CC"
    // given plus the default "cc" yields a single "cc", and the order of the list follows the set.
    self.attr("context") = py::list(merged.attr("union")(defaults));

    // Pattern scores are capped at construction so matches start at or below the ceiling.
    for (py::handle pattern : self.attr("patterns")) cap_score(a, pattern);
    return py::none();
}

py::object analyze(const rt::Args& a) {
    py::handle text = a[1], entities = a[2], nlp_artifacts = a[3], regex_flags = a[4];
    py::object results =
        a.super().attr("analyze")("text"_a = text, "entities"_a = entities,
                                  "nlp_artifacts"_a = nlp_artifacts, "regex_flags"_a = regex_flags);
    // Results are capped again, whatever score the base's analyze gave them.
    for (py::handle result : results) cap_score(a, result);
    return results;
}

}  // namespace

void recognizer_credit_card(rt::Module& m) {
    m.doc(R"(Custom Presidio recognizer that softens credit-card matches to avoid false positives.

Card numbers share their shape with other long digit runs, so findings are capped at
CREDIT_CARD_BASE_SCORE and need a context term nearby to be reported.
)");
    m.from("typing", {"List", "Optional"});
    m.from("presidio_analyzer.nlp_engine", {"NlpArtifacts"});
    // The framework's class is imported under another name so that this subclass can take the name
    // CreditCardRecognizer.
    m.from_as("presidio_analyzer.predefined_recognizers", "CreditCardRecognizer",
              "BaseCreditCardRecognizer");
    // The ceiling read by cap_score at call time; changing this module global changes later caps.
    m.set("CREDIT_CARD_BASE_SCORE", py::float_(0.2));

    auto cls = m.cls("CreditCardRecognizer", {m["BaseCreditCardRecognizer"]});
    cls.doc("Credit card recognizer that normalizes context terms and caps base scores.");
    py::list defaults;
    for (const char* term :
         {"kartu kredit", "credit card", "cc", "visa", "mastercard", "amex", "cvv", "expiry", "exp",
          "valid thru", "nomor kartu", "card number", "debit card"})
        defaults.append(term);
    cls.annotate("DEFAULT_CONTEXT", m.eval("List[str]"));
    cls.set("DEFAULT_CONTEXT", defaults);
    py::object str = m.eval("str");
    cls.set("_normalize_context_term",
            m["staticmethod"](cls.method(
                "_normalize_context_term", rt::Sig{rt::Arg("term").ann(str)}.ret(str),
                normalize_context_term, "Strip surrounding whitespace and lower-case a term.")));
    // supported_language defaults to "id", and every other argument is passed through to the
    // framework's recognizer.
    cls.def("__init__",
            rt::Sig{"self", rt::Arg("supported_language", "id").ann(str), rt::star_kwargs()}, init,
            R"(Initialize CreditCardRecognizer.

Args:
    supported_language (str, optional): The language the recognizer serves.
        Defaults to "id".
    **kwargs: Further keyword arguments for the framework's credit-card recognizer.
)");
    cls.def("analyze",
            rt::Sig{"self", rt::Arg("text").ann(str), rt::Arg("entities").ann(m.eval("List[str]")),
                    rt::Arg("nlp_artifacts", py::none()).ann(m.eval("Optional[NlpArtifacts]")),
                    rt::Arg("regex_flags", py::none()).ann(m.eval("Optional[int]"))},
            analyze, R"(Analyze the text with the framework's rules and cap every score.

Returns:
    The framework's list of RecognizerResult, each score at most CREDIT_CARD_BASE_SCORE.
)");
    cls.finish();
}

}  // namespace mivo::modules
