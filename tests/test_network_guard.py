"""The suite's promise to reach no host but this one: the guard refuses other hosts before
anything is sent, lets loopback through, and fails a test that swallowed the refusal; and the
suite's environment keeps presidio's stock e-mail check offline and out of HOME."""

import asyncio
import json
import pathlib
import socket
import subprocess
import sys
import textwrap

import httpx
import pytest
from network_guard import is_local

TESTS = pathlib.Path(__file__).resolve().parent
FAR = "10.255.255.1"  # routable, never answered: a real connect would hang until its timeout


def connect_raw(call):
    with socket.socket() as sock:
        sock.settimeout(5)
        try:
            getattr(sock, call)((FAR, 9))
        finally:
            # Refused before the system call: the socket never left its unconnected state.
            with pytest.raises(OSError):
                sock.getpeername()


def send_datagram(call):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        if call == "sendto":
            sock.sendto(b"query", (FAR, 53))
        else:
            sock.sendmsg([b"query"], [], 0, (FAR, 53))


async def open_with_asyncio():
    await asyncio.open_connection(FAR, 9)


@pytest.mark.parametrize(
    "attempt, target",
    [
        (lambda: socket.create_connection((FAR, 9), timeout=5), FAR),
        (lambda: connect_raw("connect"), FAR),
        (lambda: connect_raw("connect_ex"), FAR),
        (lambda: send_datagram("sendto"), FAR),
        (lambda: send_datagram("sendmsg"), FAR),
        (lambda: socket.getaddrinfo("example.com", 443), "example.com"),
        (lambda: socket.gethostbyname("example.com"), "example.com"),
        (lambda: socket.gethostbyaddr(FAR), FAR),
        (lambda: httpx.get(f"http://{FAR}:9/", timeout=5), FAR),
        (lambda: asyncio.run(open_with_asyncio()), FAR),
    ],
    ids=[
        "create_connection",
        "connect",
        "connect_ex",
        "sendto",
        "sendmsg",
        "getaddrinfo",
        "gethostbyname",
        "gethostbyaddr",
        "httpx",
        "asyncio",
    ],
)
def test_network_guard_refuses_other_hosts(network_guard, attempt, target):
    with pytest.raises((OSError, httpx.ConnectError)):
        attempt()
    refused = network_guard.take()
    assert [a.target if isinstance(a.target, str) else a.target[0] for a in refused] == [target]
    assert __file__ in refused[0].stack


@pytest.mark.parametrize(
    "host, local",
    [
        ("127.0.0.1", True),
        ("127.8.9.10", True),
        ("::1", True),
        ("[::1]", True),
        ("::ffff:127.0.0.1", True),
        (b"127.0.0.1", True),
        ("localhost", True),
        ("LocalHost.", True),
        ("0.0.0.0", True),
        ("", True),
        (None, True),
        ("10.255.255.1", False),
        ("::ffff:10.0.0.1", False),
        ("2001:db8::1", False),
        ("localhost.example.com", False),
        ("example.com", False),
        (1234, False),
    ],
)
def test_network_guard_is_local(host, local):
    assert is_local(host) is local


def test_network_guard_lets_this_machine_through():
    with socket.create_server(("127.0.0.1", 0)) as server:
        port = server.getsockname()[1]
        for host in ("127.0.0.1", "localhost"):
            socket.create_connection((host, port), timeout=5).close()
    left, right = socket.socketpair()
    with left, right:
        left.sendall(b"x")
        assert right.recv(1) == b"x"


def test_network_guard_sees_what_tldextract_swallows(network_guard, caplog):
    import tldextract

    # tldextract's defaults as a process outside the suite has them.
    extract = tldextract.TLDExtract(
        cache_dir=None, suffix_list_urls=tldextract.tldextract.PUBLIC_SUFFIX_LIST_URLS
    )
    # It logs each failed download and falls back to its bundled list.
    assert extract("mail.example.co.id").suffix == "co.id"
    assert [a.target for a in network_guard.take()] == [
        "publicsuffix.org",
        "raw.githubusercontent.com",
    ]


def test_network_guard_fails_a_test_that_swallowed_the_refusal(tmp_path, subprocess_env):
    (tmp_path / "conftest.py").write_text(
        "from network_guard import network_guard, no_other_hosts  # noqa: F401\n"
    )
    (tmp_path / "test_probe.py").write_text(
        textwrap.dedent(
            f"""
            import socket

            def test_swallows():
                try:
                    socket.create_connection(({FAR!r}, 9), timeout=5)
                except OSError:
                    pass  # "offline: going on"

            def test_stays_here():
                with socket.create_server(("127.0.0.1", 0)) as server:
                    socket.create_connection(server.getsockname(), timeout=5).close()
            """
        )
    )
    env = subprocess_env | {"PYTHONPATH": f"{TESTS}:{subprocess_env['PYTHONPATH']}"}
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(tmp_path)],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
        env=env,
    )
    assert done.returncode == 1, done.stdout + done.stderr
    assert "2 passed, 1 error" in done.stdout
    error = done.stdout.split("ERROR at teardown of test_swallows", 1)[1]
    assert f"create_connection(('{FAR}', 9))" in error or f"getaddrinfo('{FAR}')" in error
    assert "test_probe.py" in error


def test_suite_environment_keeps_presidio_email_check_offline(tmp_path, subprocess_env):
    # presidio's stock e-mail recognizer checks domains with tldextract's process-wide
    # extractor, which the suite's environment must keep from downloading and caching.
    script = textwrap.dedent(
        f"""
        import json, sys
        sys.path.insert(0, {str(TESTS)!r})
        from network_guard import NetworkGuard

        guard = NetworkGuard()
        guard.install()
        from presidio_analyzer.predefined_recognizers import EmailRecognizer

        text = "Mail jane.doe@example.co.id, not joe@mail.nosuchsuffixzz."
        found = [text[r.start : r.end] for r in EmailRecognizer().analyze(text, ["EMAIL_ADDRESS"])]
        print(json.dumps({{"found": found, "refused": [a.target for a in guard.take()]}}))
        """
    )
    home = tmp_path / "home"
    home.mkdir()
    env = {k: v for k, v in subprocess_env.items() if k != "XDG_CACHE_HOME"} | {"HOME": str(home)}
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=120, env=env
    )
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {"found": ["jane.doe@example.co.id"], "refused": []}
    assert list(home.iterdir()) == []
