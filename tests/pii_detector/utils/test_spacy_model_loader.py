import json
import logging
import os
import subprocess
import sys
import textwrap
import types
from pathlib import Path

import pytest
import spacy

import mivo_privacy
from mivo_privacy.pii_detector.utils import spacy_model_loader as loader

LOGGER = "mivo_privacy.pii_detector.utils.spacy_model_loader"
WHEEL_PATH = (
    "/explosion/spacy-models/releases/download/en_core_web_sm-3.8.0/"
    "en_core_web_sm-3.8.0-py3-none-any.whl"
)
INSTALLED = "en_mivo_lookup"  # a pipeline the shared venv has


# --- Fakes at the process boundary ------------------------------------------------------------


class FakeProgram:
    """An executable that records each command line it gets and answers as told."""

    def __init__(self, path: Path, exit_code=0, stderr="", sleep=0.0):
        self.path = path
        self.log = path.with_suffix(".calls")
        path.write_text(
            textwrap.dedent(
                f"""\
                #!{sys.executable}
                import json, sys, time
                with open({str(self.log)!r}, "a") as f:
                    f.write(json.dumps(sys.argv[1:]) + "\\n")
                time.sleep({sleep!r})
                sys.stderr.write({stderr!r})
                sys.exit({exit_code!r})
                """
            )
        )
        path.chmod(0o755)

    @property
    def calls(self):
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines()]


@pytest.fixture
def bin_dir(tmp_path, monkeypatch):
    """An empty folder that is the whole executable search path: no real uv can be found."""
    d = tmp_path / "bin"
    d.mkdir()
    monkeypatch.setenv("PATH", str(d))
    monkeypatch.delenv("UV_VIRTUAL_ENV", raising=False)
    return d


@pytest.fixture
def fake_sys(monkeypatch):
    """Replaces the module's `sys` by one whose prefix and interpreter path a test chooses."""

    def make(prefix="/home/ana/envs/plain", executable=sys.executable):
        ns = types.SimpleNamespace(prefix=prefix, executable=str(executable))
        monkeypatch.setattr(loader, "sys", ns)
        return ns

    return make


@pytest.fixture
def short_timeouts(monkeypatch):
    """Real child processes, but each timeout cut to half a second; records run()'s keywords."""
    seen = []

    def run(cmd, **kwargs):
        seen.append((cmd, kwargs))
        return subprocess.run(cmd, **{**kwargs, "timeout": 0.5})

    ns = types.SimpleNamespace(run=run, TimeoutExpired=subprocess.TimeoutExpired)
    monkeypatch.setattr(loader, "subprocess", ns)
    return seen


@pytest.fixture
def no_sleep(monkeypatch):
    pauses = []
    monkeypatch.setattr(loader, "time", types.SimpleNamespace(sleep=pauses.append))
    return pauses


def manual_hint(url):
    return f"Please install manually:\n  pip install {url}\n  or: uv pip install {url}"


# --- Module ------------------------------------------------------------------------------------


def test_spacy_model_loader_module_constants():
    assert loader.DEFAULT_SPACY_MODEL == "en_core_web_sm"
    assert loader.DEFAULT_SPACY_MODEL_VERSION == "3.8.0"
    assert loader.MAX_LOAD_ATTEMPTS == 3 and loader.RETRY_DELAY_SECONDS == 0.5
    assert isinstance(loader.RETRY_DELAY_SECONDS, float)
    assert loader.logger is logging.getLogger(LOGGER)
    url = loader.SPACY_MODEL_URL_TEMPLATE.format(model="en_core_web_sm", version="3.8.0")
    assert url.startswith("https://") and url.endswith(WHEEL_PATH)
    assert url.count("/") == WHEEL_PATH.count("/") + 2  # the host is one path segment
    assert loader.spacy is spacy
    defaults = {
        f.__name__: f.__defaults__ for f in (loader.load_spacy_model, loader.ensure_spacy_model)
    }
    assert defaults == {
        "load_spacy_model": ("en_core_web_sm", "3.8.0", True),
        "ensure_spacy_model": ("en_core_web_sm", "3.8.0"),
    }


