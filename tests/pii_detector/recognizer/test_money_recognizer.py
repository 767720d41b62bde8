import pytest

import mivo_privacy.pii_detector.recognizer.money_recognizer as module
from mivo_privacy.pii_detector.recognizer.money_recognizer import MoneyRecognizer

MONEY = "MONEY"
WITH = "MONEY_WITH_SYMBOL"
WITHOUT = "MONEY_WITHOUT_SYMBOL"
STRONG_CONTEXT = [
    "bill", "bonus", "budget", "bunga", "cicilan", "cost", "credit", "currency", "debt",
    "expense", "fee", "financial", "gaji", "income", "invoice", "loss", "monetary", "payment",
    "pemasukan", "pendapatan", "pengeluaran", "pesangon", "pinjaman", "pph", "price", "profit",
    "receipt", "revenue", "salary", "THP", "transaction", "tunjangan",
]  # fmt: skip


def test_money_recognizer_construction():
    first, second = MoneyRecognizer(), MoneyRecognizer(supported_language="en")
    assert (first.supported_language, second.supported_language) == ("id", "en")
    assert first.supported_entities == [MONEY]
    assert first.patterns is second.patterns is MoneyRecognizer._money_patterns
    assert first.context is second.context is MoneyRecognizer.STRONG_CONTEXT
    assert first.context == STRONG_CONTEXT
    assert [(p.name, p.score) for p in first.patterns] == [(WITH, 0.7), (WITHOUT, 0.01)]
    assert first.patterns[0].regex == (
        r"(?<!\d)(?:[\$€£¥]|\b(?:USD|EUR|GBP|JPY|Rp))\s?(?!0+(?:\.\d+)?$)"
        r"(?:\d{1,3}(?:[.,]\d{3})*|\d+)(?:\.\d{2})?(?!\d)"
    )
    assert first.patterns[1].regex == (
        r"\b(?!0+(?:\.\d+)?$)(?:\d{1,3}(?:[.,]\d{3})*|\d{2,})(?:[.,]\d{2})?\b"
    )
    assert module.__doc__.startswith("A custom recognizer class for money amounts.")
    assert MoneyRecognizer.__doc__.startswith("Recognize money amounts using regex and context.")


@pytest.mark.parametrize(
    "text, expected",
    [
        ("rp5000", ["rp5000"]),
        ("RP 5.000", ["RP 5.000"]),
        ("usd 20", ["usd 20"]),
        ("EUR 7, GBP 3.50 or JPY 900", ["EUR 7", "GBP 3.50", "JPY 900"]),
        ("€5 £6 ¥7 $8", ["€5", "£6", "¥7", "$8"]),
        ("x$5", ["$5"]),
        # a letter code counts only at the start of a word
        ("sharp 5", []),
        ("Corp 2024", []),
        ("amateur 3", []),
        ("totalRp5000", []),
        ("_Rp 5", []),
        ("(Rp 5)", ["Rp 5"]),
        ("Harga:Rp5000", ["Rp5000"]),
        ("5.000 Rp 7", ["Rp 7"]),
        ("5$10", []),
        ("USD 5", ["USD 5"]),
        ("USD  5", []),
        ("Rp\u00a05000", ["Rp\u00a05000"]),  # any whitespace character
        ("Rp\n5000", ["Rp\n5000"]),
        ("Rp 1.500.000", ["Rp 1.500.000"]),
        ("Rp 1,000.000", ["Rp 1,000.000"]),
        ("$12345", ["$12345"]),
        ("$00012", ["$00012"]),
        ("$1,234.56", ["$1,234.56"]),
        ("$1,2345", ["$1"]),
        ("USD 10.5", ["USD 10"]),
        ("Rp 1.500.000,00", ["Rp 1.500.000"]),
        ("$\u0661\u0662\u0663", ["$\u0661\u0662\u0663"]),  # Unicode digits
        # zero amounts are refused only when they end the line
        ("Rp 0", []),
        ("$0", []),
        ("$0.00", []),
        ("$0.50", []),
        ("$0.50\nnext", []),
        ("Rp 0 today", ["Rp 0"]),
        ("Rp0,00", ["Rp0"]),
    ],
)
def test_money_recognizer_with_symbol(pattern_matches, text, expected):
    matches = pattern_matches(MoneyRecognizer._money_patterns[:1], text)
    assert [(name, matched) for name, matched, _, _ in matches] == [(WITH, m) for m in expected]


@pytest.mark.parametrize(
    "text, expected",
    [
        ("5", ["5"]),
        ("007", ["007"]),
        ("2024", ["2024"]),
        ("1.000.000", ["1.000.000"]),
        ("1.000,50", ["1.000,50"]),
        ("12,50", ["12,50"]),
        ("10.00", ["10.00"]),
        ("12345678901234567890", ["12345678901234567890"]),
        ("1.5", ["1", "5"]),
        ("1,5", ["1", "5"]),
        ("3,14159", ["3", "14159"]),
        ("1.234.5678", ["1.234", "5678"]),
        ("2024-01-15", ["2024", "01", "15"]),
        ("5kg", []),
        ("A12", []),
        ("Rp5000", []),
        ("0", []),
        ("00", []),
        ("0.00", []),
        ("0\n7", ["7"]),
        ("0 items", ["0"]),
        ("\u0661\u0662.\u0663\u0664\u0665", ["\u0661\u0662.\u0663\u0664\u0665"]),
    ],
)
def test_money_recognizer_without_symbol(pattern_matches, text, expected):
    matches = pattern_matches(MoneyRecognizer._money_patterns[1:], text)
    assert [(name, matched) for name, matched, _, _ in matches] == [(WITHOUT, m) for m in expected]


@pytest.mark.parametrize(
    "text, expected",
    [
        ("Rp 1.500.000,00", [("Rp 1.500.000", 0, 0.7), ("1.500.000,00", 3, 0.01)]),
        # The bare amount inside a signed one is folded into it by the framework.
        ("Rp 5000", [("Rp 5000", 0, 0.7)]),
        ("Rp 0 today", [("Rp 0", 0, 0.7)]),
        ("Rp 0", []),
        ("$0.50", [("50", 3, 0.01)]),
        ("USD  5", [("5", 5, 0.01)]),
        ("sharp 5", [("5", 6, 0.01)]),
        ("5$10", [("5", 0, 0.01), ("10", 2, 0.01)]),
        ("harga 2024-01-15", [("2024", 6, 0.01), ("01", 11, 0.01), ("15", 14, 0.01)]),
    ],
)
def test_money_recognizer_findings(findings, text, expected):
    assert findings(MoneyRecognizer(), text) == [(MONEY, m, s, score) for m, s, score in expected]


def test_money_recognizer_through_analyzer_engine(analyzer_for, rows):
    engine = analyzer_for(MoneyRecognizer(), MoneyRecognizer("en"))
    text = "Total Rp 5.000.000 sudah lunas"
    assert rows(engine.analyze(text, language="id"), text) == [(MONEY, "Rp 5.000.000", 6, 0.7)]
    # A bare number needs a money word nearby to pass the threshold.
    assert engine.analyze("kamar 5000 ya", language="en", score_threshold=0.3) == []
    text = "salary 5000000"
    assert rows(engine.analyze(text, language="en", score_threshold=0.3), text) == [
        (MONEY, "5000000", 7, pytest.approx(0.4))
    ]
