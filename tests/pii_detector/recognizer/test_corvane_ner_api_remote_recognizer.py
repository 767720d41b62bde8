import asyncio
import gc
import inspect
import logging
import ssl
import threading
import time
import types
import weakref

import httpx
import pytest
import requests
from forking import in_forked_child
from remote_servers import CLIENT_COMMON_NAME, Reply

from mivo_privacy.pii_detector.constants import MIVO_PRIVACY_ENTITIES, RecognizerResult
from mivo_privacy.pii_detector.recognizer import corvane_ner_api_remote_recognizer as corvane
from mivo_privacy.pii_detector.recognizer.corvane_ner_api_remote_recognizer import (
    CorvaneNerApiRemoteRecognizer,
    CorvaneNerApiRemoteRecognizerAsync,
)

LOGGER = corvane.__name__
MTLS_MESSAGE = (
    "Both 'client_cert_path' and 'client_key_path' must be provided together for mTLS "
    "authentication."
)
# httpx 0.28 still takes `cert=` but warns about it.
pytestmark = pytest.mark.filterwarnings("ignore:`cert=...` is deprecated:DeprecationWarning")


def entity(entity_type="PERSON", start=0, end=4, score=0.9, **extra):
    return {"entity_type": entity_type, "start": start, "end": end, "score": score, **extra}


def spans(results):
    return [(r.entity_type, r.start, r.end, r.score) for r in results]


def error_messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


class Kind:
    """The synchronous or the asynchronous recognizer, behind one calling convention."""

    def __init__(self, name):
        self.name = name
        self.cls = (
            CorvaneNerApiRemoteRecognizer if name == "sync" else CorvaneNerApiRemoteRecognizerAsync
        )
        self.http_error = requests.HTTPError if name == "sync" else httpx.HTTPStatusError

    def analyze(self, recognizer, text, entities=None, nlp_artifacts=None):
        if self.name == "sync":
            return recognizer.analyze(text, entities, nlp_artifacts)

        async def run():
            async with recognizer:
                return await recognizer.analyze(text, entities, nlp_artifacts)

        return asyncio.run(run())


@pytest.fixture(params=["sync", "async"])
def kind(request):
    return Kind(request.param)


# --- construction ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "cls, extra",
    [
        (CorvaneNerApiRemoteRecognizer, {"api_timeout": 60.0}),
        (
            CorvaneNerApiRemoteRecognizerAsync,
            {
                "api_timeout": 60.0,
                "api_connect_timeout": 10.0,
                "max_connections": 10,
                "max_keepalive_connections": 5,
                "keepalive_expiry": 30.0,
                "_client_cert_path": None,
                "_client_key_path": None,
                "_ca_cert_path": None,
                "_client": None,
                "_client_loop": None,
            },
        ),
    ],
)
def test_corvane_ner_api_remote_recognizer_defaults(cls, extra):
    first, second = cls("http://127.0.0.1:1/ner"), cls("http://127.0.0.1:1/ner", [], {})
    assert (first.name, first.version, first.supported_language) == (cls.__name__, "0.1.0", "en")
    assert first.api_endpoint == "http://127.0.0.1:1/ner"
    assert {name: getattr(first, name) for name in extra} == extra
    for r in (first, second):
        assert r.get_supported_entities() == list(MIVO_PRIVACY_ENTITIES)
        assert r.api_headers == {}
    assert first.get_supported_entities() is not second.get_supported_entities()
    assert first.api_headers is not second.api_headers

    headers, entities = {"x-api-key": "k"}, ["PERSON"]
    given = cls("u", entities, headers, supported_language="id")
    assert given.api_headers is headers
    assert given.get_supported_entities() is entities
    assert given.supported_language == "id"


