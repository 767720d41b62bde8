"""TransformersRecognizer on about 400 KB of minified JSON, against the same data with blanks.

Minified JSON has no blank at all: the whole text is one word far longer than the model's
window, which the chunker cuts into overlapping windows of its own. With a blank after every
"," and ":" the same rows are ordinary words, packed into windows as any text is. Both run on
one model (the random-weight BERT of bench/models.py: 4 layers, 256 wide, 512 positions) on the
standard PyTorch pipeline, with torch's threads set explicitly.

The script prints, for the best of several runs of each side, the time of `analyze`, its cost
per character, the windows and pipeline calls, the time the window planning takes within it
(once, apart), and the ratio of the two costs per character
(target: the minified side costs at most 2 times the spaced one). Exits with status 1 when the
target is missed.

Usage: python bench/bench_transformers_long_words.py [--repeat N] [--threads N] [--size BYTES]
"""

import argparse
import json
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

from models import save_random_bert  # noqa: E402
from quick import pick, verdict  # noqa: E402

from mivo_privacy.pii_detector.recognizer.config import RANTU_BERT_CONFIGURATION  # noqa: E402
from mivo_privacy.pii_detector.recognizer.transformers_recognizer import (  # noqa: E402
    TransformersRecognizer,
)

LABELS = ["O", "B-PER", "I-PER", "B-LOC", "I-LOC", "B-ORG", "I-ORG"]
ENTITIES = ["PERSON", "LOCATION", "ORGANIZATION"]
TARGET = 2.0
FIRST = ["Budi", "Siti", "Agus", "Dewi", "Rina", "Alice", "Joko", "Putri", "Andi", "Maya"]
LAST = ["Santoso", "Wijaya", "Hartono", "Lestari", "Nugroho", "Smith", "Saputra", "Kurnia"]
CITIES = ["Jakarta", "Bandung", "Surabaya", "Medan", "Paris", "Yogyakarta", "Makassar"]
COMPANIES = ["Telkom", "Pertamina", "Acme", "Garuda", "Indosat", "Astra"]
# The rows it prints, in their order, by their labels: each side's, then their ratio.
ROWS = {
    "minified": "minified",
    "with blanks": "with blanks",
    "ratio": "ratio per character (minified / with blanks)",
}


def make_rows(size: int) -> list[dict]:
    """Rows of people whose minified JSON is about `size` characters long; no value holds a
    blank, so that the minified text has none."""
    rows, total, i = [], 2, 0
    while total < size:
        row = {
            "id": i,
            "depan": FIRST[i % len(FIRST)],
            "belakang": LAST[i % len(LAST)],
            "kota": CITIES[i % len(CITIES)],
            "kantor": COMPANIES[i % len(COMPANIES)],
            "email": f"user{i}@contoh.id",
            "aktif": i % 2 == 0,
        }
        rows.append(row)
        total += len(json.dumps(row, separators=(",", ":"))) + 1
        i += 1
    return rows


def build_model(folder: str, text: str) -> None:
    specials = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
    words = dict.fromkeys(re.findall(r"\w+|[^\w\s]", text.lower()))
    save_random_bert(folder, specials + list(words), LABELS, o_bias=0.8)


class CountedPipeline:
    def __init__(self, pipeline):
        self.pipeline = pipeline
        self.calls = 0

    def __call__(self, *args, **kwargs):
        self.calls += 1
        return self.pipeline(*args, **kwargs)


def planning(recognizer, text: str) -> tuple[float, int]:
    """(seconds, windows) of the chunker's planning alone, as `analyze` asks for it."""
    chunker = recognizer.text_chunker
    start = time.perf_counter()
    windows = chunker.split_text(text) if chunker.should_chunk(text) else [(0, len(text))]
    return time.perf_counter() - start, len(windows)


def best_run(recognizer, text: str, repeat: int) -> tuple[float, int]:
    """(seconds, pipeline calls) of the fastest of `repeat` analyses."""
    counted = recognizer.pipeline = CountedPipeline(recognizer.pipeline)
    try:
        best = float("inf")
        for _ in range(repeat):
            counted.calls = 0
            start = time.perf_counter()
            recognizer.analyze(text, ENTITIES)
            best = min(best, time.perf_counter() - start)
    finally:
        recognizer.pipeline = counted.pipeline
    return best, counted.calls


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=pick(3, 1))
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--size", type=int, default=pick(400_000, 8_000))
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    torch.set_num_interop_threads(1)

    rows = make_rows(args.size)
    texts = {
        ROWS["minified"]: json.dumps(rows, separators=(",", ":")),
        ROWS["with blanks"]: json.dumps(rows, separators=(", ", ": ")),
    }
    with tempfile.TemporaryDirectory() as folder:
        build_model(folder, texts[ROWS["minified"]])
        recognizer = TransformersRecognizer(model_path=folder)
        recognizer.load_transformer(
            **{**RANTU_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "transformers"}
        )
        window = recognizer.text_chunker.get_max_chunk_tokens()
        recognizer.analyze(texts[ROWS["minified"]][:20_000], ENTITIES)  # warm-up
        print(f"torch threads: {torch.get_num_threads()}; window limit {window} tokens")
        cost = {}
        for side, text in texts.items():
            seconds, calls = best_run(recognizer, text, args.repeat)
            planned, windows = planning(recognizer, text)
            cost[side] = seconds / len(text)
            longest = max(len(w) for w in text.split())
            print(
                f"{side:<12} {len(text):>9,} characters (longest word {longest:,}), "
                f"{windows} windows, {calls} pipeline calls: {seconds:7.2f} s, "
                f"{cost[side] * 1e6:6.2f} us/char; window planning {planned:.2f} s of it"
            )
    ratio = cost[ROWS["minified"]] / cost[ROWS["with blanks"]]
    print(f"{ROWS['ratio']}: {ratio:.2f} (target at most {TARGET:g})")
    return verdict(
        [] if ratio <= TARGET else [f"the minified text costs {ratio:.2f}x per character"]
    )


if __name__ == "__main__":
    sys.exit(main())
