import json
import logging
import types

import pytest
import requests
from remote_servers import Reply

from mivo_privacy.pii_detector.constants import (
    DEFAULT_PROSA_SUPPORTED_PII_ENTITIES,
    PROSA_ENTITY_MAP,
    ProsaNERConstant,
    RecognizerResult,
)
from mivo_privacy.pii_detector.recognizer import prosa_remote_recognizer as prosa
from mivo_privacy.pii_detector.recognizer.prosa_remote_recognizer import ProsaRemoteRecognizer

LOGGER = prosa.__name__
TEXT = "Budi Santoso dari PT Maju bertemu di Jakarta pada 1 Mei 2024 pukul 10.00"


def item(tag, begin, length, **extra):
    return {"begin_offset": begin, "length": length, "type": tag, **extra}


def spans(results):
    return [(r.entity_type, r.start, r.end) for r in results]


def messages(caplog):
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER]


@pytest.fixture
def sent(monkeypatch):
    """Records the keywords of every `requests.post` the recognizer makes (the real post)."""
    calls = []

    def post(url, **kwargs):
        calls.append((url, kwargs))
        return requests.post(url, **kwargs)

    monkeypatch.setattr(
        prosa, "requests", types.SimpleNamespace(post=post, exceptions=requests.exceptions)
    )
    return calls


def test_prosa_remote_recognizer_identity():
    recognizer = ProsaRemoteRecognizer("http://127.0.0.1:1/ner", "key-1")
    assert (recognizer.name, recognizer.version, recognizer.supported_language) == (
        "ProsaRemoteRecognizer",
        "1.0",
        "id",
    )
    assert recognizer.context == []
    assert recognizer.supported_entities_list is DEFAULT_PROSA_SUPPORTED_PII_ENTITIES
    assert recognizer.get_supported_entities() is DEFAULT_PROSA_SUPPORTED_PII_ENTITIES
    assert list(recognizer.headers.items()) == [
        ("Content-Type", "application/json"),
        ("User-Agent", "MIVO-Privacy"),
        ("x-api-key", "key-1"),
    ]
    [step] = recognizer._ProsaRemoteRecognizer__post_processing_fn
    assert step == recognizer._filter_supported_entities

    own = ["PERSON"]
    assert ProsaRemoteRecognizer("u", "k", own).get_supported_entities() is own


def test_prosa_remote_recognizer_request_as_received(service, other_service, sent):
    recognizer = ProsaRemoteRecognizer(service.url("/v2/ner?x=1"), "key-1")
    recognizer.analyze(TEXT, nlp_artifacts=object())
    recognizer.analyze("")
    # The key is read once, at construction; the URL at every call.
    recognizer.prosa_api_key = "key-2"
    recognizer.prosa_api_url = other_service.url()
    recognizer.analyze(" spasi ")

    received = service.received + other_service.received
    assert [(r.method, r.path) for r in received] == [("POST", "/v2/ner?x=1")] * 2 + [
        ("POST", "/ner")
    ]
    assert [json.loads(r.body, object_pairs_hook=list) for r in received] == [
        [("version", "v2"), ("text", text)] for text in (TEXT, "", " spasi ")
    ]
    for r in received:
        assert (r.headers["content-type"], r.headers["user-agent"], r.headers["x-api-key"]) == (
            "application/json",
            "MIVO-Privacy",
            "key-1",
        )
    timeouts = [kwargs["timeout"] for _, kwargs in sent]
    assert timeouts == [100] * 3 and all(type(t) is int for t in timeouts)


@pytest.mark.parametrize(
    "answer, entities, expected",
    [
        ({}, None, []),
        ({"entities": [], "more": []}, None, []),
        # Member order, then list order; no sorting, no de-duplication.
        (
            {
                "b": [item("LOC", 37, 7), item("PER", 0, 12)],
                "a": [item("ORG", 18, 7, score=0.99), item("ORG", 18, 7)],
            },
            None,
            [
                ("LOCATION", 37, 44),
                ("PERSON", 0, 12),
                ("ORGANIZATION", 18, 25),
                ("ORGANIZATION", 18, 25),
            ],
        ),
        # Null offsets drop the item before its other members are read; unknown tags, case included.
        (
            {
                "e": [
                    {"begin_offset": None},
                    item("PER", 0, None),
                    item("per", 0, 4),
                    item("XYZ", 0, 4),
                    item("PER", 0, 0),
                ]
            },
            None,
            [("PERSON", 0, 0)],
        ),
        ({"e": [item("DTE", 50, 10), item("PER", 0, 4)]}, None, [("PERSON", 0, 4)]),
        ({"e": [item("DTE", 50, 10), item("PER", 0, 4)]}, ["DATE_TIME"], [("DATE_TIME", 50, 60)]),
        ({"e": [item("DTE", 50, 10), item("PER", 0, 4)]}, [], []),
        ({"e": [item("ORG", 18, 7)]}, ["ORGANIZATION"], [("ORGANIZATION", 18, 25)]),
        ({"e": [item("ORG", 18, 7)]}, ["ORGANIZATION_NAME"], []),
        (
            {"e": [item(tag, 0, 4) for tag in PROSA_ENTITY_MAP]},
            [str(e) for e in PROSA_ENTITY_MAP.values()],
            [(str(e), 0, 4) for e in PROSA_ENTITY_MAP.values()],
        ),
    ],
)
def test_prosa_remote_recognizer_converts_answer(service, caplog, answer, entities, expected):
    service.reply(Reply(json=answer))
    results = ProsaRemoteRecognizer(service.url(), "k").analyze(TEXT, entities)
    assert spans(results) == expected
    for r in results:
        assert type(r) is RecognizerResult
        assert (r.score, r.analysis_explanation) == (0.5, None)
        assert r.recognition_metadata == {"name": r.entity_type}
    assert messages(caplog) == []


