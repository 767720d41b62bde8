"""The anonymizer's promises, on generated texts, findings and stores.

Each test checks the native rewrite three ways: against the plain-Python rendering of what it
is meant to do (`sequential_rewrite` with the sound behaviours switched on), against the plain
entry-by-entry substitution wherever that one is not tripped up, and against the properties
themselves: every finding replaced, inserted text never matched again, the round trip.
"""

import itertools
import json
import re

import pytest
from anonymization_oracle import (
    FixedAnalyzer,
    anonymize_pairs,
    deanonymize_pairs,
    reported_spans,
    sequential_rewrite,
    value_of,
)
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st
from presidio_analyzer import RecognizerResult
from presidio_anonymizer import AnonymizerEngine
from presidio_anonymizer.entities import OperatorConfig

from mivo_privacy.pii_detector.text_anonymizer import TextAnonymizer
from mivo_privacy.pii_detector.utils.deanonymizer_mapping import DeanonymizerMapping

# Words with case variants that only Unicode-aware matching pairs up, and separators that make
# and break word boundaries. No angle brackets: placeholders are recognisable in the output.
WORDS = [
    "Rina",
    "rina",
    "RINA",
    "Rina Wati",
    "Wati",
    "Budi",
    "budi",
    "Straße",
    "STRAẞE",
    "ſtar",
    "STAR",
    "\u212aelvin",
    "kelvin",
    "σοφος",
    "ΣΟΦΟΣ",
    "İstanbul",
    "istanbul",
    "3201",
    "32",
    "x_1",
    "andi@corp.id",
    "Andi",
    "+62 812",
    "ǅ",
    "٣٤",
    # Marks, which belong to the word they sit in: a decomposed letter, a word of its own made
    # of a mark, a soft hyphen.
    "Ri\u0308na",
    "\u0301",
    "Bu\u00addi",
]
SEPARATORS = ["", " ", "  ", ".", "-", "(", ")", ", ", "\n", "_", "@", "\u200d", "\u0308"]
TYPES = ["PERSON", "LOCATION", "ID_KTP"]

parts = st.lists(st.tuples(st.sampled_from(WORDS), st.sampled_from(SEPARATORS)), max_size=10)
texts = parts.map(lambda p: "".join(w + s for w, s in p))


@st.composite
def texts_with_findings(draw):
    """A text and non-overlapping findings of it, in any order: mostly whole words (which may
    be glued to their neighbours), sometimes any span."""
    text, words = "", []
    for word, separator in draw(parts):
        words.append((len(text), len(text) + len(word)))
        text += word + separator
    if draw(st.booleans()):
        cuts = sorted(draw(st.sets(st.integers(0, len(text)), max_size=8)))
        spans = [(a, b) for a, b in zip(cuts[::2], cuts[1::2], strict=False) if a < b]
    else:
        spans = words
    found = [
        RecognizerResult(draw(st.sampled_from(TYPES)), a, b, draw(st.sampled_from([0.5, 0.9])))
        for a, b in spans
        if draw(st.booleans())
    ]
    return text, draw(st.permutations(found))


class CallsAnalyzer(FixedAnalyzer):
    """Reports the next list of findings at each call."""

    def analyze(self, text, language="id", **kwargs):
        found = self.findings.pop(0)
        return [RecognizerResult(f.entity_type, f.start, f.end, f.score) for f in found]


class ResortingEngine(AnonymizerEngine):
    """Sorts the findings inside `anonymize` before merging them, as later presidio releases do."""

    def anonymize(self, text, analyzer_results, operators=None, **kwargs):
        ordered = sorted(analyzer_results, key=lambda r: (r.start, r.end))
        return super().anonymize(text, ordered, operators, **kwargs)


def replaced_positions(text, out, mapping):
    """Which positions of `text` the placeholders of `out` stand for (text has no '<')."""
    originals = {k: v for inner in mapping.values() for k, v in inner.items()}
    replaced, i, j = set(), 0, 0
    while i < len(out):
        if out[i] == "<":
            token = out[i : out.index(">", i) + 1]
            original = originals[token]
            replaced |= set(range(j, j + len(original)))
            i, j = i + len(token), j + len(original)
        else:
            assert out[i] == text[j]
            i, j = i + 1, j + 1
    assert j == len(text)
    return replaced


