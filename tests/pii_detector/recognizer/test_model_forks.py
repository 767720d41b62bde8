"""Children forked from a process that loads models: each case runs in a fresh interpreter, so
that what the parent did with PyTorch is the case's own."""

from pathlib import Path

import pytest
from flair_tagger import build_tagger
from tiny_models import build_token_classifier

TESTS = str(Path(__file__).parents[2])

# The script's first part: what both the parent and its children use.
PRELUDE = """
import multiprocessing, sys, threading
sys.path.insert(0, @TESTS@)
import torch
from forking import in_forked_child
from mivo_privacy.pii_detector.recognizer import pipeline_backends as backends
from mivo_privacy.pii_detector.recognizer.config import RANTU_BERT_CONFIGURATION
from mivo_privacy.pii_detector.recognizer.flair_recognizer import FlairRecognizer
from mivo_privacy.pii_detector.recognizer.transformers_recognizer import TransformersRecognizer

TEXT = "Budi tinggal di Jakarta."


class LocalFlair(FlairRecognizer):
    MODEL_LANGUAGES = {"en": @TAGGER@, "id": @TAGGER@}
    MODEL_CACHE = {}


def load(backend, **settings):
    recognizer = TransformersRecognizer(model_path=@MODEL@)
    recognizer.load_transformer(
        **{**RANTU_BERT_CONFIGURATION, "OPTIMUM_BACKEND": backend, **settings}
    )
    return recognizer


def load_and_find(backend):
    if backend == "flair":
        recognizer, entities = LocalFlair(supported_language="en"), ["PERSON"]
    else:
        recognizer, entities = load(backend), ["PERSON", "LOCATION"]
    found = recognizer.analyze(TEXT, entities)
    return sorted((str(r.entity_type), TEXT[r.start : r.end]) for r in found)
"""

FOUND = [("LOCATION", "Jakarta"), ("PERSON", "Budi")]


@pytest.fixture(scope="module")
def script(tmp_path_factory):
    model = build_token_classifier(tmp_path_factory.mktemp("ner"))
    tagger = build_tagger(tmp_path_factory.mktemp("flair").resolve() / "t.pt", {"Budi": "S-PER"})

    def make(body):
        prelude = PRELUDE.replace("@TESTS@", repr(TESTS)).replace("@MODEL@", repr(str(model)))
        return prelude.replace("@TAGGER@", repr(str(tagger))) + body

    return make


def test_model_forks_pool_during_the_first_load_on_the_default_backend(run_python, script):
    # A prefork server starts loading its model on a thread, then forks its workers. The fork
    # comes while the first load checks which backends are installed, importing their
    # packages under the model load lock.
    body = """
real_find_spec = backends.find_spec
checking = threading.Event()


def find_spec(name, *args):
    checking.set()
    return real_find_spec(name, *args)


backends.find_spec = find_spec
warm_up = threading.Thread(target=load, args=("auto",))
warm_up.start()
assert checking.wait(60)
with multiprocessing.get_context("fork").Pool(2) as pool:
    try:
        print(pool.map_async(load_and_find, ["auto"] * 2).get(timeout=60))
    except multiprocessing.TimeoutError:
        print("the workers gave no answer within 60 s")
warm_up.join()
"""
    result = run_python(script(body), timeout=240)
    assert result.stdout.strip() == repr([FOUND, FOUND]), result.stderr[-3000:]


