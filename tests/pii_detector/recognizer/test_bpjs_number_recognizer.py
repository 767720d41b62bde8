import pytest
from presidio_analyzer import Pattern

from mivo_privacy.pii_detector.recognizer.bpjs_number_recognizer import BPJSNumberRecognizer

BPJS = "ID_BPJS_NUMBER"
NUMBER = "0001234567890"  # thirteen digits, leading zeros included


def test_bpjs_number_recognizer_construction():
    first, second = BPJSNumberRecognizer(), BPJSNumberRecognizer("en")
    assert (first.supported_language, second.supported_language) == ("id", "en")
    assert first.supported_entities == [BPJS]
    # The pattern list is the class's; the context list is new for every instance.
    assert first.patterns is second.patterns is BPJSNumberRecognizer._bpjs_number_patterns
    assert (
        first.context
        == second.context
        == [
            "bpjs",
            "social security",
            "jaminan sosial",
            "bpjs kesehatan",
        ]
    )
    assert first.context is not second.context
    [pattern] = first.patterns
    assert (pattern.name, pattern.regex, pattern.score) == ("BPJS_NUMBER", r"\b\d{13}\b", 0.01)


def test_bpjs_number_recognizer_subclass_supplies_its_patterns():
    narrow = [Pattern("BPJS_NUMBER", r"\b0\d{12}\b", 0.2)]
    Narrow = type("Narrow", (BPJSNumberRecognizer,), {"_bpjs_number_patterns": narrow})
    assert Narrow().patterns is narrow


@pytest.mark.parametrize(
    "text, expected",
    [
        (NUMBER, [(NUMBER, 0)]),
        (f"BPJS: {NUMBER}-7", [(NUMBER, 6)]),
        (f"({NUMBER}).", [(NUMBER, 1)]),
        ("\u0661" * 13, [("\u0661" * 13, 0)]),
        ("123456789012", []),
        ("12345678901234", []),
        (f"{NUMBER}x", []),
        (f"_{NUMBER}", []),
        ("1234567 890123", []),
    ],
)
def test_bpjs_number_recognizer_matches(findings, text, expected):
    assert findings(BPJSNumberRecognizer(), text) == [
        (BPJS, m, start, 0.01) for m, start in expected
    ]


def test_bpjs_number_recognizer_through_analyzer_engine(analyzer_for, rows):
    engine = analyzer_for(BPJSNumberRecognizer())
    # Alone the score stays far below the analyzer's threshold; a context word lifts it.
    assert engine.analyze(f"nomor {NUMBER}", language="id", score_threshold=0.46) == []
    text = f"kartu bpjs {NUMBER}"
    assert rows(engine.analyze(text, language="id", score_threshold=0.3), text) == [
        (BPJS, NUMBER, 11, pytest.approx(0.4))
    ]