def anonymize_storing_what_it_writes(anonymizer, text):
    """`anonymize`, checking that every value the call stores stands in its output: none is kept
    that no check saw where it stands."""
    before = {(t, k) for t, inner in anonymizer.deanonymizer_mapping.items() for k in inner}
    out = anonymizer.anonymize(text)
    added = [
        key
        for entity_type, inner in anonymizer.deanonymizer_mapping.items()
        for key in inner
        if (entity_type, key) not in before
    ]
    assert all(key in out for key in added), (out, added)
    return out


SETTINGS = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@pytest.mark.parametrize("engine", [AnonymizerEngine, ResortingEngine])
@SETTINGS
@given(data=st.data())
def test_text_anonymizer_properties_with_placeholders(engine, data):
    calls, findings = zip(*(data.draw(texts_with_findings()) for _ in range(2)), strict=False)
    a = TextAnonymizer(CallsAnalyzer(list(findings)), anonymizer_engine=engine())
    for text, found in zip(calls, findings, strict=True):
        out = anonymize_storing_what_it_writes(a, text)
        store = a.deanonymizer_mapping
        pairs = anonymize_pairs(a.anonymizer_mapping)
        spans = [(s, e) for s, e in reported_spans(text, found) if s < e]

        # Every finding is replaced, and each placeholder comes back as its original.
        replaced = replaced_positions(text, out, store)
        assert all(set(range(s, e)) <= replaced for s, e in spans)
        back = a.deanonymize(out)
        assert re.fullmatch(re.escape(back), text, flags=re.IGNORECASE)

        if engine is AnonymizerEngine:
            # A finding inside a longer original that the store holds stores nothing: that
            # one's value stands there (and every finding was replaced, as checked above).
            forced = [(s, e, value_of(pairs, text[s:e])) for s, e in spans]
            forced = [(s, e, v) for s, e, v in forced if v is not None]
            sound = sequential_rewrite(
                text, pairs, keep_inserted=True, marks_join=True, forced=forced
            )
            assert out == sound.text
            plain = sequential_rewrite(text, pairs)
            if not (plain.rematched or plain.marks_mattered) and all(
                set(range(s, e)) <= plain.replaced for s, e in spans
            ):
                assert out == plain.text

        plain_back = sequential_rewrite(out, deanonymize_pairs(store))
        if not (plain_back.rematched or plain_back.edge_rule_mattered or plain_back.marks_mattered):
            assert back == plain_back.text


values = st.one_of(
    st.sampled_from(WORDS),
    st.sampled_from(["", "<PERSON_1>", "<PERSON_2>", "Rina Budi", "x@rina.id", "budi Rina"]),
)


@SETTINGS
@given(
    entries=st.lists(st.tuples(st.sampled_from(TYPES), values, values), max_size=12),
    text=texts,
    glue=st.sampled_from(["", "x", " ", "_"]),
)
def test_text_anonymizer_properties_with_any_store(entries, text, glue):
    mapping = {}
    for entity_type, anonymized, original in entries:
        mapping.setdefault(entity_type, {})[anonymized] = original
    # As a saved mapping comes back: plain dicts.
    store = DeanonymizerMapping(mapping=json.loads(json.dumps(mapping)))
    a = TextAnonymizer(FixedAnalyzer(), deanonymizer_mapping=store)
    text = text + glue + text

    out = a.anonymize(text)
    # Held values that would read as one word where the rewrite puts them, or spell another
    # held value across their borders, become one run under a placeholder of its own, which
    # the store gains; nothing else of the store changes.
    grown = a.deanonymizer_mapping
    runs = {
        key: original
        for entity_type, inner in grown.items()
        for key, original in inner.items()
        if key not in mapping.get(entity_type, {})
    }
    assert all(re.fullmatch(r"<[A-Z_]+_\d+>", k) and o in text for k, o in runs.items())
    kept = {t: {k: o for k, o in inner.items() if k not in runs} for t, inner in grown.items()}
    assert kept == mapping
    if not runs:
        pairs = anonymize_pairs(a.anonymizer_mapping)
        sound = sequential_rewrite(
            text, pairs, keep_inserted=True, marks_join=True, skip_empty=True
        )
        assert out == sound.text
        plain = sequential_rewrite(text, pairs)
        if not (plain.rematched or plain.empty_key or plain.marks_mattered):
            assert out == plain.text

    back = a.deanonymize(text)
    back_pairs = deanonymize_pairs(a.deanonymizer_mapping)
    sound = sequential_rewrite(
        text, back_pairs, keep_inserted=True, word_edges_only=True, marks_join=True, skip_empty=True
    )
    assert back == sound.text
    plain = sequential_rewrite(text, back_pairs)
    if not (plain.rematched or plain.empty_key or plain.edge_rule_mattered or plain.marks_mattered):
        assert back == plain.text