# A prefork server warms its model up on a thread that ends once the model is loaded, and forks
# its workers meanwhile, round after round (a new thread each round, the cache cleared, so that
# each load converts the model to ONNX again by running it on PyTorch). The gate holds a fork
# until the load is over, so a fork comes right as the thread ends: PyTorch's math library
# (MKL) cleans up after a thread that ran it as the thread exits, after Python counts it as
# ended, and a child forked in the middle of that spun for good in its first matrix product
# (more than half of such rounds hung on a model this wide). Each worker loads a model of its
# own, analyses and leaves as a worker does, by sys.exit; a round stops at the first hang.
WARM_UP_ROUNDS = """
import os, time
from forking import exit_status


def worker():
    line = f"worker {load_and_find('transformers')} {torch.get_num_threads()}\\n"
    os.write(1, line.encode())  # in one write: the workers write at the same time
    sys.exit(3)


for round in range(4):
    TransformersRecognizer._MODEL_CACHE.clear()
    warm_up = threading.Thread(target=load, args=("auto",))
    warm_up.start()
    pids = []
    for _ in range(4):
        pid = os.fork()
        if pid == 0:
            worker()
        pids.append(pid)
    deadline = time.monotonic() + 60
    statuses = [exit_status(pid, max(deadline - time.monotonic(), 0)) for pid in pids]
    warm_up.join()
    print("statuses", statuses, flush=True)
    if statuses != [3] * 4:
        break
"""


def test_model_forks_workers_forked_as_the_warm_up_thread_that_loaded_ends(
    run_python, tmp_path_factory
):
    model = build_token_classifier(tmp_path_factory.mktemp("wide"), hidden_size=256)
    source = PRELUDE.replace("@TESTS@", repr(TESTS)).replace("@MODEL@", repr(str(model)))
    result = run_python(source.replace("@TAGGER@", "None") + WARM_UP_ROUNDS, timeout=400)
    statuses = [line for line in result.stdout.splitlines() if line.startswith("statuses")]
    assert statuses == ["statuses [3, 3, 3, 3]"] * 4, result.stdout + result.stderr[-3000:]
    workers = [line for line in result.stdout.splitlines() if line.startswith("worker")]
    # Forked during the load or after it: one PyTorch thread once the conversion has run.
    assert {line.rsplit(" ", 1)[0] for line in workers} == {f"worker {FOUND}"}
    assert len(workers) == 16


@pytest.mark.parametrize(
    "parent, child, child_threads",
    [
        # A plain load runs nothing on PyTorch's threads: the child keeps the parent's count.
        ("transformers", "transformers", 3),
        # Converting to ONNX or OpenVINO runs the model on PyTorch in the parent.
        ("onnx", "transformers", 1),
        ("openvino", "transformers", 1),
        ("openvino", "onnx", 1),
        ("auto", "auto", 1),
        ("auto", "flair", 1),
    ],
)
def test_model_forks_child_after_a_load_that_never_ran(
    run_python, script, parent, child, child_threads
):
    body = f"""
torch.set_num_threads(3)
load({parent!r})
print(in_forked_child(lambda: (load_and_find({child!r}), torch.get_num_threads()), timeout=60))
"""
    result = run_python(script(body), timeout=240)
    found = [("PERSON", "Budi")] if child == "flair" else FOUND
    assert result.stdout.strip() == repr((found, child_threads)), result.stderr[-3000:]


