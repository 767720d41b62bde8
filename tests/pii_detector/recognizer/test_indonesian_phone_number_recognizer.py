import pytest

import mivo_privacy.pii_detector.recognizer.indonesian_phone_number_recognizer as module
from mivo_privacy.pii_detector.recognizer.indonesian_phone_number_recognizer import (
    IndonesianPhoneNumberRecognizer,
)

PHONE = "PHONE_NUMBER"
CODES = r"(?:8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8])"


def test_indonesian_phone_number_recognizer_construction():
    first, second = IndonesianPhoneNumberRecognizer("en"), IndonesianPhoneNumberRecognizer("id")
    assert (first.supported_language, second.supported_language) == ("en", "id")
    assert IndonesianPhoneNumberRecognizer().supported_language == "id"
    assert first.supported_entities == [PHONE]
    assert first.patterns is second.patterns
    assert first.patterns is IndonesianPhoneNumberRecognizer._indonesian_phone_number_patterns
    assert first.context == second.context == [
        "phone", "mobile", "cell", "telephone", "tel", "kontak", "nomor", "telepon",
    ]  # fmt: skip
    assert first.context is not second.context
    assert [(p.name, p.score) for p in first.patterns] == [(PHONE, 0.7), (PHONE, 0.7)]
    assert [p.regex for p in first.patterns] == [
        rf"(?<!\w)(?:\+62|0|62){CODES}[0-9]{{7,10}}\b",
        rf"(?<!\w)(?:\+62|0|62)\s?{CODES}\d{{0,2}}[-\s]\d{{3,4}}[-\s]\d{{3,4}}\b",
    ]
    assert module.__doc__.startswith("A custom recognizer to recognize Indonesia phone numbers.")
    assert IndonesianPhoneNumberRecognizer.__init__.__doc__.startswith(
        "Initialize IndonesianPhoneNumberRecognizer."
    )


WHOLE = [
    "081234567890",
    "0812345678",
    "+6281234567890",
    "6281234567890",
    "+62812345678901",
    "0215551234",
    "0812-3456-7890",
    "0812 3456 7890",
    "+62 812 3456 7890",
    "0812-3456 7890",
    "0 812 3456 7890",
    "081 234 567",
    "021 555 1234",
    "0812\t3456\t7890",
    "0812\n3456-7890",
    "0812\u00a03456\u00a07890",
    # digits after the code may be any decimal digits in the separated form
    "0812-\u0663\u0664\u0665\u0666-\u0667\u0668\u0669\u0660",
]

NOTHING = [
    "081234567",
    "08123456789012",
    "+628123456789012",
    "x081234567890",
    "_081234567890",
    "081234567890abc",
    "+62-812-3456-7890",
    "0812--3456-7890",
    "0812.3456.7890",
    "0812 34567 890",
    "(021) 555-1234",
    "021-5551234",
    "0812-3456",
    "+62 81234567890",
    "0801234567890",
    "0411234567",
    "0611234567",
    "0991234567",
    # the compact form takes ASCII digits only after the code
    "0812\u0663\u0664\u0665\u0666\u0667\u0668\u0669\u0660",
]


@pytest.mark.parametrize("text", WHOLE)
def test_indonesian_phone_number_recognizer_finds_whole_number(findings, text):
    assert findings(IndonesianPhoneNumberRecognizer(), text) == [(PHONE, text, 0, 0.7)]


@pytest.mark.parametrize("text", NOTHING)
def test_indonesian_phone_number_recognizer_finds_nothing(findings, text):
    assert findings(IndonesianPhoneNumberRecognizer(), text) == []


@pytest.mark.parametrize(
    "text, expected",
    [
        ("(081234567890)", [("081234567890", 1)]),
        ("Hubungi 081234567890.", [("081234567890", 8)]),
        ("a+6281234567890", [("6281234567890", 2)]),
        ("+62 0812 3456 7890", [("0812 3456 7890", 4)]),
        ("HP 0812-3456-7890 atau 081234567890", [("0812-3456-7890", 3), ("081234567890", 23)]),
    ],
)
def test_indonesian_phone_number_recognizer_spans(findings, text, expected):
    assert findings(IndonesianPhoneNumberRecognizer(), text) == [
        (PHONE, m, s, 0.7) for m, s in expected
    ]


def test_indonesian_phone_number_recognizer_through_analyzer_engine(analyzer_for, rows):
    engine = analyzer_for(IndonesianPhoneNumberRecognizer(), IndonesianPhoneNumberRecognizer("en"))
    text = "Hubungi 0812-3456-7890 besok"
    assert rows(engine.analyze(text, language="id"), text) == [(PHONE, "0812-3456-7890", 8, 0.7)]
    text = "phone 081234567890"
    assert rows(engine.analyze(text, language="en"), text) == [
        (PHONE, "081234567890", 6, pytest.approx(1.0))
    ]
