"""Stores the rewrite index loses or cannot follow, which once cost the whole store again and
again. The best of three fresh stores of 40,000 entries.

`DeanonymizerMapping.update`:

1. 300 anonymized values stored as given over keys that the store holds, against 300 new keys
   in the same store. Target: at most 10x.
2. 300 new originals in a store one of whose entity types is held in an OrderedDict (a mapping
   the index cannot follow, so the merge reads the store itself), against one new original in
   the same store. Target: at most 3x.

`TextAnonymizer.deanonymize`, which reads such a store anew on each call:

3. One call on a store whose OrderedDict entity type comes after the others, against the same
   store with that type first (where the index gives up at once). Target: at most 1.3x.

`TextAnonymizer.anonymize` in a session, the calls after keys written over included:

4. Fake values with names redacted (the empty key written over at every call): the cost per
   call over the 200 calls before call 8,000, against the 200 before call 1,000. Target: at most
   1.5x. The same session without redaction is printed beside it.

Exits with status 1 when a target is missed.
"""

import sys
import time
from collections import OrderedDict
from pathlib import Path

from mivo_privacy.pii_detector.utils.deanonymizer_mapping import DeanonymizerMapping

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "pii_detector"))

STORE, ENTRIES, ROUNDS = 40_000, 300, 3


def written_over(keys):
    mapping = {
        "EMAIL_ADDRESS": {f"e{i}@x.id": f"user{i}@corp.id" for i in range(STORE)},
        "PERSON": {f"K{i}": f"old{i}" for i in range(ENTRIES)},
    }
    store = DeanonymizerMapping(mapping=mapping, skip_format_duplicates=True)
    return store, {"PERSON": {f"{keys}{i}": f"new{i}" for i in range(ENTRIES)}}


def beside_an_ordered_dict(entries):
    mapping = {
        "EMAIL_ADDRESS": {f"e{i}@x.id": f"user{i}@corp.id" for i in range(STORE)},
        "LOCATION": OrderedDict({"<LOCATION_1>": "Jakarta"}),
    }
    store = DeanonymizerMapping(mapping=mapping)
    return store, {"PERSON": {f"<PERSON_{i}>": f"Nama{i}" for i in range(entries)}}


def deanonymizing(ordered_first):
    from anonymization_oracle import FixedAnalyzer

    from mivo_privacy.pii_detector.text_anonymizer import TextAnonymizer

    emails = {f"e{i}@x.id": f"user{i}@corp.id" for i in range(STORE)}
    ordered = OrderedDict({"<LOCATION_1>": "Jakarta"})
    mapping = (
        {"LOCATION": ordered, "EMAIL_ADDRESS": emails}
        if ordered_first
        else {"EMAIL_ADDRESS": emails, "LOCATION": ordered}
    )
    anonymizer = TextAnonymizer(FixedAnalyzer(), deanonymizer_mapping=mapping)
    anonymizer.deanonymize("warm")
    start = time.perf_counter()
    anonymizer.deanonymize("halo e5@x.id di <LOCATION_1>")
    return time.perf_counter() - start


SESSION, EARLY, WINDOW = 8_000, 1_000, 200


def session_costs(redact):
    """Milliseconds per call over the WINDOW calls before call EARLY and before call SESSION."""
    from anonymization_oracle import FixedAnalyzer
    from presidio_analyzer import RecognizerResult
    from presidio_anonymizer.entities import OperatorConfig

    from mivo_privacy.pii_detector.text_anonymizer import TextAnonymizer

    name, mail = len("Budi00000 Santoso"), len("budi00000@corp.id")
    at = name + len(" menulis ke ")
    findings = [
        RecognizerResult("PERSON", 0, name, 0.9),
        RecognizerResult("EMAIL_ADDRESS", at, at + mail, 0.9),
    ]
    anonymizer = TextAnonymizer(
        FixedAnalyzer(findings), add_default_faker_operators=True, faker_seed=1
    )
    if redact:
        anonymizer.add_operators({"PERSON": OperatorConfig("redact")})
    costs, start = [], 0.0
    for i in range(SESSION):
        if i + WINDOW in (EARLY, SESSION):
            start = time.perf_counter()
        anonymizer.anonymize(f"Budi{i:05d} Santoso menulis ke budi{i:05d}@corp.id hari ini")
        if i + 1 in (EARLY, SESSION):
            costs.append((time.perf_counter() - start) / WINDOW)
    return costs


def best(make, *args):
    times = []
    for _ in range(ROUNDS):
        store, new = make(*args)
        store.update({"ORGANIZATION": {"<ORGANIZATION>": "PT Awal"}})  # the store is in use
        start = time.perf_counter()
        store.update(new)
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    print(f"{'case':<52} {'ours':>9} | {'reference':>9} | {'ratio':>7}")
    missed = []
    for label, ours, reference, limit in [
        (
            f"{ENTRIES} keys written over vs new, store of {STORE:,}",
            best(written_over, "K"),
            best(written_over, "N"),
            10,
        ),
        (
            f"{ENTRIES} originals vs 1 beside an OrderedDict",
            best(beside_an_ordered_dict, ENTRIES),
            best(beside_an_ordered_dict, 1),
            3,
        ),
        (
            "deanonymizing, OrderedDict type last vs first",
            min(deanonymizing(False) for _ in range(ROUNDS)),
            min(deanonymizing(True) for _ in range(ROUNDS)),
            1.3,
        ),
    ]:
        ratio = ours / max(reference, 1e-9)
        print(f"{label:<52} {ours:8.4f}s | {reference:8.4f}s | {ratio:6.2f}x")
        if ratio > limit:
            missed.append(f"{label}: {ratio:.2f}x (at most {limit}x)")
    fake = session_costs(redact=False)
    redacted = session_costs(redact=True)
    for label, (early, late), limit in [
        ("session, names redacted", redacted, 1.5),
        ("session, fake values only", fake, None),
    ]:
        ratio = late / max(early, 1e-9)
        print(
            f"{label + f': per call at {SESSION:,} vs {EARLY:,}':<52} "
            f"{late * 1e3:7.3f}ms | {early * 1e3:7.3f}ms | {ratio:6.2f}x"
        )
        if limit and ratio > limit:
            missed.append(f"{label}: {ratio:.2f}x (at most {limit}x)")
    label = f"redacted vs fake values only, at {SESSION:,} calls"
    print(f"{label:<52} {redacted[1] / fake[1]:7.2f}x")
    for m in missed:
        print(f"target missed: {m}")
    print("targets met" if not missed else "TARGETS MISSED")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
