// FacebookAccountRecognizer: profile addresses on the Facebook web domain.
#include "mivo_privacy/pii_detector/recognizer/pattern_shape.hpp"

namespace mivo::modules {

void recognizer_facebook_account(rt::Module& m) {
    m.doc("A custom recognizer class for facebook account recognizer.");
    m.from("presidio_analyzer", {"Pattern", "PatternRecognizer"});
    m.from("mivo_privacy.pii_detector.constants", {"Entities"});

    // Only the first path segment is the account; the address carries no boundary, so the
    // finding may start inside a sub-domain at the site name.
    py::list patterns(py::make_tuple(
        shape::pattern(m, "FACEBOOK_ACCOUNT",
                       R"re((?:https?://)?(?:www\.)?facebook\.com/([a-zA-Z0-9\.]+))re", 0.8)));

    shape::define(m,
                  {"FacebookAccountRecognizer",
                   "Recognize Facebook account.",
                   "FACEBOOK_ACCOUNT",
                   {shape::From::ClassAttribute, "_facebook_account_patterns"},
                   {shape::From::Constructor, nullptr, {"facebook", "fb"}},
                   R"(Initialize FacebookAccountRecognizer.

Args:
    supported_language (str, optional): The language the recognizer serves.
        Defaults to "id".
)"},
                  {{"_facebook_account_patterns", patterns}});
}

}  // namespace mivo::modules