def test_corvane_ner_api_remote_recognizer_async_methods_are_native_coroutines():
    recognizer = CorvaneNerApiRemoteRecognizerAsync("http://127.0.0.1:1/ner")
    for name in ("_get_client", "close", "analyze", "__aenter__", "__aexit__"):
        assert inspect.iscoroutinefunction(getattr(CorvaneNerApiRemoteRecognizerAsync, name))
        assert asyncio.iscoroutinefunction(getattr(recognizer, name))
    # The body starts at the first send: no running loop is needed to make the coroutine.
    pending = recognizer.analyze("text")
    assert asyncio.iscoroutine(pending)
    pending.close()
    assert recognizer._client is None


@pytest.mark.parametrize(
    "cert, key, accepted",
    [
        (None, None, True),
        ("c.pem", "k.pem", True),
        ("", "", True),
        ("", None, True),
        ("c.pem", None, False),
        (None, "k.pem", False),
        # An empty path counts as missing: the certificate would otherwise be dropped silently.
        ("c.pem", "", False),
        ("", "k.pem", False),
    ],
)
def test_corvane_ner_api_remote_recognizer_async_cert_and_key_go_together(cert, key, accepted):
    def build():
        return CorvaneNerApiRemoteRecognizerAsync(
            "https://127.0.0.1:1/ner", client_cert_path=cert, client_key_path=key
        )

    if accepted:
        recognizer = build()
        assert (recognizer._client_cert_path, recognizer._client_key_path) == (cert, key)
    else:
        with pytest.raises(ValueError) as error:
            build()
        assert str(error.value) == MTLS_MESSAGE


# --- the request as the service receives it ----------------------------------------------------


@pytest.mark.parametrize(
    "api_headers, sent",
    [
        (None, {}),
        ({}, {}),
        ({"x-api-key": "secret", "X-Tenant": "mivo"}, {"x-api-key": "secret", "x-tenant": "mivo"}),
    ],
)
def test_corvane_ner_api_remote_recognizer_request_as_received(kind, service, api_headers, sent):
    url = service.url("/v1/ner?tenant=a")
    recognizer = kind.cls(url, api_headers=api_headers)
    text = "  Budi Santoso\ttinggal di Jakarta 😀 \n"
    kind.analyze(recognizer, text, ["PERSON"], nlp_artifacts=object())
    kind.analyze(recognizer, text)

    first, second = service.received
    for received in (first, second):
        assert (received.method, received.path) == ("POST", "/v1/ner?tenant=a")
        assert received.json == {"text": text}
        assert received.headers["content-type"] == "application/json"
        assert {k: received.headers.get(k) for k in ("x-api-key", "x-tenant")} == {
            "x-api-key": sent.get("x-api-key"),
            "x-tenant": sent.get("x-tenant"),
        }
    # Neither the requested entities nor the NLP artifacts change what is sent.
    assert first.body == second.body


def test_corvane_ner_api_remote_recognizer_lone_surrogates(kind, service):
    # Text decoded with surrogateescape. requests escapes surrogates in its JSON, which the
    # service reads back as they were; httpx writes UTF-8 unescaped, which cannot hold them, so
    # the asynchronous recognizer sends U+FFFD in their place, one for one.
    text = "\udcffBudi\udc80 tinggal di Jakarta \udcff"

    def found(received):
        start = received.json["text"].index("Budi")
        return Reply(json={"entities": [entity("PERSON", start, start + 4)]})

    service.reply(found)
    results = kind.analyze(kind.cls(service.url()), text)
    assert [(r.entity_type, text[r.start : r.end]) for r in results] == [("PERSON", "Budi")]
    [received] = service.received
    replaced = "\ufffdBudi\ufffd tinggal di Jakarta \ufffd"
    assert received.json["text"] == (text if kind.name == "sync" else replaced)


def test_corvane_ner_api_remote_recognizer_uses_the_callers_header_mapping(kind, service):
    headers = {"x-api-key": "old"}
    recognizer = kind.cls(service.url(), api_headers=headers)
    headers["x-api-key"] = "rotated"
    kind.analyze(recognizer, "Budi")
    assert service.received[0].headers["x-api-key"] == "rotated"


