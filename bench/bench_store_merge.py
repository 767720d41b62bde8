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

`TextAnonymizer.anonymize` in a session, the calls after keys written over included (the cost
per call over the 200 calls before a call, late in the session against early, as their median):

4. Fake values with names redacted (the empty key written over at every call): before call
   8,000 against before call 1,000. Target: at most 1.5x. The same session without redaction
   is printed beside it.
5. Two anonymizers over shallow copies of one saved dict (they share its inner dicts), taking
   turns call by call: before call 20,000 against before call 4,000, target at most 1.5x; and
   against two anonymizers over the saved dict itself at call 20,000, target at most 1.5x.

Exits with status 1 when a target is missed.
"""

import os
import statistics
import sys
import time
from collections import OrderedDict
from pathlib import Path

# One thread for the numerical libraries that the analyzer's imports bring: their idle threads
# would otherwise spin beside the calls timed.
for _threads in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_threads] = "1"

from quick import pick, verdict  # noqa: E402

from mivo_privacy.pii_detector.utils.deanonymizer_mapping import DeanonymizerMapping  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "pii_detector"))

STORE, ENTRIES, ROUNDS = pick((40_000, 300, 3), (2_000, 30, 1))
# The rows it prints, in their order, by their labels (sizes and call counts are printed beside
# them): the merges, the deanonymizing, the sessions, and the sessions against each other.
ROWS = {
    "written over": "keys written over vs new",
    "ordered dict": "originals vs 1 beside an OrderedDict",
    "deanonymizing": "deanonymizing, OrderedDict type last vs first",
    "redacted": "names redacted",
    "fake": "fake values only",
    "shallow": "2 anonymizers, shallow copies",
    "one dict": "2 anonymizers, one dict",
    "redacted vs fake": "redacted vs fake values only",
    "shallow vs one dict": "shallow copies vs one dict",
}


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


WINDOW = pick(200, 10)
# The calls before which a session's cost per call is taken: early, late.
REDACTION_MARKS = pick((1_000, 8_000), (20, 60))
SHARED_MARKS = pick((4_000, 20_000), (20, 60))
NAME, MAIL = len("Budi00000 Santoso"), len("budi00000@corp.id")
AT = NAME + len(" menulis ke ")


def session_text(i):
    return f"Budi{i:05d} Santoso menulis ke budi{i:05d}@corp.id hari ini"


def session_findings():
    from presidio_analyzer import RecognizerResult

    return [
        RecognizerResult("PERSON", 0, NAME, 0.9),
        RecognizerResult("EMAIL_ADDRESS", AT, AT + MAIL, 0.9),
    ]


def per_call(anonymizers, marks):
    """Seconds per call, the median of the WINDOW calls before each of `marks` (a median, since
    other work on a shared machine stalls a call now and then), the anonymizers taking turns
    call by call."""
    costs, window = [], []
    for i in range(max(marks)):
        start = time.perf_counter()
        anonymizers[i % len(anonymizers)].anonymize(session_text(i))
        window.append(time.perf_counter() - start)
        if i + 1 in marks:
            costs.append(statistics.median(window[-WINDOW:]))
    return costs


def redaction_session(redact):
    """Fake values, with names redacted or not."""
    from anonymization_oracle import FixedAnalyzer
    from presidio_anonymizer.entities import OperatorConfig

    from mivo_privacy.pii_detector.text_anonymizer import TextAnonymizer

    anonymizer = TextAnonymizer(
        FixedAnalyzer(session_findings()), add_default_faker_operators=True, faker_seed=1
    )
    if redact:
        anonymizer.add_operators({"PERSON": OperatorConfig("redact")})
    return per_call([anonymizer], REDACTION_MARKS)


def two_anonymizers(shallow):
    """Placeholders, through two anonymizers over shallow copies of one saved dict or over the
    saved dict itself."""
    from anonymization_oracle import FixedAnalyzer

    from mivo_privacy.pii_detector.text_anonymizer import TextAnonymizer

    saved = {"PERSON": {"<PERSON_1>": "Awal"}, "EMAIL_ADDRESS": {"<EMAIL_ADDRESS_1>": "a@b.id"}}
    anonymizers = [
        TextAnonymizer(
            FixedAnalyzer(session_findings()),
            deanonymizer_mapping=dict(saved) if shallow else saved,
        )
        for _ in range(2)
    ]
    return per_call(anonymizers, SHARED_MARKS)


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
            f"{ENTRIES} {ROWS['written over']}, store of {STORE:,}",
            best(written_over, "K"),
            best(written_over, "N"),
            10,
        ),
        (
            f"{ENTRIES} {ROWS['ordered dict']}",
            best(beside_an_ordered_dict, ENTRIES),
            best(beside_an_ordered_dict, 1),
            3,
        ),
        (
            ROWS["deanonymizing"],
            min(deanonymizing(False) for _ in range(ROUNDS)),
            min(deanonymizing(True) for _ in range(ROUNDS)),
            1.3,
        ),
    ]:
        ratio = ours / max(reference, 1e-9)
        print(f"{label:<52} {ours:8.4f}s | {reference:8.4f}s | {ratio:6.2f}x")
        if ratio > limit:
            missed.append(f"{label}: {ratio:.2f}x (at most {limit}x)")
    sessions = [
        (ROWS["redacted"], redaction_session(True), REDACTION_MARKS, 1.5),
        (ROWS["fake"], redaction_session(False), REDACTION_MARKS, None),
        (ROWS["shallow"], two_anonymizers(True), SHARED_MARKS, 1.5),
        (ROWS["one dict"], two_anonymizers(False), SHARED_MARKS, None),
    ]
    for label, (early, late), (at_early, at_late), limit in sessions:
        ratio = late / max(early, 1e-9)
        label = f"{label}: per call at {at_late:,} vs {at_early:,}"
        print(f"{label:<52} {late * 1e3:7.3f}ms | {early * 1e3:7.3f}ms | {ratio:6.2f}x")
        if limit and ratio > limit:
            missed.append(f"{label}: {ratio:.2f}x (at most {limit}x)")
    for label, ours, reference, limit in [
        (
            f"{ROWS['redacted vs fake']}, at {REDACTION_MARKS[1]:,}",
            sessions[0][1][1],
            sessions[1][1][1],
            None,
        ),
        (
            f"{ROWS['shallow vs one dict']}, at {SHARED_MARKS[1]:,}",
            sessions[2][1][1],
            sessions[3][1][1],
            1.5,
        ),
    ]:
        ratio = ours / max(reference, 1e-9)
        print(f"{label:<52} {ours * 1e3:7.3f}ms | {reference * 1e3:7.3f}ms | {ratio:6.2f}x")
        if limit and ratio > limit:
            missed.append(f"{label}: {ratio:.2f}x (at most {limit}x)")
    return verdict(missed)


if __name__ == "__main__":
    sys.exit(main())
