import copy
import dataclasses
import inspect
import json
import pickle
import threading
import types
from collections import OrderedDict, defaultdict
from collections.abc import Mapping

import pytest
from presidio_analyzer import RecognizerResult
from presidio_anonymizer import AnonymizerEngine
from presidio_anonymizer.entities import EngineResult, OperatorConfig, OperatorResult

from mivo_privacy.pii_detector import utils
from mivo_privacy.pii_detector.utils import deanonymizer_mapping as module
from mivo_privacy.pii_detector.utils.deanonymizer_mapping import (
    DeanonymizerMapping,
    create_anonymizer_mapping,
    format_duplicated_operator,
    get_dict_diff,
)

R = RecognizerResult


def test_deanonymizer_mapping_module_shape():
    names = [n for n in vars(module) if not n.startswith("__")]
    assert names == [
        "re",
        "Counter",
        "defaultdict",
        "dataclass",
        "field",
        "Any",
        "RecognizerResult",
        "EngineResult",
        "MappingDataType",
        "format_duplicated_operator",
        "DeanonymizerMapping",
        "create_anonymizer_mapping",
        "get_dict_diff",
    ]
    assert module.MappingDataType == dict[str, dict[str, str]]
    assert [f.name for f in dataclasses.fields(DeanonymizerMapping)] == [
        "mapping",
        "skip_format_duplicates",
    ]
    parameters = inspect.signature(create_anonymizer_mapping).parameters.values()
    assert [(p.name, p.default) for p in parameters][3:] == [
        ("is_reversed", False),
        ("skip_format_duplicates", False),
    ]
    assert create_anonymizer_mapping.__annotations__ == {
        "original_text": str,
        "analyzer_results": list[RecognizerResult],
        "anonymizer_results": EngineResult,
        "is_reversed": bool,
        "skip_format_duplicates": bool,
        "return": dict[str, dict[str, str]],
    }
    # The package root is a plain namespace: nothing but its imported submodules.
    assert all(
        isinstance(getattr(utils, n), types.ModuleType)
        for n in vars(utils)
        if not n.startswith("__")
    )
    assert not hasattr(utils, "__all__")


@pytest.mark.parametrize(
    "name, count, expected",
    [
        ("<PERSON>", 1, "<PERSON_1>"),
        ("<PERSON_2>", 5, "<PERSON_5>"),
        ("<ID_KTP>", 3, "<ID_KTP_3>"),
        ("<PERSON_2_3>", 4, "<PERSON_2_4>"),
        ("<<PERSON>>", 2, "<PERSON_2>"),
        ("<>", 1, "<_1>"),
        ("<PERSON", 2, "PERSON"),
        ("PERSON_12", 7, "PERSON"),
        ("Budi Santoso", 2, "Budi Santoso"),
        ("a<b>c", 2, "abc"),
        ("<X_١٢>", 3, "<X_3>"),
        ("<X_1\n>", 2, "<X\n_2>"),
    ],
)
def test_deanonymizer_mapping_format_duplicated_operator(name, count, expected):
    assert format_duplicated_operator(name, count) == expected


def test_deanonymizer_mapping_format_duplicated_operator_needs_text():
    with pytest.raises(TypeError):
        format_duplicated_operator(5, 1)


# --- DeanonymizerMapping ---------------------------------------------------------------------


def test_deanonymizer_mapping_update_numbers_on_from_the_store():
    store = DeanonymizerMapping()
    store.update(
        {
            "PERSON": {"<PERSON>": "John", "<PERSON_2>": "Mary"},
            "LOCATION": {"<LOCATION>": "Jakarta"},
        }
    )
    assert store.data == {
        "PERSON": {"<PERSON_1>": "John", "<PERSON_2>": "Mary"},
        "LOCATION": {"<LOCATION_1>": "Jakarta"},
    }
    store.update({"PERSON": {"<PERSON>": "Mary", "<PERSON_2>": "Budi", "<PERSON_3>": "JOHN"}})
    assert store.data["PERSON"] == {
        "<PERSON_1>": "John",
        "<PERSON_2>": "Mary",
        "<PERSON_3>": "Budi",
        "<PERSON_4>": "JOHN",
    }


