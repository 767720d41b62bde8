"""The mapping keeps every original: numbers never reused, one text never standing for two
originals, overlapping findings, fake values glued to words, placeholder-like input, saved
mappings, threads, and a store that grows."""

import copy
import gc
import json
import pickle
import re
import sys
import threading

import pytest
from anonymization_oracle import FixedAnalyzer
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from presidio_analyzer import RecognizerResult
from presidio_anonymizer import AnonymizerEngine
from presidio_anonymizer.entities import EngineResult, OperatorConfig, OperatorResult

from mivo_privacy.pii_detector.text_anonymizer import TextAnonymizer
from mivo_privacy.pii_detector.utils.deanonymizer_mapping import (
    DeanonymizerMapping,
    create_anonymizer_mapping,
)

R = RecognizerResult
NIK = re.compile(r"(?<!\d)\d{16}(?!\d)")


class NikAnalyzer(FixedAnalyzer):
    """Finds 16-digit identity numbers, and the given findings of each text."""

    def analyze(self, text, language="id", **kwargs):
        found = [R("ID_KTP", m.start(), m.end(), 0.9) for m in NIK.finditer(text)]
        return found + super().analyze(text, language, **kwargs)


def same_ignoring_case(a, b):
    return re.fullmatch(re.escape(a), b, flags=re.IGNORECASE) is not None


def test_text_anonymizer_never_reuses_a_number_of_a_removed_entry():
    a = TextAnonymizer(NikAnalyzer({}))
    a.anonymize("NIK 3171014501900001, 3171014501900002, 3171014501900003")
    saved = json.loads(json.dumps(a.deanonymizer_mapping))
    del saved["ID_KTP"]["<ID_KTP_2>"]  # an erasure request

    b = TextAnonymizer(NikAnalyzer({}), deanonymizer_mapping=DeanonymizerMapping(mapping=saved))
    assert b.anonymize("NIK 3171014501900009") == "NIK <ID_KTP_4>"
    assert b.deanonymizer_mapping == {
        "ID_KTP": {
            "<ID_KTP_1>": "3171014501900001",
            "<ID_KTP_3>": "3171014501900003",
            "<ID_KTP_4>": "3171014501900009",
        }
    }
    assert b.deanonymize("<ID_KTP_3> <ID_KTP_4>") == "3171014501900003 3171014501900009"


def test_deanonymizer_mapping_update_takes_no_key_of_another_type():
    store = DeanonymizerMapping(mapping={"A": {"<X_1>": "a"}, "B": {"<x_2>": "b"}})
    store.update({"B": {"<X>": "c"}, "C": {"<X>": "d"}})
    assert store.data == {
        "A": {"<X_1>": "a"},
        "B": {"<x_2>": "b", "<X_3>": "c"},
        "C": {"<X_4>": "d"},
    }


@pytest.mark.parametrize(
    "operators, expected",
    [
        (
            {"DEFAULT": OperatorConfig("replace", {"new_value": "<REDACTED>"})},
            "NIK <REDACTED_1> telp <REDACTED_2>",
        ),
        # A fixed text without brackets is not numbered: the second type gets its placeholder.
        (
            {"DEFAULT": OperatorConfig("replace", {"new_value": "[X]"})},
            "NIK [X] telp <PHONE_NUMBER_1>",
        ),
        # A fake value that is already taken is drawn again.
        (
            {
                "ID_KTP": OperatorConfig("custom", {"lambda": lambda _: "Andi"}),
                "PHONE_NUMBER": OperatorConfig(
                    "custom",
                    {
                        "lambda": lambda p, seen=[]: (
                            "Budi" if seen.append(p) or len(seen) > 1 else "Andi"
                        )
                    },
                ),
            },
            "NIK Andi telp Budi",
        ),
    ],
)
def test_text_anonymizer_one_text_never_stands_for_two_originals(operators, expected):
    text = "NIK 3171014501900001 telp +62 812-3456-7890"
    a = TextAnonymizer(
        NikAnalyzer([R("PHONE_NUMBER", 26, 43, 0.9)]),
        operators=operators,
        skip_format_duplicates=False,
    )
    out = a.anonymize(text)
    assert out == expected
    assert a.deanonymize(out) == text