# Workers of a server that loaded its model, then forked them: once before the parent ran the
# model, once after. Each leaves as a worker does, by sys.exit or at the end of the script, so
# that its interpreter finalizes what it inherited; the parent prints how each ended (None: it
# hung and was killed).
WORKERS = """
import os
from forking import exit_status

# A recognizer whose model left the cache (a caller cleared it) is one its workers inherit too.
uncached = load(@BACKEND@)
TransformersRecognizer._MODEL_CACHE.clear()
recognizer = load(@BACKEND@)


def find(recognizer):
    found = recognizer.analyze(TEXT, ["PERSON", "LOCATION"])
    return sorted((str(r.entity_type), TEXT[r.start : r.end]) for r in found)


def fork_workers():
    statuses = []
    for work in ["analyse, exit 3", "idle", "own recognizer", "analyse, fork"]:
        pid = os.fork()
        if pid == 0:
            return work
        statuses.append(exit_status(pid, timeout=30))
    print("statuses", statuses, flush=True)


work = fork_workers()
if work is None:
    recognizer.analyze(TEXT, ["PERSON"])
    print("the parent ran the model", flush=True)
    work = fork_workers()
    if work is None:
        # optimum exported the folder's model to a temporary folder, which only the parent
        # may remove.
        folder = recognizer.optimum_manager.model.model_save_dir
        print("the model's folder is kept:", os.path.isdir(folder), flush=True)
        sys.exit(0)

# Only the workers run this part.
if work == "analyse, exit 3":
    print(work, find(recognizer), find(uncached), flush=True)
    sys.exit(3)
if work == "own recognizer":
    # The same folder and settings: the parent's model, from the cache.
    print(work, find(load(@BACKEND@)), flush=True)
if work == "analyse, fork":
    print(work, find(recognizer), flush=True)
    grandchild = os.fork()
    if grandchild == 0:
        print("grandchild", find(recognizer), flush=True)
    else:
        print("grandchild leaves with", exit_status(grandchild, timeout=30), flush=True)
"""


@pytest.mark.parametrize("backend", ["onnx", "openvino"])
def test_model_forks_workers_of_a_preloaded_accelerated_model_analyse_and_leave(
    run_python, script, backend
):
    # An ONNX Runtime session joins its pool threads when it is destroyed, and an OpenVINO
    # compiled model waits for its executor's threads when it runs or is freed: in a child,
    # where those threads are gone, the workers died of SIGSEGV as they left (ONNX Runtime)
    # or hung (OpenVINO).
    result = run_python(script(WORKERS.replace("@BACKEND@", repr(backend))), timeout=400)
    workers = [
        f"analyse, exit 3 {FOUND} {FOUND}",
        f"own recognizer {FOUND}",
        f"analyse, fork {FOUND}",
        f"grandchild {FOUND}",
        "grandchild leaves with 0",
        "statuses [3, 0, 0, 0]",
    ]
    expected = [
        *workers,
        "the parent ran the model",
        *workers,
        "the model's folder is kept: True",
    ]
    assert result.stdout.splitlines() == expected, result.stderr[-3000:]


def test_model_forks_children_of_a_parent_analysing_on_threads(run_python, script):
    # The parent's session has a pool of threads, which go on taking the pool's locks after a
    # run returns: a child that ran that session hung for good on one held at the fork (a few
    # forks in a thousand, with eight threads analysing on a wider model than this one). So
    # each child must run a session of its own, on one thread, and leave with its own status.
    body = """
import os
from forking import exit_status

recognizer = load("onnx", ONNX_INTRA_OP_THREADS=4)
session = recognizer.optimum_manager.model.session
inherited = session._sess
stop = threading.Event()


def find():
    found = recognizer.analyze(TEXT, ["PERSON", "LOCATION"])
    return sorted((str(r.entity_type), TEXT[r.start : r.end]) for r in found)


def analyse_until_stopped():
    while not stop.is_set():
        find()


threads = [threading.Thread(target=analyse_until_stopped) for _ in range(8)]
for thread in threads:
    thread.start()
statuses = []
for _ in range(10):
    pid = os.fork()
    if pid == 0:
        found = find()
        threads_of_its_own = session.get_session_options().intra_op_num_threads
        print(found, session._sess is inherited, threads_of_its_own, flush=True)
        sys.exit(3)
    statuses.append(exit_status(pid, timeout=60))
stop.set()
for thread in threads:
    thread.join()
print("statuses", statuses)
"""
    result = run_python(script(body), timeout=600)
    expected = [f"{FOUND} False 1"] * 10 + [f"statuses {[3] * 10}"]
    assert result.stdout.splitlines() == expected, result.stderr[-3000:]