@pytest.mark.parametrize(
    "updates, expected",
    [
        # One original under two types in one call: only the first keeps it.
        (
            [{"PERSON": {"<PERSON>": "Rina"}, "LOCATION": {"<LOCATION>": "Rina"}}],
            {"PERSON": {"<PERSON_1>": "Rina"}, "LOCATION": {}},
        ),
        ([{"PERSON": {}}], {"PERSON": {}}),
        # Fake values keep their text but for a trailing number.
        (
            [{"PERSON": {"Budi Santoso": "John", "user_42": "Mary"}}],
            {"PERSON": {"Budi Santoso": "John", "user": "Mary"}},
        ),
    ],
)
def test_deanonymizer_mapping_update_cases(updates, expected):
    store = DeanonymizerMapping()
    for update in updates:
        store.update(update)
    assert store.data == expected


def test_deanonymizer_mapping_update_without_numbering_overwrites():
    store = DeanonymizerMapping(skip_format_duplicates=True)
    store.update({"PERSON": {"<PERSON>": "John"}})
    store.update({"PERSON": {"<PERSON>": "Mary"}})
    assert store.data == {"PERSON": {"<PERSON>": "Mary"}}


def test_deanonymizer_mapping_defaults_and_snapshots():
    first, second = DeanonymizerMapping(), DeanonymizerMapping()
    assert first.mapping is not second.mapping and first == second
    assert isinstance(first.mapping, defaultdict) and first.data == {}
    assert first.mapping["PERSON"]["<PERSON_1>"] == ""  # reads create, as documented
    first.update({"PERSON": {"<PERSON>": "Rina"}})
    snapshot = first.data
    assert type(snapshot) is dict and type(snapshot["PERSON"]) is dict
    snapshot["PERSON"]["<PERSON_9>"] = "Budi"
    with pytest.raises(KeyError):
        snapshot["LOCATION"]
    assert first.data == {"PERSON": {"<PERSON_1>": "", "<PERSON_2>": "Rina"}}
    assert "skip_format_duplicates=False" in repr(first)


def test_deanonymizer_mapping_keeps_working_on_a_saved_mapping():
    saved = json.loads(json.dumps({"PERSON": {"<PERSON_1>": "Rina"}}))
    store = DeanonymizerMapping(mapping=saved)
    assert store.mapping is saved
    store.update(
        {
            "PERSON": {"<PERSON>": "Rina", "<PERSON_2>": "Budi"},
            "LOCATION": {"<LOCATION>": "Jakarta"},
        }
    )
    assert saved == {
        "PERSON": {"<PERSON_1>": "Rina", "<PERSON_2>": "Budi"},
        "LOCATION": {"<LOCATION_1>": "Jakarta"},
    }


@pytest.mark.parametrize(
    "first, second, expected",
    [
        (
            {"PERSON": {"<PERSON_1>": "John"}},
            {"PERSON": {"<PERSON_1>": "Johnny"}},
            [{"pii_type": "PERSON", "anonymized_value": "<PERSON_1>", "pii_value": "Johnny"}],
        ),
        ({"PERSON": {"<PERSON_1>": "John"}}, {"PERSON": {"<PERSON_1>": "John"}}, []),
        ({"PERSON": {"<PERSON_1>": "John"}}, {}, []),
    ],
)
def test_deanonymizer_mapping_get_dict_diff(first, second, expected):
    assert get_dict_diff(first, second) == expected


def test_deanonymizer_mapping_get_dict_diff_missing_entries():
    with pytest.raises(KeyError):
        get_dict_diff({}, {"PERSON": {"<PERSON_1>": "John"}})
    store = DeanonymizerMapping()
    diff = get_dict_diff(store.mapping, {"PERSON": {"<P>": "John", "<Q>": ""}})
    assert diff == [{"pii_type": "PERSON", "anonymized_value": "<P>", "pii_value": "John"}]
    assert store.data == {"PERSON": {"<P>": "", "<Q>": ""}}