def test_spacy_model_loader_utils_package_is_a_plain_namespace():
    # In a fresh interpreter: here the loader module is bound on the package already.
    probe = textwrap.dedent(
        """
        import types
        import mivo_privacy.pii_detector.utils as utils
        # The import system binds the submodules that others imported; the body binds nothing.
        print(sorted(n for n, v in vars(utils).items()
                     if not n.startswith("__") and not isinstance(v, types.ModuleType)))
        print(hasattr(utils, "__all__"), hasattr(utils, "__path__"))
        print(utils.__doc__)
        """
    )
    env = {**os.environ, "PYTHONPATH": os.path.dirname(mivo_privacy.__file__)}
    done = subprocess.run(
        [sys.executable, "-c", probe], capture_output=True, text=True, env=env, check=True
    )
    assert done.stdout.splitlines() == ["[]", "False True", "Utilities of the PII detector."]


# --- uv detection ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "uv_on_path, uv_env, prefix, probe_exit, expected, probed",
    [
        # No uv program: pip, whatever the environment says, and no probe.
        (False, "/home/ana/other/.venv", "/home/ana/project/.venv", 0, False, False),
        # UV_VIRTUAL_ENV set: uv without a probe, whatever the prefix.
        (True, "/home/ana/other/.venv", "/home/ana/envs/plain", 1, True, False),
        # An empty UV_VIRTUAL_ENV counts as unset.
        (True, "", "/home/ana/envs/plain", 0, False, False),
        # The prefix test: ".venv" exactly, or "uv" in any capitalisation.
        (True, None, "/home/ana/.VENV", 0, False, False),
        (True, None, "/home/ana/Juvenile/env", 0, True, True),
        (True, None, "/home/ana/project/.venv", 0, True, True),
        (True, None, "/home/ana/project/.venv", 1, False, True),
    ],
)
def test_spacy_model_loader_uv_detection(
    bin_dir, fake_sys, monkeypatch, uv_on_path, uv_env, prefix, probe_exit, expected, probed
):
    uv = FakeProgram(bin_dir / "uv", exit_code=probe_exit) if uv_on_path else None
    if uv_env is not None:
        monkeypatch.setenv("UV_VIRTUAL_ENV", uv_env)
    fake_sys(prefix=prefix)

    assert loader._is_uv_environment() is expected
    if uv is not None:
        assert uv.calls == ([["pip", "list"]] if probed else [])


def test_spacy_model_loader_uv_probe_failures_mean_pip(
    bin_dir, fake_sys, short_timeouts, monkeypatch
):
    fake_sys(prefix="/home/ana/project/.venv")
    slow = FakeProgram(bin_dir / "uv", sleep=30)
    assert loader._is_uv_environment() is False
    assert short_timeouts == [
        (["uv", "pip", "list"], {"capture_output": True, "timeout": 10, "check": False})
    ]
    assert slow.calls == [["pip", "list"]]

    # The program vanished between the search and the probe.
    slow.path.unlink()
    monkeypatch.setattr(loader, "shutil", types.SimpleNamespace(which=lambda name: "/gone/uv"))
    assert loader._is_uv_environment() is False


def test_spacy_model_loader_uv_probe_other_errors_pass(bin_dir, fake_sys, monkeypatch):
    fake_sys(prefix="/home/ana/project/.venv")
    # A "uv" that cannot be executed: not the timeout, not a missing program.
    (bin_dir / "uv").write_text("not a program")
    monkeypatch.setattr(
        loader, "shutil", types.SimpleNamespace(which=lambda name: str(bin_dir / "uv"))
    )
    with pytest.raises(PermissionError):
        loader._is_uv_environment()


# --- Installation ------------------------------------------------------------------------------


@pytest.fixture
def template(monkeypatch):
    monkeypatch.setattr(
        loader, "SPACY_MODEL_URL_TEMPLATE", "file:///wheels/{model}/{model}-{version}.whl"
    )
    return "file:///wheels/en_x/en_x-1.2.3.whl"