@pytest.mark.parametrize(
    "text, findings, expected",
    [
        (
            "Kontak 0812-3456-7890.PT Maju Jaya",
            [R("URL", 7, 24, 0.5), R("ORGANIZATION", 22, 34, 0.85)],
            {
                "URL": {"<URL_1>": "0812-3456-7890."},
                "ORGANIZATION": {"<ORGANIZATION_1>": "PT Maju Jaya"},
            },
        ),
        (
            "budi@maju.co.id-linkedin.com/in/budi",
            [R("EMAIL_ADDRESS", 0, 15, 1.0), R("URL", 5, 36, 0.5)],
            {
                "EMAIL_ADDRESS": {"<EMAIL_ADDRESS_1>": "budi@maju.co.id"},
                "URL": {"<URL_1>": "-linkedin.com/in/budi"},
            },
        ),
    ],
)
def test_text_anonymizer_overlapping_findings_of_two_types(text, findings, expected):
    a = TextAnonymizer(FixedAnalyzer(findings))
    out = a.anonymize(text, language="en")
    assert a.deanonymizer_mapping == expected
    assert a.deanonymize(out) == text


# Merging "Budi" and "Santoso" across the blank makes one name that holds the weaker finding of
# another type in full; trimming must still end, and the round trip gives the text back.
@pytest.mark.timeout(30)
@pytest.mark.parametrize("inner", [R("URL", 2, 8, 0.5), R("URL", 2, 8, 0.95)])
def test_text_anonymizer_finding_held_by_a_merged_one(inner):
    text = "Budi Santoso hadir"
    findings = [R("PERSON", 0, 4, 0.9), R("PERSON", 5, 12, 0.9), inner]
    a = TextAnonymizer(FixedAnalyzer(findings))
    out = a.anonymize(text, language="en")
    assert a.deanonymize(out) == text


@pytest.mark.parametrize(
    "text, finding",
    [
        ("PT Maju Jaya__", R("ORGANIZATION", 0, 12, 0.9)),
        ("NIK 3171014501900001_", None),
        ("NIK3171014501900001 lagi", None),
        # Glued to a word character of its own kind: a fake name after a letter.
        ("xBudi Santoso hadir", R("PERSON", 1, 13, 0.9)),
    ],
)
def test_text_anonymizer_restores_glued_fake_values(text, finding):
    a = TextAnonymizer(NikAnalyzer([finding] if finding else []), add_default_faker_operators=True)
    out = a.anonymize(text)
    assert all(word not in out for word in ("3171014501900001", "Maju", "Budi"))
    assert a.deanonymize(out) == text


# Long texts are searched through an index of the text rather than scanned once per new key.
@pytest.mark.parametrize("padding", ["", "Teks panjang. " * 400])
def test_text_anonymizer_never_hands_out_text_of_the_input(padding):
    a = TextAnonymizer(NikAnalyzer({}))
    text = padding + "Lihat <ID_KTP_1>, <id_ktp_2>, x<ID_KTP_3>y. NIK 3171014501900001"
    out = a.anonymize(text)
    assert out == padding + "Lihat <ID_KTP_1>, <id_ktp_2>, x<ID_KTP_3>y. NIK <ID_KTP_4>"
    assert a.deanonymize(out) == text
    # A fake value that the text already holds is drawn again.
    names = iter(["Rina", "Rina", "Dewi"])
    fake = {"PERSON": OperatorConfig("custom", {"lambda": lambda _: next(names)})}
    b = TextAnonymizer(
        FixedAnalyzer([R("PERSON", 0, 4, 0.9)]), operators=fake, skip_format_duplicates=False
    )
    out = b.anonymize("Budi dan Rina")
    assert out == "Dewi dan Rina" and b.deanonymize(out) == "Budi dan Rina"


@pytest.mark.parametrize("saved", [{}, {"PERSON": {"<PERSON_1>": "Rina"}}])
def test_text_anonymizer_takes_a_saved_mapping_as_plain_dicts(saved):
    a = TextAnonymizer(FixedAnalyzer([R("PERSON", 9, 13, 0.9)]), deanonymizer_mapping=saved)
    out = a.anonymize("Rina dan Budi")
    assert a.deanonymize(out) == "Rina dan Budi"
    # The caller's dict is the store's mapping: it sees every update.
    assert saved == a.deanonymizer_mapping and "Budi" in saved["PERSON"].values()
    assert isinstance(a._deanonymizer_mapping, DeanonymizerMapping)


