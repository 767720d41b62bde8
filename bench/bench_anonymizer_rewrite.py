"""Rewriting a text from a grown mapping: the native one-pass rewrite against the plain-Python
substitution of one regular expression per stored original.

A 10,000-character text is anonymized with a store filled in advance with 10 to 10,000
originals, by an analyzer that reports nothing, so that the call's time is the rewrite's.
Targets: at least 50 times faster at 1,000 originals, and our time growing at most 3 times
from 10 to 10,000 originals. Exits with status 1 when a target is missed.
"""

import random
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "pii_detector"))

from anonymization_oracle import FixedAnalyzer, anonymize_pairs, substitute_in_turn  # noqa: E402

from mivo_privacy.pii_detector.text_anonymizer import TextAnonymizer  # noqa: E402
from mivo_privacy.pii_detector.utils.deanonymizer_mapping import DeanonymizerMapping  # noqa: E402

TEXT_LENGTH = 10_000
SIZES = [10, 100, 1_000, 10_000]
OCCURRENCES = 80  # known originals in the text, whatever the store's size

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


def main():
    print(f"{'originals':>10} {'ours (ms)':>12} {'plain Python (ms)':>18} {'ratio':>10}")
    ours_by_size, ratios = {}, {}
    for count in SIZES:
        text, mapping = build(count)
        assert len(text) == TEXT_LENGTH
        anonymizer = TextAnonymizer(
            FixedAnalyzer(), deanonymizer_mapping=DeanonymizerMapping(mapping=mapping)
        )
        anonymizer.anonymize(text)  # builds the index once: the store does not change after
        ours, out = timed(lambda a=anonymizer, t=text: a.anonymize(t), repeat=200)

        def plain(a=anonymizer, t=text):
            return substitute_in_turn(t, anonymize_pairs(a.anonymizer_mapping))

        theirs, expected = timed(plain, repeat=3 if count >= 1_000 else 20)
        assert out == expected, "the two rewrites disagree"
        ours_by_size[count], ratios[count] = ours, theirs / ours
        print(f"{count:>10,} {ours * 1e3:>12.3f} {theirs * 1e3:>18.3f} {theirs / ours:>9.0f}x")

    growth = ours_by_size[SIZES[-1]] / ours_by_size[SIZES[0]]
    speedup = ratios[1_000]
    print(f"speed-up at 1,000 originals: {speedup:.0f}x (target: at least 50x)")
    print(f"our time from 10 to 10,000 originals: {growth:.2f}x (target: at most 3x)")
    met = speedup >= 50 and growth <= 3
    print("targets met" if met else "TARGETS MISSED")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
