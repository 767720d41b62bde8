// CorvaneEmployeeIdRecognizer: the maker's eight-digit employee numbers, which begin with 0.
#include "mivo_privacy/pii_detector/recognizer/pattern_shape.hpp"

namespace mivo::modules {

// Sets the two module constants before shape::define is called, since define is handed their names
// rather than their values.
void recognizer_corvane_employee_id(rt::Module& m) {
    m.doc("Custom presidio recognizers PII Detector to detect Employee ID.");
    m.from("presidio_analyzer", {"Pattern", "PatternRecognizer"});
    m.from("mivo_privacy.pii_detector.constants", {"Entities"});

    // The pattern is a 0 followed by seven digits between word boundaries, so "01234567" matches,
    // while "12345678" and the nine-digit "012345678" do not; the fixed score is 0.5.
    m.set(
        "_CORVANE_EMPLOYEE_ID_PATTERNS",
        py::list(py::make_tuple(shape::pattern(m, "Employee ID (low)", R"re(\b0\d{7}\b)re", 0.5))));
    // Context words in Indonesian and English; "nik" and "identifikasi" are among them as well.
    m.set("_CORVANE_EMPLOYEE_ID_CONTEXT",
          py::list(py::make_tuple("id karyawan", "employee id", "employee number",
                                  "employee identifier", "identifikasi", "nomor identifikasi",
                                  "karyawan", "employee", "nik")));

    shape::define(m, {"CorvaneEmployeeIdRecognizer",
                      R"(Recognize Corvane Employee ID using regex pattern.

Corvane Employee ID contains 8 digits of numeric characters.)",
                      "EMPLOYEE_ID",
                      {shape::From::ModuleConstant, "_CORVANE_EMPLOYEE_ID_PATTERNS"},
                      {shape::From::ModuleConstant, "_CORVANE_EMPLOYEE_ID_CONTEXT"},
                      R"(Initialize CorvaneEmployeeIdRecognizer.

Args:
    supported_language (str, optional): The language the recognizer serves.
        Defaults to "id".
)"});
}

}  // namespace mivo::modules
