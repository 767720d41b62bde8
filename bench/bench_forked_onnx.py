"""A worker forked from a server that loaded its model on ONNX Runtime, and what it analyses with.

The worker never runs the session it inherited (the parent's pool threads may hold the pool's
locks at the fork): the package makes it a one-thread session of its own from the same model
file before the model's first run there. The reference is what a worker that loads the model
itself at one thread gets. Both cost a load, and the model's memory, in the worker; the package's
is made at the first analysis, so a worker that never analyses pays nothing.

The BERT token classifier of bench_backends.py (4 layers, 256 wide, random weights), exported to
ONNX once; the parent's session has BENCH_THREADS intra-op threads (default 4) and has run. In
the child both sides analyse the same 200 texts of about 300 characters through
TransformersRecognizer.analyze, rounds alternating between them; best of 5. Prints texts per
second, the ratio (target: the package's session at least 0.95 times the reference), what the
first analysis in the worker costs beyond a later one (the making of its session), whether both
found the same, and the child's exit status (it leaves through sys.exit, as a worker does).

    BENCH_THREADS=4 python bench/bench_forked_onnx.py
"""

import os

# Before anything can import onnxruntime or OpenVINO's tools, and with no model hub.
os.environ.setdefault("ORT_DISABLE_TELEMETRY", "1")
os.environ.setdefault("HF_HUB_OFFLINE", "1")
os.environ.setdefault("TRANSFORMERS_OFFLINE", "1")
for _variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import json  # noqa: E402
import logging  # noqa: E402
import random  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))

import torch  # noqa: E402
from bench_backends import build_model, make_texts  # noqa: E402
from quick import judged, pick  # noqa: E402
from transformers import AutoTokenizer  # noqa: E402
from transformers.utils import logging as hf_logging  # noqa: E402

from mivo_privacy.pii_detector.recognizer.config import RANTU_BERT_CONFIGURATION  # noqa: E402
from mivo_privacy.pii_detector.recognizer.transformers_recognizer import (  # noqa: E402
    TransformersRecognizer,
)

THREADS = int(os.environ.get("BENCH_THREADS", "4"))
ROUNDS = pick(5, 1)
TARGET = 0.95
ENTITIES = ["PERSON", "LOCATION", "ORGANIZATION"]
# The rows it prints, in their order, by their labels: each side's rate, then their ratio with
# the worker's exit status.
ROWS = {
    "parent": "parent, its own session",
    "package": "worker, the package's session",
    "reference": "worker, a one-thread session it loads",
    "ratio": "package / reference",
    "status": "the worker left with status",
}


def export_once(folder, onnx_folder):
    from optimum.onnxruntime import ORTModelForTokenClassification

    ORTModelForTokenClassification.from_pretrained(folder, export=True).save_pretrained(onnx_folder)
    AutoTokenizer.from_pretrained(folder).save_pretrained(onnx_folder)


def load(folder, threads):
    recognizer = TransformersRecognizer(model_path=folder)
    recognizer.load_transformer(
        **{
            **RANTU_BERT_CONFIGURATION,
            "OPTIMUM_BACKEND": "onnx",
            "ONNX_INTRA_OP_THREADS": threads,
            "ONNX_INTER_OP_THREADS": 1,
        }
    )
    if recognizer.optimum_manager.backend != "onnx":
        raise SystemExit(f"fell back to {recognizer.optimum_manager.backend}")
    return recognizer


def analyse(recognizer, texts):
    start = time.perf_counter()
    found = [
        [(r.entity_type, r.start, r.end) for r in recognizer.analyze(text, ENTITIES)]
        for text in texts
    ]
    return time.perf_counter() - start, found


def in_child(recognizer, onnx_folder, texts):
    """The worker's measures, as a dict."""
    start = time.perf_counter()
    recognizer.analyze(texts[0], ENTITIES)  # makes the worker's own session first
    first = time.perf_counter() - start
    start = time.perf_counter()
    recognizer.analyze(texts[0], ENTITIES)
    again = time.perf_counter() - start
    start = time.perf_counter()
    reference = load(onnx_folder, 1)
    load_seconds = time.perf_counter() - start
    sides = {"package": recognizer, "reference": reference}
    best = {name: float("inf") for name in sides}
    found = {}
    for _ in range(ROUNDS):
        for name, side in sides.items():
            seconds, found[name] = analyse(side, texts)
            best[name] = min(best[name], seconds)
    return {
        "rates": {name: len(texts) / seconds for name, seconds in best.items()},
        "same": found["package"] == found["reference"],
        "load": load_seconds,
        "making": first - again,
    }


def main():
    warnings.filterwarnings("ignore")
    hf_logging.set_verbosity_error()
    logging.getLogger("optimum").setLevel(logging.ERROR)
    torch.set_num_threads(THREADS)
    rng = random.Random(7)
    with tempfile.TemporaryDirectory() as folder, tempfile.TemporaryDirectory() as onnx_folder:
        texts = make_texts(rng, build_model(folder, rng))
        export_once(folder, onnx_folder)
        parent = load(onnx_folder, THREADS)
        parent_seconds = min(analyse(parent, texts)[0] for _ in range(ROUNDS))
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            with os.fdopen(write_end, "w") as out:
                json.dump(in_child(parent, onnx_folder, texts), out)
            sys.exit(0)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            text = pipe.read()
        status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    if not text:
        raise SystemExit(f"the worker reported nothing (exit status {status})")
    child = json.loads(text)
    ours, reference = child["rates"]["package"], child["rates"]["reference"]
    ratio = ours / reference
    print(
        f"{len(texts)} texts of about 300 characters, BERT 4 x 256 on ONNX Runtime, parent session"
        f" with {THREADS} intra-op threads, best of {ROUNDS} rounds"
    )
    rows = [
        (f"{ROWS['parent']} ({THREADS} threads)", len(texts) / parent_seconds, ""),
        (
            ROWS["package"],
            ours,
            f"   (made at the first analysis: {child['making']:.2f} s)",
        ),
        (
            ROWS["reference"],
            reference,
            f"   (its load: {child['load']:.2f} s)",
        ),
    ]
    for name, rate, note in rows:
        print(f"  {name:<40} {rate:8.1f} texts/s{note}")
    verdict = judged(ratio >= TARGET)
    print(
        f"{ROWS['ratio']}: x{ratio:.2f} (target x{TARGET}: {verdict}); same findings:"
        f" {child['same']}; {ROWS['status']} {status}"
    )
    # A worker that reports and then fails on its way out is a fault, whatever the figures.
    if status != 0:
        raise SystemExit(f"the worker left with status {status}")


if __name__ == "__main__":
    main()
