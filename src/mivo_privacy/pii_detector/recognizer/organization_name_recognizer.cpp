// OrganizationNameRecognizer: Indonesian company names behind the legal forms PT and CV.
#include "mivo_privacy/pii_detector/recognizer/pattern_shape.hpp"

namespace mivo::modules {

void recognizer_organization_name(rt::Module& m) {
    m.doc("Custom presidio recognizers PII Detector to detect an organization name.");
    m.from("presidio_analyzer", {"Pattern", "PatternRecognizer"});
    m.from("mivo_privacy.pii_detector.constants", {"Entities"});

    // Capitals carry the meaning here ("pt" is also an ordinary syllable), so the expression
    // turns case-insensitive matching off for itself whatever flags the analysis uses.
    m.set("_ORGANIZATION_NAME_PATTERNS",
          py::list(py::make_tuple(shape::pattern(
              m, "ORGANIZATION (medium)",
              R"re((?-i:\b(?:PT|CV)\s(?:[A-Z][a-z]+|[A-Z]{2,})(?:\s(?:[A-Z][a-z]+|[A-Z]{2,}))*))re",
              0.5))));
    m.set("_ORGANIZATION_NAME_CONTEXT",
          py::list(
              py::make_tuple("organization", "company", "perusahaan", "PT", "CV", "organisasi")));

    shape::define(m, {"OrganizationNameRecognizer",
                      R"(Recognize organization name using regex pattern.

Organization names started with PT, CV followed by a space and capitalized words.
The expression reads, from the left:
    1. PT or CV at the start of a word, then one whitespace character;
    2. one title-cased word (Maju) or all-capital word of two or more letters (ABC);
    3. any number of further such words, each after one whitespace character.
)",
                      "ORGANIZATION_NAME",
                      {shape::From::ModuleConstant, "_ORGANIZATION_NAME_PATTERNS"},
                      {shape::From::ModuleConstant, "_ORGANIZATION_NAME_CONTEXT"},
                      R"(Initialize OrganizationNameRecognizer.

Args:
    supported_language (str, optional): The language the recognizer serves.
        Defaults to "id".
)"});
}

}  // namespace mivo::modules