# --- create_anonymizer_mapping ---------------------------------------------------------------

TEXT = "John met Mary. JOHN left."
THREE = [(0, 4), (9, 13), (15, 19)]


def engine_result(text, findings, operators=None):
    copies = [R(f.entity_type, f.start, f.end, f.score) for f in findings]
    return AnonymizerEngine().anonymize(text, copies, operators)


@pytest.mark.parametrize(
    "is_reversed, skip, expected",
    [
        (True, False, {"PERSON": {"<PERSON>": "John", "<PERSON_2>": "Mary"}}),
        (False, False, {"PERSON": {"John": "<PERSON>", "Mary": "<PERSON_2>"}}),
        (True, True, {"PERSON": {"<PERSON>": "JOHN"}}),
    ],
)
def test_deanonymizer_mapping_create_mapping(is_reversed, skip, expected):
    findings = [R("PERSON", s, e, 0.9) for s, e in reversed(THREE)]
    result = engine_result(TEXT, findings)
    mapping = create_anonymizer_mapping(
        TEXT, findings, result, is_reversed=is_reversed, skip_format_duplicates=skip
    )
    assert mapping == expected and isinstance(mapping, defaultdict)
    assert [f.start for f in findings] == [0, 9, 15]
    assert [i.start for i in result.items] == sorted(i.start for i in result.items)
    store = DeanonymizerMapping(skip_format_duplicates=skip)
    store.update(mapping)
    if is_reversed and not skip:
        assert store.data == {"PERSON": {"<PERSON_1>": "John", "<PERSON_2>": "Mary"}}


@pytest.mark.parametrize("is_reversed", [True, False])
@pytest.mark.parametrize(
    # Matching ignoring case pairs the long s with "s" (and the Kelvin sign with "k"), although
    # str.lower() keeps them apart: one original, as the rewrite finds either spelling.
    "first, second",
    [("Joſe", "Jose"), ("JOSE", "joſe"), ("\u212aelvin", "kelvin")],
)
def test_deanonymizer_mapping_create_mapping_one_original_by_case_rules(is_reversed, first, second):
    text = f"{first} dan {second}"
    findings = [R("PERSON", 0, len(first), 1), R("PERSON", len(text) - len(second), len(text), 1)]
    mapping = create_anonymizer_mapping(
        text, findings, engine_result(text, findings), is_reversed=is_reversed
    )
    expected = {"<PERSON>": first} if is_reversed else {first: "<PERSON>"}
    assert mapping == {"PERSON": expected}


def test_deanonymizer_mapping_create_mapping_keeps_types_apart():
    text = "Rina di Rina, Bali"
    findings = [R("PERSON", 0, 4, 1), R("LOCATION", 8, 12, 1), R("LOCATION", 14, 18, 1)]
    operators = {"DEFAULT": OperatorConfig("replace", {"new_value": "<X>"})}
    mapping = create_anonymizer_mapping(
        text, findings, engine_result(text, findings, operators), is_reversed=True
    )
    assert mapping == {"PERSON": {"<X>": "Rina"}, "LOCATION": {"<X>": "Rina", "<X_2>": "Bali"}}


@pytest.mark.parametrize("is_reversed", [True, False])
def test_deanonymizer_mapping_create_mapping_numbers_past_a_number_in_use(is_reversed):
    # The replacement carries a number already: the next original's number would be the same
    # key, and the first original would be lost.
    text = "Rina, Budi, Agus"
    findings = [R("PERSON", 0, 4, 1), R("PERSON", 6, 10, 1), R("PERSON", 12, 16, 1)]
    operators = {"PERSON": OperatorConfig("replace", {"new_value": "<X_2>"})}
    mapping = create_anonymizer_mapping(
        text, findings, engine_result(text, findings, operators), is_reversed=is_reversed
    )
    pairs = {"<X_2>": "Rina", "<X_3>": "Budi", "<X_4>": "Agus"}
    assert mapping == {"PERSON": pairs if is_reversed else {o: k for k, o in pairs.items()}}


