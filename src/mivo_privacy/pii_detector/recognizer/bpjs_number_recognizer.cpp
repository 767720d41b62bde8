// BPJSNumberRecognizer: the thirteen-digit social security number. Its score is low on purpose:
// only a context word near it lifts a finding above the analyzer's threshold.
#include "mivo_privacy/pii_detector/recognizer/pattern_shape.hpp"

namespace mivo::modules {

void recognizer_bpjs(rt::Module& m) {
    m.doc("BPJSNumberRecognizer: finds Indonesian social security (BPJS) numbers.");
    m.from("presidio_analyzer", {"Pattern", "PatternRecognizer"});
    m.from("mivo_privacy.pii_detector.constants", {"Entities"});

    py::list patterns(py::make_tuple(shape::pattern(m, "BPJS_NUMBER", R"re(\b\d{13}\b)re", 0.01)));
    shape::define(m,
                  {"BPJSNumberRecognizer",
                   "Recognizes the Indonesian social security number (BPJS).",
                   "ID_BPJS_NUMBER",
                   {shape::From::ClassAttribute, "_bpjs_number_patterns"},
                   {shape::From::Constructor,
                    nullptr,
                    {"bpjs", "social security", "jaminan sosial", "bpjs kesehatan"}}},
                  {{"_bpjs_number_patterns", patterns}});
}

}  // namespace mivo::modules