def test_spacy_model_loader_install_with_pip(bin_dir, fake_sys, template, caplog):
    python = FakeProgram(bin_dir / "python")
    fake_sys(executable=python.path)
    caplog.set_level(logging.INFO, LOGGER)

    assert loader._install_spacy_model("en_x", "1.2.3") is None
    assert python.calls == [["-m", "pip", "install", template]]
    assert [r.getMessage() for r in caplog.records] == [
        "Installing spaCy model using pip: en_x-1.2.3",
        "Successfully installed spaCy model: en_x-1.2.3",
    ]


def test_spacy_model_loader_install_with_uv(bin_dir, fake_sys, template, monkeypatch, caplog):
    uv = FakeProgram(bin_dir / "uv")
    monkeypatch.setenv("UV_VIRTUAL_ENV", "/home/ana/project/.venv")
    fake_sys(executable="/home/ana/project/.venv/bin/python3")
    caplog.set_level(logging.INFO, LOGGER)

    loader._install_spacy_model("en_x", "1.2.3")
    assert uv.calls == [
        ["pip", "install", "--python", "/home/ana/project/.venv/bin/python3", template]
    ]
    assert caplog.records[0].getMessage() == "Installing spaCy model using uv: en_x-1.2.3"


@pytest.mark.parametrize("stderr", ["boom", "boom\n"])
def test_spacy_model_loader_install_failure(bin_dir, fake_sys, template, caplog, stderr):
    python = FakeProgram(bin_dir / "python", exit_code=1, stderr=stderr)
    fake_sys(executable=python.path)
    caplog.set_level(logging.INFO, LOGGER)

    with pytest.raises(RuntimeError) as err:
        loader._install_spacy_model("en_x", "1.2.3")
    assert str(err.value) == (
        f"Failed to install spaCy model en_x. Error: {stderr}\n{manual_hint(template)}"
    )
    assert err.value.__cause__ is None
    assert [r.getMessage() for r in caplog.records] == [
        "Installing spaCy model using pip: en_x-1.2.3"
    ]


def test_spacy_model_loader_install_failure_message_lines(bin_dir, fake_sys):
    python = FakeProgram(bin_dir / "python", exit_code=1, stderr="boom")
    fake_sys(executable=python.path)
    with pytest.raises(RuntimeError) as err:
        loader._install_spacy_model("en_core_web_sm", "3.8.0")
    lines = str(err.value).split("\n")
    assert lines[:2] == [
        "Failed to install spaCy model en_core_web_sm. Error: boom",
        "Please install manually:",
    ]
    assert lines[2].startswith("  pip install https://") and lines[2].endswith(WHEEL_PATH)
    assert lines[3] == "  or: uv pip install " + lines[2].removeprefix("  pip install ")


def test_spacy_model_loader_install_timeout(bin_dir, fake_sys, template, short_timeouts, caplog):
    python = FakeProgram(bin_dir / "python", sleep=30)
    fake_sys(executable=python.path)
    caplog.set_level(logging.INFO, LOGGER)

    with pytest.raises(RuntimeError) as err:
        loader._install_spacy_model("en_x", "1.2.3")
    assert str(err.value) == f"Timeout while installing spaCy model en_x. {manual_hint(template)}"
    assert isinstance(err.value.__cause__, subprocess.TimeoutExpired)
    assert short_timeouts == [
        (
            [str(python.path), "-m", "pip", "install", template],
            {"capture_output": True, "text": True, "timeout": 300, "check": False},
        )
    ]
    assert "Successfully" not in caplog.text


def test_spacy_model_loader_installer_that_cannot_start_passes(bin_dir, fake_sys, template):
    fake_sys(executable=bin_dir / "no-such-python")
    with pytest.raises(FileNotFoundError):
        loader._install_spacy_model("en_x", "1.2.3")


@pytest.mark.parametrize(
    "name, version",
    [
        ("x/../../evil/releases/download/y", "3.8.0"),
        ("en_core_web_sm", "3.8.0/../../../other"),
        ("en core", "3.8.0"),
        ("en_core_web_sm?x=", "3.8.0"),
        ("--index-url=http://127.0.0.1", "3.8.0"),
        ("", "3.8.0"),
        ("en_core_web_sm", ""),
        ("en_cöre", "3.8.0"),
    ],
)
def test_spacy_model_loader_install_refuses_odd_names(bin_dir, fake_sys, template, name, version):
    python = FakeProgram(bin_dir / "python")
    fake_sys(executable=python.path)
    with pytest.raises(ValueError, match="Invalid spaCy model"):
        loader._install_spacy_model(name, version)
    assert python.calls == []


