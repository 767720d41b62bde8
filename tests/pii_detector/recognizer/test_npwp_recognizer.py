import pytest

import mivo_privacy.pii_detector.recognizer.npwp_recognizer as module
from mivo_privacy.pii_detector.recognizer.npwp_recognizer import NPWPRecognizer

NPWP = "ID_NPWP"
NUMBER = "01.234.567.8-901.234"


def test_npwp_recognizer_construction():
    first, second = NPWPRecognizer(), NPWPRecognizer(supported_language="en")
    assert (first.supported_language, second.supported_language) == ("id", "en")
    assert first.supported_entities == [NPWP]
    assert first.patterns is second.patterns is module._NPWP_PATTERNS
    assert first.context is second.context is module._NPWP_CONTEXT
    assert first.context == ["npwp", "pajak", "nomor pokok wajib pajak"]
    [pattern] = first.patterns
    assert (pattern.name, pattern.score) == ("NPWP (medium)", 0.5)
    assert pattern.regex == r"(\b[\d]{2}[.][\d]{3}[.][\d]{3}[.][\d][-][\d]{3}[.][\d]{3}\b)"


@pytest.mark.parametrize(
    "text, expected",
    [
        (NUMBER, [(NUMBER, 0)]),
        (f"NPWP {NUMBER}.", [(NUMBER, 5)]),
        (f"{NUMBER}, lalu", [(NUMBER, 0)]),
        (f"({NUMBER})", [(NUMBER, 1)]),
        # any decimal digits, Arabic-Indic included
        ("\u0660\u0661.234.567.8-901.234", [("\u0660\u0661.234.567.8-901.234", 0)]),
        ("01.234.5678-9.01.234", []),  # hyphen after the eighth digit
        ("012345678901234", []),
        ("01.234.567.8 - 901.234", []),
        ("01.234.567.8.901.234", []),
        ("001.234.567.8-901.234", []),
        ("01.234.567.8-901.2345", []),
        (f"{NUMBER}x", []),
        (f"{NUMBER}_", []),
        (f"{NUMBER}5", []),
        (f"x{NUMBER}", []),
    ],
)
def test_npwp_recognizer_matches(findings, text, expected):
    assert findings(NPWPRecognizer(), text) == [(NPWP, m, start, 0.5) for m, start in expected]


def test_npwp_recognizer_through_analyzer_engine(analyzer_for, rows):
    engine = analyzer_for(NPWPRecognizer())
    text = f"Nomor {NUMBER} terdaftar"
    assert rows(engine.analyze(text, language="id"), text) == [(NPWP, NUMBER, 6, 0.5)]
    text = f"npwp: {NUMBER}"
    [result] = engine.analyze(text, language="id")
    assert result.score == pytest.approx(0.85)
