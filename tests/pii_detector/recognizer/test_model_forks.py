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


def load(backend):
    recognizer = TransformersRecognizer(model_path=@MODEL@)
    recognizer.load_transformer(**{**RANTU_BERT_CONFIGURATION, "OPTIMUM_BACKEND": backend})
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