@pytest.mark.parametrize(
    "name, version", [("en_core_web_sm", "3.8.0"), ("de-dep.news_trf", "1!3.8.0+cpu.2")]
)
def test_spacy_model_loader_install_accepts_package_names(
    bin_dir, fake_sys, template, name, version
):
    python = FakeProgram(bin_dir / "python")
    fake_sys(executable=python.path)
    loader._install_spacy_model(name, version)
    assert python.calls == [["-m", "pip", "install", f"file:///wheels/{name}/{name}-{version}.whl"]]


# --- Loading -----------------------------------------------------------------------------------


class FakeSpacy:
    """spacy.load that fails as told, counting its calls."""

    def __init__(self, error):
        self.error = error
        self.calls = []

    def load(self, name):
        self.calls.append(name)
        raise self.error


@pytest.fixture
def model_package(tmp_path, monkeypatch):
    """Writes an importable package `name` whose body is `source`."""
    monkeypatch.syspath_prepend(str(tmp_path))

    def make(name, source):
        (tmp_path / name).mkdir()
        (tmp_path / name / "__init__.py").write_text(textwrap.dedent(source))
        monkeypatch.delitem(sys.modules, name, raising=False)
        return name

    return make


def test_spacy_model_loader_loads_an_installed_pipeline(no_sleep):
    nlp = loader._load_model_with_fallback(INSTALLED)
    assert isinstance(nlp, spacy.Language) and nlp.meta["name"] == "mivo_lookup"
    assert no_sleep == []


def test_spacy_model_loader_falls_back_to_the_package(monkeypatch, model_package, no_sleep):
    fake = FakeSpacy(OSError("[E050] Can't find model"))
    monkeypatch.setattr(loader, "spacy", fake)
    name = model_package("mivo_fallback_model", "def load():\n    return 'pipeline'\n")

    assert loader._load_model_with_fallback(name) == "pipeline"
    assert fake.calls == [name] and no_sleep == []


@pytest.mark.parametrize("first_error", [OSError("no"), ImportError("no"), AttributeError("no")])
def test_spacy_model_loader_gives_up_after_three_attempts(monkeypatch, no_sleep, first_error):
    fake = FakeSpacy(first_error)
    monkeypatch.setattr(loader, "spacy", fake)

    with pytest.raises(OSError) as err:
        loader._load_model_with_fallback("mivo_missing_model")
    assert str(err.value) == (
        "Could not load spaCy model 'mivo_missing_model': No module named 'mivo_missing_model'"
    )
    assert type(err.value) is OSError
    assert err.value.__cause__ is None and err.value.__suppress_context__
    assert fake.calls == ["mivo_missing_model"] * 3
    assert no_sleep == [0.5, 0.5]


def test_spacy_model_loader_attempts_follow_the_module_constants(monkeypatch, no_sleep):
    monkeypatch.setattr(loader, "spacy", FakeSpacy(OSError("no")))
    monkeypatch.setattr(loader, "MAX_LOAD_ATTEMPTS", 5)
    monkeypatch.setattr(loader, "RETRY_DELAY_SECONDS", 0.25)
    with pytest.raises(OSError):
        loader._load_model_with_fallback("mivo_missing_model")
    assert no_sleep == [0.25] * 4


def test_spacy_model_loader_package_without_load_is_retried(monkeypatch, model_package, no_sleep):
    monkeypatch.setattr(loader, "spacy", FakeSpacy(OSError("no")))
    name = model_package("mivo_no_load_model", "X = 1\n")
    with pytest.raises(OSError, match="has no attribute 'load'"):
        loader._load_model_with_fallback(name)
    assert no_sleep == [0.5, 0.5]