# --- conversion of answers ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "answer, entities, expected",
    [
        ({}, None, []),
        ({"entities": [], "model": "x"}, None, []),
        (
            {
                "entities": [
                    entity(score=1, confidence=0.1, label="X"),
                    entity("LOCATION", 8, 15, 0.7),
                ]
            },
            None,
            [("PERSON", 0, 4, 1), ("LOCATION", 8, 15, 0.7)],
        ),
        # Types outside the package's list come back unless the caller filters them out.
        ({"entities": [entity("SPACESHIP", 0, 4, 0.5)]}, [], [("SPACESHIP", 0, 4, 0.5)]),
        (
            {"entities": [entity("LOCATION", 8, 15), entity("PERSON"), entity("SPACESHIP")]},
            ["PERSON", "ID_KTP"],
            [("PERSON", 0, 4, 0.9)],
        ),
    ],
)
def test_corvane_ner_api_remote_recognizer_converts_answer(
    kind, service, caplog, answer, entities, expected
):
    service.reply(Reply(json=answer))
    results = kind.analyze(kind.cls(service.url()), "Budi di Jakarta", entities)
    assert spans(results) == expected
    assert all(type(r) is RecognizerResult for r in results)
    assert [type(r.score) for r in results] == [type(e[3]) for e in expected]
    for r in results:
        assert r.recognition_metadata == {"name": r.entity_type}
        explanation = r.analysis_explanation
        assert explanation.recognizer == kind.cls.__name__
        assert explanation.original_score == r.score
        assert explanation.textual_explanation == (
            f"Identified as {r.entity_type} by {kind.cls.__name__}'s Named Entity Recognition"
        )
    assert error_messages(caplog) == []


@pytest.mark.parametrize(
    "items, entities, expected, logged",
    [
        (
            [entity(), {"entity_type": "PERSON", "start": 5, "end": 8}, entity("LOCATION", 8, 15)],
            None,
            [("PERSON", 0, 4, 0.9), ("LOCATION", 8, 15, 0.9)],
            ["'score'"],
        ),
        # The first missing member in reading order is named.
        ([{"entity_type": "PERSON", "end": 4}], None, [], ["'start'"]),
        # A filtered-out type is dropped silently; a missing type is reported.
        (
            [entity("LOCATION", 8, 15), {"start": 0, "end": 4, "score": 0.9}],
            ["PERSON"],
            [],
            ["'entity_type'"],
        ),
    ],
)
def test_corvane_ner_api_remote_recognizer_logs_and_skips_incomplete_entities(
    kind, service, caplog, items, entities, expected, logged
):
    service.reply(Reply(json={"entities": items}))
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        results = kind.analyze(kind.cls(service.url()), "Budi di Jakarta", entities)
    assert spans(results) == expected
    assert error_messages(caplog) == [f"Error processing entity: {name}" for name in logged]


@pytest.mark.parametrize(
    "reply, error",
    [
        (Reply(json={"entities": None}), TypeError),
        (Reply(json={"entities": 3}), TypeError),
        (Reply(json={"entities": ["PERSON"]}), TypeError),
        (Reply(json=[entity()]), AttributeError),
        (Reply(body=b"<html>not json</html>"), ValueError),
    ],
)
def test_corvane_ner_api_remote_recognizer_malformed_answer_raises(
    kind, service, caplog, reply, error
):
    service.reply(reply)
    with pytest.raises(error):
        kind.analyze(kind.cls(service.url()), "Budi")
    assert error_messages(caplog) == []