@pytest.mark.parametrize(
    "saved, names",
    [
        ({"<PERSON_1>": "John Smith"}, ["'<PERSON_1>'", "str"]),
        ({"PERSON": None}, ["'PERSON'", "NoneType"]),
        ({"PERSON": {"<PERSON_1>": 5}}, ["'<PERSON_1>'", "int"]),
    ],
)
def test_text_anonymizer_refuses_a_saved_mapping_of_the_wrong_shape(saved, names):
    with pytest.raises(TypeError) as given:
        TextAnonymizer(FixedAnalyzer(), deanonymizer_mapping=saved)
    assert all(name in str(given.value) for name in names)


@pytest.mark.parametrize(
    "given",
    [json.dumps({"PERSON": {"<PERSON_1>": "Rina"}}), "", [("PERSON", {})], [], 3, 0.0, False],
)
def test_text_anonymizer_refuses_what_is_no_mapping(given):
    """A saved JSON text not yet loaded, a list or a number is refused when it is given, with
    what is expected, rather than failing at the first call."""
    with pytest.raises(
        TypeError, match=rf"deanonymizer_mapping must be .*json\.loads.*{type(given).__name__}"
    ):
        TextAnonymizer(FixedAnalyzer(), deanonymizer_mapping=given)


@pytest.mark.parametrize("method", ["anonymize", "deanonymize"])
@pytest.mark.parametrize(
    "key, original, names",
    [("<PERSON_1>", 5, ["'<PERSON_1>'", "'PERSON'", "int"]), (7, "Rina", ["7", "'PERSON'", "int"])],
)
def test_text_anonymizer_names_an_entry_edited_to_no_text(method, key, original, names):
    """A saved dict edited after it was given fails as the constructor's check does: naming
    the entity type and the key, never the original."""
    saved = {"PERSON": {"<PERSON_1>": "Rina", "<PERSON_2>": "Budi Santoso"}}
    a = TextAnonymizer(FixedAnalyzer(), deanonymizer_mapping=saved)
    assert a.anonymize("Budi Santoso") == "<PERSON_2>"
    saved["PERSON"][key] = original
    with pytest.raises(TypeError) as raised:
        getattr(a, method)("Budi Santoso dan <PERSON_1>")
    message = str(raised.value)
    assert all(name in message for name in names) and "Budi" not in message


def test_deanonymizer_mapping_copies_and_pickles_after_use():
    a = TextAnonymizer(FixedAnalyzer([R("PERSON", 0, 4, 0.9)]))
    a.anonymize("Rina pergi")
    store = a._deanonymizer_mapping
    for twin in (copy.deepcopy(store), pickle.loads(pickle.dumps(store)), copy.copy(store)):
        assert twin == store
        b = TextAnonymizer(FixedAnalyzer(), deanonymizer_mapping=twin)
        assert b.anonymize("rina") == "<PERSON_1>" and b.deanonymize("<PERSON_1>") == "Rina"


def test_text_anonymizer_follows_a_store_changed_behind_its_back():
    a = TextAnonymizer(NikAnalyzer({}))
    a.anonymize("NIK 3171014501900001")
    store = a._deanonymizer_mapping
    store.mapping["ID_KTP"]["<ID_KTP_1>"] = "3171014501900002"
    assert a.anonymize("3171014501900002, 3171014501900001") == "<ID_KTP_1>, <ID_KTP_2>"
    store.mapping = {"ID_KTP": {"<K>": "3171014501900005"}}
    assert a.deanonymize("<k>") == "3171014501900005"


