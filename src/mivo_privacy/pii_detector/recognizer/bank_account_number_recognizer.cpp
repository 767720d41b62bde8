// BankAccountNumberRecognizer: Indonesian bank account numbers, written as a bare digit run.
// Bare digits say little by themselves, so the score is tiny and only a context word near the
// run lifts a finding over the analyzer's threshold.
#include "mivo_privacy/pii_detector/recognizer/pattern_shape.hpp"

namespace mivo::modules {

void recognizer_bank_account(rt::Module& m) {
    m.doc("A module for Indonesia bank account recognizer classes.");
    m.from("presidio_analyzer", {"Pattern", "PatternRecognizer"});
    m.from("mivo_privacy.pii_detector.constants", {"Entities"});

    // The lengths banks use; the 13-digit rule is listed twice, and the framework folds the
    // duplicate findings into one.
    py::list patterns;
    for (const char* regex : {R"re(\b\d{15}\b)re", R"re(\b\d{10}\b)re", R"re(\b\d{13}\b)re",
                              R"re(\b\d{16}\b)re", R"re(\b\d{12}\b)re", R"re(\b\d{13}\b)re"})
        patterns.append(shape::pattern(m, "BANK_ACCOUNT", regex, 0.01));

    shape::define(m,
                  {"BankAccountNumberRecognizer",
                   "Recognize Indonesian bank account numbers using regex patterns.",
                   "BANK_ACCOUNT",
                   {shape::From::ClassAttribute, "_bank_account_patterns"},
                   {shape::From::Constructor,
                    nullptr,
                    {"bank account", "rekening", "bank", "account number", "nomor akun",
                     "akun bank", "nomor rekening", "rekening bank"}},
                   R"(Initialize BankAccountNumberRecognizer.

Args:
    supported_language: The language the recognizer serves. Defaults to "id".
)"},
                  {{"_bank_account_patterns", patterns}});
}

}  // namespace mivo::modules
