import pytest

import mivo_privacy.pii_detector.recognizer.organization_name_recognizer as module
from mivo_privacy.pii_detector.recognizer.organization_name_recognizer import (
    OrganizationNameRecognizer,
)

ORGANIZATION = "ORGANIZATION"


def test_organization_name_recognizer_construction():
    first, second = OrganizationNameRecognizer(), OrganizationNameRecognizer("en")
    assert (first.supported_language, second.supported_language) == ("id", "en")
    assert first.supported_entities == [ORGANIZATION]
    assert first.patterns is second.patterns is module._ORGANIZATION_NAME_PATTERNS
    assert first.context is second.context is module._ORGANIZATION_NAME_CONTEXT
    assert first.context == ["organization", "company", "perusahaan", "PT", "CV", "organisasi"]
    [pattern] = first.patterns
    assert (pattern.name, pattern.score) == ("ORGANIZATION (medium)", 0.5)
    assert pattern.regex == (
        r"(?-i:\b(?:PT|CV)\s(?:[A-Z][a-z]+|[A-Z]{2,})(?:\s(?:[A-Z][a-z]+|[A-Z]{2,}))*)"
    )
    assert sorted(n for n in vars(module) if not n.startswith("__")) == sorted(
        ["Pattern", "PatternRecognizer", "Entities", "_ORGANIZATION_NAME_PATTERNS",
         "_ORGANIZATION_NAME_CONTEXT", "OrganizationNameRecognizer"]
    )  # fmt: skip
    assert module.__doc__.startswith(
        "Custom presidio recognizers PII Detector to detect an organization name."
    )
    assert OrganizationNameRecognizer.__doc__.startswith(
        "Recognize organization name using regex pattern.\n\n"
        "Organization names started with PT, CV followed by a space and capitalized words."
    )


def test_organization_name_recognizer_reads_module_constants_at_construction(monkeypatch):
    replacement = ["badan usaha"]
    monkeypatch.setattr(module, "_ORGANIZATION_NAME_CONTEXT", replacement)
    assert OrganizationNameRecognizer().context is replacement
    monkeypatch.delattr(module, "_ORGANIZATION_NAME_PATTERNS")
    with pytest.raises(NameError):
        OrganizationNameRecognizer()


@pytest.mark.parametrize(
    "text, expected",
    [
        ("PT Maju Jaya", [("PT Maju Jaya", 0)]),
        ("CV ABC", [("CV ABC", 0)]),
        ("PT Bank Rakyat Indonesia Tbk", [("PT Bank Rakyat Indonesia Tbk", 0)]),
        ("Kontrak dengan PT Maju Jaya Abadi senilai", [("PT Maju Jaya Abadi", 15)]),
        ("PT Maju jaya", [("PT Maju", 0)]),
        ("PT Maju-Jaya", [("PT Maju", 0)]),
        ("PT Maju123", [("PT Maju", 0)]),
        ("PT McDonald", [("PT Mc", 0)]),
        ("PT ABc", [("PT AB", 0)]),
        ("PT Maju\nJaya", [("PT Maju\nJaya", 0)]),
        ("PT\u00a0Maju", [("PT\u00a0Maju", 0)]),  # any whitespace character
        ("(PT Maju)", [("PT Maju", 1)]),
        # case-sensitive whatever the analysis's flags
        ("pt maju jaya", []),
        ("kontrak dengan pt maju jaya", []),
        ("Pt Maju", []),
        ("PT maju", []),
        ("PT A", []),
        ("PTMaju", []),
        ("PT  Maju", []),
        ("SPT Maju", []),
        ("_PT Maju", []),
        ("PT \u00c9lan", []),  # the letter classes are ASCII only
    ],
)
def test_organization_name_recognizer_matches(findings, text, expected):
    assert findings(OrganizationNameRecognizer(), text) == [
        (ORGANIZATION, m, s, 0.5) for m, s in expected
    ]


def test_organization_name_recognizer_through_analyzer_engine(analyzer_for, rows):
    engine = analyzer_for(OrganizationNameRecognizer())
    text = "Kontrak dengan PT Maju Jaya Abadi senilai"
    assert rows(engine.analyze(text, language="id"), text) == [
        (ORGANIZATION, "PT Maju Jaya Abadi", 15, 0.5)
    ]
    text = "perusahaan CV Sinar Terang"
    [result] = engine.analyze(text, language="id")
    assert result.score == pytest.approx(0.85)
