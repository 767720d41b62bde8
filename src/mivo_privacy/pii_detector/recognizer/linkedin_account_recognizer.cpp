// LinkedinAccountRecognizer: personal profile addresses (/in/ or /en/) on the LinkedIn domain.
#include "mivo_privacy/pii_detector/recognizer/pattern_shape.hpp"

namespace mivo::modules {

void recognizer_linkedin_account(rt::Module& m) {
    m.doc("A custom recognizer class to detect LinkedIn account.");
    m.from("presidio_analyzer", {"Pattern", "PatternRecognizer"});
    m.from("mivo_privacy.pii_detector.constants", {"Entities"});

    py::list patterns(py::make_tuple(shape::pattern(
        m, "LINKEDIN_ACCOUNT",
        R"re((?:https?://)?(?:www\.)?linkedin\.com/(?:in|en)/([a-zA-Z0-9-]+))re", 0.8)));

    // The class-attribute name given here must be the same key as in the final map, which is what
    // puts the pattern list on the class.
    shape::define(m,
                  {"LinkedinAccountRecognizer",
                   "Recognize LinkedIn account.",
                   "LINKEDIN_ACCOUNT",
                   {shape::From::ClassAttribute, "_linkedin_account_patterns"},
                   {shape::From::Constructor, nullptr, {"linkedin"}},
                   R"(Initialize LinkedInAccountRecognizer.

Args:
    supported_language (str, optional): The language the recognizer serves.
        Defaults to "id".
)"},
                  {{"_linkedin_account_patterns", patterns}});
}

}  // namespace mivo::modules
