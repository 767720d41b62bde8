// KTPRecognizer: the Indonesian national identity number (NIK on the KTP card).
#include "mivo_privacy/pii_detector/recognizer/pattern_shape.hpp"

namespace mivo::modules {

void recognizer_ktp(rt::Module& m) {
    m.doc("KTPRecognizer: finds Indonesian national identity numbers (NIK).");
    m.from("presidio_analyzer", {"Pattern", "PatternRecognizer"});
    m.from("mivo_privacy.pii_detector.constants", {"Entities"});

    // Sixteen digits: region code, day of birth (plus 40 for women), month, year, sequence.
    m.set(
        "_KTP_REGEX_PATTERNS",
        py::list(py::make_tuple(shape::pattern(
            m, "KTP (medium)",
            R"re((\b\d{6}([04][1-9]|[1256][0-9]|[37][01])(0[1-9]|1[0-2])\d{2}\d{4})(?![a-zA-Z0-9]))re",
            0.5))));
    m.set("_KTP_CONTEXT", py::list(py::make_tuple("ktp", "kartu tanda penduduk", "nik",
                                                  "nomor induk kependudukan", "KTP")));
    shape::define(m, {"KTPRecognizer",
                      "Recognizes the Indonesian national identity number (NIK) of a KTP card.",
                      "KTP",
                      {shape::From::ModuleConstant, "_KTP_REGEX_PATTERNS"},
                      {shape::From::ModuleConstant, "_KTP_CONTEXT"}});
}

}  // namespace mivo::modules
