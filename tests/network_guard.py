"""Tests reach no host but this one.

`NetworkGuard` wraps the socket module's ways out: `connect`, `connect_ex`, `sendto` and
`sendmsg` of every socket (TLS sockets and asyncio go through them too), and the name lookups
`getaddrinfo`, `gethostbyname`, `gethostbyname_ex`, `gethostbyaddr` and `getnameinfo`. A call
whose host is not a loopback address (127.0.0.0/8, ::1, "localhost", or the unspecified
address, which reaches this machine) raises `NetworkRefused` before anything is looked up or
sent, and is recorded with the stack that made it. Unix sockets pass.

Libraries often log and swallow a failed connection (tldextract does), so raising is not
enough: the fixtures below, which the root conftest registers, install one guard for the whole
session and fail every test that left a refused attempt behind (in its own code or in the
fixtures set up for it), with the stack of each attempt. Child processes and C code that opens
sockets on its own are not covered.
"""

from __future__ import annotations

import ipaddress
import socket
import threading
import traceback
from dataclasses import dataclass

import pytest

# The socket methods that reach an address, and where the address is among their arguments
# (sendmsg's is optional: without it, the socket's connected peer, checked at connect).
SOCKET_METHODS = {"connect": 0, "connect_ex": 0, "sendto": -1, "sendmsg": 3}
# The module's name lookups: their first argument names the host (an address tuple for
# getnameinfo).
LOOKUPS = ("getaddrinfo", "gethostbyname", "gethostbyname_ex", "gethostbyaddr", "getnameinfo")
IP_FAMILIES = (socket.AF_INET, socket.AF_INET6)
# Frames left out of a report: the test runner's.
INTERNALS = ("/_pytest/", "/pluggy/", "/pytest/")
MAX_FRAMES = 30


class NetworkRefused(OSError):
    """A test tried to reach a host other than this one."""


@dataclass(frozen=True)
class Attempt:
    call: str
    target: object
    stack: str

    def __str__(self):
        return f"{self.call}({self.target!r}), from:\n{self.stack}"


def is_local(host) -> bool:
    if host is None:  # getaddrinfo(None, port) lists this machine's own addresses
        return True
    if isinstance(host, bytes | bytearray):
        host = bytes(host).decode("ascii", "replace")
    if not isinstance(host, str):
        return False
    name = host.strip("[]").split("%", 1)[0].rstrip(".").lower()
    if name in ("", "localhost"):
        return True
    try:
        address = ipaddress.ip_address(name)
    except ValueError:
        return False  # a name that only a resolver could answer
    mapped = getattr(address, "ipv4_mapped", None)
    return (mapped or address).is_loopback or address.is_unspecified


def _host(target):
    return target[0] if isinstance(target, tuple) and target else target


class NetworkGuard:
    def __init__(self):
        self._lock = threading.Lock()
        self._refused: list[Attempt] = []
        self._saved: list[tuple[object, str, object]] = []

    def take(self) -> list[Attempt]:
        """The attempts refused since the last call, from any thread."""
        with self._lock:
            taken, self._refused = self._refused, []
        return taken

    def check(self, call, target):
        if is_local(_host(target)):
            return
        # From the test down to the call, without pytest's frames and the guard's own two.
        frames = [
            frame
            for frame in traceback.extract_stack()[:-2]
            if not any(part in frame.filename for part in INTERNALS)
        ]
        stack = "".join(traceback.format_list(frames[-MAX_FRAMES:]))
        with self._lock:
            self._refused.append(Attempt(call, target, stack))
        raise NetworkRefused(f"{call}({target!r}) refused: tests reach no host but this one")

    def install(self):
        for name, position in SOCKET_METHODS.items():
            self._patch(socket.socket, name, self._socket_method(name, position))
        for name in LOOKUPS:
            self._patch(socket, name, self._lookup(name, getattr(socket, name)))

    def uninstall(self):
        while self._saved:
            owner, name, previous = self._saved.pop()
            if previous is None:
                delattr(owner, name)
            else:
                setattr(owner, name, previous)

    def _patch(self, owner, name, replacement):
        # None: the class inherited the method, and deleting ours brings that back.
        self._saved.append((owner, name, vars(owner).get(name)))
        setattr(owner, name, replacement)

    def _socket_method(self, name, position):
        real = getattr(socket.socket, name)
        guard = self

        def guarded(sock, *args):
            if sock.family in IP_FAMILIES and args and len(args) > position:
                guard.check(name, args[position])
            return real(sock, *args)

        guarded.__name__ = name
        return guarded

    def _lookup(self, name, real):
        guard = self

        def guarded(host, *args, **kwargs):
            guard.check(name, host)
            return real(host, *args, **kwargs)

        guarded.__name__ = name
        return guarded


@pytest.fixture(scope="session")
def network_guard():
    """The session's guard; `take()` hands over (and so excuses) the attempts refused so far."""
    guard = NetworkGuard()
    guard.install()
    yield guard
    guard.uninstall()
    left = guard.take()
    assert not left, "refused after the last test:\n" + "\n".join(map(str, left))


@pytest.fixture(autouse=True)
def no_other_hosts(network_guard):
    yield
    refused = network_guard.take()
    if refused:
        pytest.fail(
            "the test tried to reach another host:\n" + "\n".join(map(str, refused)),
            pytrace=False,
        )
