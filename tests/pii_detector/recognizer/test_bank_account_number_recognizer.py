import inspect

import pytest

import mivo_privacy.pii_detector.recognizer.bank_account_number_recognizer as module
from mivo_privacy.pii_detector.recognizer.bank_account_number_recognizer import (
    BankAccountNumberRecognizer,
)

BANK = "BANK_ACCOUNT"
CONTEXT = [
    "bank account",
    "rekening",
    "bank",
    "account number",
    "nomor akun",
    "akun bank",
    "nomor rekening",
    "rekening bank",
]


def test_bank_account_number_recognizer_construction():
    first, second = BankAccountNumberRecognizer(), BankAccountNumberRecognizer("en")
    assert (first.supported_language, second.supported_language) == ("id", "en")
    assert first.supported_entities == [BANK]
    assert [(p.name, p.regex, p.score) for p in first.patterns] == [
        ("BANK_ACCOUNT", rf"\b\d{{{n}}}\b", 0.01) for n in (15, 10, 13, 16, 12, 13)
    ]
    assert first.patterns is second.patterns is BankAccountNumberRecognizer._bank_account_patterns
    assert first.context == second.context == CONTEXT
    assert first.context is not second.context
    assert str(inspect.signature(BankAccountNumberRecognizer.__init__)) == (
        "(self, supported_language: str = 'id')"
    )
    assert module.__doc__.startswith("A module for Indonesia bank account recognizer classes.")
    assert BankAccountNumberRecognizer.__doc__ == (
        "Recognize Indonesian bank account numbers using regex patterns."
    )


@pytest.mark.parametrize("length", [10, 12, 13, 15, 16])
def test_bank_account_number_recognizer_accepted_lengths(findings, pattern_matches, length):
    digits = "1234567890123456"[:length]
    text = f"rek. {digits}, ya"
    assert findings(BankAccountNumberRecognizer(), text) == [(BANK, digits, 5, 0.01)]
    # The 13-digit rule is listed twice: two matches, folded into one finding.
    expected_matches = 2 if length == 13 else 1
    assert len(pattern_matches(BankAccountNumberRecognizer().patterns, text)) == expected_matches


@pytest.mark.parametrize(
    "text, expected",
    [
        ("1" * 9, []),
        ("1" * 11, []),
        ("12345678901234", []),
        ("1" * 17, []),
        ("1" * 30, []),
        ("A1234567890", []),
        ("1234567890_", []),
        ("123 4567890123", [("4567890123", 4)]),
        ("1234-5678-90", []),
        ("1234567890-123456789012", [("1234567890", 0), ("123456789012", 11)]),
        ("\u0661" * 10, [("\u0661" * 10, 0)]),
        ("\uff10" * 12 + ".", [("\uff10" * 12, 0)]),
    ],
)
def test_bank_account_number_recognizer_matches(findings, text, expected):
    assert findings(BankAccountNumberRecognizer(), text) == [
        (BANK, m, s, 0.01) for m, s in expected
    ]


def test_bank_account_number_recognizer_through_analyzer_engine(analyzer_for, rows):
    engine = analyzer_for(BankAccountNumberRecognizer())
    assert engine.analyze("kode 1234567890 ya", language="id", score_threshold=0.3) == []
    text = "rekening saya 1234567890 ya"
    assert rows(engine.analyze(text, language="id", score_threshold=0.3), text) == [
        (BANK, "1234567890", 14, pytest.approx(0.4))
    ]