def test_deanonymizer_mapping_create_mapping_fake_values_are_not_numbered():
    text = "Rina dan Budi"
    findings = [R("PERSON", 0, 4, 1), R("PERSON", 9, 13, 1)]
    fake = {"PERSON": OperatorConfig("custom", {"lambda": lambda _: "Andi"})}
    mapping = create_anonymizer_mapping(
        text, findings, engine_result(text, findings, fake), is_reversed=True
    )
    assert mapping == {"PERSON": {"Andi": "Budi"}}


def test_deanonymizer_mapping_create_mapping_pairs_what_the_engine_merged():
    text = "John Smith wrote to x@corp.id today"
    findings = [R("EMAIL_ADDRESS", 20, 29, 1.0), R("PERSON", 5, 10, 0.85), R("PERSON", 0, 4, 0.6)]
    # What an engine returns that sorts and merges the findings itself.
    merged = [R("PERSON", 0, 10, 0.85), R("EMAIL_ADDRESS", 20, 29, 1.0)]
    mapping = create_anonymizer_mapping(
        text, findings, engine_result(text, merged), is_reversed=True
    )
    assert mapping == {
        "PERSON": {"<PERSON>": "John Smith"},
        "EMAIL_ADDRESS": {"<EMAIL_ADDRESS>": "x@corp.id"},
    }


@pytest.mark.parametrize(
    "findings, items, expected",
    [
        ([], [], {}),
        # Hand-made results that no engine output accounts for: paired by position.
        (
            [R("PERSON", 0, 4, 1), R("PERSON", 9, 13, 1)],
            [OperatorResult(0, 3, "PERSON", "<P>", "r")],
            {"PERSON": {"<P>": "John"}},
        ),
        (
            [R("PERSON", 9, 13, 1)],
            [
                OperatorResult(0, 3, "PERSON", "<P>", "r"),
                OperatorResult(5, 8, "LOCATION", "<L>", "r"),
            ],
            {"PERSON": {"<P>": "Mary"}},
        ),
        (
            [R("PERSON", 20, 40, 1)],
            [OperatorResult(0, 3, "PERSON", "<P>", "r")],
            {"PERSON": {"<P>": "left."}},
        ),
    ],
)
def test_deanonymizer_mapping_create_mapping_by_position(findings, items, expected):
    mapping = create_anonymizer_mapping(TEXT, findings, EngineResult(items=items), is_reversed=True)
    assert mapping == expected


def test_deanonymizer_mapping_create_mapping_needs_lists():
    with pytest.raises(AttributeError):
        create_anonymizer_mapping(TEXT, (R("PERSON", 0, 4, 1),), EngineResult(items=[]))


# --- saved mappings and the live store ---------------------------------------------------------


@pytest.mark.parametrize(
    "mapping, error, names",
    [
        ({"<PERSON_1>": "John Smith"}, TypeError, ["'<PERSON_1>'", "str"]),
        ({"PERSON": None}, TypeError, ["'PERSON'", "NoneType"]),
        ({"PERSON": [("<PERSON_1>", "Budi")]}, TypeError, ["'PERSON'", "list"]),
        ({"PERSON": {"<PERSON_1>": 5}}, TypeError, ["'<PERSON_1>'", "'PERSON'", "int"]),
        ({"PERSON": {"<PERSON_1>": None}}, TypeError, ["'<PERSON_1>'", "NoneType"]),
        ({"PERSON": {7: "Budi"}}, TypeError, ["7", "'PERSON'", "int"]),
        ({3: {"<X_1>": "Budi"}}, TypeError, ["3", "int"]),
        ([("PERSON", {})], TypeError, ["list"]),
    ],
)
def test_deanonymizer_mapping_refuses_a_mapping_of_the_wrong_shape(mapping, error, names):
    with pytest.raises(error) as given:
        DeanonymizerMapping(mapping=mapping)
    assert all(name in str(given.value) for name in names)