# Fake values that collide, glue to each other and, side by side, spell one another.
FAKES = [
    "Lake Robert",
    "Taylor Smith",
    "Robert Taylor",
    "Ann",
    "Ann Lee",
    "Lee",
    "x9",
    "9x",
    "Lee9",
]
FAKE_SEPARATORS = ["", " ", ", ", "-", "  "]
# Operator values of the form of the keys the package hands out where a value cannot stand
# (where they are given, the caller's own words below spell none of them).
PACKAGE_KEYS = ["<PERSON_1>", "<PERSON_2>", "<LOCATION_1>", "<ID_KTP_1>", "<ID_KTP_2>"]
# Values that the numbering cleans: to nothing, or up to the newline that ends them.
CLEANED_FAKES = ["_12", "<_7", "_1", "Lee_3\n", "Ann_2\n", "x9_4"]
# Originals that differ from each other also ignoring case: a value that an earlier call or an
# earlier finding fixed stays as it is, also where it touches or spells another.
ORIGINALS = [f"{w}{i}" for i, w in enumerate(["Rina", "Budi", "x", "Kota", "9"] * 6)]


# The caller's own words between findings: a fake value, a placeholder's spelling. Only the
# first call has those: in a later one the store may already hold them, and they would be
# restored like any value of the store.
FILLERS = ["kata", "Lee", "x9", "<PERSON>", "<PERSON_1>", "<LOCATION_2>"]


@st.composite
def fake_calls(draw):
    """Texts of findings, separators and words of the caller's (in the first call, they may
    be a fake value or spell a placeholder); an original may come back in the same call in
    another letter case, glued elsewhere, where the analysis may miss it, and findings may
    overlap. Across calls each original is new."""
    originals = iter(draw(st.permutations(ORIGINALS)))
    with_keys = draw(st.booleans())
    fillers = [f for f in FILLERS if not (with_keys and f in PACKAGE_KEYS)]
    calls = []
    for call in range(draw(st.integers(1, 3))):
        text, found, seen = "", [], []
        for separator in draw(st.lists(st.sampled_from(FAKE_SEPARATORS), max_size=6)):
            if draw(st.integers(0, 4)) == 0:
                text += draw(st.sampled_from(fillers if call == 0 else FILLERS[:1])) + separator
                continue
            if seen and draw(st.booleans()):
                word = draw(st.sampled_from(seen))
                word = draw(st.sampled_from([word, word.upper(), word.lower()]))
                if draw(st.integers(0, 2)) == 0:
                    # Missed: the store's rewrite gives it its value all the same.
                    text += word + separator
                    continue
            else:
                word = next(originals)
                seen.append(word)
            entity_type = draw(st.sampled_from(TYPES))
            end = len(text) + len(word)
            if found and draw(st.integers(0, 5)) == 0:
                # Reaching back into the finding before it.
                start = max(found[-1].start + 1, len(text) - 2)
                found.append(RecognizerResult(entity_type, start, end, 0.5))
            else:
                found.append(RecognizerResult(entity_type, len(text), end, 0.9))
            text += word + separator
        calls.append((text, found))
    fakes = FAKES + CLEANED_FAKES + (PACKAGE_KEYS if with_keys else [])
    return calls, draw(st.lists(st.sampled_from(fakes), min_size=1, max_size=40))


@SETTINGS
@given(data=fake_calls())
def test_text_anonymizer_properties_with_fake_values(data):
    calls, fakes = data
    drawn = iter(fakes * 1000)
    operator = OperatorConfig("custom", {"lambda": lambda _: next(drawn)})
    a = TextAnonymizer(
        CallsAnalyzer([found for _, found in calls]),
        operators={t: operator for t in TYPES},
        skip_format_duplicates=False,
    )
    for text, _ in calls:
        out = anonymize_storing_what_it_writes(a, text)
        # An original that comes back in another letter case is restored as first seen.
        back = a.deanonymize(out)
        assert re.fullmatch(re.escape(back), text, flags=re.IGNORECASE), (out, back)


