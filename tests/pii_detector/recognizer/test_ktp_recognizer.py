import inspect

import pytest

import mivo_privacy.pii_detector.recognizer.ktp_recognizer as module
from mivo_privacy.pii_detector.constants import Entities
from mivo_privacy.pii_detector.recognizer.ktp_recognizer import KTPRecognizer

KTP = "ID_KTP"
# region 320101, day 15, month 01, year 90, sequence 0001
NIK = "3201011501900001"


def nik(day: str = "15", month: str = "01") -> str:
    return f"320101{day}{month}900001"


def test_ktp_recognizer_construction():
    default, by_position, by_keyword = (
        KTPRecognizer(),
        KTPRecognizer("en"),
        KTPRecognizer(supported_language="en"),
    )
    assert (default.supported_language, by_position.supported_language) == ("id", "en")
    assert by_keyword.supported_language == "en"
    assert default.supported_entities == [KTP] == [Entities.KTP]
    assert (
        str(inspect.signature(KTPRecognizer.__init__)) == "(self, supported_language: str = 'id')"
    )
    # One pattern list and one context list for every instance: the module constants.
    assert default.patterns is by_keyword.patterns is module._KTP_REGEX_PATTERNS
    assert default.context is by_keyword.context is module._KTP_CONTEXT
    assert default.context == [
        "ktp",
        "kartu tanda penduduk",
        "nik",
        "nomor induk kependudukan",
        "KTP",
    ]
    [pattern] = default.patterns
    assert (pattern.name, pattern.score) == ("KTP (medium)", 0.5)
    assert pattern.regex == (
        r"(\b\d{6}([04][1-9]|[1256][0-9]|[37][01])(0[1-9]|1[0-2])\d{2}\d{4})(?![a-zA-Z0-9])"
    )


@pytest.mark.parametrize(
    "text, expected",
    [
        (NIK, [(NIK, 0)]),
        (nik(day="45"), [(nik(day="45"), 0)]),  # women: day plus 40
        (nik(day="71", month="12"), [(nik(day="71", month="12"), 0)]),
        (nik(day="31", month="02"), [(nik(day="31", month="02"), 0)]),  # not checked per month
        (f"NIK {NIK}.", [(NIK, 4)]),
        (f"({NIK})", [(NIK, 1)]),
        (f"{NIK}_", [(NIK, 0)]),  # the look-ahead only refuses ASCII letters and digits
        (f"{NIK}é", [(NIK, 0)]),
        (
            "\u0663\u0662\u0660\u0661\u0660\u0661"
            + "1501"
            + "\u0669\u0660\u0660\u0660\u0660\u0661",
            [
                (
                    "\u0663\u0662\u0660\u0661\u0660\u0661"
                    + "1501"
                    + "\u0669\u0660\u0660\u0660\u0660\u0661",
                    0,
                )
            ],
        ),
        (nik(day="00"), []),
        (nik(day="32"), []),
        (nik(day="40"), []),
        (nik(day="72"), []),
        (nik(month="00"), []),
        (nik(month="13"), []),
        (NIK + "1", []),  # seventeen digits
        ("1" + NIK, []),
        (f"x{NIK}", []),
        (f"{NIK}x", []),
        (f"_{NIK}", []),
        (f"é{NIK}", []),
        ("3201-0115-0190-0001", []),
        # day and month must be ASCII digits
        ("".join(chr(ord(c) + 0xFEE0) for c in NIK), []),
    ],
)
def test_ktp_recognizer_matches(findings, text, expected):
    assert findings(KTPRecognizer(), text) == [(KTP, m, start, 0.5) for m, start in expected]


def test_ktp_recognizer_through_analyzer_engine(analyzer_for, rows):
    engine = analyzer_for(KTPRecognizer(), KTPRecognizer("en"))
    text = f"Pemilik {NIK} tinggal di Bandung"
    assert rows(engine.analyze(text, language="id"), text) == [(KTP, NIK, 8, 0.5)]
    # A context word next to the number raises the score.
    text = f"ktp saya {NIK}"
    [result] = engine.analyze(text, language="en")
    assert (text[result.start : result.end], result.score) == (NIK, pytest.approx(0.85))
    assert engine.analyze(f"Pemilik {NIK}", language="id", score_threshold=0.6) == []