@pytest.mark.parametrize(
    "saved",
    [
        {},
        # Older versions could store one key under two types.
        {"PERSON": {"<X_1>": "Budi"}, "LOCATION": {"<X_1>": "Jakarta"}},
        # A redacting operator stores an empty value.
        {"PERSON": {"": "Budi", "<PERSON_2>": "Rina"}},
        {"PERSON": {}},
    ],
)
def test_deanonymizer_mapping_loads_what_the_package_writes(saved):
    store = DeanonymizerMapping(mapping=json.loads(json.dumps(saved)))
    assert store.data == saved


def test_deanonymizer_mapping_update_is_all_or_nothing():
    store = DeanonymizerMapping()
    store.update({"PERSON": {"<PERSON>": "Rina"}})
    with pytest.raises(TypeError, match="'<PERSON_3>'.*int"):
        store.update({"PERSON": {"<PERSON_2>": "Budi", "<PERSON_3>": 42}})
    with pytest.raises(TypeError, match="'LOCATION'.*NoneType"):
        store.update({"PERSON": {"<PERSON_2>": "Budi"}, "LOCATION": None})
    assert store.data == {"PERSON": {"<PERSON_1>": "Rina"}}


def test_deanonymizer_mapping_saving_leaves_the_live_store_alone():
    store = DeanonymizerMapping()
    store.update({"PERSON": {"<PERSON>": "Rina"}})
    before = dict(vars(store))
    state = store.__getstate__()
    pickle.dumps(store), copy.copy(store), copy.deepcopy(store)
    assert vars(store) == before and state is not vars(store)
    assert pickle.loads(pickle.dumps(store)) == copy.deepcopy(store) == store


def test_deanonymizer_mapping_update_checks_keys_against_the_mapping_as_it_is(monkeypatch):
    """Code that runs while a key is chosen (here the formatting, patched) may change the
    mapping: the key is chosen again rather than written over what is there now."""
    store = DeanonymizerMapping(mapping={"PERSON": {"<PERSON_1>": "Rina"}})
    store.update({"PERSON": {"<PERSON>": "Dewi"}})  # the store's index now follows the dict
    numbered = module.format_duplicated_operator
    intruded = []

    def intruding(name, count):
        if not intruded:
            store.mapping["PERSON"]["<PERSON_3>"] = "Andi"
            intruded.append(name)
        return numbered(name, count)

    monkeypatch.setattr(module, "format_duplicated_operator", intruding)
    store.update({"PERSON": {"<PERSON>": "Budi"}})
    assert store.data == {
        "PERSON": {
            "<PERSON_1>": "Rina",
            "<PERSON_2>": "Dewi",
            "<PERSON_3>": "Andi",
            "<PERSON_4>": "Budi",
        }
    }


@pytest.mark.parametrize("kind", [dict, OrderedDict])
def test_deanonymizer_mapping_update_that_keeps_meeting_changes_stores_nothing(monkeypatch, kind):
    """Code run while keys are chosen (the formatting, patched) that changes the mapping every
    time: the update gives up after its retries and leaves none of its entries behind, nor the
    entity types it added; what that code wrote itself stays."""
    mapping = kind(PERSON=kind({"<PERSON_1>": "Rina"}))
    store = DeanonymizerMapping(mapping=mapping)
    store.update({"PERSON": {"<PERSON>": "Dewi"}})
    numbered = module.format_duplicated_operator
    intruders = iter(range(1000))

    def intruding(name, count):
        if name.startswith("<PERSON"):
            store.mapping["PERSON"][f"<PERSON_{count}>"] = f"Andi{next(intruders)}"
        return numbered(name, count)

    monkeypatch.setattr(module, "format_duplicated_operator", intruding)
    before = store.data
    with pytest.raises(ValueError, match="kept changing"):
        store.update(
            {
                "LOCATION": {"<LOCATION>": "Jakarta", "<LOCATION_2>": "Bandung"},
                "PERSON": {"<PERSON>": "Budi"},
            }
        )
    after = store.data
    assert list(after) == ["PERSON"]
    assert {k: v for k, v in after["PERSON"].items() if not v.startswith("Andi")} == before[
        "PERSON"
    ]
    assert len(after["PERSON"]) > len(before["PERSON"])  # the intruder's own entries


