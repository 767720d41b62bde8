"""Local stand-ins for the remote NER services: HTTP(S) servers on 127.0.0.1 that record what
they receive, a self-made certificate authority with server and client certificates for mutual
TLS, and endpoints that refuse or stall connections.

The fixtures are registered by the root conftest; test modules import the helpers by name.
"""

from __future__ import annotations

import datetime
import ipaddress
import json
import socket
import ssl
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

CLIENT_COMMON_NAME = "mivo-test-client"


# --- certificates ------------------------------------------------------------------------------


@dataclass(frozen=True)
class Pki:
    ca_cert: str
    server_cert: str
    server_key: str
    client_cert: str
    client_key: str


def _name(common_name: str) -> x509.Name:
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _issue(subject, public_key, issuer, signing_key, *, ca=False, usage=None, san=None):
    now = datetime.datetime.now(datetime.UTC)
    builder = (
        x509.CertificateBuilder()
        .subject_name(subject)
        .issuer_name(issuer)
        .public_key(public_key)
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(public_key), critical=False)
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(signing_key.public_key()),
            critical=False,
        )
    )
    if ca:
        builder = builder.add_extension(
            x509.KeyUsage(
                digital_signature=True,
                content_commitment=False,
                key_encipherment=False,
                data_encipherment=False,
                key_agreement=False,
                key_cert_sign=True,
                crl_sign=True,
                encipher_only=False,
                decipher_only=False,
            ),
            critical=True,
        )
    if usage:
        builder = builder.add_extension(x509.ExtendedKeyUsage([usage]), critical=False)
    if san:
        builder = builder.add_extension(x509.SubjectAlternativeName(san), critical=False)
    return builder.sign(signing_key, hashes.SHA256())


def _write(path: Path, cert=None, key=None) -> str:
    if cert is not None:
        path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    else:
        path.write_bytes(
            key.private_bytes(
                serialization.Encoding.PEM,
                serialization.PrivateFormat.PKCS8,
                serialization.NoEncryption(),
            )
        )
    return str(path)


@pytest.fixture(scope="session")
def pki(tmp_path_factory) -> Pki:
    """A CA, a server certificate for 127.0.0.1 and a client certificate, as PEM files."""
    folder = tmp_path_factory.mktemp("pki")
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = _name("mivo test CA")
    ca = _issue(ca_name, ca_key.public_key(), ca_name, ca_key, ca=True)
    server_key = ec.generate_private_key(ec.SECP256R1())
    server = _issue(
        _name("127.0.0.1"),
        server_key.public_key(),
        ca_name,
        ca_key,
        usage=ExtendedKeyUsageOID.SERVER_AUTH,
        san=[x509.IPAddress(ipaddress.ip_address("127.0.0.1")), x509.DNSName("localhost")],
    )
    client_key = ec.generate_private_key(ec.SECP256R1())
    client = _issue(
        _name(CLIENT_COMMON_NAME),
        client_key.public_key(),
        ca_name,
        ca_key,
        usage=ExtendedKeyUsageOID.CLIENT_AUTH,
    )
    return Pki(
        ca_cert=_write(folder / "ca.pem", cert=ca),
        server_cert=_write(folder / "server.pem", cert=server),
        server_key=_write(folder / "server.key", key=server_key),
        client_cert=_write(folder / "client.pem", cert=client),
        client_key=_write(folder / "client.key", key=client_key),
    )


# --- the recording service -----------------------------------------------------------------


@dataclass
class Reply:
    """What the service answers: a JSON value (or raw bytes), a status, headers, a delay."""

    json: Any = None
    status: int = 200
    body: bytes | None = None
    headers: dict[str, str] = field(default_factory=dict)
    delay: float = 0.0

    def payload(self) -> bytes:
        if self.body is not None:
            return self.body
        return json.dumps(self.json).encode()


@dataclass
class Received:
    method: str
    path: str
    headers: dict[str, str]  # names in lower case
    body: bytes
    client_port: int
    peer_common_name: str | None
    started: float
    finished: float = 0.0

    @property
    def json(self) -> Any:
        return json.loads(self.body)


