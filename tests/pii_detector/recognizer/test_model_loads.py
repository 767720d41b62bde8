"""Where a model load runs, and what its caller keeps of it.

A load asked on the main thread runs there: Ctrl-C stops it, and a signal handler that forks or
loads meanwhile finds it there. A load asked on another thread runs on the package's loading
thread, which lives as long as the process, unless the caller holds a lock that the load takes
(an import under way, a logging handler's lock). Exit waits for a load under way. What could
hang runs in a fresh interpreter, with a deadline."""

import concurrent.futures
import json
import os
import random
import signal
import subprocess
import sys
import threading
import time
import types
from pathlib import Path

import pytest
from flair_tagger import build_tagger
from forking import in_forked_child
from tiny_models import build_token_classifier

from mivo_privacy.pii_detector.recognizer import pipeline_backends as backends
from mivo_privacy.pii_detector.recognizer import transformers_recognizer as module
from mivo_privacy.pii_detector.recognizer.config import RANTU_BERT_CONFIGURATION
from mivo_privacy.pii_detector.recognizer.transformers_recognizer import TransformersRecognizer

TESTS = str(Path(__file__).parents[2])
LOADING_THREAD = ("mivo-privacy-model-loader", True, True)  # name, daemon, alive
FOUND = [("LOCATION", "Jakarta"), ("PERSON", "Budi")]


@pytest.fixture(scope="module")
def model_path(tmp_path_factory):
    return str(build_token_classifier(tmp_path_factory.mktemp("ner")))


@pytest.fixture(autouse=True)
def fresh_cache(monkeypatch):
    monkeypatch.setattr(TransformersRecognizer, "_MODEL_CACHE", {})


@pytest.fixture
def loaded(model_path):
    """A recognizer loaded on the standard PyTorch pipeline, with settings of the test's."""

    def load(**overrides):
        recognizer = TransformersRecognizer(model_path=model_path)
        keywords = {**RANTU_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "transformers", **overrides}
        recognizer.load_transformer(**keywords)
        return recognizer

    return load


def on_a_thread(function):
    """`function()` run on a thread of its own that ends once it returns; its result."""
    results = []
    thread = threading.Thread(target=lambda: results.append(function()))
    thread.start()
    thread.join(120)
    assert results, "the thread gave no result"
    return results[0]


# What every script below starts with: `load` and `found`, on the model of the tests.
PRELUDE = """
import os, signal, sys, threading, time
sys.path.insert(0, @TESTS@)
from mivo_privacy.pii_detector.recognizer import transformers_recognizer as module
from mivo_privacy.pii_detector.recognizer.config import RANTU_BERT_CONFIGURATION

TEXT = "Budi tinggal di Jakarta."


def load(backend="transformers", **settings):
    recognizer = module.TransformersRecognizer(model_path=@MODEL@)
    recognizer.load_transformer(
        **{**RANTU_BERT_CONFIGURATION, "OPTIMUM_BACKEND": backend, **settings}
    )
    return recognizer


def found(recognizer):
    results = recognizer.analyze(TEXT, ["PERSON", "LOCATION"])
    return sorted((str(r.entity_type), TEXT[r.start : r.end]) for r in results)
"""


@pytest.fixture(scope="module")
def script(model_path):
    prelude = PRELUDE.replace("@TESTS@", repr(TESTS)).replace("@MODEL@", repr(model_path))
    return lambda body: prelude + body


# --- which thread runs a load ------------------------------------------------------------------