@pytest.mark.parametrize(
    "spacy_error, package_source, expected",
    [
        # Errors of spacy.load other than the three: no fallback, no pause.
        (ValueError("bad config"), None, ValueError),
        # Errors of the package's load other than ImportError/AttributeError: no retry.
        (OSError("no"), "def load():\n    raise OSError('broken files')\n", OSError),
        (OSError("no"), "def load():\n    raise KeyError('k')\n", KeyError),
    ],
)
def test_spacy_model_loader_other_errors_leave_at_once(
    monkeypatch, model_package, no_sleep, spacy_error, package_source, expected
):
    fake = FakeSpacy(spacy_error)
    monkeypatch.setattr(loader, "spacy", fake)
    name = "mivo_erring_model"
    if package_source:
        model_package(name, package_source)
    with pytest.raises(expected) as err:
        loader._load_model_with_fallback(name)
    assert "Could not load" not in str(err.value)
    assert fake.calls == [name] and no_sleep == []


# --- Public functions --------------------------------------------------------------------------


@pytest.fixture
def installs(monkeypatch):
    calls = []
    monkeypatch.setattr(loader, "_install_spacy_model", lambda *a: calls.append(a))
    return calls


@pytest.fixture
def loads(monkeypatch):
    """Replaces the load loop by one that answers from a list: an exception or a pipeline."""

    def make(*outcomes):
        queue = list(outcomes)

        def load(name):
            outcome = queue.pop(0)
            if isinstance(outcome, BaseException):
                raise outcome
            return outcome

        monkeypatch.setattr(loader, "_load_model_with_fallback", load)
        return queue

    return make


def test_spacy_model_loader_public_functions_with_an_installed_model(caplog, installs):
    caplog.set_level(logging.DEBUG, LOGGER)
    assert loader.ensure_spacy_model(INSTALLED) is None
    assert isinstance(loader.load_spacy_model(INSTALLED, auto_install=False), spacy.Language)
    assert caplog.records == [] and installs == []


@pytest.mark.parametrize("auto_install", [False, 0, None])
def test_spacy_model_loader_load_without_auto_install(loads, installs, caplog, auto_install):
    missing = OSError("Could not load spaCy model 'x': gone")
    loads(missing)
    with pytest.raises(OSError) as err:
        loader.load_spacy_model("x", "1.0", auto_install)
    assert err.value is missing
    assert installs == [] and caplog.records == []


def test_spacy_model_loader_load_installs_then_loads(loads, installs, caplog):
    loads(OSError("gone"), "pipeline")
    assert loader.load_spacy_model("en_x", "1.0") == "pipeline"
    assert installs == [("en_x", "1.0")]
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("WARNING", "spaCy model 'en_x' not found. Attempting to install...")
    ]


def test_spacy_model_loader_load_after_install_lets_oserror_pass(loads, installs):
    still = OSError("still gone")
    loads(OSError("gone"), still)
    with pytest.raises(OSError) as err:
        loader.load_spacy_model("en_x")
    assert err.value is still
    assert installs == [("en_x", "3.8.0")]


def test_spacy_model_loader_ensure_installs_then_loads(loads, installs, caplog):
    loads(OSError("gone"), "pipeline")
    assert loader.ensure_spacy_model(model_name="en_x") is None
    assert installs == [("en_x", "3.8.0")]
    assert [r.getMessage() for r in caplog.records] == [
        "spaCy model 'en_x' not found. Installing..."
    ]


def test_spacy_model_loader_ensure_fails_after_install(loads, installs):
    still = OSError("still gone")
    loads(OSError("gone"), still)
    with pytest.raises(RuntimeError) as err:
        loader.ensure_spacy_model("en_x")
    assert str(err.value) == "spaCy model 'en_x' could not be loaded after installation."
    assert err.value.__cause__ is still


@pytest.mark.parametrize("function", ["load_spacy_model", "ensure_spacy_model"])
def test_spacy_model_loader_errors_pass_through(loads, installs, monkeypatch, function):
    loads(ValueError("bad config"))
    with pytest.raises(ValueError, match="bad config"):
        getattr(loader, function)("en_x")

    failure = RuntimeError("Failed to install spaCy model en_x. Error: boom")

    def failing_install(*a):
        raise failure

    loads(OSError("gone"))
    monkeypatch.setattr(loader, "_install_spacy_model", failing_install)
    with pytest.raises(RuntimeError) as err:
        getattr(loader, function)("en_x")
    assert err.value is failure
    # Raised while the missing model was being handled, as an except block would.
    assert isinstance(err.value.__context__, OSError)
    assert installs == []


