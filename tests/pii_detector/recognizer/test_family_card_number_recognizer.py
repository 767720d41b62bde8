import pytest

from mivo_privacy.pii_detector.recognizer.family_card_number_recognizer import (
    FamilyCardNumberRecognizer,
)
from mivo_privacy.pii_detector.recognizer.ktp_recognizer import KTPRecognizer

FAMILY_CARD = "FAMILY_CARD_NUMBER"
NUMBER = "3201011501900001"


def test_family_card_number_recognizer_construction():
    first, second = (
        FamilyCardNumberRecognizer(),
        FamilyCardNumberRecognizer(supported_language="en"),
    )
    assert (first.supported_language, second.supported_language) == ("id", "en")
    assert first.supported_entities == [FAMILY_CARD]
    assert (
        first.patterns is second.patterns is FamilyCardNumberRecognizer._family_card_number_patterns
    )
    assert first.context == [
        "family card",
        "kartu keluarga",
        "kk",
        "KK",
        "Kartu Keluarga",
        "Nomor KK",
    ]
    assert first.context is not second.context
    [pattern] = first.patterns
    assert (pattern.name, pattern.regex, pattern.score) == (
        "FAMILY_CARD_NUMBER",
        r"\b\d{16}\b",
        0.1,
    )


@pytest.mark.parametrize(
    "text, expected",
    [
        (NUMBER, [(NUMBER, 0)]),
        (f"KK {NUMBER}.", [(NUMBER, 3)]),
        ("\uff11" * 16, [("\uff11" * 16, 0)]),
        ("1" * 15, []),
        ("1" * 17, []),
        (f"{NUMBER}_", []),
        (f"x{NUMBER}", []),
        ("3201-0115-0190-0001", []),
    ],
)
def test_family_card_number_recognizer_matches(findings, text, expected):
    assert findings(FamilyCardNumberRecognizer(), text) == [
        (FAMILY_CARD, m, start, 0.1) for m, start in expected
    ]


@pytest.mark.parametrize(
    "number, ktp, family_card",
    [
        ("3201011501900001", True, True),
        ("3201014501900001", True, True),
        ("3201010001900001", False, True),
        ("3201013201900001", False, True),
        ("3201017201900001", False, True),
        ("3201011513900001", False, True),
        ("".join(chr(ord(c) + 0xFEE0) for c in "3201011501900001"), False, True),
        ("3201011501900001_", True, False),
        ("_3201011501900001", False, False),
    ],
)
def test_family_card_number_recognizer_beside_ktp(findings, number, ktp, family_card):
    # Neither recognizer resolves the overlap: each reports the run by its own rule.
    text = f"nomor {number} ya"
    assert bool(findings(KTPRecognizer(), text)) is ktp
    assert bool(findings(FamilyCardNumberRecognizer(), text)) is family_card


def test_family_card_number_recognizer_through_analyzer_engine(analyzer_for, rows):
    engine = analyzer_for(FamilyCardNumberRecognizer(), KTPRecognizer())
    text = f"nomor kk {NUMBER}"
    assert rows(engine.analyze(text, language="id"), text) == [
        ("FAMILY_CARD_NUMBER", NUMBER, 9, pytest.approx(0.45)),
        ("ID_KTP", NUMBER, 9, 0.5),
    ]