@pytest.mark.parametrize("backend", ["onnx", "openvino"])
@pytest.mark.parametrize("on_main", [True, False], ids=["main thread", "warm-up thread"])
def test_model_loads_run_pytorch_on_a_thread_that_lives_on(loaded, backend, on_main):
    # A conversion runs the model on PyTorch; a thread that ran PyTorch and ends at a fork
    # leaves the child's first matrix product hanging. A warm-up thread that asks ends here; the
    # main thread lives as long as the process, and its load runs there.
    import torch

    ran_on = set()
    hook = torch.nn.modules.module.register_module_forward_hook(
        lambda *_: ran_on.add(threading.current_thread())
    )
    try:
        load = lambda: loaded(OPTIMUM_BACKEND=backend).optimum_manager.backend  # noqa: E731
        assert (load() if on_main else on_a_thread(load)) == backend
    finally:
        hook.remove()
    where = ("MainThread", False, True) if on_main else LOADING_THREAD
    assert [(t.name, t.daemon, t.is_alive()) for t in ran_on] == [where]


@pytest.mark.parametrize("on_main", [True, False], ids=["main thread", "other thread"])
def test_model_loads_see_the_callers_thread_state_only_on_its_thread(loaded, monkeypatch, on_main):
    # PyTorch's grad mode and default device belong to a thread: a load on the loading thread
    # has that thread's own, whatever the caller set on its thread.
    import torch

    seen = []

    class Probe:
        @staticmethod
        def from_pretrained(*args, **kwargs):
            thread = threading.current_thread().name
            seen.append((thread, torch.is_grad_enabled(), torch.empty(0).device.type))
            raise LookupError("probed")

    monkeypatch.setattr(module, "AutoTokenizer", Probe)

    def load():
        with torch.no_grad(), torch.device("meta"), pytest.raises(LookupError, match="probed"):
            loaded()
        return True

    assert load() if on_main else on_a_thread(load)
    assert seen == [("MainThread", False, "meta") if on_main else (LOADING_THREAD[0], True, "cpu")]


def test_model_loads_by_the_holder_of_the_load_lock(loaded):
    # A caller already inside the lock's block loads where it is: the loading thread would wait
    # for the lock, and the caller for the loading thread.
    def hold_and_load():
        with backends._model_load_lock:
            return loaded().is_loaded

    assert on_a_thread(hold_and_load)


def test_model_loads_leave_profiling_working(script, run_python):
    # After a load on the loading thread, no interruption stays announced to every thread: a
    # thread under sys.setprofile (a profiler, a debugger) would never get on.
    body = """
worker = threading.Thread(target=load)
worker.start()
worker.join()
events = []
sys.setprofile(lambda frame, event, arg: events.append(event))
squares = [n * n for n in range(10)]
sys.setprofile(None)
print("profiled", "call" in events, sum(squares))
"""
    done = run_python(script(body), timeout=120)
    assert done.returncode == 0 and "profiled True 285" in done.stdout, done.stderr[-2000:]


# --- signals ------------------------------------------------------------------------------------


@pytest.fixture
def held_tokenizer_load(monkeypatch):
    """The tokenizer's load, held until `release` is set (30 s at most); `entered` is set when
    it starts, and `interrupted` holds what interrupted it."""
    real = module.AutoTokenizer
    held = types.SimpleNamespace(
        entered=threading.Event(), release=threading.Event(), interrupted=[]
    )

    class Held:
        @staticmethod
        def from_pretrained(*args, **kwargs):
            held.entered.set()
            try:
                deadline = time.monotonic() + 30
                while not held.release.wait(0.01) and time.monotonic() < deadline:
                    pass
            except BaseException as error:
                held.interrupted.append(type(error))
                raise
            return real.from_pretrained(*args, **kwargs)

    monkeypatch.setattr(module, "AutoTokenizer", Held)
    held.real = real
    return held


def test_model_loads_signal_handler_that_raises_stops_the_load(
    loaded, held_tokenizer_load, monkeypatch
):
    # A handler that raises while the main thread loads: the load stops there, the caller gets
    # the error, nothing is cached, and the next load goes through.
    held = held_tokenizer_load

    def interrupt(*_):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGUSR1, interrupt)
    try:
        threading.Thread(
            target=lambda: (
                held.entered.wait(30)
                and signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)
            )
        ).start()
        with pytest.raises(KeyboardInterrupt):
            loaded()
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert held.interrupted == [KeyboardInterrupt]
    assert TransformersRecognizer._MODEL_CACHE == {}
    monkeypatch.setattr(module, "AutoTokenizer", held.real)
    assert loaded().is_loaded