def test_model_forks_child_runs_the_model_after_the_parent_freed_it(run_python, script):
    # The child makes its session from the model's file when it first runs it; by then the
    # parent may have freed the model, and removed the folder that optimum exported it to.
    body = """
import gc, os
from forking import exit_status

recognizer = load("onnx")
folder = recognizer.optimum_manager.model.model_save_dir
read_end, write_end = os.pipe()
pid = os.fork()
if pid == 0:
    os.read(read_end, 1)
    found = recognizer.analyze(TEXT, ["PERSON", "LOCATION"])
    print(sorted((str(r.entity_type), TEXT[r.start : r.end]) for r in found), flush=True)
    sys.exit(3)
del recognizer
TransformersRecognizer._MODEL_CACHE.clear()
gc.collect()
print("the folder is there:", folder.exists(), flush=True)
os.write(write_end, b"go")
print("status", exit_status(pid, timeout=60))
"""
    result = run_python(script(body), timeout=240)
    expected = ["the folder is there: False", repr(FOUND), "status 3"]
    assert result.stdout.splitlines() == expected, result.stderr[-3000:]


@pytest.fixture(scope="module")
def onnx_with_external_data(tmp_path_factory):
    """A folder holding the tiny model exported to ONNX with its weights in `model.onnx_data`
    beside `model.onnx`, as optimum saves a model too large for one file."""
    import onnx
    from optimum.onnxruntime import ORTModelForTokenClassification
    from transformers import AutoTokenizer

    source = build_token_classifier(tmp_path_factory.mktemp("ner"))
    folder = tmp_path_factory.mktemp("onnx-external")
    ORTModelForTokenClassification.from_pretrained(source, export=True).save_pretrained(folder)
    AutoTokenizer.from_pretrained(source).save_pretrained(folder)
    model = onnx.load(folder / "model.onnx")
    onnx.save_model(
        model,
        folder / "model.onnx",
        save_as_external_data=True,
        all_tensors_to_one_file=True,
        location="model.onnx_data",
        size_threshold=0,
    )
    return folder


@pytest.fixture
def model_folder(onnx_with_external_data, tmp_path):
    """A copy of that folder for one test, which may remove or change it."""
    import shutil

    folder = tmp_path / "model"
    shutil.copytree(onnx_with_external_data, folder)
    return folder


@pytest.mark.parametrize("change", ["folder removed", "model file replaced"])
def test_model_forks_child_runs_a_model_with_external_data_after_its_folder_changed(
    run_python, script, model_folder, change
):
    # The child makes its session from the files it kept open since the fork: the model file,
    # and the weights that the model names in a file beside it.
    folder = model_folder
    body = f"""
import os, shutil
from forking import exit_status

folder = {str(folder)!r}
recognizer = TransformersRecognizer(model_path=folder)
recognizer.load_transformer(**{{**RANTU_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "onnx"}})
print("the parent runs on", recognizer.optimum_manager.backend, flush=True)
ready, started = os.pipe()
go, going = os.pipe()
pid = os.fork()
if pid == 0:
    os.write(started, b"up")  # past the fork's hooks
    os.read(go, 1)
    found = recognizer.analyze(TEXT, ["PERSON", "LOCATION"])
    print(sorted((str(r.entity_type), TEXT[r.start : r.end]) for r in found), flush=True)
    sys.exit(3)
os.read(ready, 1)
if {change!r} == "folder removed":
    shutil.rmtree(folder)
else:
    # Another model put in its place, as a deployment that swaps the file does.
    os.replace(os.path.join(folder, "model.onnx"), os.path.join(folder, "old.onnx"))
    with open(os.path.join(folder, "model.onnx"), "wb") as out:
        out.write(b"not a model")
os.write(going, b"go")
print("status", exit_status(pid, timeout=60))
"""
    result = run_python(script(body), timeout=240)
    expected = ["the parent runs on onnx", repr(FOUND), "status 3"]
    assert result.stdout.splitlines() == expected, result.stderr[-3000:]