@SETTINGS
@given(data=fake_calls())
def test_text_anonymizer_properties_fallbacks_keep_their_keys(data):
    calls, fakes = data
    # The caller keeps the operator's values unnumbered; each of them is given once, so that
    # no two originals share one by the caller's choice. Some of them have the form of the
    # package's own placeholders; with those, the anonymizer continues from a saved mapping
    # (whose numbered keys count as the package's), and from the second call on the operator
    # first gives the keys that the package made (fallbacks', runs', the saved ones), which are
    # not the caller's to share.
    with_keys = bool(set(fakes) & set(PACKAGE_KEYS))
    saved = {"PERSON": {"<PERSON_2>": "Orang"}, "ID_KTP": {"<ID_KTP_1>": "3201"}}
    given_once = iter(dict.fromkeys(fakes))
    given = set()
    counter = itertools.count()
    turn = {"later": False}

    def give(_):
        made = []
        if turn["later"] and with_keys:
            made = [
                key
                for inner in a.deanonymizer_mapping.values()
                for key in inner
                if re.fullmatch(r"<[A-Z_]+_\d+>", key) and key not in given
            ]
        value = made[0] if made else next(given_once, None) or f"Zed{next(counter)}"
        given.add(value)
        return value

    a = TextAnonymizer(
        CallsAnalyzer([found for _, found in calls]),
        operators={t: OperatorConfig("custom", {"lambda": give}) for t in TYPES},
        deanonymizer_mapping=json.loads(json.dumps(saved)) if with_keys else None,
        skip_format_duplicates=True,
    )
    outputs, keys_then = [], []
    for text, _ in calls:
        turn["later"] = bool(outputs)
        before = a.deanonymizer_mapping
        outputs.append(anonymize_storing_what_it_writes(a, text))
        after = a.deanonymizer_mapping
        keys_then.append({key.lower() for inner in after.values() for key in inner})
        # What must stay: every entry stored before, and the operator's values as it gave
        # them; whatever else the call stores is a placeholder with a number of its own.
        for entity_type, inner in before.items():
            assert inner.items() <= after[entity_type].items(), (outputs, after)
        for entity_type, inner in after.items():
            for key in inner.keys() - before.get(entity_type, {}).keys():
                assert key in fakes or re.fullmatch(r"Zed\d+|<[A-Z_]+_\d+>", key), key
        # What must come back: every output so far, as its text (an original seen again in
        # another letter case, as first seen). A value handed out later that the caller's own
        # letters in an earlier output spell changes how that output comes back, by design.
        now = keys_then[-1]
        for out, (earlier, _), keys in zip(outputs, calls, keys_then, strict=False):
            if any(key in out.lower() for key in now - keys):
                continue
            back = a.deanonymize(out)
            assert re.fullmatch(re.escape(back), earlier, flags=re.IGNORECASE), (out, back)


# Short single-word values, and words of the caller's made of them: glued to each other by
# characters of one kind or by marks, or inside a longer word. None of these words is a value.
SHORT_VALUES = ["Max", "Ed", "Jo", "Anna", "Lee", "12345678", "87654321", "42"]
LETTERS = [v for v in SHORT_VALUES if v.isalpha()]
DIGITS = [v for v in SHORT_VALUES if v.isdigit()]
# Marks, which belong to the word they sit in: combining ones (a diaeresis, an acute, a
# variation selector, an enclosing circle, a vowel sign of Devanagari), the soft hyphen, the
# zero-width non-joiner and joiner, the word joiner.
MARKS = ["\u0308", "\u0301", "\ufe0f", "\u20dd", "\u093e", "\u00ad", "\u200c", "\u200d", "\u2060"]
mark_runs = st.text(st.sampled_from(MARKS), max_size=2)


@st.composite
def plain_words(draw):
    """A word of one kind of character (letters, or digits), with marks anywhere but at its
    start, that is not a stored value."""
    pool, filler = draw(st.sampled_from([(LETTERS, "abcsxyz"), (DIGITS, "0139")]))
    pieces = draw(
        st.lists(
            st.one_of(st.sampled_from(pool), st.text(filler, min_size=1, max_size=3)),
            min_size=1,
            max_size=4,
        )
    )
    word = "".join(
        draw(st.sampled_from([p, p.lower(), p.upper()])) + draw(mark_runs) for p in pieces
    )
    assume(all(word.lower() != v.lower() for v in SHORT_VALUES))
    return word


