"""Anonymization shapes whose cost once grew with the square of the findings.

Each case runs in a fresh interpreter, so that its peak memory is its own. Ours is
TextAnonymizer as it ships, with an analyzer that reports findings made in advance, so that the
figures are the anonymizer's own; the reference is the same call on the shape's usual
counterpart.

1. One redrawn value: 10,000 e-mail findings and a custom operator, one of whose values
   collides and is drawn again, against the same call without a collision. Target: at most
   2x the time and 2x the memory growth.
2. Fake values (the default fake operators, which collide by themselves) on a text of 50,000
   e-mail addresses, against placeholders on the same text. Target: at most 3x the memory
   growth of placeholders, so that memory follows the text.
3. Fake values on a dense text of 100 KB and 1 MB (names, e-mail addresses and identity
   numbers). Target: the time grows at most 12x from 100 KB to 1 MB.
4. `create_anonymizer_mapping` when presidio merged neighbouring findings (8,000 findings, two
   by two), against 8,000 findings that nothing merges. Target: at most 3x the time, and at most
   2x the memory growth.
5. One new finding in a text that already holds 10,000 and 40,000 placeholders. Target: at
   most 6x from 10,000 to 40,000.
6. 5,000 fake e-mail addresses on a store that holds one value of 20,000 characters, against
   one of 10: each value is checked for spelling a held one across its borders, as far as the
   longest held value reaches. Target: at most 8x.
7. 10,000 names glued to words, whose fake values (names too) are all drawn again until the
   operator gives up, against the same names apart. Target: at most 3x.
8. The eighth call of fake values on a dense text of 100 KB on a store that grows at every
   call, against the first. Target: at most 2x.
9. 20,000 findings that begin with one name, whose fake values begin with it too, against
   5,000: each value is looked for in the text. Target: at most 8x.
10. Held values that spell a longer held value with the full stop after them ("Max" held for
   Budi, "Max." for Dewi, "I met Budi. " again and again): each place becomes a run under one
   placeholder. 8,000 places against 1,000. Target: at most 12x (linear is 8x).
11. Twenty calls of 100 held names glued to words (each becomes a run with a new placeholder) on
   a store that holds 100,000 placeholders of the same entity type, against one that holds
   1,000. Target: at most 2x.
12. Names glued to letters of the caller's that equal a held value ("NamaabcMax came."), each
   found and given a placeholder: the name and the letters become a run with a placeholder of
   its own. 8,000 places against 1,000. Target: at most 12x (linear is 8x).
13. Held names glued end to end ("BudiSiti" again and again, every name found): runs of two
   names each. 8,000 places against 1,000. Target: at most 12x (linear is 8x).
14. Distinct values of three characters (a caller's operator that gives short codes), each
   looked for in the text: 8,000 originals against 1,000. Target: at most 10x (linear is 8x).
15. Distinct values of 28 characters whose every four-character piece stands in the text
   again and again (names made of two syllables): 8,000 originals against 1,000. Target: at
   most 10x (linear is 8x).
16. 250 originals spread over a long text, and a caller's operator that gives each a distinct
   short value, looked for in the whole text: 10 MB against 1 MB of lorem-ipsum words. Target: at
   most 12x (linear is 10x).
17. The same call on 10 MB, of lorem-ipsum words and of random letters, against placeholders on
   that text, which look for nothing. (On random letters the placeholders' own call grows about
   14x from 1 MB to 10 MB, so there the values are judged against it, not against 1 MB.) Target:
   at most 3x.
18. Names of three words drawn from 60 and of eight words drawn from 4, each found, and a
   caller's operator that gives each a name of as many words drawn alike that the text never
   holds: every word of a value stands in the text again and again, the run of them nowhere.
   80,000 names against 20,000, and 20,000 against 5,000. Target: at most 6x (linear is 4x).
19. Values made only of punctuation, in a text whose stretches between words are nearly all
   distinct: 4 MB with 1,000 findings against 1 MB with 250. Target: at most 6x (linear is 4x).
20. Values holding iota in Greek text that holds one combining ypogegrammeni (which folds as
   iota) after a blank: 4 MB with 1,000 findings against 1 MB with 250. Target: at most 6x
   (linear is 4x).
21. Names found beside one of four names that the text holds everywhere, and a caller's
   operator that gives each one of those four before a distinct stretch of punctuation, which
   the text has elsewhere but never after a name: only what follows a value's words tells it
   from the text's. 20,000 names against 5,000. Target: at most 8x (linear is 4x), as for the
   names of one prefix.

Exits with status 1 when a target is missed.
"""