# Offsets come from another process: spans that do not fit the text must not reach the anonymizer.
def test_corvane_ner_api_remote_recognizer_drops_spans_outside_the_text(kind, service, caplog):
    text = "😀 Budi di Jakarta"  # 17 code points, more in UTF-8 bytes
    service.reply(
        Reply(
            json={
                "entities": [
                    entity("PERSON", 2, 6),
                    entity("LOCATION", 10, 18),
                    entity("PERSON", 9, 7),
                    entity("PERSON", -1, 3),
                    entity("LOCATION", 10, 17),
                    entity("PERSON", 17, 17),
                ]
            }
        )
    )
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        results = kind.analyze(kind.cls(service.url()), text)
    assert [(r.start, r.end) for r in results] == [(2, 6), (10, 17), (17, 17)]
    assert error_messages(caplog) == [
        f"Error processing entity: span {s}-{e} of {t} lies outside the text of length 17"
        for t, s, e in [("LOCATION", 10, 18), ("PERSON", 9, 7), ("PERSON", -1, 3)]
    ]


class Unmeasurable(str):
    def __len__(self):
        raise LookupError("no length")


def test_corvane_ner_api_remote_recognizer_text_length_error_passes_through(kind, service):
    service.reply(Reply(json={"entities": [entity("PERSON", 0, 4)]}))
    with pytest.raises(LookupError, match="^no length$"):
        kind.analyze(kind.cls(service.url()), Unmeasurable("Budi"))


# --- errors of the exchange --------------------------------------------------------------------


@pytest.mark.parametrize("status", [401, 404, 500, 503])
def test_corvane_ner_api_remote_recognizer_error_status_raises(kind, service, caplog, status):
    service.reply(Reply(status=status, json={"entities": [entity()]}))
    with pytest.raises(kind.http_error) as error:
        kind.analyze(kind.cls(service.url()), "Budi")
    assert error.value.response.status_code == status
    assert error_messages(caplog) == []


@pytest.mark.parametrize(
    "endpoint, options, errors",
    [
        ("refused_url", {}, {"sync": requests.ConnectionError, "async": httpx.ConnectError}),
        (
            "stalled_url",
            {"api_timeout": 0.3, "api_connect_timeout": 0.3},
            {"sync": requests.ConnectTimeout, "async": httpx.ConnectTimeout},
        ),
        (
            "slow_url",
            {"api_timeout": 0.3},
            {"sync": requests.ReadTimeout, "async": httpx.ReadTimeout},
        ),
    ],
)
def test_corvane_ner_api_remote_recognizer_transport_errors_propagate(
    kind, request, service, endpoint, options, errors
):
    if endpoint == "slow_url":
        service.reply(Reply(json={"entities": []}, delay=2.0))
        url = service.url()
    else:
        url = request.getfixturevalue(endpoint)
    if kind.name == "sync":
        options = {k: v for k, v in options.items() if k == "api_timeout"}
    started = time.monotonic()
    with pytest.raises(errors[kind.name]):
        kind.analyze(kind.cls(url, **options), "Budi")
    assert time.monotonic() - started < 1.5


def test_corvane_ner_api_remote_recognizer_async_connect_timeout_is_separate(stalled_url):
    # A long read timeout does not lengthen the wait for a connection.
    recognizer = CorvaneNerApiRemoteRecognizerAsync(
        stalled_url, api_timeout=30.0, api_connect_timeout=0.3
    )
    started = time.monotonic()
    with pytest.raises(httpx.ConnectTimeout):
        Kind("async").analyze(recognizer, "Budi")
    assert time.monotonic() - started < 1.5


# Redirects would carry the text and the caller's headers to a host nobody configured.
@pytest.mark.parametrize("status", [301, 302, 307, 308])
def test_corvane_ner_api_remote_recognizer_does_not_follow_redirects(
    kind, service, other_service, status
):
    service.reply(Reply(status=status, headers={"Location": other_service.url()}, body=b""))
    recognizer = kind.cls(service.url(), api_headers={"x-api-key": "secret"})
    with pytest.raises(kind.http_error) as error:
        kind.analyze(recognizer, "Budi Santoso")
    assert error.value.response.status_code == status
    assert len(service.received) == 1
    assert other_service.received == []


# --- the asynchronous client -------------------------------------------------------------------


