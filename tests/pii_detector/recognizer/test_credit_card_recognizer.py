import inspect

import pytest
from presidio_analyzer import Pattern, RecognizerResult
from presidio_analyzer.predefined_recognizers import CreditCardRecognizer as FrameworkRecognizer

import mivo_privacy.pii_detector.recognizer.credit_card_recognizer as module
from mivo_privacy.pii_detector.recognizer.credit_card_recognizer import CreditCardRecognizer

DEFAULT_CONTEXT = [
    "kartu kredit", "credit card", "cc", "visa", "mastercard", "amex", "cvv", "expiry", "exp",
    "valid thru", "nomor kartu", "card number", "debit card",
]  # fmt: skip
VISA = "4111111111111111"  # passes the Luhn check


def test_credit_card_recognizer_construction():
    recognizer = CreditCardRecognizer()
    assert recognizer.supported_language == "id"
    assert recognizer.supported_entities == ["CREDIT_CARD"]
    assert CreditCardRecognizer.DEFAULT_CONTEXT == DEFAULT_CONTEXT
    framework_terms = {term.strip().lower() for term in FrameworkRecognizer.CONTEXT}
    assert len(recognizer.context) == len(set(recognizer.context))
    assert set(recognizer.context) == framework_terms | set(DEFAULT_CONTEXT)
    assert all(pattern.score <= 0.2 for pattern in recognizer.patterns)
    # The framework's own pattern objects are capped in place, not copied.
    assert recognizer.patterns[0] is FrameworkRecognizer.PATTERNS[0]
    assert CreditCardRecognizer.__annotations__ == {"DEFAULT_CONTEXT": module.List[str]}
    assert str(inspect.signature(CreditCardRecognizer.__init__)) == (
        "(self, supported_language: str = 'id', **kwargs)"
    )
    assert CreditCardRecognizer._normalize_context_term("  Kartu KREDIT \t") == "kartu kredit"


@pytest.mark.parametrize(
    "context, expected",
    [
        ([" Visa ", "KARTU KREDIT", "my card"], set(DEFAULT_CONTEXT) | {"my card"}),
        (["CC", "cc ", " cc"], set(DEFAULT_CONTEXT)),
    ],
)
def test_credit_card_recognizer_merges_context(context, expected):
    recognizer = CreditCardRecognizer(context=context)
    assert sorted(recognizer.context) == sorted(expected)


@pytest.mark.parametrize("framework_context", [None, []])
def test_credit_card_recognizer_without_framework_context(framework_context):
    class NoContext(CreditCardRecognizer):
        CONTEXT = framework_context

    assert sorted(NoContext().context) == sorted(DEFAULT_CONTEXT)


def test_credit_card_recognizer_rejects_non_string_context():
    with pytest.raises(AttributeError):
        CreditCardRecognizer(context=["visa", 4])


def test_credit_card_recognizer_caps_pattern_scores():
    low, high, at_cap = 0.1, 0.3, 0.2
    patterns = [Pattern("low", r"\d{16}", low), Pattern("high", r"\d{15}", high),
                Pattern("at cap", r"\d{14}", at_cap)]  # fmt: skip
    recognizer = CreditCardRecognizer(patterns=patterns, supported_language="en")
    assert recognizer.patterns is patterns
    assert [p.score for p in patterns] == [0.1, 0.2, 0.2]
    assert patterns[0].score is low and patterns[2].score is at_cap
    assert recognizer.supported_language == "en"


def test_credit_card_recognizer_passes_unknown_keywords_to_framework():
    with pytest.raises(TypeError):
        CreditCardRecognizer(colour="blue")


class CannedAnalysis(FrameworkRecognizer):
    """Stands between our class and the framework's, to hand back chosen results."""

    def analyze(self, **kwargs):
        self.calls.append(kwargs)
        return self.canned


class Probe(CreditCardRecognizer, CannedAnalysis):
    pass


def test_credit_card_recognizer_caps_results_in_place():
    strong = RecognizerResult("CREDIT_CARD", 0, 16, 1.0)
    weak_score = 0.05
    weak = RecognizerResult("CREDIT_CARD", 20, 36, weak_score)
    probe = Probe()
    probe.canned, probe.calls = [strong, weak], []
    results = probe.analyze(VISA, ["CREDIT_CARD"])
    assert results is probe.canned
    assert (strong.score, weak.score) == (0.2, weak_score) and weak.score is weak_score
    assert probe.calls == [
        {"text": VISA, "entities": ["CREDIT_CARD"], "nlp_artifacts": None, "regex_flags": None}
    ]
    probe.canned = []
    assert probe.analyze("nothing", ["CREDIT_CARD"], None, 26) is probe.canned


def test_credit_card_recognizer_reads_ceiling_at_each_use(monkeypatch, findings):
    recognizer = CreditCardRecognizer()
    assert findings(recognizer, f"kartu {VISA}") == [("CREDIT_CARD", VISA, 6, 0.2)]
    monkeypatch.setattr(module, "CREDIT_CARD_BASE_SCORE", 0.1)
    assert findings(recognizer, f"kartu {VISA}") == [("CREDIT_CARD", VISA, 6, 0.1)]


@pytest.mark.parametrize(
    "text, expected",
    [
        (VISA, [(VISA, 0)]),
        ("4111 1111 1111 1111", [("4111 1111 1111 1111", 0)]),
        ("bayar 4111-1111-1111-1111.", [("4111-1111-1111-1111", 6)]),
        ("4111111111111112", []),  # fails the Luhn check
        ("3201011501900001", []),  # a KTP-shaped run that fails it too
    ],
)
def test_credit_card_recognizer_matches(findings, text, expected):
    assert findings(CreditCardRecognizer(), text) == [
        ("CREDIT_CARD", m, s, 0.2) for m, s in expected
    ]


def test_credit_card_recognizer_through_analyzer_engine(analyzer_for, rows):
    engine = analyzer_for(CreditCardRecognizer("en"))
    # Capped below the threshold by itself; a context term lifts it.
    assert engine.analyze(f"ref {VISA}", language="en", score_threshold=0.46) == []
    text = f"my visa {VISA}"
    assert rows(engine.analyze(text, language="en", score_threshold=0.46), text) == [
        ("CREDIT_CARD", VISA, 8, pytest.approx(0.55))
    ]