CTRL_C_IN_C_CODE = """
stuck = threading.Lock()
stuck.acquire()


class Stuck:
    @staticmethod
    def from_pretrained(*args, **kwargs):
        print("loading", flush=True)
        stuck.acquire()  # waits in C code, as a download waiting on its worker threads does


module.AutoTokenizer = Stuck
try:
    load()
except KeyboardInterrupt:
    print("interrupted at", time.monotonic(), flush=True)
"""


def ctrl_c(source, env, first_line, pause=0.0):
    """Runs `source` in a child interpreter and sends it SIGINT once it has printed
    `first_line` and `pause` seconds have passed; returns (child, stdout, stderr, sent, waiting):
    when SIGINT was sent, and whether the child still ran then. A child that does not end within
    20 s of it is killed."""
    child = subprocess.Popen(
        [sys.executable, "-c", source],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )
    watchdog = threading.Timer(120, child.kill)
    watchdog.start()
    sent, waiting = None, None
    try:
        assert child.stdout.readline() == first_line
        time.sleep(pause)
        waiting = child.poll() is None
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()  # the clock is the system's: the child's reads the same
        out, err = child.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
    finally:
        watchdog.cancel()
    return child, out, err, sent, waiting


def test_model_loads_ctrl_c_stops_a_load_that_waits_in_c_code(script, subprocess_env):
    _, out, err, sent, _ = ctrl_c(script(CTRL_C_IN_C_CODE), subprocess_env, "loading\n")
    assert out.startswith("interrupted at "), err[-2000:]
    assert float(out.split()[-1]) - sent < 2


# A load whose import waits (a finder on a hung network mount), and Ctrl-C pressed during it: the
# first press is held back until the import ends, a second one reaches the caller at once, and
# the caller's handler runs once for each press.
HUNG_IMPORT = """
class HungMount:
    @staticmethod
    def find_spec(name, path=None, target=None):
        if name == "on_a_hung_mount":
            time.sleep(@WAIT@)
        return None


sys.meta_path.insert(0, HungMount)
presses = []
if @COUNT@:
    signal.signal(signal.SIGINT, lambda *_: presses.append(time.monotonic()))


class Importing:
    @staticmethod
    def from_pretrained(*args, **kwargs):
        print("importing", flush=True)
        import on_a_hung_mount  # noqa: F401


module.AutoTokenizer = Importing
try:
    load()
except BaseException as error:
    outcome = type(error).__name__
print(outcome, time.monotonic(), len(presses), flush=True)
"""