@pytest.fixture
def built_clients(monkeypatch):
    """Records the keywords of every client the async recognizer builds (the real client)."""
    built = []

    class RecordingClient(httpx.AsyncClient):
        def __init__(self, **kwargs):
            built.append((self, kwargs))
            super().__init__(**kwargs)

    monkeypatch.setattr(
        corvane,
        "httpx",
        types.SimpleNamespace(
            Timeout=httpx.Timeout, Limits=httpx.Limits, AsyncClient=RecordingClient
        ),
    )
    return built


@pytest.mark.parametrize(
    "paths, cert",
    [
        ({}, None),
        ({"client_cert_path": "", "client_key_path": "", "ca_cert_path": ""}, None),
        (
            {"client_cert_path": "client_cert", "client_key_path": "client_key"},
            ("client_cert", "client_key"),
        ),
    ],
)
def test_corvane_ner_api_remote_recognizer_async_client_settings(
    built_clients, service, pki, paths, cert
):
    paths = {k: getattr(pki, v, v) for k, v in paths.items()}
    recognizer = CorvaneNerApiRemoteRecognizerAsync(
        service.url(),
        api_timeout=7.5,
        api_connect_timeout=1.5,
        max_connections=3,
        max_keepalive_connections=2,
        keepalive_expiry=4.0,
        **paths,
    )
    Kind("async").analyze(recognizer, "Budi")
    [(_, kwargs)] = built_clients
    assert list(kwargs) == ["timeout", "follow_redirects", "limits", "cert", "verify"]
    assert kwargs["timeout"] == httpx.Timeout(connect=1.5, read=7.5, write=7.5, pool=7.5)
    assert kwargs["limits"] == httpx.Limits(
        max_connections=3, max_keepalive_connections=2, keepalive_expiry=4.0
    )
    assert kwargs["follow_redirects"] is False
    assert kwargs["cert"] == (tuple(getattr(pki, p) for p in cert) if cert else None)
    assert kwargs["verify"] is True


def test_corvane_ner_api_remote_recognizer_async_mutual_tls(built_clients, mtls_service, pki):
    mtls_service.reply(Reply(json={"entities": [entity("PERSON", 0, 4)]}))
    recognizer = CorvaneNerApiRemoteRecognizerAsync(
        mtls_service.url(),
        client_cert_path=pki.client_cert,
        client_key_path=pki.client_key,
        ca_cert_path=pki.ca_cert,
    )

    async def twice():
        async with recognizer:
            first = await recognizer.analyze("Budi Santoso")
            await recognizer.close()
            return first, await recognizer.analyze("Budi Santoso")

    first, second = asyncio.run(twice())
    assert spans(first) == spans(second) == [("PERSON", 0, 4, 0.9)]
    assert [r.peer_common_name for r in mtls_service.received] == [CLIENT_COMMON_NAME] * 2
    # A new context for every client, trusting the given authority.
    (_, a), (_, b) = built_clients
    assert a["verify"] is not b["verify"]
    assert all(k["verify"].verify_mode.name == "CERT_REQUIRED" for k in (a, b))


@pytest.mark.parametrize(
    "paths, error",
    [
        # The server trusts the client only with the client certificate. Under TLS 1.3 the
        # server's alert arrives with the first read, which httpx passes on as ssl.SSLError.
        ({"ca_cert_path": "ca_cert"}, (httpx.TransportError, ssl.SSLError)),
        (
            {"ca_cert_path": "ca_cert", "client_cert_path": "", "client_key_path": ""},
            (httpx.TransportError, ssl.SSLError),
        ),
        # Without the private authority the server itself is not trusted.
        ({"client_cert_path": "client_cert", "client_key_path": "client_key"}, httpx.ConnectError),
    ],
)
def test_corvane_ner_api_remote_recognizer_async_mutual_tls_refused(
    mtls_service, pki, paths, error
):
    paths = {k: getattr(pki, v) if v else v for k, v in paths.items()}
    recognizer = CorvaneNerApiRemoteRecognizerAsync(mtls_service.url(), **paths)
    with pytest.raises(error):
        Kind("async").analyze(recognizer, "Budi Santoso")
    assert mtls_service.received == []


