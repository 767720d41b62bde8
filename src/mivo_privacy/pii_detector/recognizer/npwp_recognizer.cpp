// NPWPRecognizer: the Indonesian tax number in its printed layout.
#include "mivo_privacy/pii_detector/recognizer/pattern_shape.hpp"

namespace mivo::modules {

// Both module constants must be bound before shape::define. The constructor reads them by name
// from the module globals at every construction, so rebinding either one changes what later
// recognizers receive.
void recognizer_npwp(rt::Module& m) {
    m.doc("NPWPRecognizer: finds Indonesian tax numbers (NPWP).");
    m.from("presidio_analyzer", {"Pattern", "PatternRecognizer"});
    m.from("mivo_privacy.pii_detector.constants", {"Entities"});

    // 99.999.999.9-999.999: fifteen digits, twenty characters.
    m.set("_NPWP_PATTERNS",
          py::list(py::make_tuple(shape::pattern(
              m, "NPWP (medium)",
              R"re((\b[\d]{2}[.][\d]{3}[.][\d]{3}[.][\d][-][\d]{3}[.][\d]{3}\b))re", 0.5))));
    // The tuple is wrapped into a list, as the patterns are. The constructor passes this list
    // object to the base as the context words. The third entry is a whole phrase, kept as one
    // entry.
    m.set("_NPWP_CONTEXT", py::list(py::make_tuple("npwp", "pajak", "nomor pokok wajib pajak")));
    shape::define(m, {"NPWPRecognizer",
                      "Recognizes the Indonesian tax number (NPWP).",
                      "NPWP",
                      {shape::From::ModuleConstant, "_NPWP_PATTERNS"},
                      {shape::From::ModuleConstant, "_NPWP_CONTEXT"}});
}

}  // namespace mivo::modules