@pytest.mark.parametrize(
    ("wait", "count", "offsets", "expected", "within"),
    [
        (20, False, [1, 3], ("KeyboardInterrupt", 0), 6),
        (2, True, [0.5, 0.6, 0.7], ("ModuleNotFoundError", 3), 15),
    ],
    ids=["two presses", "a handler that counts presses"],
)
def test_model_loads_ctrl_c_twice_during_an_import_that_hangs(
    script, subprocess_env, wait, count, offsets, expected, within
):
    source = HUNG_IMPORT.replace("@WAIT@", str(wait)).replace("@COUNT@", str(count))
    child = subprocess.Popen(
        [sys.executable, "-c", script(source)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=subprocess_env,
    )
    try:
        assert child.stdout.readline() == "importing\n", child.stderr.read()[-2000:]
        started = time.monotonic()  # the system's clock: the child reads the same
        for offset in offsets:
            time.sleep(max(0.0, started + offset - time.monotonic()))
            child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    outcome, at, presses = out.split()
    assert (outcome, int(presses)) == expected, err[-2000:]
    assert float(at) - started < within, err[-2000:]


# A first load in a fresh process, forked on demand from one that has imported the package but
# no backend yet: SIGINT comes from outside the child while the load imports ONNX Runtime's and
# OpenVINO's native modules (the backend check does on every backend) and builds the model. A
# KeyboardInterrupt must reach the caller, and the process's next load must run on the backend
# it asks for, with no fallback.
FIRST_LOADS = """
import json, logging


class Fallbacks(logging.Handler):
    def __init__(self):
        super().__init__(logging.WARNING)
        self.messages = []

    def emit(self, record):
        message = record.getMessage()
        if "falling back" in message or "not available" in message:
            self.messages.append(message[:300])


for _ in sys.stdin:
    pid = os.fork()
    if pid == 0:
        fallbacks = Fallbacks()
        logging.getLogger().addHandler(fallbacks)
        print("loading", os.getpid(), flush=True)
        try:
            load(@BACKEND@)
        except KeyboardInterrupt:
            outcome = "interrupted"
        except BaseException as error:
            outcome = repr(error)[:300]
        else:
            try:
                time.sleep(5)  # the signal was sent before the load ended, or comes now
                outcome = "lost"
            except KeyboardInterrupt:
                outcome = "after the load"
        fallbacks.messages.clear()
        try:
            recognizer = load(@BACKEND@)
            second = [recognizer.optimum_manager.backend, found(recognizer)]
        except BaseException as error:
            second = repr(error)[:300]
        report = {"outcome": outcome, "second": second, "fallbacks": fallbacks.messages}
        print(json.dumps(report), flush=True)
        os._exit(0)
    os.waitpid(pid, 0)
"""

# How long after its start the load imports the backends' packages and builds the model.
FIRST_MOMENTS = {"transformers": 0.3, "onnx": 0.6, "openvino": 1.0}


def first_loads_interrupted(script, env, backend, runs):
    """Outcome counts of `runs` first loads on `backend`, each sent SIGINT at a random moment
    of its first moments; a second load's backend, findings and fallback lines in each count."""
    server = subprocess.Popen(
        [sys.executable, "-c", script(FIRST_LOADS.replace("@BACKEND@", repr(backend)))],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )
    watchdog = threading.Timer(600, server.kill)
    watchdog.start()
    counts = {}
    try:
        for _ in range(runs):
            server.stdin.write("go\n")
            server.stdin.flush()
            line = server.stdout.readline()
            assert line.startswith("loading "), line + server.stderr.read()[-2000:]
            time.sleep(random.uniform(0, FIRST_MOMENTS[backend]))
            os.kill(int(line.split()[1]), signal.SIGINT)
            report = json.loads(server.stdout.readline())
            second = report["second"] == [backend, [list(pair) for pair in FOUND]]
            key = (report["outcome"], "second load as asked" if second else str(report["second"]))
            key += tuple(report["fallbacks"])
            counts[key] = counts.get(key, 0) + 1
    finally:
        watchdog.cancel()
        server.kill()
        server.communicate()
    return counts


def test_model_loads_ctrl_c_in_the_first_moments_of_a_first_load(script, subprocess_env):
    backends = list(FIRST_MOMENTS)
    with concurrent.futures.ThreadPoolExecutor(len(backends)) as pool:
        runs = pool.map(
            lambda backend: first_loads_interrupted(script, subprocess_env, backend, 24),
            backends,
        )
        counts = dict(zip(backends, runs, strict=True))
    good = {"interrupted", "after the load"}
    for backend, outcomes in counts.items():
        bad = {
            key: n
            for key, n in outcomes.items()
            if key[0] not in good or key[1:] != ("second load as asked",)
        }
        assert not bad, f"{backend}: {counts}"
        # Many signals land inside the load: the test is about those.
        assert sum(n for key, n in outcomes.items() if key[0] == "interrupted") >= 6, counts


# ONNX Runtime cannot be imported here, so a first load on "onnx" falls back to PyTorch; the
# same where the caller is handling an exception of its own, which every error raised during the
# load carries as its context.
NO_ONNX_RUNTIME = """
import asyncio, json


class NoOnnxRuntime:
    @staticmethod
    def find_spec(name, path=None, target=None):
        if name.partition(".")[0] == "onnxruntime":
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        return None


assert "onnxruntime" not in sys.modules
sys.meta_path.insert(0, NoOnnxRuntime)


def report(recognizer):
    print(json.dumps([recognizer.optimum_manager.backend, found(recognizer)]), flush=True)


"""
HANDLING = {
    "nothing": "report(load('onnx'))",
    "KeyboardInterrupt": (
        "try:\n    raise KeyboardInterrupt\nexcept KeyboardInterrupt:\n    report(load('onnx'))"
    ),
    "CancelledError": (
        "try:\n    raise asyncio.CancelledError\n"
        "except asyncio.CancelledError:\n    report(load('onnx'))"
    ),
    "sys.exit": "try:\n    sys.exit(3)\nfinally:\n    report(load('onnx'))",
}


@pytest.mark.parametrize("handling", list(HANDLING))
def test_model_loads_fallback_while_the_caller_handles_an_exception(script, run_python, handling):
    done = run_python(script(NO_ONNX_RUNTIME + HANDLING[handling] + "\n"), timeout=120)
    assert done.stdout.splitlines()[-1:] == [json.dumps(["transformers", FOUND])], (
        done.stdout + done.stderr[-2000:]
    )


FORK_IN_HANDLER = """
from forking import exit_status

forked = []
signal.signal(signal.SIGUSR1, lambda *_: forked.append(os.fork()))
real = module.AutoTokenizer


class Signalled:
    @staticmethod
    def from_pretrained(*args, **kwargs):
        os.kill(os.getpid(), signal.SIGUSR1)  # the handler runs on the main thread, here
        return real.from_pretrained(*args, **kwargs)


module.AutoTokenizer = Signalled
recognizer = load()
if forked == [0]:  # the child goes on with the load the handler forked in
    os.write(1, f"child {found(recognizer)}\\n".encode())
    os._exit(3)
print("parent", found(recognizer), exit_status(forked[0], 30), flush=True)
"""


def test_model_loads_signal_handler_that_forks_gives_a_child_that_goes_on(script, run_python):
    done = run_python(script(FORK_IN_HANDLER), timeout=120)
    assert sorted(done.stdout.splitlines()) == [f"child {FOUND}", f"parent {FOUND} 3"], (
        done.stdout + done.stderr[-2000:]
    )


# A load asked while the process's first load is at its first step: a signal handler's, on the
# main thread (the signal comes as a thread starts or the tokenizer loads, whichever is first),
# or one that a finalizer or a profiler running inside the start of the loading thread asks on
# the thread that starts it.
LOAD_IN_HANDLER = """
inner, signalled = [], []
signal.signal(signal.SIGUSR1, lambda *_: inner.append(load(CHUNK_SIZE=32)))
real_start, real_tokenizer = threading.Thread.start, module.AutoTokenizer


def signal_once():
    if not signalled:
        signalled.append(True)
        os.kill(os.getpid(), signal.SIGUSR1)


def start(self):
    signal_once()
    real_start(self)


class Signalled:
    @staticmethod
    def from_pretrained(*args, **kwargs):
        signal_once()
        return real_tokenizer.from_pretrained(*args, **kwargs)


threading.Thread.start = start
module.AutoTokenizer = Signalled
outer = load()
"""

LOAD_WHILE_THE_LOADER_STARTS = """
inner, outer = [], []
real_start = threading.Thread.start


def start(self):
    if self.name == "mivo-privacy-model-loader" and not inner:
        inner.append(load(CHUNK_SIZE=32))
    real_start(self)


threading.Thread.start = start
worker = threading.Thread(target=lambda: outer.append(load()))
worker.start()
worker.join()
outer = outer[0]
"""


@pytest.mark.parametrize(
    "body",
    [LOAD_IN_HANDLER, LOAD_WHILE_THE_LOADER_STARTS],
    ids=["signal handler on the main thread", "inside the loader's start"],
)
def test_model_loads_a_load_inside_the_first_load(script, run_python, body):
    done = run_python(script(body + "print(found(outer), found(inner[0]))\n"), timeout=120)
    assert done.stdout.strip() == f"{FOUND} {FOUND}", done.stdout + done.stderr[-2000:]


# --- locks the caller holds ---------------------------------------------------------------------


@pytest.fixture
def app_package(tmp_path, monkeypatch):
    """A folder holding the package `pii_app`, whose import builds a Flair recognizer. The
    tagger file's model card is an object of `pii_app.cards.Card`: unpickling it imports the
    package."""
    import torch

    tagger = build_tagger(tmp_path / "tagger.pt", {"Budi": "S-PER"})
    cards = types.ModuleType("pii_app.cards")

    class Card(dict):
        pass

    Card.__module__, Card.__qualname__, cards.Card = "pii_app.cards", "Card", Card
    monkeypatch.setitem(sys.modules, "pii_app", types.ModuleType("pii_app"))
    monkeypatch.setitem(sys.modules, "pii_app.cards", cards)
    state = torch.load(tagger, weights_only=False)
    state["model_card"] = Card(trained_for="tests")
    torch.save(state, tagger)

    package = tmp_path / "site" / "pii_app"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text("from pii_app.ner import RECOGNIZER\n")
    (package / "cards.py").write_text("class Card(dict):\n    pass\n")
    (package / "ner.py").write_text(
        "from mivo_privacy.pii_detector.recognizer.flair_recognizer import FlairRecognizer\n\n\n"
        "class LocalFlair(FlairRecognizer):\n"
        f"    MODEL_LANGUAGES = {{'en': {str(tagger)!r}, 'id': {str(tagger)!r}}}\n"
        "    MODEL_CACHE = {}\n\n\n"
        "RECOGNIZER = LocalFlair(supported_language='en')\n"
    )
    return package.parent


@pytest.mark.parametrize("on_main", [True, False], ids=["main thread", "other thread"])
def test_model_loads_while_the_caller_imports_the_package_the_model_needs(
    app_package, run_python, on_main
):
    importing = "import pii_app" if on_main else "on_a_thread(lambda: __import__('pii_app'))"
    done = run_python(
        f"""
        import sys, threading
        sys.path.insert(0, {str(app_package)!r})


        def on_a_thread(function):
            thread = threading.Thread(target=function)
            thread.start()
            thread.join()


        {importing}
        import pii_app
        recognizer, text = pii_app.RECOGNIZER, "Budi tinggal di Jakarta."
        found = [text[r.start : r.end] for r in recognizer.analyze(text, ["PERSON"])]
        print(type(recognizer.model.model_card).__module__, found)
        """,
        timeout=120,
    )
    assert done.stdout.strip() == "pii_app.cards ['Budi']", done.stdout + done.stderr[-2000:]


REDACTING_HANDLER = """
import logging


class Redacting(logging.Handler):
    # Finds the names in the records it writes, with a model it loads at its first record.
    recognizer, busy = None, False

    def emit(self, record):
        if self.busy:  # the records that its own load logs
            return
        self.busy = True
        try:
            if self.recognizer is None:
                self.recognizer = load()
            print("emitted", found(self.recognizer), flush=True)
        finally:
            self.busy = False


logging.basicConfig(level=logging.INFO, handlers=[Redacting()])
worker = threading.Thread(target=logging.getLogger("app").info, args=(TEXT,))
worker.start()
worker.join()
"""


def test_model_loads_from_a_logging_handler_on_a_thread(script, run_python):
    # The handler's lock is held while it emits, and the load logs through that handler.
    done = run_python(script(REDACTING_HANDLER), timeout=120)
    assert done.stdout.strip() == f"emitted {FOUND}", done.stdout + done.stderr[-2000:]


# --- the loading thread -------------------------------------------------------------------------


def test_model_loads_fork_waits_for_a_load_on_the_loading_thread(
    loaded, held_tokenizer_load, fork_wait_limit
):
    # The load runs on the loading thread while its caller waits inside the fork gate: a fork
    # waits for it, and the load's own steps go on while that fork waits (they count as the
    # caller's, so the gate that the fork closed does not stop them).
    fork_wait_limit(30)
    held, answers = held_tokenizer_load, []
    caller = threading.Thread(target=loaded)
    caller.start()
    assert held.entered.wait(30)
    forker = threading.Thread(target=lambda: answers.append(in_forked_child(time.monotonic)))
    forker.start()
    time.sleep(0.5)  # the fork waits at the gate meanwhile
    released = time.monotonic()
    held.release.set()
    caller.join(60)
    forker.join(60)
    # The child started after the load was over, and long before the wait's bound.
    assert len(answers) == 1 and released < answers[0] < released + 20
    assert len(TransformersRecognizer._MODEL_CACHE) == 1


INTERRUPTED_START = """
interrupted = []
real_start = threading.Thread.start


def start(self):
    real_start(self)
    if self.name == "mivo-privacy-model-loader" and not interrupted:
        interrupted.append(True)
        raise KeyboardInterrupt  # as if it came while start() waited for the new thread


def loads():
    try:
        load()
    except KeyboardInterrupt:
        print("interrupted")
    print(found(load()))


threading.Thread.start = start
worker = threading.Thread(target=loads)
worker.start()
worker.join()
deadline = time.monotonic() + 10
while time.monotonic() < deadline:
    loaders = [t for t in threading.enumerate() if t.name == "mivo-privacy-model-loader"]
    if len(loaders) == 1:
        break
    time.sleep(0.05)
print("loading threads", len(loaders))
"""


def test_model_loads_interrupted_start_of_the_loading_thread_leaves_no_thread(script, run_python):
    done = run_python(script(INTERRUPTED_START), timeout=120)
    assert done.stdout.splitlines() == ["interrupted", str(FOUND), "loading threads 1"], (
        done.stdout + done.stderr[-2000:]
    )


# --- exit ---------------------------------------------------------------------------------------

# A daemon thread loads a model on OpenVINO, and the main thread leaves while OpenVINO converts
# it: the interpreter would end the thread inside the converter's C++ frames, which aborts the
# process ("terminate called without an active exception").
EXIT_DURING_A_LOAD = """
from openvino.frontend.pytorch.ts_decoder import TorchScriptPythonDecoder

converting = threading.Event()
real_op_type = TorchScriptPythonDecoder.get_op_type


def get_op_type(self):  # called by OpenVINO's C++ converter, inside its frames
    if not converting.is_set():
        converting.set()
        time.sleep(0.3)
    return real_op_type(self)


TorchScriptPythonDecoder.get_op_type = get_op_type
threading.Thread(target=load, args=("openvino",), daemon=True).start()
assert converting.wait(60)
sys.exit(5)
"""


def test_model_loads_exit_during_a_load_leaves_with_the_process_status(script, subprocess_env):
    runs = [
        subprocess.Popen(
            [sys.executable, "-c", script(EXIT_DURING_A_LOAD)],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            text=True,
            env=subprocess_env,
        )
        for _ in range(3)
    ]
    statuses, errors = [], []
    for run in runs:
        try:
            errors.append(run.communicate(timeout=180)[1])
        except subprocess.TimeoutExpired:
            run.kill()
            errors.append(run.communicate()[1])
        statuses.append(run.returncode)
    assert statuses == [5, 5, 5], f"{statuses}\n" + "\n".join(error[-1500:] for error in errors)


# Ctrl-C while exit waits for that conversion: the load stops inside the converter's frames (at
# its next call back into Python), and the process leaves with its own status.
CTRL_C_DURING_EXIT_DURING_A_LOAD = EXIT_DURING_A_LOAD.replace(
    "time.sleep(0.3)", "time.sleep(2)"
).replace("sys.exit(5)", 'print("leaving", flush=True)\nsys.exit(5)')


def test_model_loads_ctrl_c_during_the_exit_wait_leaves_with_the_process_status(
    script, subprocess_env
):
    def leave():
        pause = random.uniform(0.1, 1.0)
        child, _, err, _, waiting = ctrl_c(
            script(CTRL_C_DURING_EXIT_DURING_A_LOAD), subprocess_env, "leaving\n", pause
        )
        return child.returncode if waiting else "left before Ctrl-C", err[-1500:]

    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        runs = list(pool.map(lambda _: leave(), range(12)))
    statuses = [status for status, _ in runs]
    assert statuses == [5] * 12, f"{statuses}\n" + "\n".join(err for _, err in runs)


# A load at exit, by a handler that `atexit` runs after the exit wait that Ctrl-C interrupted: the
# interruption was for the loads under way then, and this one loads as asked.
LOAD_AFTER_AN_INTERRUPTED_EXIT_WAIT = """
real_tokenizer, loading = module.AutoTokenizer, threading.Event()


class Busy:
    @staticmethod
    def from_pretrained(*args, **kwargs):
        loading.set()
        while True:
            time.sleep(0.05)


def load_at_exit():
    module.AutoTokenizer = real_tokenizer
    print("at exit", found(load()), flush=True)


module.AutoTokenizer = Busy
threading.Thread(target=load, daemon=True).start()
assert loading.wait(60)
print("leaving", flush=True)
sys.exit(5)
"""


def test_model_loads_load_at_exit_after_an_interrupted_exit_wait(script, subprocess_env):
    # Registered before the package's own exit hook, so that it runs after it.
    source = "import atexit\natexit.register(lambda: load_at_exit())\n"
    source += script(LOAD_AFTER_AN_INTERRUPTED_EXIT_WAIT)
    child, out, err, _, waiting = ctrl_c(source, subprocess_env, "leaving\n", pause=1)
    assert waiting and child.returncode == 5, err[-2000:]
    assert out.splitlines() == [f"at exit {FOUND}"], err[-2000:]


STUCK_DAEMON_LOAD = """
stuck, loading = threading.Lock(), threading.Event()
stuck.acquire()


class Stuck:
    @staticmethod
    def from_pretrained(*args, **kwargs):
        loading.set()
        stuck.acquire()  # never returns


module.AutoTokenizer = Stuck
threading.Thread(target=load, daemon=True).start()
assert loading.wait(60)
print("leaving", flush=True)
sys.exit(5)
"""


def test_model_loads_exit_waits_for_a_load_until_ctrl_c(script, subprocess_env):
    child, _, err, _, waiting = ctrl_c(
        script(STUCK_DAEMON_LOAD), subprocess_env, "leaving\n", pause=1
    )
    assert waiting and child.returncode == 5, err[-2000:]


def test_model_loads_exit_wait_sees_an_interruption_that_came_between_its_sleeps(
    script, subprocess_env
):
    # `interrupt_main` marks SIGINT as come without a signal that would cut a sleep short: the
    # exit wait must look for it, as a Ctrl-C that lands between two sleeps is marked the same.
    interrupter = (
        "def interrupt_later():\n"
        "    time.sleep(1)\n"
        "    import _thread\n"
        "    _thread.interrupt_main()\n"
        "\n"
        "threading.Thread(target=interrupt_later, daemon=True).start()\n"
    )
    source = script(STUCK_DAEMON_LOAD.replace('print("leaving"', interrupter + 'print("leaving"'))
    try:
        result = subprocess.run(
            [sys.executable, "-c", source],
            capture_output=True,
            text=True,
            timeout=60,
            env=subprocess_env,
        )
    except subprocess.TimeoutExpired:
        pytest.fail("the exit wait never saw the interruption")
    assert result.returncode == 5 and "KeyboardInterrupt" in result.stderr, result.stderr[-2000:]
