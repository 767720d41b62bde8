// IndonesianPhoneNumberRecognizer: mobile and landline numbers behind +62, 62 or 0, either as
// one run of digits or in groups divided by hyphens or whitespace.
#include "mivo_privacy/pii_detector/recognizer/pattern_shape.hpp"

namespace mivo::modules {

void recognizer_indonesian_phone(rt::Module& m) {
    m.doc("A custom recognizer to recognize Indonesia phone numbers.");
    m.from("presidio_analyzer", {"Pattern", "PatternRecognizer"});
    m.from("mivo_privacy.pii_detector.constants", {"Entities"});

    // The two-digit codes after the prefix are the mobile (8x) and area codes in use; the
    // look-behind keeps a match from starting inside a longer word or digit run.
    py::list patterns;
    patterns.append(shape::pattern(
        m, "PHONE_NUMBER",
        R"re((?<!\w)(?:\+62|0|62)(?:8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8])[0-9]{7,10}\b)re",
        0.7));
    patterns.append(shape::pattern(
        m, "PHONE_NUMBER",
        R"re((?<!\w)(?:\+62|0|62)\s?(?:8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8])\d{0,2}[-\s]\d{3,4}[-\s]\d{3,4}\b)re",
        0.7));

    shape::define(m,
                  {"IndonesianPhoneNumberRecognizer",
                   "Recognize Indonesian phone numbers.",
                   "PHONE_NUMBER",
                   {shape::From::ClassAttribute, "_indonesian_phone_number_patterns"},
                   {shape::From::Constructor,
                    nullptr,
                    {"phone", "mobile", "cell", "telephone", "tel", "kontak", "nomor", "telepon"}},
                   R"(Initialize IndonesianPhoneNumberRecognizer.

Args:
    supported_language (str, optional): The language the recognizer serves.
        Defaults to "id".
)"},
                  {{"_indonesian_phone_number_patterns", patterns}});
}

}  // namespace mivo::modules