no_personal_data = st.lists(
    st.tuples(plain_words(), st.sampled_from([" ", ", ", ". ", "\n", "-", "("])), max_size=8
).map(lambda parts: "".join(w + s for w, s in parts))


@pytest.fixture(scope="module")
def short_values_anonymizer():
    """An anonymizer whose store holds the short values, as fake values of earlier calls."""
    originals = [f"Orang{i}" for i in range(len(SHORT_VALUES))]
    text = ", ".join(originals)
    findings, pos = [], 0
    for original in originals:
        findings.append(RecognizerResult("PERSON", pos, pos + len(original), 0.9))
        pos += len(original) + 2
    fakes = dict(zip(originals, SHORT_VALUES, strict=True))
    operator = OperatorConfig("custom", {"lambda": lambda o: fakes.get(o, "Zed")})
    a = TextAnonymizer(
        FixedAnalyzer({text: findings}),
        operators={"PERSON": operator},
        skip_format_duplicates=False,
    )
    assert a.anonymize(text) == ", ".join(SHORT_VALUES)
    return a


@SETTINGS
@given(
    text=no_personal_data,
    at=st.integers(0, 8),
    value=st.sampled_from(SHORT_VALUES),
    lead=mark_runs,
)
def test_text_anonymizer_properties_words_of_values_stay(
    short_values_anonymizer, text, at, value, lead
):
    a = short_values_anonymizer
    # A text without personal data comes back as it is, also through a round trip.
    assert a.deanonymize(text) == text
    assert a.anonymize(text) == text and a.deanonymize(a.anonymize(text)) == text
    # A value standing as a word of its own among such words comes back, and nothing else;
    # marks after a blank, or at the start, join nothing.
    words = text.split(" ")
    at = min(at, len(words))
    with_value = " ".join(words[:at] + [lead + value] + words[at:])
    original = a.deanonymizer_mapping["PERSON"][value]
    assert a.deanonymize(with_value) == " ".join(words[:at] + [lead + original] + words[at:])


# Short values and joins of them: any order of draws stores values that an earlier call wrote
# side by side, or the parts of a join held before. Originals have an entity type each, under
# which the analysis mostly finds them.
JOINABLE_VALUES = ["Jean", "Luc", "Jean-Luc", "Max", "Ed", "Max Ed", "Max, Ed", "Max."]
JOINABLE_VALUES += ["(Ed)", "Jo", "7", "Jo7", "Luc Jo", "Jo-Max."]
# Marks go on with the word before them: "Max\u00adEd" is one word, not two held values.
JOINABLE_VALUES += ["Max\u00adEd", "Jo\u0308", "Ed\u200d", "Luc\u0301-Jo"]
# Values that the numbering cleans ("Max_7" is stored as "Max"), and one that a held value and
# the caller's word beside it spell ("Jean" held, then "Budi-Lucas").
JOINABLE_VALUES += ["Max_7", "Jean_1", "Ed_2_3", "Jean-Lucas"]
# A value in a script without blanks.
JOINABLE_VALUES += ["丽"]
PEOPLE = {"Budi": "PERSON", "Agus": "PERSON", "Rina": "PERSON", "Wati": "LOCATION"}
PEOPLE |= {"Dewi": "LOCATION", "3201": "ID_KTP", "45": "ID_KTP", "王": "PERSON"}
JOINERS = ["-", " ", ", ", ".", " (", ") ", "/", "\u0308-", "- \u200d", "\u00ad", ""]
# The caller's own words: some hold a value inside a longer word; none is one.
CALLERS_WORDS = ["came", "Maxed", "Jeanne", "Lucky", "Edna", "Joan", "met", "Jo\u0308rg"]
CALLERS_WORDS += ["Max\u00adimum", "Ed\u200cward", "Lucas", "lah", "nya", "ku", "\u00e9"]
# Text without blanks: a clause is one word.
CALLERS_WORDS += ["我见了", "和他的同事们一起吃饭然后回家"]
# Letters of the caller's that equal a value the store holds from the start (and that no
# operator draws: a value handed out later that equals letters of an earlier output is the
# README's case), glued to an original of letters (directly or by a joiner) on either side: a
# part of a longer word, which must stay the caller's.
HELD_FROM_THE_START = {"PERSON": {"Kai": "Andi", "Zoe": "Eko", "伟": "Wei"}}
GLUED_LETTERS = [value for inner in HELD_FROM_THE_START.values() for value in inner]
GLUES = ["", "\u200d"]
# A word of the caller's, glued to the text at either end, that holds no value: a run takes a
# few of its letters at most, and the rest stays as it is.
FAR = "zqxw" * 8


