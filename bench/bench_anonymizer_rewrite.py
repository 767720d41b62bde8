"""Rewriting a text from a grown mapping: the native one-pass rewrite against the plain-Python
substitution of one regular expression per stored original.

1. A 10,000-character text is anonymized with a store filled in advance with 10 to 10,000
   originals, by an analyzer that reports nothing, so that the call's time is the rewrite's.
   Targets: at least 50 times faster at 1,000 originals, and our time growing at most 3 times
   from 10 to 10,000 originals.
2. A store that grows on every call: each call anonymizes a short text with two new originals
   and deanonymizes the result. Target: at 40,000 entries a call costs at most twice what it
   costs at 200.
3. The index's memory: at most twice the store's own memory, and nothing of it left once the
   store is freed.

Exits with status 1 when a target is missed.
"""

import ctypes
import gc
import random
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "pii_detector"))

from anonymization_oracle import (  # noqa: E402
    FixedAnalyzer,
    anonymize_pairs,
    deanonymize_pairs,
    substitute_in_turn,
)
from presidio_analyzer import RecognizerResult  # noqa: E402
from quick import pick, verdict  # noqa: E402

from mivo_privacy.pii_detector.text_anonymizer import TextAnonymizer  # noqa: E402
from mivo_privacy.pii_detector.utils.deanonymizer_mapping import DeanonymizerMapping  # noqa: E402

TEXT_LENGTH = 10_000
SIZES = [10, 100, 1_000, 10_000]
OCCURRENCES = 80  # known originals in the text, whatever the store's size
GROWN = pick(40_000, 2_000)  # the larger store of the growing store and of the index's memory
CALLS = pick(200, 10)  # calls timed on each growing store
# The rows it prints, in their order, by their labels (sizes and figures are printed beside them).
ROWS = {
    "speed-up": "speed-up at 1,000 originals",
    "growth": "our time from",
    "growing store": "a store that grows by two originals on every call (anonymize + deanonymize)",
    "cost": "our cost from 200 to",
    "index": "store of",
    "left": "left once the store is freed",
}

SYLLABLES = ["bu", "di", "ri", "na", "wa", "ti", "san", "to", "so", "har", "yo", "sri", "an", "ka"]
FILLER = (
    "kemarin kami bertemu di kantor untuk membahas laporan keuangan dan rencana kerja tahun "
    "depan the meeting covered budgets contracts and the schedule for the next quarter"
).split()


def originals(count, rng):
    """Distinct names, identity numbers and e-mail addresses."""
    made = set()
    while len(made) < count:
        kind = rng.random()
        if kind < 0.6:
            words = [
                "".join(rng.choices(SYLLABLES, k=rng.randint(2, 3))).title()
                for _ in range(rng.randint(1, 2))
            ]
            made.add(" ".join(words))
        elif kind < 0.8:
            made.add("".join(rng.choices("0123456789", k=16)))
        else:
            made.add("".join(rng.choices(SYLLABLES, k=3)) + "@corp.id")
    return sorted(made)


def build(count, seed=7):
    rng = random.Random(seed)
    known = originals(count, rng)
    types = ["PERSON", "ID_KTP", "EMAIL_ADDRESS", "LOCATION"]
    mapping = {t: {} for t in types}
    for i, original in enumerate(known):
        entity_type = types[i % len(types)]
        mapping[entity_type][f"<{entity_type}_{len(mapping[entity_type]) + 1}>"] = original
    words = []
    while sum(len(w) + 1 for w in words) < TEXT_LENGTH:
        words.append(rng.choice(FILLER))
    for _ in range(OCCURRENCES):
        words[rng.randrange(len(words))] = rng.choice(known)
    text = " ".join(words)[:TEXT_LENGTH]
    return text, mapping


