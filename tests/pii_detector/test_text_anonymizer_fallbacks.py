"""Values that the package writes in place of the operator's: the placeholder where a fake
value cannot stand, and the value as the numbering cleans it."""

import copy
import re

import pytest
from anonymization_oracle import FixedAnalyzer, sequence
from presidio_analyzer import RecognizerResult
from presidio_anonymizer.entities import OperatorConfig

from mivo_privacy.pii_detector.text_anonymizer import TextAnonymizer
from mivo_privacy.pii_detector.utils.deanonymizer_mapping import DeanonymizerMapping

R = RecognizerResult


# Findings where no fake name can stand: a particle after the name, text without blanks.
TWO_CALLS = {
    "particles": [("Budilah datang.", [(0, 4)]), ("Sitinya pergi.", [(0, 4)])],
    "without blanks": [("我见了王伟。", [(3, 5)]), ("他找到李娜了。", [(3, 5)])],
}
ONE_CALL = {
    "particles": [("Budilah dan Sitinya datang.", [(0, 4), (12, 16)])],
    "without blanks": [("王伟和李娜。", [(0, 2), (3, 5)])],
}


@pytest.mark.parametrize("operators", ["faker", "custom"])
@pytest.mark.parametrize(
    "calls, skip, store_skips",
    # Where the anonymizer and the store both number, the bare placeholder is numbered anyway.
    # The anonymizer that numbers gives two fallbacks of one call two keys; the store that
    # numbers does so for two calls.
    [pytest.param(c, True, None, id=f"two calls, {k}") for k, c in TWO_CALLS.items()]
    + [pytest.param(c, True, None, id=f"one call, {k}") for k, c in ONE_CALL.items()]
    + [pytest.param(c, False, True, id=f"store keeps, {k}") for k, c in TWO_CALLS.items()]
    + [pytest.param(c, True, False, id=f"store numbers, {k}") for k, c in ONE_CALL.items()],
)
def test_text_anonymizer_fallback_placeholders_never_share_a_key(
    calls, skip, store_skips, operators
):
    texts = [text for text, _ in calls]
    analyzer = FixedAnalyzer(
        {text: [R("PERSON", s, e, 0.9) for s, e in spans] for text, spans in calls}
    )
    store = None if store_skips is None else DeanonymizerMapping(skip_format_duplicates=store_skips)
    kwargs = (
        {"add_default_faker_operators": True}
        if operators == "faker"
        else {"operators": {"PERSON": sequence(["Zed"])}}
    )
    a = TextAnonymizer(analyzer, deanonymizer_mapping=store, skip_format_duplicates=skip, **kwargs)
    outputs = [a.anonymize(text) for text in texts]
    # Each original keeps a key of its own, so every output comes back, the first too.
    assert [a.deanonymize(out) for out in outputs] == texts
    stored = a.deanonymizer_mapping["PERSON"]
    found = {text[s:e] for text, spans in calls for s, e in spans}
    assert sorted(stored.values()) == sorted(found)
    assert all(re.fullmatch(r"<PERSON_\d+>", key) for key in stored), stored


@pytest.mark.parametrize("operator", ["custom", "replace"])
@pytest.mark.parametrize(
    "value, saved",
    [
        # "_\d+$" matches before the newline that ends a value: "Max_7\n" is written "Max\n",
        # which with the full stop after it reads as the held "Max\n.".
        ("Max_7\n", {"PERSON": {"Max\n.": "Dewi"}}),
        # Cleaned to nothing, the value would erase its original for good.
        ("_12", {}),
        ("_1", {}),
        ("<_7", {}),
    ],
)
def test_text_anonymizer_value_that_the_numbering_spoils_is_not_written(value, saved, operator):
    text = "Halo Budi. Dari Bandung."
    drawn = (
        sequence([value, "Eko"])
        if operator == "custom"
        else OperatorConfig("replace", {"new_value": value})
    )
    a = TextAnonymizer(
        FixedAnalyzer([R("PERSON", 5, 9, 0.9), R("LOCATION", 16, 23, 0.9)]),
        operators={"PERSON": drawn, "LOCATION": OperatorConfig("redact", {})},
        deanonymizer_mapping=copy.deepcopy(saved),
        skip_format_duplicates=False,
    )
    out = a.anonymize(text)
    # What comes back: the person, drawn again or as a placeholder, written as stored.
    person = a.anonymizer_mapping["PERSON"]["Budi"]
    assert person == "Eko" if operator == "custom" else re.fullmatch(r"<PERSON_\d+>", person)
    assert out == f"Halo {person}. Dari ."
    # What stays: the held value, and the place that the caller's operator redacts, erased.
    assert a.deanonymizer_mapping["LOCATION"] == {"": "Bandung"}
    assert saved.get("PERSON", {}) | {person: "Budi"} == a.deanonymizer_mapping["PERSON"]
    assert a.deanonymize(out) == "Halo Budi. Dari ."


