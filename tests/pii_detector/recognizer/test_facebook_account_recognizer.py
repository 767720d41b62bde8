import pytest

import mivo_privacy.pii_detector.recognizer.facebook_account_recognizer as module
from mivo_privacy.pii_detector.recognizer.facebook_account_recognizer import (
    FacebookAccountRecognizer,
)

FACEBOOK = "FACEBOOK_ACCOUNT"


def test_facebook_account_recognizer_construction():
    first, second = FacebookAccountRecognizer(), FacebookAccountRecognizer("en")
    assert (first.supported_language, second.supported_language) == ("id", "en")
    assert first.supported_entities == [FACEBOOK]
    assert first.patterns is second.patterns is FacebookAccountRecognizer._facebook_account_patterns
    assert first.context == second.context == ["facebook", "fb"]
    assert first.context is not second.context
    [pattern] = first.patterns
    assert (pattern.name, pattern.score) == (FACEBOOK, 0.8)
    assert pattern.regex == r"(?:https?://)?(?:www\.)?facebook\.com/([a-zA-Z0-9\.]+)"
    assert module.__doc__.startswith("A custom recognizer class for facebook account recognizer.")
    assert FacebookAccountRecognizer.__doc__ == "Recognize Facebook account."


@pytest.mark.parametrize(
    "text, expected",
    [
        ("https://www.facebook.com/budi.santoso", [("https://www.facebook.com/budi.santoso", 0)]),
        ("lihat facebook.com/budi", [("facebook.com/budi", 6)]),
        (
            "https://www.facebook.com/profile.php?id=42",
            [("https://www.facebook.com/profile.php", 0)],
        ),
        ("facebook.com/budi_santoso", [("facebook.com/budi", 0)]),
        ("facebook.com/budi/photos", [("facebook.com/budi", 0)]),
        ("facebook.com/budi-santoso", [("facebook.com/budi", 0)]),
        ("akun saya facebook.com/budi.", [("facebook.com/budi.", 10)]),
        ("https://m.facebook.com/budi", [("facebook.com/budi", 10)]),
        ("ftp://facebook.com/budi", [("facebook.com/budi", 6)]),
        ("notfacebook.com/budi", [("facebook.com/budi", 3)]),
        ("facebook.com/jos\u00e9", [("facebook.com/jos", 0)]),
        ("HTTPS://WWW.FACEBOOK.COM/BUDI.SANTOSO", [("HTTPS://WWW.FACEBOOK.COM/BUDI.SANTOSO", 0)]),
        ("facebook.com/", []),
        ("facebook.com/ budi", []),
        ("fb.com/budi", []),
        ("facebookXcom/budi", []),
    ],
)
def test_facebook_account_recognizer_matches(findings, text, expected):
    assert findings(FacebookAccountRecognizer(), text) == [
        (FACEBOOK, m, s, 0.8) for m, s in expected
    ]


def test_facebook_account_recognizer_through_analyzer_engine(analyzer_for, rows):
    engine = analyzer_for(FacebookAccountRecognizer("en"))
    text = "follow https://facebook.com/budi.santoso now"
    assert rows(engine.analyze(text, language="en"), text) == [
        (FACEBOOK, "https://facebook.com/budi.santoso", 7, 0.8)
    ]
