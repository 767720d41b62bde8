"""TransformersRecognizer on a 20,000-character mixed Indonesian and English text.

The model is built here with random weights at a realistic size (a BERT of 4 layers, 256 wide,
512 positions, a vocabulary of about 4,000 words; speed does not depend on training) and runs on
the standard PyTorch pipeline. The script prints, for the best of several runs:

- the time in the model: every call of the pipeline (its own tokenization, the forward passes
  and its aggregation);
- the tokenizer's time answering the planning's token counts (one `encode` per candidate
  window, as many and in the order the chunker's window search asks for them);
- our own work, what remains: window planning and everything after the pipeline (merging,
  trimming, whole-word checks, alignment, de-duplication and the conversion to results), and
  its share of the total (target: under 5%);
- how the planning cost grows with the text, from 2,000 to 50,000 characters (target: linear,
  so the cost per character stays flat once the text needs windows).

Usage: python bench/bench_transformers_recognizer.py [--repeat N] [--threads N]
"""

import argparse
import os
import re
import sys
import tempfile
import time

os.environ.setdefault("HF_HUB_OFFLINE", "1")
os.environ.setdefault("TRANSFORMERS_OFFLINE", "1")
os.environ.setdefault("ORT_DISABLE_TELEMETRY", "1")

import torch  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))

from corpus import make_corpus  # noqa: E402
from models import save_random_bert  # noqa: E402
from quick import pick  # noqa: E402

from mivo_privacy.pii_detector.recognizer.config import RANTU_BERT_CONFIGURATION  # noqa: E402
from mivo_privacy.pii_detector.recognizer.transformers_recognizer import (  # noqa: E402
    TransformersRecognizer,
)

LABELS = ["O", "B-PER", "I-PER", "B-LOC", "I-LOC", "B-ORG", "I-ORG"]
VOCABULARY = 4000
TEXT_LENGTH = pick(20_000, 4_000)
SCALING = pick([2_000, 5_000, 10_000, 20_000, 50_000], [1_000, 4_000])
ENTITIES = ["PERSON", "LOCATION", "ORGANIZATION"]
# The rows it prints, in their order, by their labels: the best run's times, then the planning's
# cost at each length.
ROWS = {
    "total": "total analyze",
    "model": "model (pipeline calls)",
    "counting": "tokenizer token counts",
    "ours": "ours (planning and post-processing)",
    "ratio": "ratio (model / ours)",
    "scaling": "planning cost by text length",
}


def make_text(length: int) -> str:
    parts, total = [], 0
    for _, text in make_corpus(count=400):
        parts.append(text)
        total += len(text) + 2
        if total >= length:
            break
    text = "\n\n".join(parts)
    while len(text) < length:
        text = text + "\n\n" + text
    return text[:length]


def build_model(folder: str, text: str) -> None:
    """A tokenizer whose vocabulary holds the text's own words, and a random-weight BERT."""
    words = []
    seen = set()
    for word in re.findall(r"\w+|[^\w\s]", text.lower()):
        if word not in seen:
            seen.add(word)
            words.append(word)
    specials = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
    filler = [f"kata{i}" for i in range(VOCABULARY)]
    save_random_bert(folder, (specials + words + filler)[:VOCABULARY], LABELS, o_bias=0.8)


class TimedPipeline:
    def __init__(self, pipeline):
        self.pipeline = pipeline
        self.seconds = 0.0
        self.calls = 0

    def __call__(self, *args, **kwargs):
        start = time.perf_counter()
        try:
            return self.pipeline(*args, **kwargs)
        finally:
            self.seconds += time.perf_counter() - start
            self.calls += 1


def planning_seconds(recognizer, text: str, repeat: int) -> tuple[float, float]:
    """Best (planning, tokenizer counting within it) over `repeat` runs."""
    chunker = recognizer.text_chunker
    tokenizer = chunker.tokenizer
    timed = TimedPipeline(tokenizer.encode)
    tokenizer.encode = timed
    best = (float("inf"), 0.0)
    try:
        for _ in range(repeat):
            timed.seconds = 0.0
            start = time.perf_counter()
            if chunker.should_chunk(text):
                chunker.split_text(text)
            best = min(best, (time.perf_counter() - start, timed.seconds))
    finally:
        tokenizer.encode = timed.pipeline
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=pick(3, 1))
    parser.add_argument("--threads", type=int, default=4)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    torch.set_num_interop_threads(1)

    text = make_text(TEXT_LENGTH)
    with tempfile.TemporaryDirectory() as folder:
        build_model(folder, make_text(max(SCALING)))
        recognizer = TransformersRecognizer(model_path=folder)
        recognizer.load_transformer(
            **{**RANTU_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "transformers"}
        )
        timed = recognizer.pipeline = TimedPipeline(recognizer.pipeline)
        # The planning's token counts go through the tokenizer's `encode`; the pipeline
        # tokenizes through other methods, so this times the counting alone.
        tokenizer = recognizer.tokenizer
        counted = tokenizer.encode = TimedPipeline(tokenizer.encode)

        recognizer.analyze(text[:2000], ENTITIES)  # warm-up
        runs = []
        for _ in range(args.repeat):
            timed.seconds, timed.calls, counted.seconds, counted.calls = 0.0, 0, 0.0, 0
            start = time.perf_counter()
            results = recognizer.analyze(text, ENTITIES)
            total = time.perf_counter() - start
            runs.append(
                (total, timed.seconds, counted.seconds, timed.calls, counted.calls, results)
            )
        total, model, counting, calls, counts, results = min(runs, key=lambda r: r[0])
        ours = total - model - counting
        windows = len(recognizer.text_chunker.split_text(text))

        print(f"text: {len(text):,} characters, {windows} windows, {calls} pipeline calls")
        print(f"torch threads: {torch.get_num_threads()}; {len(results)} results")
        print(f"{ROWS['total']:<23} {total * 1e3:9.1f} ms")
        print(f"{ROWS['model']:<23} {model * 1e3:9.1f} ms  ({model / total:.1%})")
        print(
            f"{ROWS['counting']:<23} {counting * 1e3:9.1f} ms  ({counting / total:.1%}; "
            f"{counts} `encode` calls asked by the window planning)"
        )
        print(
            f"{ROWS['ours']} {ours * 1e3:.1f} ms  "
            f"({ours / total:.2%} of the total; target under 5%)"
        )
        print(f"{ROWS['ratio']}: {model / ours:.0f}x")

        tokenizer.encode = counted.pipeline
        print(f"{ROWS['scaling']} (should_chunk, then split_text when needed):")
        for length in SCALING:
            sample = make_text(length)
            seconds, counting = planning_seconds(recognizer, sample, args.repeat)
            chunked = recognizer.text_chunker.should_chunk(sample)
            print(
                f"  {length:>7,} characters {seconds * 1e3:8.2f} ms  "
                f"{seconds / length * 1e6:6.2f} us/char, of which ours "
                f"{(seconds - counting) / length * 1e9:6.1f} ns/char"
                f"{'' if chunked else '  (fits one window: one count)'}"
            )


if __name__ == "__main__":
    main()