class Service:
    """A NER service on 127.0.0.1 that answers from a per-path table and records each request."""

    def __init__(self, tls: ssl.SSLContext | None = None):
        self.received: list[Received] = []
        self.replies: dict[str, Reply | Callable[[Received], Reply]] = {}
        self.default = Reply(json={"entities": []})
        self.active = 0
        self.max_active = 0
        self._lock = threading.Lock()
        self._server = _Server(("127.0.0.1", 0), _Handler)
        self._server.service = self
        self._server.tls = tls
        # A short poll keeps shutdown, and so each test's teardown, quick.
        self._thread = threading.Thread(
            target=self._server.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True
        )
        self._thread.start()

    @property
    def scheme(self) -> str:
        return "https" if self._server.tls else "http"

    def url(self, path: str = "/ner") -> str:
        return f"{self.scheme}://127.0.0.1:{self._server.server_address[1]}{path}"

    def reply(self, reply: Reply | Callable[[Received], Reply], path: str = "/ner") -> None:
        self.replies[path] = reply

    def close(self) -> None:
        self._server.shutdown()
        self._server.server_close()

    def _answer(self, request: Received) -> Reply:
        reply = self.replies.get(request.path.split("?")[0], self.default)
        return reply(request) if callable(reply) else reply


class _Server(ThreadingHTTPServer):
    # The standard backlog of 5 stalls concurrent clients for a second.
    request_queue_size = 128
    daemon_threads = True
    service: Service
    tls: ssl.SSLContext | None

    def finish_request(self, request, client_address):
        # The handshake runs in the connection's own thread, not in the accepting one.
        if self.tls is None:
            return super().finish_request(request, client_address)
        try:
            # Wrapping detaches the plain socket, so the wrapper is ours to close.
            request = self.tls.wrap_socket(request, server_side=True)
        except OSError:
            return  # a refused handshake: no request to record
        with request:
            super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass  # clients that give up mid-request are part of the tests


class _Handler(BaseHTTPRequestHandler):
    # Keep-alive, so that pooled clients can reuse their connections.
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def _serve(self):
        service: Service = self.server.service
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        peer = None
        if isinstance(self.connection, ssl.SSLSocket):
            cert = self.connection.getpeercert()
            if cert:
                peer = dict(item[0] for item in cert["subject"]).get("commonName")
        request = Received(
            method=self.command,
            path=self.path,
            headers={k.lower(): v for k, v in self.headers.items()},
            body=body,
            client_port=self.client_address[1],
            peer_common_name=peer,
            started=time.monotonic(),
        )
        with service._lock:
            service.received.append(request)
            service.active += 1
            service.max_active = max(service.max_active, service.active)
        try:
            reply = service._answer(request)
            if reply.delay:
                time.sleep(reply.delay)
            payload = reply.payload()
            self.send_response(reply.status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload)))
            for name, value in reply.headers.items():
                self.send_header(name, value)
            self.end_headers()
            self.wfile.write(payload)
        finally:
            with service._lock:
                service.active -= 1
                request.finished = time.monotonic()

    do_POST = _serve
    do_GET = _serve


@pytest.fixture
def service():
    """A plain-HTTP service."""
    s = Service()
    yield s
    s.close()


@pytest.fixture
def other_service():
    """A second plain-HTTP service, e.g. the target of a redirect."""
    s = Service()
    yield s
    s.close()


@pytest.fixture
def mtls_service(pki):
    """An HTTPS service that requires a client certificate issued by the test CA."""
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH, cafile=pki.ca_cert)
    context.load_cert_chain(pki.server_cert, pki.server_key)
    context.verify_mode = ssl.CERT_REQUIRED
    s = Service(tls=context)
    yield s
    s.close()


# --- endpoints that fail to connect ------------------------------------------------------------


@pytest.fixture
def refused_url():
    """A URL on a port where nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}/ner"


@pytest.fixture
def stalled_url():
    """A URL whose listener never accepts and whose queue is full, so connecting times out."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    fillers = []
    for _ in range(3):
        c = socket.socket()
        c.setblocking(False)
        try:
            c.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        fillers.append(c)
    time.sleep(0.05)
    yield f"http://127.0.0.1:{port}/ner"
    for c in fillers:
        c.close()
    listener.close()