def timed(call, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def rewrite_table():
    print(f"{'originals':>10} {'ours (ms)':>12} {'plain Python (ms)':>18} {'ratio':>10}")
    ours_by_size, ratios = {}, {}
    for count in SIZES:
        text, mapping = build(count)
        assert len(text) == TEXT_LENGTH
        anonymizer = TextAnonymizer(
            FixedAnalyzer(), deanonymizer_mapping=DeanonymizerMapping(mapping=mapping)
        )
        anonymizer.anonymize(text)  # builds the index once: the store does not change after
        ours, out = timed(lambda a=anonymizer, t=text: a.anonymize(t), repeat=pick(200, 1))

        def plain(a=anonymizer, t=text):
            return substitute_in_turn(t, anonymize_pairs(a.anonymizer_mapping))

        theirs, expected = timed(plain, repeat=pick(3 if count >= 1_000 else 20, 1))
        assert out == expected, "the two rewrites disagree"
        ours_by_size[count], ratios[count] = ours, theirs / ours
        print(f"{count:>10,} {ours * 1e3:>12.3f} {theirs * 1e3:>18.3f} {theirs / ours:>9.0f}x")

    growth = ours_by_size[SIZES[-1]] / ours_by_size[SIZES[0]]
    speedup = ratios[1_000]
    print(f"{ROWS['speed-up']}: {speedup:.0f}x (target: at least 50x)")
    print(
        f"{ROWS['growth']} {SIZES[0]:,} to {SIZES[-1]:,} originals: {growth:.2f}x "
        "(target: at most 3x)"
    )
    missed = [] if speedup >= 50 else [f"speed-up at 1,000 originals {speedup:.0f}x"]
    return missed + ([] if growth <= 3 else [f"our time grows {growth:.2f}x"])


class NewEachCall(FixedAnalyzer):
    """Finds the name and the identity number of "<name> (NIK <number>) ..." texts."""

    def analyze(self, text, language="id", **kwargs):
        name_end = text.index(" (")
        nik = text.index("NIK ") + 4
        return [
            RecognizerResult("PERSON", 0, name_end, 0.9),
            RecognizerResult("ID_KTP", nik, nik + 16, 0.9),
        ]


def call_text(i):
    return f"Budi{i:06d} (NIK {3171000000000000 + i}) menelepon kantor pagi ini."


def filled_store(entries):
    """A store of `entries` entries, half names and half identity numbers, from earlier calls."""
    half = entries // 2
    return DeanonymizerMapping(
        mapping={
            "PERSON": {f"<PERSON_{k + 1}>": f"Budi{k:06d}" for k in range(half)},
            "ID_KTP": {f"<ID_KTP_{k + 1}>": f"{3171000000000000 + k}" for k in range(half)},
        }
    )


def growing_store():
    print()
    print(ROWS["growing store"])
    print(f"{'entries':>10} {'ours (ms)':>12} {'plain Python (ms)':>18} {'ratio':>10}")
    ours_by_size = {}
    for entries in (200, GROWN):
        store = filled_store(entries)
        anonymizer = TextAnonymizer(NewEachCall(), deanonymizer_mapping=store)
        first = entries // 2
        anonymizer.deanonymize("warm-up")  # the index of the filled store
        times = []
        for i in range(first, first + CALLS):
            text = call_text(i)
            start = time.perf_counter()
            out = anonymizer.anonymize(text)
            back = anonymizer.deanonymize(out)
            times.append(time.perf_counter() - start)
            assert back == text and "Budi" not in out
        ours = statistics.median(times)

        def plain(a=anonymizer, i=first + CALLS):
            text = call_text(i)
            out = substitute_in_turn(text, anonymize_pairs(a.anonymizer_mapping))
            return substitute_in_turn(out, deanonymize_pairs(a.deanonymizer_mapping))

        theirs, _ = timed(plain, repeat=3)
        ours_by_size[entries] = ours
        print(f"{entries:>10,} {ours * 1e3:>12.3f} {theirs * 1e3:>18.3f} {theirs / ours:>9.0f}x")
    growth = ours_by_size[GROWN] / ours_by_size[200]
    print(f"{ROWS['cost']} {GROWN:,} entries: {growth:.2f}x (target: at most 2x)")
    return [] if growth <= 2 else [f"a call on the grown store costs {growth:.2f}x"]


class MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()
        )
    ]


def malloc_in_use():
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = MallInfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def deep_size(mapping):
    size = sys.getsizeof(mapping)
    for entity_type, inner in mapping.items():
        size += sys.getsizeof(entity_type) + sys.getsizeof(inner)
        size += sum(sys.getsizeof(k) + sys.getsizeof(v) for k, v in inner.items())
    return size


def index_memory():
    print()
    gc.collect()
    before = malloc_in_use()
    store = filled_store(GROWN)
    anonymizer = TextAnonymizer(NewEachCall(), deanonymizer_mapping=store)
    gc.collect()
    with_store = malloc_in_use()
    anonymizer.anonymize(call_text(GROWN))  # makes the index
    gc.collect()
    index = malloc_in_use() - with_store
    own = deep_size(store.mapping)
    del anonymizer, store
    gc.collect()
    left = malloc_in_use() - before
    print(
        f"{ROWS['index']} {GROWN:,} entries: {own / 2**20:.1f} MiB; its index: "
        f"{index / 2**20:.1f} MiB ({index / own:.2f}x, target: at most 2x)"
    )
    print(f"{ROWS['left']}: {left / 2**20:.2f} MiB (target: none of the index)")
    missed = [] if index <= 2 * own else [f"the index takes {index / own:.2f}x the store"]
    return missed + ([] if left < index / 20 else [f"{left / 2**20:.2f} MiB left"])


def main():
    return verdict(rewrite_table() + growing_store() + index_memory())


if __name__ == "__main__":
    sys.exit(main())