def test_corvane_ner_api_remote_recognizer_async_missing_ca_file_leaves_no_client(tmp_path):
    recognizer = CorvaneNerApiRemoteRecognizerAsync(
        "https://127.0.0.1:1/ner", ca_cert_path=str(tmp_path / "none.pem")
    )
    with pytest.raises(FileNotFoundError):
        Kind("async").analyze(recognizer, "Budi")
    assert (recognizer._client, recognizer._client_loop) == (None, None)


def test_corvane_ner_api_remote_recognizer_async_reuses_client_on_one_loop(built_clients, service):
    recognizer = CorvaneNerApiRemoteRecognizerAsync(service.url())
    service.reply(
        lambda r: Reply(status=500) if r.json["text"] == "fail" else Reply(json={"entities": []})
    )

    async def calls():
        await recognizer.analyze("one")
        client = recognizer._client
        with pytest.raises(httpx.HTTPStatusError):
            await recognizer.analyze("fail")
        # An error answer leaves the client cached.
        assert recognizer._client is client
        await recognizer.analyze("two")
        assert recognizer._client_loop is asyncio.get_running_loop()
        await recognizer.close()

    asyncio.run(calls())
    assert len(built_clients) == 1
    # Kept-alive connection: the pool served all three requests over one connection.
    assert len({r.client_port for r in service.received}) == 1


def test_corvane_ner_api_remote_recognizer_async_on_a_background_loop(built_clients, service):
    # How an analyzer runs it: coroutines made on the calling thread, driven by a loop thread.
    service.reply(lambda r: Reply(json={"entities": [entity("PERSON", 0, len(r.json["text"]))]}))
    recognizer = CorvaneNerApiRemoteRecognizerAsync(service.url())
    loop = asyncio.new_event_loop()
    runner = threading.Thread(target=loop.run_forever, daemon=True)
    runner.start()
    try:
        for text in ("Budi", "Siti Aminah", "Joko"):
            future = asyncio.run_coroutine_threadsafe(recognizer.analyze(text), loop)
            assert spans(future.result(timeout=10)) == [("PERSON", 0, len(text), 0.9)]
        assert recognizer._client_loop is loop
        asyncio.run_coroutine_threadsafe(recognizer.close(), loop).result(timeout=10)
    finally:
        loop.call_soon_threadsafe(loop.stop)
        runner.join()
        loop.close()
    assert len(built_clients) == 1 and built_clients[0][0].is_closed


def test_corvane_ner_api_remote_recognizer_async_cancelled_mid_request(built_clients, service):
    service.reply(
        lambda r: Reply(json={"entities": [entity()]}, delay=1.0 if r.json["text"] == "slow" else 0)
    )
    recognizer = CorvaneNerApiRemoteRecognizerAsync(service.url())

    async def scenario():
        async with recognizer:
            # Cancellation reaches the request inside the awaited httpx call.
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(recognizer.analyze("slow"), 0.2)
            return await recognizer.analyze("Budi")

    assert spans(asyncio.run(scenario())) == [("PERSON", 0, 4, 0.9)]
    assert len(built_clients) == 1
    assert [r.json["text"] for r in service.received] == ["slow", "Budi"]


def test_corvane_ner_api_remote_recognizer_async_replaces_client_of_another_loop(
    built_clients, service, caplog
):
    recognizer = CorvaneNerApiRemoteRecognizerAsync(service.url())
    loops = []

    async def analyze():
        loops.append(asyncio.get_running_loop())
        return await recognizer.analyze("Budi")

    with caplog.at_level(logging.WARNING, logger=LOGGER):
        asyncio.run(analyze())
        asyncio.run(analyze())
    (first, _), (second, _) = built_clients
    assert first.is_closed and not second.is_closed
    assert recognizer._client is second and recognizer._client_loop is loops[1]
    assert len(service.received) == 2
    # Closing a client whose loop is gone may fail; that is only worth a warning.
    warnings = [r for r in caplog.records if r.name == LOGGER]
    assert len(warnings) <= 1
    assert all(r.levelno == logging.WARNING for r in warnings)
    assert all(
        r.getMessage().startswith("Failed to close stale async HTTP client: ") for r in warnings
    )


