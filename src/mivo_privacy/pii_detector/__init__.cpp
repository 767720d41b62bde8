// mivo_privacy.pii_detector: the public face of the system.
#include "mivo_privacy/modules.hpp"

namespace mivo::modules {

void pii_detector(rt::Module& m) {
    m.doc("A package to handle the detection of PII in text.");
    py::object logging = m.import("logging");
    m.from("mivo_privacy.pii_detector.text_analyzer", {"TextAnalyzer"});
    m.from("mivo_privacy.pii_detector.text_anonymizer", {"TextAnonymizer"});
    // presidio logs every skipped recognizer and unknown entity; callers see none of it.
    py::object critical = logging.attr("CRITICAL");
    logging.attr("getLogger")("presidio-analyzer").attr("setLevel")(critical);
    logging.attr("getLogger")("presidio-anonymizer").attr("setLevel")(critical);
    m.set("__all__", py::list(py::make_tuple("TextAnalyzer", "TextAnonymizer")));
}

}  // namespace mivo::modules