# --- A real installation -----------------------------------------------------------------------


TINY = "en_mivo_tiny"
TINY_VERSION = "0.0.1"


@pytest.fixture(scope="module")
def tiny_wheel(tmp_path_factory):
    """A wheel of a blank English pipeline, built offline the way spaCy packages models."""
    from spacy.cli.package import package

    work = tmp_path_factory.mktemp("tiny")
    nlp = spacy.blank("en")
    nlp.meta.update(name="mivo_tiny", version=TINY_VERSION, spacy_version=">=3.8.0,<3.9.0")
    nlp.to_disk(work / "pipeline")
    package(work / "pipeline", work, create_sdist=False, create_wheel=False, silent=True)
    wheels = work / "wheels"
    subprocess.run(
        [
            sys.executable,
            "-m",
            "pip",
            "wheel",
            "--quiet",
            "--no-deps",
            "--no-build-isolation",
            "--wheel-dir",
            str(wheels),
            str(work / f"{TINY}-{TINY_VERSION}"),
        ],
        check=True,
        capture_output=True,
    )
    (wheel,) = wheels.glob("*.whl")
    assert wheel.name == f"{TINY}-{TINY_VERSION}-py3-none-any.whl"
    return wheel


@pytest.fixture
def throwaway_venv(tmp_path):
    """A fresh venv that sees the shared packages (spaCy, pip) but installs into itself."""
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True)
    python = venv / "bin" / "python"
    own = subprocess.run(
        [python, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
        check=True,
        capture_output=True,
        text=True,
    ).stdout.strip()
    shared = [p for p in sys.path if p.endswith("site-packages")]
    Path(own, "shared.pth").write_text("\n".join(shared) + "\n")
    return python, Path(own)


def test_spacy_model_loader_installs_a_wheel_with_real_pip(tiny_wheel, throwaway_venv, tmp_path):
    python, site = throwaway_venv
    template = tiny_wheel.parent.as_uri() + "/{model}-{version}-py3-none-any.whl"
    script = textwrap.dedent(
        f"""
        import logging, sys
        from mivo_privacy.pii_detector.utils import spacy_model_loader as loader
        logging.basicConfig(level=logging.INFO, format="%(levelname)s %(message)s",
                            stream=sys.stdout)
        loader.SPACY_MODEL_URL_TEMPLATE = {template!r}
        loader.RETRY_DELAY_SECONDS = 0.0
        assert loader.ensure_spacy_model({TINY!r}, {TINY_VERSION!r}) is None
        assert loader.ensure_spacy_model({TINY!r}, {TINY_VERSION!r}) is None
        nlp = loader.load_spacy_model({TINY!r}, auto_install=False)
        print("LOADED", nlp.meta["name"], nlp.meta["version"], nlp("two words").text)
        """
    )
    env = {
        "PATH": str(tmp_path),  # no uv anywhere: pip it is
        "PIP_NO_INDEX": "1",  # nothing may leave the machine
        "PIP_DISABLE_PIP_VERSION_CHECK": "1",
        "PYTHONPATH": os.path.dirname(mivo_privacy.__file__),
        "HOME": str(tmp_path),
    }
    done = subprocess.run(
        [python, "-c", script], capture_output=True, text=True, env=env, timeout=240
    )
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert lines == [
        f"WARNING spaCy model '{TINY}' not found. Installing...",
        f"INFO Installing spaCy model using pip: {TINY}-{TINY_VERSION}",
        f"INFO Successfully installed spaCy model: {TINY}-{TINY_VERSION}",
        "LOADED mivo_tiny 0.0.1 two words",
    ]
    assert (site / TINY).is_dir()
    assert not any(Path(p, TINY).exists() for p in sys.path if p.endswith("site-packages"))