@pytest.mark.parametrize("made_by_a_merge", [False, True], ids=["saved", "made by a merge"])
def test_deanonymizer_mapping_shallow_copies_take_turns(monkeypatch, made_by_a_merge):
    """Stores over shallow copies of one saved dict share its inner dicts: while one merges
    (here inside its formatting, patched), the other's update waits for it, and the two never
    hand out one key for two originals. Also where a merge of the first store made the shared
    dict, and the copy's store was used before the first store's next call."""
    if made_by_a_merge:
        saved = {}
        first = DeanonymizerMapping(mapping=saved)
        first.update({"PERSON": {"<PERSON>": "Rina"}})
        second = DeanonymizerMapping(mapping=dict(saved))
        assert second.data == {"PERSON": {"<PERSON_1>": "Rina"}}
    else:
        saved = {"PERSON": {"<PERSON_1>": "Rina"}}
        first, second = DeanonymizerMapping(mapping=dict(saved)), DeanonymizerMapping(saved.copy())
    numbered = module.format_duplicated_operator
    other_done, waited = threading.Event(), []

    def meanwhile(name, count):
        if not waited:
            waited.append(None)
            other = threading.Thread(
                target=lambda: (second.update({"PERSON": {"<PERSON>": "Dewi"}}), other_done.set())
            )
            other.start()
            waited[0] = other_done.wait(0.3)
        return numbered(name, count)

    monkeypatch.setattr(module, "format_duplicated_operator", meanwhile)
    first.update({"PERSON": {"<PERSON>": "Budi"}})
    assert other_done.wait(10)
    assert waited == [False]
    assert saved["PERSON"] == {"<PERSON_1>": "Rina", "<PERSON_2>": "Budi", "<PERSON_3>": "Dewi"}
    assert first.data == second.data


class HandsOutItsList(Mapping):
    """A mapping whose `items()` is the list it keeps, which code elsewhere may change."""

    def __init__(self, pairs):
        self.pairs = list(pairs)

    def __getitem__(self, key):
        return dict(self.pairs)[key]

    def __iter__(self):
        return iter(dict(self.pairs))

    def __len__(self):
        return len(self.pairs)

    def items(self):
        return self.pairs


def test_deanonymizer_mapping_update_holds_the_entries_it_was_given(monkeypatch):
    """Formatting a key may change the caller's mapping: the update stores the entries as they
    were given."""
    given = HandsOutItsList([(f"<PERSON_{i}>", f"Nama{i}") for i in range(3)])
    numbered = module.format_duplicated_operator

    def changing(name, count):
        # Frees the list's items and its buffer while the update walks them.
        given.pairs[:] = [(f"<X_{i}>", f"Lain{i}") for i in range(1000)]
        return numbered(name, count)

    monkeypatch.setattr(module, "format_duplicated_operator", changing)
    store = DeanonymizerMapping()
    store.update({"PERSON": given})
    assert store.data == {"PERSON": {f"<PERSON_{i + 1}>": f"Nama{i}" for i in range(3)}}


def test_deanonymizer_mapping_data_holds_the_entries_it_reads():
    class Changing(HandsOutItsList):
        def __getitem__(self, key):
            outer.pairs[:] = [("LOCATION", {"<LOCATION_1>": "Jakarta"})] * 1000
            return super().__getitem__(key)

    outer = HandsOutItsList([("PERSON", Changing([("<PERSON_1>", "Budi")])), ("ORG", {})])
    store = DeanonymizerMapping(mapping=outer)
    assert store.data == {"PERSON": {"<PERSON_1>": "Budi"}, "ORG": {}}


@pytest.mark.parametrize("kind", [dict, OrderedDict])
def test_deanonymizer_mapping_update_writes_over_an_empty_key(kind):
    """A redacting operator stores every original under the empty value, whether or not the
    store's mapping is made of plain dicts."""
    store = DeanonymizerMapping(mapping=kind(PERSON=kind({"": "Budi"})))
    store.update({"PERSON": {"": "Rina"}})
    assert store.data == {"PERSON": {"": "Rina"}}