def test_model_forks_child_makes_its_session_again_after_a_failed_attempt(
    run_python, script, model_folder
):
    # The folder is gone, so the child's session gets the weights as mapped files handed to its
    # options; the first attempt fails (as one that runs out of memory does), the next works,
    # and the session's own options are left as they were.
    folder = model_folder
    body = f"""
import os, shutil
import onnxruntime
from forking import exit_status

recognizer = TransformersRecognizer(model_path={str(folder)!r})
recognizer.load_transformer(
    **{{**RANTU_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "onnx", "ONNX_INTRA_OP_THREADS": 2}}
)
session = recognizer.optimum_manager.model.session
ready, started = os.pipe()
go, going = os.pipe()
pid = os.fork()
if pid == 0:
    os.write(started, b"up")
    os.read(go, 1)
    real = onnxruntime.InferenceSession

    def fails_once(*args, **kwargs):
        onnxruntime.InferenceSession = real
        raise MemoryError("no room for the session")

    onnxruntime.InferenceSession = fails_once
    try:
        recognizer.analyze(TEXT, ["PERSON", "LOCATION"])
    except MemoryError as error:
        print("first attempt:", error, flush=True)
    print("options:", session._sess_options_initial.intra_op_num_threads, flush=True)
    found = recognizer.analyze(TEXT, ["PERSON", "LOCATION"])
    print(sorted((str(r.entity_type), TEXT[r.start : r.end]) for r in found), flush=True)
    sys.exit(3)
os.read(ready, 1)
shutil.rmtree({str(folder)!r})
os.write(going, b"go")
print("status", exit_status(pid, timeout=60))
"""
    result = run_python(script(body), timeout=240)
    expected = ["first attempt: no room for the session", "options: 2", repr(FOUND), "status 3"]
    assert result.stdout.splitlines() == expected, result.stderr[-3000:]


def test_model_forks_grandchild_runs_the_model_after_the_folder_is_gone(
    run_python, script, model_folder
):
    # The child made its own session from the folder, then the folder went away: a process the
    # child forks makes its session from the files the child kept.
    folder = model_folder
    body = f"""
import os, shutil
from forking import exit_status

recognizer = TransformersRecognizer(model_path={str(folder)!r})
recognizer.load_transformer(**{{**RANTU_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "onnx"}})


def find():
    found = recognizer.analyze(TEXT, ["PERSON", "LOCATION"])
    return sorted((str(r.entity_type), TEXT[r.start : r.end]) for r in found)


ran, running = os.pipe()
go, going = os.pipe()
pid = os.fork()
if pid == 0:
    print("child", find(), flush=True)
    os.write(running, b"ran")
    os.read(go, 1)
    print("grandchild", in_forked_child(find), flush=True)
    sys.exit(3)
os.read(ran, 1)
shutil.rmtree({str(folder)!r})
os.write(going, b"go")
print("status", exit_status(pid, timeout=120))
"""
    result = run_python(script(body), timeout=240)
    expected = [f"child {FOUND!r}", f"grandchild {FOUND!r}", "status 3"]
    assert result.stdout.splitlines() == expected, result.stderr[-3000:]


# OpenVINO computes on oneTBB's scheduler, whose workers take the scheduler's own mutexes as
# they settle after a run has returned; a child forked while one was held waited for good when it
# compiled the model (3 children in 7,200 on this model, with eight threads analysing, before a
# fork waited for them to settle: this test caught it once in six runs).
OPENVINO_BUSY_PARENT = """
import os
from forking import exit_status

TEXT = "Budi tinggal di Jakarta bersama Siti dari Telkom. " * 4
recognizer = load("openvino")
print("the parent runs on", recognizer.optimum_manager.backend, flush=True)
stop = threading.Event()


def find():
    return len(recognizer.analyze(TEXT, ["PERSON", "LOCATION"]))


expected = find()


def analyse_until_stopped():
    while not stop.is_set():
        find()


threads = [threading.Thread(target=analyse_until_stopped) for _ in range(8)]
for thread in threads:
    thread.start()
statuses = {}
for _ in range(@CHILDREN@):
    pid = os.fork()
    if pid == 0:
        os._exit(3 if find() == expected else 4)
    status = exit_status(pid, timeout=30)
    statuses[status] = statuses.get(status, 0) + 1
stop.set()
for thread in threads:
    thread.join()
print("statuses", statuses)
"""