def fixed_values(values):
    """A custom operator that gives each original its value, and "Zed" to any other."""
    return OperatorConfig("custom", {"lambda": lambda original: values.get(original, "Zed")})


@pytest.mark.parametrize(
    "saved, calls, values",
    [
        # A fallback placeholder of an earlier call.
        (None, [("Budilah datang.", [(0, 4)]), ("Rina came.", [(0, 4)])], {"Rina": "<PERSON_1>"}),
        # A run's key: held values glued end to end.
        (
            {"PERSON": {"Max": "Budi", "Ed": "Rina"}},
            [("Halo BudiRina!", [(5, 9), (9, 13)]), ("Andi came.", [(0, 4)])],
            {"Andi": "<PERSON_1>"},
        ),
        # A saved mapping handed in: its numbered keys count as the package's, whoever made them.
        ({"PERSON": {"<PERSON_1>": "Budi"}}, [("Rina came.", [(0, 4)])], {"Rina": "<person_1>"}),
    ],
)
def test_text_anonymizer_skip_mode_never_writes_over_a_key_the_package_made(saved, calls, values):
    analyzer = FixedAnalyzer(
        {text: [R("PERSON", s, e, 0.9) for s, e in spans] for text, spans in calls}
    )
    held = copy.deepcopy(saved) or {}
    a = TextAnonymizer(
        analyzer,
        operators={"PERSON": fixed_values(values)},
        deanonymizer_mapping=saved,
        skip_format_duplicates=True,
    )
    outputs = [a.anonymize(text) for text, _ in calls]
    # What must come back: every output, the earlier ones too; what must stay: every entry held
    # before. The operator's value gives way to a placeholder of the package's own.
    assert [a.deanonymize(out) for out in outputs] == [text for text, _ in calls]
    stored = a.deanonymizer_mapping["PERSON"]
    assert held.get("PERSON", {}).items() <= stored.items()
    assert all(re.fullmatch(r"<PERSON_\d+>", key) for key in stored.keys() - {"Max", "Ed"})


@pytest.mark.parametrize(
    "operator",
    [
        None,
        OperatorConfig("replace", {"new_value": "<PERSON_1>"}),
        OperatorConfig("custom", {"lambda": lambda _: "<PERSON_1>"}),
    ],
    ids=["placeholders", "replace", "custom"],
)
def test_text_anonymizer_skip_mode_keeps_the_callers_own_sharing(operator):
    texts = {"Budi came.": [(0, 4)], "Rina came.": [(0, 4)], "Andi met Siti.": [(0, 4), (9, 13)]}
    analyzer = FixedAnalyzer(
        {t: [R("PERSON", s, e, 0.9) for s, e in spans] for t, spans in texts.items()}
    )
    a = TextAnonymizer(
        analyzer,
        operators={"PERSON": operator} if operator else None,
        skip_format_duplicates=True,
    )
    outputs = [a.anonymize(text) for text in texts]
    # One key, holding the original stored last: every output comes back as Siti.
    assert len(a.deanonymizer_mapping["PERSON"]) == 1
    assert [a.deanonymize(out) for out in outputs] == ["Siti came.", "Siti came.", "Siti met Siti."]