@pytest.mark.parametrize(
    "failure", [RuntimeError("boom"), asyncio.CancelledError(), KeyboardInterrupt()]
)
def test_corvane_ner_api_remote_recognizer_async_stale_client_close_failure(
    built_clients, service, caplog, failure
):
    recognizer = CorvaneNerApiRemoteRecognizerAsync(service.url())
    asyncio.run(recognizer.analyze("Budi"))
    closed = []

    async def failing_close():
        closed.append(True)
        raise failure

    recognizer._client.aclose = failing_close

    async def analyze():
        results = await recognizer.analyze("Budi")
        assert recognizer._client is built_clients[-1][0]
        await recognizer.close()
        return results

    with caplog.at_level(logging.WARNING, logger=LOGGER):
        if isinstance(failure, Exception):
            assert asyncio.run(analyze()) == []
        else:
            with pytest.raises(type(failure)):
                asyncio.run(analyze())
    assert closed == [True]
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    if isinstance(failure, Exception):
        assert messages == ["Failed to close stale async HTTP client: boom"]
        assert len(built_clients) == 2 and built_clients[1][0].is_closed
    else:
        # Cancellation and interrupts pass through, and the stale client is forgotten.
        assert messages == []
        assert (recognizer._client, recognizer._client_loop) == (None, None)
        assert len(built_clients) == 1


def test_corvane_ner_api_remote_recognizer_async_close_and_context(built_clients, service):
    recognizer = CorvaneNerApiRemoteRecognizerAsync(service.url())

    async def scenario():
        assert await recognizer.close() is None  # nothing to close
        async with recognizer as entered:
            assert entered is recognizer and recognizer._client is None
            await recognizer.analyze("Budi")
            client = recognizer._client
        assert client.is_closed and recognizer._client is None and recognizer._client_loop is None
        await recognizer.close()

        with pytest.raises(ZeroDivisionError):
            async with recognizer:
                await recognizer.analyze("Budi")
                raise ZeroDivisionError
        assert built_clients[1][0].is_closed and recognizer._client is None

    asyncio.run(scenario())
    assert len(built_clients) == 2


def test_corvane_ner_api_remote_recognizer_async_close_error_keeps_client(service):
    recognizer = CorvaneNerApiRemoteRecognizerAsync(service.url())

    async def scenario():
        await recognizer.analyze("Budi")
        client = recognizer._client

        async def failing_close():
            raise OSError("close failed")

        client.aclose = failing_close
        with pytest.raises(OSError, match="close failed"):
            await recognizer.close()
        assert recognizer._client is client
        assert recognizer._client_loop is asyncio.get_running_loop()
        del client.aclose
        await recognizer.close()

    asyncio.run(scenario())


def test_corvane_ner_api_remote_recognizer_async_concurrent_calls_share_the_pool(
    built_clients, service
):
    delay = 0.3

    def echo(received):
        text = received.json["text"]
        return Reply(json={"entities": [entity("PERSON", 0, len(text))]}, delay=delay)

    service.reply(echo)
    recognizer = CorvaneNerApiRemoteRecognizerAsync(service.url())
    texts = [f"Budi {'x' * i}" for i in range(20)]

    async def many():
        async with recognizer:
            return await asyncio.gather(*(recognizer.analyze(t) for t in texts))

    started = time.monotonic()
    results = asyncio.run(many())
    elapsed = time.monotonic() - started

    assert [spans(r) for r in results] == [[("PERSON", 0, len(t), 0.9)] for t in texts]
    assert sorted(r.json["text"] for r in service.received) == sorted(texts)
    assert len(built_clients) == 1
    # The calls overlap, up to the pool's limit of ten connections, and no further.
    assert service.max_active == 10
    assert 2 * delay <= elapsed < 20 * delay / 2


