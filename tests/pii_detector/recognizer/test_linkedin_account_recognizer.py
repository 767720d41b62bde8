import pytest

import mivo_privacy.pii_detector.recognizer.linkedin_account_recognizer as module
from mivo_privacy.pii_detector.recognizer.linkedin_account_recognizer import (
    LinkedinAccountRecognizer,
)

LINKEDIN = "LINKEDIN_ACCOUNT"


def test_linkedin_account_recognizer_construction():
    first, second = LinkedinAccountRecognizer(), LinkedinAccountRecognizer("en")
    assert (first.supported_language, second.supported_language) == ("id", "en")
    assert first.supported_entities == [LINKEDIN]
    assert first.patterns is second.patterns is LinkedinAccountRecognizer._linkedin_account_patterns
    assert first.context == second.context == ["linkedin"]
    assert first.context is not second.context
    [pattern] = first.patterns
    assert (pattern.name, pattern.score) == (LINKEDIN, 0.8)
    assert pattern.regex == r"(?:https?://)?(?:www\.)?linkedin\.com/(?:in|en)/([a-zA-Z0-9-]+)"
    assert module.__doc__.startswith("A custom recognizer class to detect LinkedIn account.")
    assert LinkedinAccountRecognizer.__init__.__doc__.startswith(
        "Initialize LinkedInAccountRecognizer."
    )


@pytest.mark.parametrize(
    "text, expected",
    [
        (
            "https://www.linkedin.com/in/budi-santoso/",
            [("https://www.linkedin.com/in/budi-santoso", 0)],
        ),
        ("linkedin.com/en/budi", [("linkedin.com/en/budi", 0)]),
        ("https://id.linkedin.com/in/budi", [("linkedin.com/in/budi", 11)]),
        ("linkedin.com/in/budi.santoso", [("linkedin.com/in/budi", 0)]),
        ("linkedin.com/in/budi_santoso", [("linkedin.com/in/budi", 0)]),
        ("linkedin.com/in/---", [("linkedin.com/in/---", 0)]),
        ("linkedin.com/in/jos\u00e9", [("linkedin.com/in/jos", 0)]),
        ("HTTPS://WWW.LINKEDIN.COM/IN/BUDI", [("HTTPS://WWW.LINKEDIN.COM/IN/BUDI", 0)]),
        ("https://www.linkedin.com/company/corvane", []),
        ("linkedin.com/in/", []),
        ("linkedin.com/in/ budi", []),
        ("linkedin.com/budi", []),
    ],
)
def test_linkedin_account_recognizer_matches(findings, text, expected):
    assert findings(LinkedinAccountRecognizer(), text) == [
        (LINKEDIN, m, s, 0.8) for m, s in expected
    ]


def test_linkedin_account_recognizer_through_analyzer_engine(analyzer_for, rows):
    engine = analyzer_for(LinkedinAccountRecognizer())
    text = "Profil: https://www.linkedin.com/in/budi-santoso."
    assert rows(engine.analyze(text, language="id"), text) == [
        (LINKEDIN, "https://www.linkedin.com/in/budi-santoso", 8, 0.8)
    ]
    # The site name is itself a context word once the tokenizer splits the address.
    text = "Profil: linkedin.com/in/budi-santoso."
    assert rows(engine.analyze(text, language="id"), text) == [
        (LINKEDIN, "linkedin.com/in/budi-santoso", 8, pytest.approx(1.0))
    ]