def test_text_anonymizer_shared_by_threads_loses_nothing():
    a = TextAnonymizer(NikAnalyzer({}))
    texts = [
        [f"NIK {3171014501000000 + 1000 * k + i} dari {k}" for i in range(30)] for k in range(8)
    ]
    results = [[] for _ in texts]

    def run(k):
        for text in texts[k]:
            out = a.anonymize(text)
            results[k].append((text, out, a.deanonymize(out)))

    threads = [threading.Thread(target=run, args=(k,)) for k in range(len(texts))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    stored = a.deanonymizer_mapping["ID_KTP"]
    assert len(stored) == len(set(stored.values())) == 8 * 30
    for text, out, back in (r for rs in results for r in rs):
        assert back == text and not NIK.search(out)


# --- borrowed references ---------------------------------------------------------------------


class Emptying:
    """A finding whose `start` empties the list that holds it."""

    def __init__(self, holder, start, end):
        self.holder, self._start, self.end, self.entity_type = holder, start, end, "PERSON"

    @property
    def start(self):
        self.holder.clear()
        return self._start


def test_create_anonymizer_mapping_survives_a_finding_that_empties_its_list():
    text = "Rina dan Budi"
    result = AnonymizerEngine().anonymize(text, [R("PERSON", 0, 4, 1), R("PERSON", 9, 13, 1)])
    findings = []
    findings += [Emptying(findings, 0, 4), Emptying(findings, 9, 13)]
    mapping = create_anonymizer_mapping(text, findings, result, is_reversed=True)
    # Both findings are read from a snapshot of the list, which they emptied.
    assert findings == []
    assert mapping == {"PERSON": {"<PERSON>": "Rina", "<PERSON_2>": "Budi"}}


def test_create_anonymizer_mapping_survives_a_text_that_empties_the_items():
    items = [
        OperatorResult(0, 3, "PERSON", "<P>", "r"),
        OperatorResult(8, 11, "PERSON", "<P>", "r"),
    ]

    class Emptying(str):
        def __getitem__(self, key):
            items.clear()
            return str.__getitem__(self, key)

    result = EngineResult(items=items)
    findings = [R("PERSON", 0, 4, 1), R("PERSON", 9, 13, 1)]
    mapping = create_anonymizer_mapping(Emptying("Rina dan Budi"), findings, result, True)
    assert mapping == {"PERSON": {"<P>": "Rina", "<P_2>": "Budi"}}


# --- properties ------------------------------------------------------------------------------

NAMES = ["Rina", "Budi Santoso", "budi", "Dewi", "PT Maju Jaya", "3171014501900001", "0812-3456"]
PLACEHOLDER_LIKE = ["<PERSON_1>", "<ID_KTP_2>", "<redacted_1>", "<X>", "Andi"]
# Marks belong to the word they sit in: a value glued to one is glued to the word.
GLUE = ["", "_", "__", "9", "\u0308", "\u200d"]
SEPARATORS = [" ", ", ", ". ", "\n", "-", "("]
TYPES = ["PERSON", "ID_KTP", "ORGANIZATION"]


@st.composite
def calls(draw, fake):
    """A text with findings: names as findings of any type, glued or apart, placeholder-like
    text, and findings of other types that overlap them."""
    text, found = "", []
    for _ in range(draw(st.integers(1, 6))):
        if draw(st.integers(0, 3)) == 0:
            text += draw(st.sampled_from(PLACEHOLDER_LIKE))
        else:
            name = draw(st.sampled_from(NAMES))
            found.append(R(draw(st.sampled_from(TYPES)), len(text), len(text) + len(name), 0.8))
            text += name
        # Fake values are restored when glued to a word character of another kind.
        text += draw(st.sampled_from(["_", " "] if fake else GLUE + SEPARATORS))
        text += draw(st.sampled_from(SEPARATORS))
    for f in list(found):
        # An overlapping finding of another type. (Not with fake values: trimmed, the two
        # findings touch, and two fake names side by side read as one word.)
        if not fake and draw(st.integers(0, 4)) == 0:
            start = draw(st.integers(max(0, f.start - 3), f.end - 1))
            end = draw(st.integers(start + 1, min(len(text), f.end + 3)))
            other = next(t for t in TYPES if t != f.entity_type)
            found.append(R(other, start, end, draw(st.sampled_from([0.5, 0.8, 0.9]))))
    return text, found


MODES = {
    "placeholders": dict(operators=None),
    "fake values": dict(add_default_faker_operators=True),
    "shared texts": dict(
        operators={
            "PERSON": OperatorConfig("replace", {"new_value": "<REDACTED>"}),
            "ID_KTP": OperatorConfig("replace", {"new_value": "<REDACTED>"}),
            "ORGANIZATION": OperatorConfig("custom", {"lambda": lambda _: "Andi"}),
        },
        skip_format_duplicates=False,
    ),
}


@pytest.mark.parametrize("mode", list(MODES))
@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(data=st.data())
def test_text_anonymizer_round_trip_property(mode, data):
    fake = mode == "fake values"
    steps = data.draw(st.lists(calls(fake), min_size=1, max_size=3))
    a = TextAnonymizer(FixedAnalyzer(dict(steps)), **MODES[mode])
    for k, (text, _) in enumerate(steps):
        if k and data.draw(st.booleans()):
            # Saved, an entry erased, and loaded again, as a store or as plain dicts.
            saved = json.loads(json.dumps(a.deanonymizer_mapping))
            entries = [(t, key) for t, inner in saved.items() for key in inner]
            if entries:
                t, key = data.draw(st.sampled_from(entries))
                del saved[t][key]
            store = DeanonymizerMapping(mapping=saved) if data.draw(st.booleans()) else saved
            a = TextAnonymizer(
                FixedAnalyzer(dict(steps)), deanonymizer_mapping=store, **MODES[mode]
            )
        before = a.deanonymizer_mapping
        out = a.anonymize(text)
        after = a.deanonymizer_mapping
        # No entry is ever overwritten or dropped.
        assert all(
            after[t][key] == value for t, inner in before.items() for key, value in inner.items()
        )
        # Text that already stood for an original before the call comes back as that original.
        held = [key for inner in before.values() for key in inner if key]
        if not any(key.lower() in text.lower() for key in held):
            assert same_ignoring_case(a.deanonymize(out), text)


def test_text_anonymizer_round_trip_in_threads():
    text_of = {f"{name} #{k}": [R("PERSON", 0, len(name), 0.9)] for k, name in enumerate(NAMES * 6)}
    for mode in MODES.values():
        a = TextAnonymizer(FixedAnalyzer(text_of), **mode)
        failures = []

        def run(texts, a=a, failures=failures):
            for text in texts:
                if not same_ignoring_case(a.deanonymize(a.anonymize(text)), text):
                    failures.append(text)

        texts = list(text_of)
        threads = [threading.Thread(target=run, args=(texts[k::4],)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert failures == []


def test_text_anonymizer_restores_a_fake_value_that_holds_another():
    store = {"ORGANIZATION": {"PT Barnes": "CV Rina", "PT Barnes Tbk": "PT Budi"}}
    a = TextAnonymizer(FixedAnalyzer(), deanonymizer_mapping=store)
    assert a.deanonymize("PT Barnes Tbk, PT Barnes") == "PT Budi, CV Rina"


# --- stores under load -------------------------------------------------------------------------

NAME = re.compile(r"Nama\w+")
ROUNDS = 100
SHARED = 7


class NameAnalyzer(FixedAnalyzer):
    """Finds the made-up names "Nama..." of the load tests."""

    def analyze(self, text, language="id", **kwargs):
        return [R("PERSON", m.start(), m.end(), 0.9) for m in NAME.finditer(text)]


@pytest.fixture
def busy_interpreter():
    """Threads switch as often as the interpreter allows, so that races show within seconds."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(interval)


@pytest.mark.parametrize("mode", ["placeholders", "fake values"])
def test_text_anonymizer_round_trips_under_checkpoints_and_shared_dicts(mode, busy_interpreter):
    """Workers anonymize through two anonymizers built on one saved dict and through a third
    holding a copy of one's store, while a checkpointer pickles and copies the stores and the
    anonymizers and collects garbage."""
    saved = {"PERSON": {"<PERSON_1>": "NamaAwal"}}
    first = TextAnonymizer(NameAnalyzer(), deanonymizer_mapping=saved, **MODES[mode])
    second = TextAnonymizer(NameAnalyzer(), deanonymizer_mapping=saved, **MODES[mode])
    third = TextAnonymizer(
        NameAnalyzer(), deanonymizer_mapping=copy.copy(first._deanonymizer_mapping), **MODES[mode]
    )
    anonymizers = [first, second, third]
    wrong, checkpoints, stop = [], [], threading.Event()

    def work(k):
        for i in range(ROUNDS):
            a = anonymizers[(k + i) % 3]
            # A name of its own, one that every worker meets about when the others do (so that
            # two owners may store one new original at once), and one held from the start.
            text = f"Halo Nama{k}x{i}, NamaBersama{i % SHARED} dan NamaAwal"
            out = a.anonymize(text)
            back = anonymizers[(k + i + 1) % 3].deanonymize(out)
            if back != text or "Nama" in out:
                wrong.append((text, out, back))

    def checkpoint():
        try:
            while not stop.is_set():
                for a in anonymizers:
                    checkpoints.append(pickle.loads(pickle.dumps(a._deanonymizer_mapping)).data)
                    copy.copy(a._deanonymizer_mapping)
                checkpoints.append(copy.deepcopy(first._deanonymizer_mapping).data)
                if mode == "placeholders":  # fake-value generators are slow to copy
                    checkpoints.append(copy.deepcopy(first).deanonymizer_mapping)
                    checkpoints.append(pickle.loads(pickle.dumps(second)).deanonymizer_mapping)
                # The copies die here, in the young generation: a full collection of the
                # interpreter would starve the workers.
                gc.collect(0)
        except Exception as error:
            wrong.append(error)

    saver = threading.Thread(target=checkpoint)
    saver.start()
    workers = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    stop.set()
    saver.join()

    assert wrong == []
    stored = saved["PERSON"]
    assert sorted(stored.values()) == sorted(
        ["NamaAwal"]
        + [f"NamaBersama{j}" for j in range(SHARED)]
        + [f"Nama{k}x{i}" for k in range(4) for i in range(ROUNDS)]
    )
    assert len({key.lower() for key in stored}) == len(stored)
    # Every checkpoint is a state the store passed through: no key ever stood for another
    # original.
    for state in checkpoints:
        assert all(stored[key] == value for key, value in state["PERSON"].items())


@pytest.mark.parametrize("mode", ["placeholders", "fake values"])
def test_text_anonymizer_shallow_copies_take_turns(mode, busy_interpreter):
    """Anonymizers over shallow copies of one saved dict (which share its inner dicts) used from
    several threads: no call fails, every text comes back through either of them, and the
    shared entity type never holds one key for two originals."""
    saved = {"PERSON": {"<PERSON_1>": "NamaAwal"}}
    anonymizers = [
        TextAnonymizer(NameAnalyzer(), deanonymizer_mapping=copied, **MODES[mode])
        for copied in (dict(saved), saved.copy(), copy.copy(saved))
    ]
    wrong = []

    def work(k):
        try:
            for i in range(ROUNDS):
                text = f"Halo Nama{k}x{i}, NamaBersama{i % SHARED} dan NamaAwal"
                out = anonymizers[(k + i) % 3].anonymize(text)
                back = anonymizers[(k + i + 1) % 3].deanonymize(out)
                if back != text or "Nama" in out:
                    wrong.append((text, out, back))
        except Exception as error:
            wrong.append(error)

    workers = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    assert wrong == []
    stored = saved["PERSON"]
    assert len(stored) == len(set(stored.values())) == 1 + SHARED + 4 * ROUNDS
    assert len({key.lower() for key in stored}) == len(stored)


# --- the index answers as the mapping reads ----------------------------------------------------


class Stripping(dict):
    """An inner mapping that stores its originals stripped."""

    def __setitem__(self, key, value):
        super().__setitem__(key, value.strip())


def fresh_reading(mapping):
    return TextAnonymizer(FixedAnalyzer(), deanonymizer_mapping=copy.deepcopy(dict(mapping)))


def test_text_anonymizer_index_follows_a_mapping_that_stores_something_else():
    saved = {"PERSON": Stripping({"<PERSON_1>": "Rina"})}
    findings = {"[  Budi  ]": [R("PERSON", 1, 9, 0.9)]}
    a = TextAnonymizer(FixedAnalyzer(findings), deanonymizer_mapping=saved)
    a.anonymize("[  Budi  ]")
    assert saved["PERSON"]["<PERSON_2>"] == "Budi"
    for text in ["[<PERSON_2>]", "<PERSON_1> <PERSON_2>"]:
        assert a.deanonymize(text) == fresh_reading(saved).deanonymize(text) != text
    assert a.anonymize("Budi") == fresh_reading(saved).anonymize("Budi") == "<PERSON_2>"


def test_text_anonymizer_index_follows_a_reordered_mapping():
    from collections import OrderedDict

    mapping = OrderedDict(PERSON={"<X>": "Rina"}, ORGANIZATION={"<X>": "PT Budi"})
    a = TextAnonymizer(FixedAnalyzer(), deanonymizer_mapping=DeanonymizerMapping(mapping=mapping))
    assert a.deanonymize("<X>") == "Rina"
    mapping.move_to_end("PERSON")
    assert a.deanonymize("<X>") == fresh_reading(mapping).deanonymize("<X>") == "PT Budi"


OVERWRITE_KEYS = ["", "<X>", "REDACTED", "k"]
OVERWRITE_ORIGINALS = ["Rina", "rina", "Rina Wati", "Budi", "ſtar", "STAR", "3201", ""]


@st.composite
def overwrites(draw):
    """A saved mapping (whose types may hold one original under two keys) and updates that
    write over its keys."""
    entries = st.dictionaries(
        st.sampled_from(OVERWRITE_KEYS), st.sampled_from(OVERWRITE_ORIGINALS), max_size=3
    )
    mapping = st.dictionaries(st.sampled_from(TYPES[:2]), entries, max_size=2)
    return draw(mapping), draw(st.lists(mapping, min_size=1, max_size=6))


def probe_texts(mapping):
    words = [w for inner in mapping.values() for pair in inner.items() for w in pair if w]
    return [", ".join(words), " ".join(reversed(words))]


@settings(max_examples=300, deadline=None)
@given(case=overwrites(), numbered=st.booleans(), copies=st.sampled_from([1, 2]))
def test_text_anonymizer_index_follows_keys_written_over(case, numbered, copies):
    """Keys written over (a redaction's empty key, one fixed text) are followed by the index in
    place, also by the index of a store over a shallow copy that catches up with the other's
    writes: every call answers as an index made afresh from the mapping does."""
    saved, updates = case
    stores = [
        DeanonymizerMapping(mapping=dict(saved), skip_format_duplicates=not numbered)
        for _ in range(copies)
    ]
    anonymizers = [TextAnonymizer(FixedAnalyzer(), deanonymizer_mapping=s) for s in stores]
    for i, update in enumerate(updates):
        for a in anonymizers:
            a.deanonymize("in use")
        stores[i % copies].update(update)
        for a, store in zip(anonymizers, stores, strict=True):
            fresh = fresh_reading(store.mapping)
            for text in probe_texts(store.mapping):
                assert a.anonymize(text) == fresh.anonymize(text)
                assert a.deanonymize(text) == fresh.deanonymize(text)


def test_text_anonymizer_redacted_session_keeps_every_value():
    """A long session of redacted names beside fake e-mail addresses: the empty key written over
    at every call (and the index's texts compacted on the way) loses no e-mail address."""
    # Names longer than the e-mail addresses, so that old originals soon fill the index's texts.
    long_name = "Nama{:04d}" + " Panjang Sekali" * 4
    texts = [f"{long_name.format(i)}, mail{i:04d}@corp.id" for i in range(400)]
    name, mail = len(long_name.format(0)), len("mail0000@corp.id")
    spans = [R("PERSON", 0, name, 0.9), R("EMAIL_ADDRESS", name + 2, name + 2 + mail, 0.9)]
    findings = dict.fromkeys(texts, spans)
    a = TextAnonymizer(FixedAnalyzer(findings), add_default_faker_operators=True, faker_seed=3)
    a.add_operators({"PERSON": OperatorConfig("redact")})
    outs = [a.anonymize(t) for t in texts]
    assert a.deanonymizer_mapping["PERSON"] == {"": long_name.format(399)}
    fresh = fresh_reading(a.deanonymizer_mapping)
    for text, out in zip(texts, outs, strict=True):
        assert a.deanonymize(out) == fresh.deanonymize(out) == ", " + text.split(", ")[1]
    assert a.anonymize(texts[-1]) == fresh.anonymize(texts[-1]) == outs[-1]


# --- one rule for "the same original" ----------------------------------------------------------


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize(
    # A capital dotted I, and a small i with a combining dot above: str.lower() makes them
    # equal, matching ignoring case does not, so they are two originals.
    "first, second",
    [("İstanbul", "i̇stanbul"), ("i̇stanbul", "İstanbul"), ("İZMİR", "i̇zmi̇r")],
)
def test_text_anonymizer_dotted_capital_i_round_trips(mode, first, second):
    text = f"{first} dan {second}"
    # Organizations: one fixed text for all of them in the "shared texts" mode.
    findings = [
        R("ORGANIZATION", 0, len(first), 0.9),
        R("ORGANIZATION", len(text) - len(second), len(text), 0.9),
    ]
    a = TextAnonymizer(FixedAnalyzer(findings), **MODES[mode])
    out = a.anonymize(text)
    assert a.deanonymize(out) == text
    assert sorted(a.deanonymizer_mapping["ORGANIZATION"].values()) == sorted([first, second])


# --- no caller code in a store's turn ----------------------------------------------------------


# A bound for a stuck thread, not for speed: under the sanitizers 2,000 calls take 15 s.
def run_all(jobs, timeout=120):
    """Runs each job on a thread of its own; the errors they raised, or a failure when one is
    still running after `timeout` seconds (daemon threads: a stuck one never holds up pytest)."""
    errors = []

    def guarded(job):
        try:
            job()
        except Exception as error:
            errors.append(error)

    threads = [threading.Thread(target=guarded, args=(job,), daemon=True) for job in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
    assert not any(t.is_alive() for t in threads), "a thread is stuck"
    return errors


def test_text_anonymizer_operators_that_read_another_anonymizer_finish(busy_interpreter):
    """Each anonymizer's operator gives a person the pseudonym the other anonymizer gave them,
    if any; its few names collide, so that values are drawn again while the other thread
    draws too."""
    names = ["Ann Lee", "Bo Ray", "Cy Fox"]
    pair = {}

    def operator(other):
        drawn = iter(range(10**6))

        def draw(original):
            for inner in pair[other].anonymizer_mapping.values():
                if original in inner:
                    return inner[original]
            return names[next(drawn) % len(names)]

        return {"PERSON": OperatorConfig("custom", {"lambda": draw})}

    for own, other in (("a", "b"), ("b", "a")):
        pair[own] = TextAnonymizer(
            NameAnalyzer(), operators=operator(other), skip_format_duplicates=False
        )

    def work(own):
        for i in range(40):
            text = f"Halo Nama{own}{i}, Nama{own}{i}b dan NamaBersama{i % 5}"
            out = pair[own].anonymize(text)
            assert pair[own].deanonymize(out) == text

    assert run_all([lambda: work("a"), lambda: work("b")]) == []


def test_text_anonymizer_fake_values_stay_fake_under_concurrent_calls():
    """Calls on one anonymizer from four threads: a call whose store moves while its operator
    draws settles again with the values it drew, so fake values do not run out of tries and
    turn into placeholders."""
    a = TextAnonymizer(NameAnalyzer(), add_default_faker_operators=True, faker_seed=1)
    outs = []

    def work(k):
        for i in range(500):
            text = f"Halo Nama{k}x{i}, Nama{k}y{i} dan Nama{k}z{i}"
            outs.append((text, a.anonymize(text)))

    assert run_all([lambda k=k: work(k) for k in range(4)]) == []
    assert all(a.deanonymize(out) == text for text, out in outs)
    placeholders = sum(out.count("<PERSON_") for _, out in outs)
    # A placeholder is left only after eight tries in a row that each drew a new value and were
    # interrupted (before, several values in a hundred here).
    assert placeholders <= len(outs) * 3 // 1000, placeholders


class Meanwhile:
    """Copied, lets `job` run on another thread and waits for it to end."""

    def __init__(self):
        self.copying, self.done = threading.Event(), threading.Event()

    def __deepcopy__(self, memo):
        self.copying.set()
        self.done.wait(30)
        return self

    def run(self, job):
        assert self.copying.wait(30)
        try:
            job()
        finally:
            self.done.set()


def test_text_anonymizer_deep_copy_while_a_first_call_runs():
    # presidio's engine adds its default operator to the operators on its first call; here
    # that call runs while the copy is on its way through the operators.
    a = TextAnonymizer(NameAnalyzer(), add_default_faker_operators=True)
    meanwhile = Meanwhile()
    a.operators["MARKER"] = OperatorConfig("keep", {"meanwhile": meanwhile})
    copies = []
    errors = run_all(
        [
            lambda: copies.append(copy.deepcopy(a)),
            lambda: meanwhile.run(lambda: a.anonymize("Halo NamaSatu")),
        ]
    )
    assert errors == []
    (twin,) = copies
    assert "DEFAULT" in a.operators and "DEFAULT" not in twin.operators
    assert list(twin.operators) == [key for key in a.operators if key != "DEFAULT"]
    assert twin.deanonymizer_mapping == {} and twin.anonymize("Halo NamaSatu") != "Halo NamaSatu"