@st.composite
def joined_calls(draw):
    """Texts of originals joined by characters that are not word characters (or glued), with
    words of the caller's between them; an original may come back in a later call, and the
    analysis may miss it or find it under another entity type."""
    calls, known = [], set()
    for _ in range(draw(st.integers(2, 5))):
        text, found = "", []
        for _ in range(draw(st.integers(1, 4))):
            if draw(st.integers(0, 3)) == 0:
                # Apart, or glued to the originals beside it: an Indonesian particle after a
                # name ("Budilah"), a name right after a word ("LucasBudi").
                pad = draw(st.sampled_from([" ", ""]))
                text += pad + draw(st.sampled_from(CALLERS_WORDS)) + pad
                continue
            original = draw(st.sampled_from(sorted(PEOPLE)))
            entity_type = draw(st.sampled_from([PEOPLE[original]] * 4 + [None] + TYPES))
            joiners = JOINERS
            glued = entity_type is not None and original.isalpha() and draw(st.integers(0, 2)) == 0
            if glued and draw(st.booleans()):
                text += draw(st.sampled_from(GLUED_LETTERS)) + draw(st.sampled_from(GLUES))
                glued = False
            if entity_type:
                found.append(
                    RecognizerResult(entity_type, len(text), len(text) + len(original), 0.9)
                )
                known.add(original)
            elif original not in known:
                # Missed and never found: it stays as the caller's word, apart as above.
                text += "" if text.endswith(" ") or not text else " "
                joiners = [j for j in JOINERS if j not in ("", "\u00ad")]
            text += original
            if glued:
                text += draw(st.sampled_from(GLUES)) + draw(st.sampled_from(GLUED_LETTERS))
            text += draw(st.sampled_from(joiners))
        if draw(st.integers(0, 2)) == 0:
            text += FAR
        elif draw(st.integers(0, 2)) == 0:
            found = [
                RecognizerResult(f.entity_type, f.start + len(FAR), f.end + len(FAR), f.score)
                for f in found
            ]
            text = FAR + text
        calls.append((text, found))
    # Per original, the values its operator gives in turn: first drawn, then drawn again.
    value_lists = st.lists(st.sampled_from(JOINABLE_VALUES), min_size=1, max_size=3)
    return calls, draw(st.fixed_dictionaries({o: value_lists for o in PEOPLE}))


callers_text = st.lists(
    st.tuples(st.sampled_from(CALLERS_WORDS), st.sampled_from(JOINERS[:-1])), max_size=6
).map(lambda parts: "".join(w + s for w, s in parts))