@pytest.mark.parametrize(
    "reply, error",
    [
        (Reply(body=b"<html>gateway</html>"), ValueError),
        (Reply(json={"e": [{"begin_offset": 3, "type": "PER"}]}), KeyError),
        (Reply(json={"e": [{"begin_offset": 3, "length": 2}]}), KeyError),
        (Reply(json=[item("PER", 0, 4)]), AttributeError),
        (Reply(json={"e": [item("PER", "0", 4)]}), TypeError),
    ],
)
def test_prosa_remote_recognizer_malformed_answer_raises(service, caplog, reply, error):
    service.reply(reply)
    with pytest.raises(error):
        ProsaRemoteRecognizer(service.url(), "k").analyze(TEXT)
    assert messages(caplog) == []


# Offsets come from another process: spans that do not fit the text must not reach the anonymizer.
def test_prosa_remote_recognizer_drops_spans_outside_the_text(service, caplog):
    text = "😀 Budi ke Bandung"  # 17 code points, more in UTF-8 bytes
    service.reply(
        Reply(
            json={
                "e": [
                    item("PER", 2, 4),
                    item("LOC", 10, 8),
                    item("PER", 5, -2),
                    item("PER", -1, 3),
                    item("LOC", 10, 7),
                    item("PER", 17, 0),
                ]
            }
        )
    )
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        results = ProsaRemoteRecognizer(service.url(), "k").analyze(text)
    assert spans(results) == [("PERSON", 2, 6), ("LOCATION", 10, 17), ("PERSON", 17, 17)]
    assert messages(caplog) == [
        (
            logging.ERROR,
            f"Prosa API returned a span outside the text: {s}-{e} of {t}, text length 17",
        )
        for t, s, e in [("LOCATION", 10, 18), ("PERSON", 5, 3), ("PERSON", -1, 2)]
    ]


@pytest.mark.parametrize("status", [400, 401, 404, 500, 503])
def test_prosa_remote_recognizer_error_status_is_logged(service, caplog, status):
    service.reply(Reply(status=status, json={"e": [item("PER", 0, 4)]}))
    recognizer = ProsaRemoteRecognizer(service.url(), "k")
    assert recognizer.analyze(TEXT) == []
    assert messages(caplog) == [(logging.ERROR, f"Prosa API returned {status}")]
    # The next call tries again.
    service.reply(Reply(json={"e": [item("PER", 0, 4)]}))
    assert spans(recognizer.analyze(TEXT)) == [("PERSON", 0, 4)]


@pytest.mark.parametrize(
    "endpoint, message",
    [
        ("refused_url", "Failed to connect to Prosa API at {url}"),
        # A time-out while connecting is also a connection error, and reported as one.
        ("stalled_url", "Failed to connect to Prosa API at {url}"),
        ("slow_url", "Request to Prosa API at {url} timed out"),
        (
            "bad_url",
            (
                "Failed to connect to Prosa API at {url} due to unexpected error: "
                "Invalid URL '{url}': No scheme supplied. Perhaps you meant https://{url}?"
            ),
        ),
    ],
)
def test_prosa_remote_recognizer_transport_error_is_logged(
    request, monkeypatch, service, caplog, endpoint, message
):
    monkeypatch.setattr(ProsaNERConstant, "RESPONSE_TIMEOUT", 0.3)
    if endpoint == "slow_url":
        service.reply(Reply(json={"e": [item("PER", 0, 4)]}, delay=1.5))
        url = service.url()
    elif endpoint == "bad_url":
        url = "127.0.0.1/ner"
    else:
        url = request.getfixturevalue(endpoint)
    assert ProsaRemoteRecognizer(url, "k").analyze(TEXT) == []
    assert messages(caplog) == [(logging.ERROR, message.format(url=url))]


def test_prosa_remote_recognizer_other_errors_propagate(monkeypatch, caplog):
    def post(url, **kwargs):
        raise OSError("disk on fire")

    monkeypatch.setattr(
        prosa, "requests", types.SimpleNamespace(post=post, exceptions=requests.exceptions)
    )
    with pytest.raises(OSError, match="disk on fire"):
        ProsaRemoteRecognizer("http://127.0.0.1:1/ner", "k").analyze(TEXT)
    assert messages(caplog) == []


# Redirects would carry the text and the API key to a host nobody configured.
@pytest.mark.parametrize("status", [301, 302, 307, 308])
def test_prosa_remote_recognizer_does_not_follow_redirects(service, other_service, caplog, status):
    service.reply(Reply(status=status, headers={"Location": other_service.url()}, body=b""))
    assert ProsaRemoteRecognizer(service.url(), "secret").analyze(TEXT) == []
    assert messages(caplog) == [(logging.ERROR, f"Prosa API returned {status}")]
    assert len(service.received) == 1
    assert other_service.received == []
