// MoneyRecognizer: amounts behind a currency sign or code, and bare numbers.
#include "mivo_privacy/pii_detector/recognizer/pattern_shape.hpp"

namespace mivo::modules {

void recognizer_money(rt::Module& m) {
    m.doc(R"(A custom recognizer class for money amounts.

Amounts behind a currency sign or code are likely money by themselves; bare numbers only when
a money word stands near them.
)");
    m.from("presidio_analyzer", {"Pattern", "PatternRecognizer"});
    m.from("mivo_privacy.pii_detector.constants", {"Entities"});

    // A letter code must start a word: inside one ("sharp 5", "Corp 2024") it is no currency.
    // The zero look-ahead refuses amounts that are nothing but zeros up to the end of a line.
    py::list patterns;
    patterns.append(shape::pattern(
        m, "MONEY_WITH_SYMBOL",
        R"re((?<!\d)(?:[\$€£¥]|\b(?:USD|EUR|GBP|JPY|Rp))\s?(?!0+(?:\.\d+)?$)(?:\d{1,3}(?:[.,]\d{3})*|\d+)(?:\.\d{2})?(?!\d))re",
        0.7));
    patterns.append(shape::pattern(
        m, "MONEY_WITHOUT_SYMBOL",
        R"re(\b(?!0+(?:\.\d+)?$)(?:\d{1,3}(?:[.,]\d{3})*|\d{2,})(?:[.,]\d{2})?\b)re", 0.01));

    py::list strong_context;
    for (const char* word :
         {"bill",        "bonus",      "budget",      "bunga",    "cicilan",  "cost",
          "credit",      "currency",   "debt",        "expense",  "fee",      "financial",
          "gaji",        "income",     "invoice",     "loss",     "monetary", "payment",
          "pemasukan",   "pendapatan", "pengeluaran", "pesangon", "pinjaman", "pph",
          "price",       "profit",     "receipt",     "revenue",  "salary",   "THP",
          "transaction", "tunjangan"})
        strong_context.append(word);

    shape::define(m,
                  {"MoneyRecognizer",
                   R"(Recognize money amounts using regex and context.

An amount behind a currency sign or code scores 0.7; a bare number scores 0.01 and is kept
only when a money word near it raises its score.
)",
                   "MONEY",
                   {shape::From::ClassAttribute, "_money_patterns"},
                   {shape::From::ClassAttribute, "STRONG_CONTEXT"},
                   R"(Initialize MoneyRecognizer.

Args:
    supported_language: The language the recognizer serves. Defaults to "id".
)"},
                  {{"_money_patterns", patterns}, {"STRONG_CONTEXT", strong_context}});
}

}  // namespace mivo::modules
