// FamilyCardNumberRecognizer: the sixteen-digit family card (Kartu Keluarga) number. It shares
// its digit run with the KTP, so it scores low and relies on context words.
#include "mivo_privacy/pii_detector/recognizer/pattern_shape.hpp"

namespace mivo::modules {

void recognizer_family_card(rt::Module& m) {
    m.doc("FamilyCardNumberRecognizer: finds Indonesian family card (KK) numbers.");
    m.from("presidio_analyzer", {"Pattern", "PatternRecognizer"});
    m.from("mivo_privacy.pii_detector.constants", {"Entities"});

    py::list patterns(
        py::make_tuple(shape::pattern(m, "FAMILY_CARD_NUMBER", R"re(\b\d{16}\b)re", 0.1)));
    shape::define(m,
                  {"FamilyCardNumberRecognizer",
                   "Recognizes the Indonesian family card number (Kartu Keluarga).",
                   "FAMILY_CARD_NUMBER",
                   {shape::From::ClassAttribute, "_family_card_number_patterns"},
                   {shape::From::Constructor,
                    nullptr,
                    {"family card", "kartu keluarga", "kk", "KK", "Kartu Keluarga", "Nomor KK"}}},
                  {{"_family_card_number_patterns", patterns}});
}

}  // namespace mivo::modules