def test_model_forks_children_compile_an_openvino_model_while_the_parent_analyses_on_threads(
    run_python, tmp_path
):
    children = 600
    model = build_token_classifier(tmp_path, hidden_size=256)
    source = PRELUDE.replace("@TESTS@", repr(TESTS)).replace("@MODEL@", repr(str(model)))
    body = OPENVINO_BUSY_PARENT.replace("@CHILDREN@", str(children))
    result = run_python(source.replace("@TAGGER@", "None") + body, timeout=900)
    expected = ["the parent runs on openvino", f"statuses { ({3: children}) }"]
    assert result.stdout.splitlines() == expected, result.stderr[-3000:]


def test_model_forks_child_runs_a_wide_onnx_model_as_the_parent_does(tmp_path):
    # The parent's session splits the model's work on four threads (it is wide enough for
    # that); the child's own session runs it on one, with the parent's results.
    from forking import in_forked_child

    from mivo_privacy.pii_detector.recognizer.config import RANTU_BERT_CONFIGURATION
    from mivo_privacy.pii_detector.recognizer.transformers_recognizer import (
        TransformersRecognizer,
    )

    folder = build_token_classifier(tmp_path, hidden_size=256, max_position_embeddings=512)
    recognizer = TransformersRecognizer(model_path=str(folder))
    recognizer.load_transformer(
        **{
            **RANTU_BERT_CONFIGURATION,
            "OPTIMUM_BACKEND": "onnx",
            "ONNX_INTRA_OP_THREADS": 4,
            "CHUNK_SIZE": 512,
        }
    )
    text = "Budi tinggal di Jakarta bersama Siti dari Telkom. " * 100

    def find():
        found = recognizer.analyze(text, ["PERSON", "LOCATION", "ORGANIZATION"])
        return [(str(r.entity_type), r.start, r.end, round(r.score, 6)) for r in found]

    in_parent = find()
    assert len(in_parent) == 400
    assert in_forked_child(find, timeout=60) == in_parent


def test_model_forks_child_while_another_thread_is_inside_the_tokenizer(tmp_path):
    # A fast tokenizer that a fork caught inside a batch (run without the interpreter lock)
    # would stay borrowed in the child for good.
    import threading

    from forking import in_forked_child

    from mivo_privacy.pii_detector.recognizer.config import RANTU_BERT_CONFIGURATION
    from mivo_privacy.pii_detector.recognizer.transformers_recognizer import (
        TransformersRecognizer,
    )

    recognizer = TransformersRecognizer(model_path=str(build_token_classifier(tmp_path)))
    recognizer.load_transformer(
        **{**RANTU_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "transformers", "CHUNK_SIZE": None}
    )
    texts = ["budi tinggal di jakarta " * 2000] * 16
    stop, busy = threading.Event(), threading.Event()

    def tokenize_until_stopped():
        while not stop.is_set():
            recognizer.tokenizer(texts, truncation=False)
            busy.set()

    worker = threading.Thread(target=tokenize_until_stopped)
    worker.start()
    try:
        assert busy.wait(30)
        answers = [
            # Truncation on, where the worker has it off: the child changes the tokenizer.
            in_forked_child(
                lambda: recognizer.tokenizer("Budi pergi", truncation=True)["input_ids"],
                timeout=20,
            )
            for _ in range(10)
        ]
    finally:
        stop.set()
        worker.join()
    assert answers == [recognizer.tokenizer("Budi pergi")["input_ids"]] * 10