class StaleClient:
    """A client of another loop whose close never finishes: the pending future it hands out
    leads back to the task that awaits it."""

    def aclose(self):
        self.closing = asyncio.get_running_loop().create_future()
        return self.closing


@pytest.mark.parametrize("step", ["_get_client", "close"])
def test_corvane_ner_api_remote_recognizer_async_suspended_cycle_is_collected(step):
    # recognizer -> stale client -> pending future -> task -> coroutine -> recognizer: what the
    # suspended coroutine holds is visible to the collector, as an `async def`'s frame is.
    recognizer = CorvaneNerApiRemoteRecognizerAsync("http://127.0.0.1:1/ner")
    recognizer._client, recognizer._client_loop = StaleClient(), object()
    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda loop, context: None)  # "Task was destroyed but pending"
    try:
        task = loop.create_task(getattr(recognizer, step)())
        loop.run_until_complete(asyncio.sleep(0))
        assert not task.done()
        alive = weakref.ref(recognizer)
        del task, recognizer
        gc.collect()
        assert alive() is None
    finally:
        loop.close()


# --- forks --------------------------------------------------------------------------------------


@pytest.mark.parametrize("transport", ["http", "mtls"])
def test_corvane_ner_api_remote_recognizer_async_fork_while_a_request_waits(
    request, pki, transport
):
    # A forked child finds the client of the parent's loop. Its connections, and their place in
    # the loop's epoll instance, which the child shares with the parent, are the parent's: the
    # child makes a client of its own and leaves the inherited one untouched, so that the
    # answer the parent waits for still reaches it.
    from mivo_privacy.pii_detector.text_analyzer import (
        TextAnalyzer,
        _SyncAwaitableEntityRecognizerProxy,
    )

    service = request.getfixturevalue("service" if transport == "http" else "mtls_service")
    tls = {}
    if transport == "mtls":
        tls = dict(
            client_cert_path=pki.client_cert,
            client_key_path=pki.client_key,
            ca_cert_path=pki.ca_cert,
        )
    service.reply(
        lambda r: Reply(
            json={"entities": [entity("PERSON", 0, 4)]},
            delay=1.0 if r.json["text"].startswith("Budi") else 0,
        )
    )
    recognizer = CorvaneNerApiRemoteRecognizerAsync(service.url(), api_timeout=5.0, **tls)
    proxy = _SyncAwaitableEntityRecognizerProxy(recognizer)
    TextAnalyzer._close_async_awaitable_runner()
    outcome = {}

    def parent():
        try:
            outcome["results"] = proxy.analyze("Budi Santoso", None, None)
        except Exception as error:  # noqa: BLE001 - reported below
            outcome["error"] = error

    def child():
        messages = []
        handler = logging.Handler()
        handler.emit = lambda record: messages.append(record.getMessage())
        logging.getLogger(LOGGER).addHandler(handler)
        let_go = recognizer._client is None and recognizer._client_loop is None
        gc.collect()  # whatever the child let go of is finalized before the parent's answer
        results = spans(proxy.analyze("Siti Aminah", None, None))
        return results, messages, let_go

    try:
        waiting = threading.Thread(target=parent)
        waiting.start()
        deadline = time.monotonic() + 10
        while not service.active and time.monotonic() < deadline:
            time.sleep(0.01)
        assert service.active == 1
        child_results, child_messages, let_go = in_forked_child(child, timeout=30)
        waiting.join(timeout=30)
    finally:
        TextAnalyzer._close_async_awaitable_runner()
    assert "error" not in outcome, repr(outcome.get("error"))
    assert spans(outcome["results"]) == [("PERSON", 0, 4, 0.9)]
    assert child_results == [("PERSON", 0, 4, 0.9)]
    assert let_go and child_messages == []
    assert sorted(r.json["text"] for r in service.received) == ["Budi Santoso", "Siti Aminah"]
