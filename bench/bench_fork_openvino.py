"""What a fork costs the parent once it has loaded a model on OpenVINO.

Such a fork, once no call of the package is in flight, also waits until the threads that no
Python code runs on (OpenVINO's oneTBB workers among them) are asleep, so that none holds the
scheduler's lock at the fork. Three phases in one process, each forking FORKS children one after
the other (each leaves at once), first with no other thread, then while BENCH_THREADS threads
(default 8) analyse without pause:

- reference: the threads analyse on ONNX Runtime, and no OpenVINO model is loaded yet;
- the same, once an OpenVINO model is loaded (not run): what the wait costs a fork on the same
  work, with ONNX Runtime's pool threads (2 intra-op threads, spinning after each run) to settle;
- the threads analyse on the OpenVINO model (PERFORMANCE_HINT THROUGHPUT, OpenVINO's default
  threads): the fork also waits for oneTBB's workers to settle after each run.

The BERT token classifier of bench_backends.py (4 layers, 256 wide, random weights). Prints the
median and 95th percentile of the parent's time in os.fork() per phase, and the ratio of the
medians to the reference; and fork(2) alone (through ctypes, no hooks run) in each phase, since
a process that loaded OpenVINO is larger and takes longer to fork whatever the hooks do.

    BENCH_THREADS=8 python bench/bench_fork_openvino.py
"""

import os

# Before anything can import onnxruntime or OpenVINO's tools, and with no model hub.
os.environ.setdefault("ORT_DISABLE_TELEMETRY", "1")
os.environ.setdefault("HF_HUB_OFFLINE", "1")
os.environ.setdefault("TRANSFORMERS_OFFLINE", "1")
os.environ.setdefault("CI", "true")
for _variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import ctypes  # noqa: E402
import logging  # noqa: E402
import random  # noqa: E402
import statistics  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))

import torch  # noqa: E402
from bench_backends import build_model, make_texts  # noqa: E402
from quick import pick  # noqa: E402
from transformers.utils import logging as hf_logging  # noqa: E402

from mivo_privacy.pii_detector.recognizer.config import RANTU_BERT_CONFIGURATION  # noqa: E402
from mivo_privacy.pii_detector.recognizer.transformers_recognizer import (  # noqa: E402
    TransformersRecognizer,
)

THREADS = int(os.environ.get("BENCH_THREADS", "8"))
FORKS = pick(200, 4)
ENTITIES = ["PERSON", "LOCATION", "ORGANIZATION"]
# The rows it prints, in their order, by their labels: fork(2) alone, then os.fork() with each
# count of threads, each over the three phases.
ROWS = {
    "bare": "fork(2) alone, without the fork hooks, no other thread (the process's size)",
    "forks": "os.fork() with",
    "reference": "reference: ONNX Runtime, no OpenVINO model",
    "loaded": "ONNX Runtime, an OpenVINO model loaded",
    "openvino": "OpenVINO",
}


def load(folder, backend):
    recognizer = TransformersRecognizer(model_path=folder)
    recognizer.load_transformer(
        **{
            **RANTU_BERT_CONFIGURATION,
            "OPTIMUM_BACKEND": backend,
            "ONNX_INTRA_OP_THREADS": 2,
            "ONNX_INTER_OP_THREADS": 1,
        }
    )
    if recognizer.optimum_manager.backend != backend:
        raise SystemExit(f"fell back to {recognizer.optimum_manager.backend}")
    return recognizer


# fork(2) itself, without the interpreter's fork hooks (the package's among them): what a fork
# of a process this size costs. Its child leaves at once, running no Python code.
_libc_fork = ctypes.CDLL(None, use_errno=True).fork


def fork_times(recognizer, texts, threads, fork=os.fork):
    """The parent's seconds in each `fork()` while `threads` threads analyse."""
    recognizer.analyze(texts[0], ENTITIES)
    stop = threading.Event()

    def analyse(offset):
        while not stop.is_set():
            recognizer.analyze(texts[offset % len(texts)], ENTITIES)
            offset += 1

    threads = [threading.Thread(target=analyse, args=(i,)) for i in range(threads)]
    for thread in threads:
        thread.start()
    time.sleep(pick(1.0, 0.2) if threads else 0.1)
    seconds = []
    try:
        for _ in range(FORKS):
            start = time.perf_counter()
            pid = fork()
            if pid == 0:
                os._exit(0)
            seconds.append(time.perf_counter() - start)
            os.waitpid(pid, 0)
    finally:
        stop.set()
        for thread in threads:
            thread.join()
    return seconds


def measure(recognizer, texts):
    times = {threads: fork_times(recognizer, texts, threads) for threads in (0, THREADS)}
    times["bare"] = fork_times(recognizer, texts, 0, _libc_fork)
    return times


def main():
    warnings.filterwarnings("ignore")
    hf_logging.set_verbosity_error()
    logging.getLogger("optimum").setLevel(logging.ERROR)
    logging.getLogger("transformers").setLevel(logging.ERROR)
    torch.set_num_threads(2)
    rng = random.Random(7)
    with tempfile.TemporaryDirectory() as folder:
        texts = make_texts(rng, build_model(folder, rng))
        onnx = load(folder, "onnx")
        # Before any OpenVINO model is loaded: the reference.
        rows = [(ROWS["reference"], measure(onnx, texts))]
        openvino = load(folder, "openvino")
        rows.append((ROWS["loaded"], measure(onnx, texts)))
        rows.append((ROWS["openvino"], measure(openvino, texts)))
    print(
        f"{FORKS} forks per phase, BERT 4 x 256, texts of about 300 characters; the parent's"
        " time in os.fork()"
    )
    for threads in ("bare", 0, THREADS):
        if threads == "bare":
            print(f" {ROWS['bare']}:")
        else:
            print(f" {ROWS['forks']} {threads} threads analysing:")
        reference = statistics.median(rows[0][1][threads])
        for name, times in rows:
            median = statistics.median(times[threads])
            p95 = statistics.quantiles(times[threads], n=20)[-1]
            print(
                f"  {name:<45} median {median * 1e3:7.2f} ms   p95 {p95 * 1e3:7.2f} ms"
                f"   x{median / reference:.2f}"
            )


if __name__ == "__main__":
    main()