@SETTINGS
@given(data=joined_calls(), untouched=callers_text)
def test_text_anonymizer_properties_values_made_of_held_values(data, untouched):
    calls, values = data
    turns = {o: itertools.cycle(v) for o, v in values.items()}
    # presidio tries the operator on "PII" first.
    operator = OperatorConfig("custom", {"lambda": lambda o: next(turns[o]) if o in turns else o})
    a = TextAnonymizer(
        CallsAnalyzer([found for _, found in calls]),
        operators={t: operator for t in TYPES},
        deanonymizer_mapping=json.loads(json.dumps(HELD_FROM_THE_START)),
        skip_format_duplicates=False,
    )
    outputs = []
    for text, _ in calls:
        outputs.append(anonymize_storing_what_it_writes(a, text))
        # Every output so far, this call's and the earlier ones', comes back as its text...
        back = [a.deanonymize(out) for out in outputs]
        assert back == [text for text, _ in calls[: len(outputs)]], (
            outputs,
            a.deanonymizer_mapping,
        )
        # ... and text the anonymizer did not write stays as it is: a word of the caller's
        # glued to the text, but for the few letters a run next to it takes...
        if text.endswith(FAR):
            assert outputs[-1].endswith(FAR[len(FAR) // 2 :]), outputs[-1]
        if text.startswith(FAR):
            assert outputs[-1].startswith(FAR[: len(FAR) // 2]), outputs[-1]
        # ... and text of the caller's alone.
        assert a.deanonymize(untouched) == untouched


# Held values of punctuation and blanks, which stand between the caller's words and the
# findings, side by side with each other and with findings whose values are empty.
HELD_BETWEEN = {
    "PERSON": {"Lee": " ", "Ann": "-", "Zed": "Budi"},
    "LOCATION": {"Kai": ".", "": "Acme"},
}
BETWEEN_WORDS = ["Budi", "Rina", "Acme", "ab", "cd", "José"]
BETWEEN_SEPARATORS = ["", " ", "  ", "-", "--", " - ", ".", "lah", "nya "]


@st.composite
def calls_between_held(draw):
    """Texts of words and separators that the store may hold, findings on most words, the
    entries held from the start, and the entity type (if any) that the caller redacts."""
    calls = []
    for _ in range(draw(st.integers(1, 3))):
        text, found = "", []
        for _ in range(draw(st.integers(1, 5))):
            word = draw(st.sampled_from(BETWEEN_WORDS))
            if draw(st.integers(0, 4)):
                entity_type = draw(st.sampled_from(TYPES))
                found.append(RecognizerResult(entity_type, len(text), len(text) + len(word), 0.9))
            text += word + draw(st.sampled_from(BETWEEN_SEPARATORS))
        calls.append((text, found))
    held = {
        t: dict(draw(st.sets(st.sampled_from(sorted(inner.items())))))
        for t, inner in HELD_BETWEEN.items()
    }
    return calls, held, draw(st.sets(st.sampled_from(TYPES), max_size=1))


def erased_only(text, back, erased):
    """Whether `back` is `text` with some occurrences of the `erased` originals taken out,
    ignoring case: what comes back of a text with redacted findings."""
    text, back = text.lower(), back.lower()
    erased = [e.lower() for e in erased if e]
    reach = {0}
    for j in range(len(back) + 1):
        seen, frontier = set(reach), list(reach)
        while frontier:
            i = frontier.pop()
            for e in erased:
                if text.startswith(e, i) and i + len(e) not in seen:
                    seen.add(i + len(e))
                    frontier.append(i + len(e))
        if j == len(back):
            return len(text) in seen
        reach = {i + 1 for i in seen if i < len(text) and text[i] == back[j]}
    return False


@SETTINGS
@given(data=calls_between_held())
def test_text_anonymizer_properties_beside_held_blanks_and_redactions(data):
    calls, held, redacted = data
    operators = {t: OperatorConfig("redact", {}) for t in redacted}
    a = TextAnonymizer(
        CallsAnalyzer([found for _, found in calls]),
        operators=operators or None,
        deanonymizer_mapping=json.loads(json.dumps(held)),
        skip_format_duplicates=False,
    )
    engine = AnonymizerEngine()
    erased = {o for inner in held.values() for k, o in inner.items() if not k}
    for text, found in calls:
        held_before = {
            o.lower() for inner in a.deanonymizer_mapping.values() for o in inner.values()
        }
        out = anonymize_storing_what_it_writes(a, text)
        # Originals whose first finding (as the engine merges them) is redacted, and those held
        # under an empty key, are erased: an original keeps the value it was first given. What
        # must come back is the rest; what must stay is the redaction: no redacted original is
        # stored under a value of its own.
        copies = [RecognizerResult(f.entity_type, f.start, f.end, f.score) for f in found]
        merged = engine._merge_entities_with_whitespace_between(
            text, engine._remove_conflicts_and_get_text_manipulation_data(copies, None)
        )
        first = {}
        for f in sorted(merged, key=lambda f: f.start):
            first.setdefault(text[f.start : f.end].lower(), f.entity_type in redacted)
        erased |= {o for o, redacted_first in first.items() if redacted_first}
        store = a.deanonymizer_mapping
        erased |= {o for inner in store.values() for k, o in inner.items() if not k}
        back = a.deanonymize(out)
        assert erased_only(text, back, erased), (out, back, store)
        kept = [o.lower() for inner in store.values() for k, o in inner.items() if k]
        assert not [o for o in kept if first.get(o) and o not in held_before], (out, store)
