import pytest

import mivo_privacy.pii_detector.recognizer.corvane_employee_id_recognizer as module
from mivo_privacy.pii_detector.recognizer.corvane_employee_id_recognizer import (
    CorvaneEmployeeIdRecognizer,
)

EMPLOYEE_ID = "EMPLOYEE_ID"


def test_corvane_employee_id_recognizer_construction():
    first, second = CorvaneEmployeeIdRecognizer(), CorvaneEmployeeIdRecognizer("en")
    assert (first.supported_language, second.supported_language) == ("id", "en")
    assert first.supported_entities == [EMPLOYEE_ID]
    assert first.patterns is second.patterns is module._CORVANE_EMPLOYEE_ID_PATTERNS
    assert first.context is second.context is module._CORVANE_EMPLOYEE_ID_CONTEXT
    assert first.context == [
        "id karyawan", "employee id", "employee number", "employee identifier", "identifikasi",
        "nomor identifikasi", "karyawan", "employee", "nik",
    ]  # fmt: skip
    [pattern] = first.patterns
    assert (pattern.name, pattern.regex, pattern.score) == ("Employee ID (low)", r"\b0\d{7}\b", 0.5)
    assert CorvaneEmployeeIdRecognizer.__doc__ == (
        "Recognize Corvane Employee ID using regex pattern.\n\n"
        "Corvane Employee ID contains 8 digits of numeric characters."
    )


@pytest.mark.parametrize(
    "text, expected",
    [
        ("01234567", [("01234567", 0)]),
        ("NIK karyawan: 01234567", [("01234567", 14)]),
        ("id: 01234567.", [("01234567", 4)]),
        ("(01234567)", [("01234567", 1)]),
        (
            "0\u0661\u0662\u0663\u0664\u0665\u0666\u0667",
            [("0\u0661\u0662\u0663\u0664\u0665\u0666\u0667", 0)],
        ),
        ("\u0660" + "1234567", []),  # only an ASCII 0 opens the number
        ("012345678", []),
        ("11234567", []),
        ("x01234567", []),
        ("01234567x", []),
        ("_01234567", []),
        ("01234567_", []),
        ("0123-4567", []),
        ("0123 4567", []),
    ],
)
def test_corvane_employee_id_recognizer_matches(findings, text, expected):
    assert findings(CorvaneEmployeeIdRecognizer(), text) == [
        (EMPLOYEE_ID, m, s, 0.5) for m, s in expected
    ]


def test_corvane_employee_id_recognizer_through_analyzer_engine(analyzer_for, rows):
    engine = analyzer_for(CorvaneEmployeeIdRecognizer())
    text = "Nomor 01234567 aktif"
    assert rows(engine.analyze(text, language="id"), text) == [(EMPLOYEE_ID, "01234567", 6, 0.5)]
    text = "NIK karyawan: 01234567"
    [result] = engine.analyze(text, language="id")
    assert result.score == pytest.approx(0.85)