import json
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "pii_detector"))

from quick import QUICK, scaled, verdict  # noqa: E402


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def emails_text(count, separator=" , ", pairs=False):
    from presidio_analyzer import RecognizerResult

    count = scaled(count)
    parts, findings, pos = [], [], 0
    for i in range(count):
        e = f"user{i}@mail.com"
        parts.append(e)
        findings.append(RecognizerResult("EMAIL_ADDRESS", pos, pos + len(e), 0.9))
        sep = " " if pairs and i % 2 == 0 else separator
        parts.append(sep)
        pos += len(e) + len(sep)
    return "".join(parts), findings


def dense_text(size):
    from presidio_analyzer import RecognizerResult

    size = scaled(size)
    words = "kami bertemu di kantor untuk membahas laporan dan rencana kerja".split()
    parts, findings, pos, i = [], [], 0, 0
    while pos < size:
        kind = i % 3
        value, entity = [
            (f"Budi{i} Santoso", "PERSON"),
            (f"budi{i}@corp.id", "EMAIL_ADDRESS"),
            (f"{3171000000000000 + i}", "ID_KTP"),
        ][kind]
        filler = " ".join(words[(i + k) % len(words)] for k in range(4))
        piece = f"{filler} {value} "
        start = pos + len(filler) + 1
        findings.append(RecognizerResult(entity, start, start + len(value), 0.9))
        parts.append(piece)
        pos += len(piece)
        i += 1
    return "".join(parts), findings


def glued_names(count, glue):
    from presidio_analyzer import RecognizerResult

    count = scaled(count)
    parts, findings, pos = [], [], 0
    for i in range(count):
        name = f"Budi{i}"
        start = pos + len("kata") + len(glue)
        findings.append(RecognizerResult("PERSON", start, start + len(name), 0.9))
        piece = f"kata{glue}{name}{glue}x "
        parts.append(piece)
        pos += len(piece)
    return "".join(parts), findings


def shared_prefix(count):
    from presidio_analyzer import RecognizerResult

    count = scaled(count)
    parts, findings, pos = [], [], 0
    for i in range(count):
        name = f"Muhammad {i}"
        findings.append(RecognizerResult("PERSON", pos, pos + len(name), 0.9))
        parts.append(name + " , ")
        pos += len(name) + 3
    return "".join(parts), findings


def held_runs(count):
    """ "I met Budi. " `count` times, every name found; "Max." held for Dewi, "Max" for Budi."""
    from presidio_analyzer import RecognizerResult

    count = scaled(count)
    text = "I met Budi. " * count
    findings = [RecognizerResult("PERSON", 12 * i + 6, 12 * i + 10, 0.9) for i in range(count)]
    return text, findings, {"PERSON": {"Max.": "Dewi", "Max": "Budi"}}


def glued_held(count, store_size):
    """`count` names glued to words of their own ("Budiaab"), every name held, on a store of
    `store_size` placeholders."""
    from presidio_analyzer import RecognizerResult

    count, store_size = scaled(count), scaled(store_size)
    words = [f"Budi{chr(97 + i % 26)}{chr(97 + i // 26 % 26)}x" for i in range(count)]
    findings = [RecognizerResult("PERSON", 8 * i, 8 * i + 4, 0.9) for i in range(count)]
    saved = {"PERSON": {f"<PERSON_{k}>": f"Orang{k}" for k in range(1, store_size + 1)}}
    saved["PERSON"]["Max"] = "Budi"
    return " ".join(words), findings, saved


