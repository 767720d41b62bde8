"""The NER pipeline on each inference backend: plain PyTorch against ONNX Runtime and OpenVINO.

One BERT token classifier of realistic size (4 layers, 256 wide, a WordPiece vocabulary of
about 3,000 words and their syllables) is built here with random weights (speed does not depend
on training; a bias towards "O" makes most tokens plain text, as a trained model's are) and run
over the same 200 texts of about 300 characters (about 80 tokens each, part of the words split
into pieces), one text per call as the recognizer makes them, through the pipelines that
OptimumPipelineManager builds. Every backend gets the same explicit thread
count. Prints texts per second and each accelerated backend's ratio to PyTorch; the target is
the best accelerated backend at least 1.5 times as fast as PyTorch.

    BENCH_THREADS=2 python bench/bench_backends.py
"""

import os

# Before anything can import onnxruntime or OpenVINO's tools, and with no model hub.
os.environ.setdefault("ORT_DISABLE_TELEMETRY", "1")
os.environ.setdefault("HF_HUB_OFFLINE", "1")
os.environ.setdefault("TRANSFORMERS_OFFLINE", "1")

import logging  # noqa: E402
import random  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402

import torch  # noqa: E402
from models import save_random_bert  # noqa: E402
from quick import judged, pick  # noqa: E402
from transformers import AutoTokenizer  # noqa: E402
from transformers.utils import logging as hf_logging  # noqa: E402

from mivo_privacy.pii_detector.recognizer.pipeline_backends import (  # noqa: E402
    OptimumPipelineManager,
)

# Two threads by default (BENCH_THREADS sets another count), the smallest machine the package is
# meant for; with more, each short text gives each thread less to do, and the pipeline's own
# per-text Python work (the same on every backend) weighs more (4 threads: OpenVINO about 1.4
# times PyTorch).
THREADS = int(os.environ.get("BENCH_THREADS", "2"))
TEXTS = pick(200, 4)
TEXT_LENGTH = 300
ROUNDS = pick(5, 1)
TARGET = 1.5
LABELS = ["O", "B-PER", "I-PER", "B-LOC", "I-LOC", "B-ORG", "I-ORG", "B-MISC", "I-MISC"]
SPECIAL = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
PUNCTUATION = [".", ",", ";", ":", "!", "?", "-", "(", ")", "/"]
# The rows it prints, in their order, by their labels: each backend's, then the best one's.
ROWS = {
    "torch": "PyTorch",
    "onnx": "ONNX Runtime",
    "openvino": "OpenVINO (THROUGHPUT, AUTO streams)",
    "openvino latency": "OpenVINO (LATENCY, 1 stream)",
    "best": "best accelerated backend",
}


SYLLABLES = [c + v for c in "bcdgjklmnprstwy" for v in "aeiou"]


def make_word(rng):
    return "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(1, 4)))


def build_model(folder, rng):
    words = sorted({make_word(rng) for _ in range(3500)} - set(SYLLABLES))
    pieces = SYLLABLES + ["##" + s for s in SYLLABLES]
    # A bias towards "O" of 1.0 gives about two entities per text.
    save_random_bert(folder, SPECIAL + PUNCTUATION + pieces + words, LABELS, o_bias=1.0)
    return words


def make_texts(rng, words):
    texts = []
    for _ in range(TEXTS):
        parts = []
        while sum(len(p) + 1 for p in parts) < TEXT_LENGTH:
            # Words outside the vocabulary are split into pieces.
            word = rng.choice(words) if rng.random() < 0.5 else make_word(rng)
            parts.append(word.capitalize() if rng.random() < 0.2 else word)
            if rng.random() < 0.08:
                parts[-1] += rng.choice([".", ","])
        texts.append(" ".join(parts)[:TEXT_LENGTH])
    return texts


def run_once(pipe, texts):
    start = time.perf_counter()
    for text in texts:
        pipe(text)
    return time.perf_counter() - start


def main():
    warnings.filterwarnings("ignore")
    hf_logging.set_verbosity_error()
    logging.getLogger("optimum").setLevel(logging.ERROR)
    torch.set_num_threads(THREADS)
    torch.set_num_interop_threads(1)
    rng = random.Random(7)
    runs = [
        (ROWS["torch"], {"OPTIMUM_BACKEND": "transformers", "OPTIMUM_DEVICE": -1}),
        (
            ROWS["onnx"],
            {
                "OPTIMUM_BACKEND": "onnx",
                "ONNX_INTRA_OP_THREADS": THREADS,
                "ONNX_INTER_OP_THREADS": 1,
            },
        ),
        (
            ROWS["openvino"],
            {
                "OPTIMUM_BACKEND": "openvino",
                "OPENVINO_INFERENCE_NUM_THREADS": THREADS,
            },
        ),
        (
            ROWS["openvino latency"],
            {
                "OPTIMUM_BACKEND": "openvino",
                "OPENVINO_PERFORMANCE_HINT": "LATENCY",
                "OPENVINO_NUM_STREAMS": 1,
                "OPENVINO_INFERENCE_NUM_THREADS": THREADS,
            },
        ),
    ]
    with tempfile.TemporaryDirectory() as folder:
        words = build_model(folder, rng)
        texts = make_texts(rng, words)
        print(
            f"{TEXTS} texts of {TEXT_LENGTH} characters, BERT 4 x 256, {THREADS} threads each,"
            f" best of {ROUNDS} rounds"
        )
        pipes = {}
        spans = {}
        for name, config in runs:
            manager = OptimumPipelineManager(config)
            tokenizer = AutoTokenizer.from_pretrained(folder)
            manager.create_pipeline(model_path=folder, tokenizer=tokenizer)
            if manager.backend != config["OPTIMUM_BACKEND"]:
                raise SystemExit(f"{name}: fell back to {manager.backend}")
            pipes[name] = manager.get_pipeline()
            spans[name] = [
                [(p["entity_group"], p["start"], p["end"]) for p in pipes[name](text)]
                for text in texts
            ]
        # Rounds go over every backend in turn, so that a busy machine slows them all alike.
        best = {name: float("inf") for name in pipes}
        for _ in range(ROUNDS):
            for name, pipe in pipes.items():
                best[name] = min(best[name], run_once(pipe, texts))
        results = {name: TEXTS / seconds for name, seconds in best.items()}

    base = results[ROWS["torch"]]
    for name, rate in results.items():
        same = sum(a == b for a, b in zip(spans[name], spans[ROWS["torch"]], strict=True))
        print(
            f"  {name:<36} {rate:8.1f} texts/s   x{rate / base:5.2f} vs PyTorch"
            f"   same spans as PyTorch in {same}/{TEXTS} texts"
        )
    fastest = max(rate for name, rate in results.items() if name != ROWS["torch"])
    verdict = judged(fastest / base >= TARGET)
    print(f"{ROWS['best']}: x{fastest / base:.2f} (target x{TARGET}: {verdict})")


if __name__ == "__main__":
    main()