def glued_letters(count):
    """`count` names of letters, each glued to "Max", which the store holds for Andi."""
    from presidio_analyzer import RecognizerResult

    count = scaled(count)
    parts, findings, pos = [], [], 0
    for i in range(count):
        name = "Nama" + "".join(chr(97 + i // 26**k % 26) for k in range(3))
        findings.append(RecognizerResult("PERSON", pos, pos + len(name), 0.9))
        piece = f"{name}Max came. "
        parts.append(piece)
        pos += len(piece)
    return "".join(parts), findings, {"PERSON": {"Max": "Andi"}}


def glued_chain(count):
    """`count` held names glued end to end, every one found."""
    from presidio_analyzer import RecognizerResult

    count = scaled(count)
    findings = [RecognizerResult("PERSON", 4 * i, 4 * i + 4, 0.9) for i in range(count)]
    return "BudiSiti" * (count // 2), findings, {"PERSON": {"Max": "Budi", "Ed": "Siti"}}


SYLLABLES = ["ba", "di"]


def syllable_word(number, syllables):
    return "".join(SYLLABLES[number >> k & 1] for k in range(syllables)).capitalize()


def distinct_values(count, kind):
    """`count` originals, each found once, and an operator that gives each its own value:
    three letters and digits ("short"), or fourteen syllables whose every piece of four characters
    the text holds again and again ("syllables", the originals being words of thirteen)."""
    from presidio_analyzer import RecognizerResult
    from presidio_anonymizer.entities import OperatorConfig

    count = scaled(count)
    parts, findings, pos = [], [], 0
    for i in range(count):
        name = syllable_word(i, 13) if kind == "syllables" else f"Orang{i}"
        start = pos + len("kami bertemu ")
        findings.append(RecognizerResult("PERSON", start, start + len(name), 0.9))
        piece = f"kami bertemu {name} di kantor. "
        parts.append(piece)
        pos += len(piece)
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    counter = iter(range(10**9))

    def draw(_):
        i = next(counter)
        if kind == "syllables":
            return syllable_word(i, 14)
        return "".join(alphabet[i // 36**k % 36] for k in (2, 1, 0))

    return "".join(parts), findings, {"PERSON": OperatorConfig("custom", {"lambda": draw})}


LOREM = (
    "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt ut "
    "labore et dolore magna aliqua enim ad minim veniam quis nostrud exercitation ullamco"
).split()


def long_text(size, kind, count=250):
    """`size` code points of lorem-ipsum words ("prose") or of random letters and blanks
    ("letters"), with `count` names spread over it, each found."""
    import random

    from presidio_analyzer import RecognizerResult

    size = scaled(size)
    rng = random.Random(size)
    if kind == "prose":
        filler = " ".join(rng.choice(LOREM) for _ in range(size // 6 + 1))
    else:
        filler = "".join(rng.choices("abcdefghijklmnopqrstuvwxyz ", k=size))
    parts, findings, pos, step = [], [], 0, size // count
    for i in range(count):
        piece = filler[i * step : (i + 1) * step]
        name = f" Nama{i} "
        parts += [piece, name]
        pos += len(piece) + 1
        findings.append(RecognizerResult("PERSON", pos, pos + len(name) - 2, 0.9))
        pos += len(name) - 1
    return "".join(parts), findings


def frequent_names(count, vocabulary, words):
    """`count` names of `words` words drawn from `vocabulary` words, each found, and an operator
    that gives each a name drawn alike that the text never holds: the sums of the words'
    numbers in the vocabulary are even in the text's names, odd in the values."""
    import random

    from presidio_analyzer import RecognizerResult
    from presidio_anonymizer.entities import OperatorConfig

    count = scaled(count)
    syllables = ["ba", "di", "ko", "mu", "ne", "ra", "si", "tu"]
    pool = [(a + b + c).capitalize() for a in syllables for b in syllables for c in syllables]
    pool = pool[:: len(pool) // vocabulary][:vocabulary]
    rng = random.Random(count)

    def name(parity):
        picks = rng.choices(range(vocabulary), k=words)
        if sum(picks) % 2 != parity:
            picks[0] ^= 1  # the vocabulary is of an even size
        return " ".join(pool[i] for i in picks)

    parts, findings, pos = [], [], 0
    for _ in range(count):
        original = name(0)
        start = pos + len("kami bertemu ")
        findings.append(RecognizerResult("PERSON", start, start + len(original), 0.9))
        piece = f"kami bertemu {original} di kantor. "
        parts.append(piece)
        pos += len(piece)
    draw = lambda _: name(1)  # noqa: E731
    return "".join(parts), findings, {"PERSON": OperatorConfig("custom", {"lambda": draw})}


PUNCTUATION = "!#$%&*+-/:;=?@^|~"


def framed_names(count):
    """`count` names, each found beside one of a few names that the text holds everywhere, and an
    operator that gives each one of those few before a distinct stretch of punctuation: every
    value's words are frequent together, and only what follows them, which the text has
    elsewhere but never after a name, tells them from the text's."""
    import itertools
    import random

    from presidio_analyzer import RecognizerResult
    from presidio_anonymizer.entities import OperatorConfig

    count = scaled(count)
    rng = random.Random(count)
    few = ["Budi Santoso", "Siti Aminah", "Agus Salim", "Dewi Lestari"]
    parts, findings, pos = [], [], 0
    for i in range(count):
        head = f"{rng.choice(few)} dan "
        original = f"Nama{i}"
        findings.append(
            RecognizerResult("PERSON", pos + len(head), pos + len(head) + len(original), 0.9)
        )
        piece = f"{head}{original} di kantor{rng.choice(PUNCTUATION)} "
        parts.append(piece)
        pos += len(piece)
    tails = ("".join(t) for t in itertools.product(PUNCTUATION, repeat=5))
    draw = lambda _: rng.choice(few) + next(tails)  # noqa: E731
    return "".join(parts), findings, {"PERSON": OperatorConfig("custom", {"lambda": draw})}


def punctuation_gaps(size):
    """`size` code points of words between stretches of punctuation that are nearly all
    distinct, 250 names per MB, each found, and an operator that gives each a distinct value
    of punctuation alone."""
    import random

    from presidio_analyzer import RecognizerResult
    from presidio_anonymizer.entities import OperatorConfig

    size = scaled(size)
    rng = random.Random(size)
    count = max(size // 4000, 1)
    parts, findings, pos, i = [], [], 0, 0
    while pos < size:
        if pos >= i * 4000 and i < count:
            name = f"Nama{i}"
            findings.append(RecognizerResult("PERSON", pos, pos + len(name), 0.9))
            piece = name + " "
            i += 1
        else:
            gap = "".join(rng.choices(PUNCTUATION, k=rng.randint(3, 8)))
            piece = f"{rng.choice(LOREM)} {gap} "
        parts.append(piece)
        pos += len(piece)
    counter = iter(range(10**9))

    def draw(_):
        i = next(counter)
        return "".join(PUNCTUATION[i // len(PUNCTUATION) ** k % len(PUNCTUATION)] for k in range(9))

    return "".join(parts), findings, {"PERSON": OperatorConfig("custom", {"lambda": draw})}


GREEK = (
    "και το της να για με από στην που των είναι ένα θα σε δεν ήταν όταν μετά πολύ μέσα σπίτι "
    "Ελλάδα Αθήνα πόλη χωριό δρόμο θάλασσα ουρανό καιρό βιβλίο φίλοι μαζί πάντα"
).split()
GREEK_LETTERS = "αβγδεζηθκλμνξοπρστυφχψω"


def greek_text(size):
    """`size` code points of Greek words that hold one combining ypogegrammeni after a blank,
    250 names per MB, each found, and an operator that gives each a distinct name holding
    iota."""
    import random

    from presidio_analyzer import RecognizerResult
    from presidio_anonymizer.entities import OperatorConfig

    size = scaled(size)
    rng = random.Random(size)
    count = max(size // 4000, 1)
    filler = " ".join(rng.choice(GREEK) for _ in range(size // 6 + 1))
    filler = filler[: len(filler) // 2] + " \u0345 " + filler[len(filler) // 2 :]
    parts, findings, pos, step = [], [], 0, len(filler) // count
    for i in range(count):
        piece = filler[i * step : (i + 1) * step]
        name = f" Νίκος{i} "
        parts += [piece, name]
        pos += len(piece) + 1
        findings.append(RecognizerResult("PERSON", pos, pos + len(name) - 2, 0.9))
        pos += len(name) - 1
    counter = iter(range(10**9))

    def draw(_):
        i = next(counter)
        n = len(GREEK_LETTERS)
        return "Ηλι" + "".join(GREEK_LETTERS[i // n**k % n] for k in range(3)) + "ιος"

    return "".join(parts), findings, {"PERSON": OperatorConfig("custom", {"lambda": draw})}


def name_operators(prefix="Nama"):
    from presidio_anonymizer.entities import OperatorConfig

    counter = iter(range(10**9))
    draw = lambda _: f"{prefix} {next(counter)}"  # noqa: E731
    return {"PERSON": OperatorConfig("custom", {"lambda": draw})}


def anonymizer(findings, **kwargs):
    from anonymization_oracle import FixedAnalyzer

    from mivo_privacy.pii_detector.text_anonymizer import TextAnonymizer

    return TextAnonymizer(FixedAnalyzer(findings), **kwargs)


def collision_operators(collide):
    from presidio_anonymizer.entities import OperatorConfig

    counter = iter(range(10**9))

    def draw(_):
        i = next(counter)
        return "dup@x.org" if collide and 2 <= i <= 5 else f"fake{i}@x.org"

    return {"EMAIL_ADDRESS": OperatorConfig("custom", {"lambda": draw})}


def run_case(name, arg):
    """One case in this interpreter: (seconds, memory growth in MB)."""
    if name == "collision":
        text, findings = emails_text(10_000)
        a = anonymizer(findings, operators=collision_operators(arg == "1"))
        call = lambda: a.anonymize(text)  # noqa: E731
    elif name == "fake-emails":
        text, findings = emails_text(50_000)
        a = anonymizer(findings, add_default_faker_operators=arg == "fake")
        call = lambda: a.anonymize(text)  # noqa: E731
    elif name == "fake-dense":
        text, findings = dense_text(int(arg))
        a = anonymizer(findings, add_default_faker_operators=True)
        call = lambda: a.anonymize(text)  # noqa: E731
    elif name == "merged":
        from presidio_anonymizer import AnonymizerEngine

        from mivo_privacy.pii_detector.utils.deanonymizer_mapping import (
            create_anonymizer_mapping,
        )

        text, findings = emails_text(8_000, pairs=arg == "1")
        result = AnonymizerEngine().anonymize(text, [f for f in findings])
        text, findings = emails_text(8_000, pairs=arg == "1")
        call = lambda: create_anonymizer_mapping(text, findings, result, is_reversed=True)  # noqa: E731
    elif name == "placeholders":
        from presidio_analyzer import RecognizerResult

        count = scaled(int(arg))
        text = "Budi " + " ".join(f"<PERSON_{i}>" for i in range(1, count + 1))
        a = anonymizer([RecognizerResult("PERSON", 0, 4, 0.9)])
        call = lambda: a.anonymize(text)  # noqa: E731
    elif name == "held-long":
        from mivo_privacy.pii_detector.utils.deanonymizer_mapping import DeanonymizerMapping

        text, findings = emails_text(5_000)
        store = DeanonymizerMapping(mapping={"PERSON": {"q" * int(arg): "Budi"}})
        a = anonymizer(
            findings,
            operators=collision_operators(False),
            deanonymizer_mapping=store,
            skip_format_duplicates=False,
        )
        call = lambda: a.anonymize(text)  # noqa: E731
    elif name == "glued":
        text, findings = glued_names(10_000, glue="" if arg == "1" else " ")
        a = anonymizer(findings, operators=name_operators(), skip_format_duplicates=False)
        call = lambda: a.anonymize(text)  # noqa: E731
    elif name == "growing":
        text, findings = dense_text(100_000)
        # The same places, new originals at every call.
        texts = [text.replace("Budi", f"B{c:03d}") for c in range(int(arg))]
        a = anonymizer({t: findings for t in texts}, add_default_faker_operators=True)
        for t in texts[:-1]:
            a.anonymize(t)
        call = lambda: a.anonymize(texts[-1])  # noqa: E731
    elif name == "prefix":
        text, findings = shared_prefix(int(arg))
        a = anonymizer(findings, operators=name_operators("Muhammad Nama"))
        call = lambda: a.anonymize(text)  # noqa: E731
    elif name == "held-runs":
        text, findings, saved = held_runs(int(arg))
        a = anonymizer({text: findings}, operators=name_operators(), deanonymizer_mapping=saved)
        call = lambda: a.anonymize(text)  # noqa: E731
    elif name == "glued-held":
        # Twenty calls, each with new glued words: one call alone would mostly time a
        # collection of the garbage collector, which a large store makes longer.
        text, findings, saved = glued_held(100, int(arg))
        texts = [text.replace("x", f"{chr(97 + c)}x") for c in range(20)]
        a = anonymizer(
            {t: findings for t in texts}, operators=name_operators(), deanonymizer_mapping=saved
        )
        a.anonymize("warm")  # the store's index is built at the first call
        call = lambda: [a.anonymize(t) for t in texts]  # noqa: E731
    elif name in ("glued-letters", "glued-chain"):
        make = glued_letters if name == "glued-letters" else glued_chain
        text, findings, saved = make(int(arg))
        a = anonymizer({text: findings}, deanonymizer_mapping=saved)
        call = lambda: a.anonymize(text)  # noqa: E731
    elif name in ("short-values", "syllable-values"):
        kind = "short" if name == "short-values" else "syllables"
        text, findings, operators = distinct_values(int(arg), kind)
        a = anonymizer(findings, operators=operators, skip_format_duplicates=False)
        call = lambda: a.anonymize(text)  # noqa: E731
    elif name == "long-text":
        operator, kind, size = arg.split("-")
        text, findings = long_text(int(size), kind)
        operators = distinct_values(0, "short")[2] if operator == "fake" else None
        a = anonymizer(findings, operators=operators, skip_format_duplicates=False)
        call = lambda: a.anonymize(text)  # noqa: E731
    elif name in ("frequent-names", "framed-names", "punctuation-gaps", "greek-iota"):
        if name == "frequent-names":
            count, vocabulary, words = map(int, arg.split("-"))
            text, findings, operators = frequent_names(count, vocabulary, words)
        else:
            make = {
                "framed-names": framed_names,
                "punctuation-gaps": punctuation_gaps,
                "greek-iota": greek_text,
            }[name]
            text, findings, operators = make(int(arg))
        a = anonymizer(findings, operators=operators, skip_format_duplicates=False)
        call = lambda: a.anonymize(text)  # noqa: E731
    else:
        raise SystemExit(f"unknown case {name}")
    before = rss_mb()
    start = time.perf_counter()
    call()
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    return seconds, max(peak - before, 0.0)


def measure(name, arg, rounds=1):
    """The best of `rounds` fresh interpreters: the machine may be shared."""
    if QUICK:  # once, in this interpreter: a fresh one costs more than a quick case
        return run_case(name, str(arg))
    best = (float("inf"), float("inf"))
    for _ in range(rounds):
        out = subprocess.run(
            [sys.executable, __file__, "--case", name, str(arg)],
            check=True,
            capture_output=True,
            text=True,
            env={**os.environ, "OMP_NUM_THREADS": "1"},
        ).stdout
        seconds, memory = json.loads(out.strip().splitlines()[-1])
        best = (min(best[0], seconds), min(best[1], memory))
    return best


def row(label, ours, reference, time_limit=None, memory_limit=None):
    t_ratio = ours[0] / max(reference[0], 1e-9)
    m_ratio = ours[1] / max(reference[1], 1.0)
    print(
        f"{label:<44} {ours[0]:8.3f}s {ours[1]:8.0f} MB | {reference[0]:8.3f}s "
        f"{reference[1]:8.0f} MB | {t_ratio:6.2f}x {m_ratio:6.2f}x"
    )
    missed = []
    if time_limit is not None and t_ratio > time_limit:
        missed.append(f"{label}: time {t_ratio:.2f}x (at most {time_limit}x)")
    if memory_limit is not None and m_ratio > memory_limit:
        missed.append(f"{label}: memory {m_ratio:.2f}x (at most {memory_limit}x)")
    return missed


# (label, case, our argument, the reference's argument, rounds of each, time and memory limits)
ROWS = [
    ("10,000 e-mails, one redrawn value", "collision", 1, 0, (1, 1), 2, 2),
    (
        "50,000 e-mails, fake values vs placeholders",
        "fake-emails",
        "fake",
        "placeholders",
        (1, 1),
        None,
        3,
    ),
    ("fake values, dense text 1 MB vs 100 KB", "fake-dense", 1_000_000, 100_000, (2, 3), 12, None),
    ("mapping of 8,000 findings, merged vs not", "merged", 1, 0, (1, 1), 3, 2),
    (
        "new key among 40,000 vs 10,000 placeholders",
        "placeholders",
        40_000,
        10_000,
        (1, 1),
        6,
        None,
    ),
    ("5,000 fakes, held value 20,000 vs 10 chars", "held-long", 20_000, 10, (2, 2), 8, None),
    ("10,000 fake names, glued vs apart", "glued", 1, 0, (2, 2), 3, None),
    ("dense 100 KB, 8th vs 1st call, growing store", "growing", 8, 1, (2, 2), 2, None),
    ("names of one prefix, 20,000 vs 5,000", "prefix", 20_000, 5_000, (2, 2), 8, None),
    ("runs of held values, 8,000 vs 1,000", "held-runs", 8_000, 1_000, (2, 3), 12, None),
    ("20 x 100 glued held names, store 100k vs 1k", "glued-held", 100_000, 1_000, (3, 3), 2, None),
    ("letters glued to names, 8,000 vs 1,000", "glued-letters", 8_000, 1_000, (2, 3), 12, None),
    ("held names end to end, 8,000 vs 1,000", "glued-chain", 8_000, 1_000, (2, 3), 12, None),
    ("short values, 8,000 vs 1,000", "short-values", 8_000, 1_000, (2, 3), 10, None),
    (
        "values of frequent pieces, 8,000 vs 1,000",
        "syllable-values",
        8_000,
        1_000,
        (2, 3),
        10,
        None,
    ),
    (
        "fake values, 10 MB vs 1 MB",
        "long-text",
        "fake-prose-10000000",
        "fake-prose-1000000",
        (1, 2),
        12,
        None,
    ),
    (
        "fake values vs placeholders, random letters 10 MB",
        "long-text",
        "fake-letters-10000000",
        "placeholders-letters-10000000",
        (1, 1),
        3,
        None,
    ),
    (
        "fake values vs placeholders, same 10 MB",
        "long-text",
        "fake-prose-10000000",
        "placeholders-prose-10000000",
        (1, 1),
        3,
        None,
    ),
    (
        "names of 3 frequent words, 80,000 vs 20,000",
        "frequent-names",
        "80000-60-3",
        "20000-60-3",
        (2, 2),
        6,
        None,
    ),
    (
        "names of 8 frequent words, 20,000 vs 5,000",
        "frequent-names",
        "20000-4-8",
        "5000-4-8",
        (2, 2),
        6,
        None,
    ),
    (
        "punctuation values, distinct gaps 4 MB vs 1 MB",
        "punctuation-gaps",
        4_000_000,
        1_000_000,
        (2, 2),
        6,
        None,
    ),
    ("iota values, Greek text 4 MB vs 1 MB", "greek-iota", 4_000_000, 1_000_000, (2, 2), 6, None),
    (
        "frequent names before punctuation, 20,000 vs 5,000",
        "framed-names",
        20_000,
        5_000,
        (2, 2),
        8,
        None,
    ),
]


def main():
    print(f"{'case':<44} {'ours':>18} | {'reference':>18} | {'time':>7} {'memory':>7}")
    missed = []
    for label, case, ours, reference, (rounds, reference_rounds), time_limit, memory_limit in ROWS:
        missed += row(
            label,
            measure(case, ours, rounds=rounds),
            measure(case, reference, rounds=reference_rounds),
            time_limit=time_limit,
            memory_limit=memory_limit,
        )
    return verdict(missed)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--case":
        print(json.dumps(run_case(sys.argv[2], sys.argv[3])))
        sys.exit(0)
    sys.exit(main())
