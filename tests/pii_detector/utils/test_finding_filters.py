"""The native de-duplication and conflict removal against presidio's own pairwise code.

Importing the package puts the native versions on presidio's classes; the originals stay
reachable as `__wrapped__`. Both sides get fresh, equal findings, so the comparison covers the
output (which findings, in which order) and what each side wrote into its findings.
"""

import logging
import os
import sys
from decimal import Decimal
from enum import StrEnum
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from presidio_analyzer import EntityRecognizer, RecognizerResult
from presidio_anonymizer import AnonymizerEngine
from presidio_anonymizer.core import engine_base
from presidio_anonymizer.entities import ConflictResolutionStrategy
from presidio_anonymizer.entities import RecognizerResult as AnonymizerResult

import mivo_privacy.pii_detector  # noqa: F401  (installs the native versions)

remove_duplicates = EntityRecognizer.remove_duplicates
original_remove_duplicates = remove_duplicates.__wrapped__
remove_conflicts = AnonymizerEngine._remove_conflicts_and_get_text_manipulation_data
original_remove_conflicts = remove_conflicts.__wrapped__
merge_neighbours = AnonymizerEngine._merge_entities_with_whitespace_between
TextBuilder = engine_base.TextReplaceBuilder
OriginalTextBuilder = TextBuilder.__bases__[0]
original_merge_neighbours = merge_neighbours.__wrapped__


class Kind(StrEnum):
    PERSON = "PERSON"
    MONEY = "MONEY"


# Recognizers report their type as a str or as a StrEnum member: equal ones are the same type.
TYPES = ["PERSON", "LOCATION", "ID", "MONEY", Kind.PERSON, Kind.MONEY]
PLAIN_SCORES = [0, 0.0, -0.0, 0.01, 0.3, 0.5, 0.5, 0.85, 1, 1.0, True, False, 2**53]
OTHER_SCORES = [
    np.float64(0.5),
    np.float32(0.5),
    np.float32(0.3),
    np.int64(1),
    Decimal("0.5"),
    Fraction(1, 2),
    Fraction(1, 3),
    float("nan"),
    float("inf"),
    2**80,
]


def offsets(exotic):
    plain = st.integers(0, 40)
    if not exotic:
        return plain
    return st.one_of(plain, st.sampled_from([np.int64(3), 2.0, 2.5, True, 2**70]))


def finding_specs(scores, exotic=False, max_size=40):
    spec = st.tuples(
        st.sampled_from(TYPES), offsets(exotic), st.integers(0, 12), st.sampled_from(scores)
    )
    return st.lists(spec, max_size=max_size)


def build(specs, cls=RecognizerResult, reversed_spans=()):
    """Findings of class `cls`, or of `cls[i]` for the i-th when `cls` is a tuple."""
    results = []
    for i, (entity_type, start, length, score) in enumerate(specs):
        end = start - length if i in reversed_spans else start + length
        kind = cls[i] if isinstance(cls, tuple) else cls
        results.append(kind(entity_type=entity_type, start=start, end=end, score=score))
    return results


# The engine's steps take analyzer and anonymizer findings alike, in one list too.
ENGINE_CLASSES = st.one_of(
    st.sampled_from([RecognizerResult, AnonymizerResult]),
    st.lists(st.sampled_from([RecognizerResult, AnonymizerResult]), min_size=40, max_size=40).map(
        tuple
    ),
)


def state(results):
    """What each finding holds, with the exact type of its offsets and score."""
    out = []
    for r in results:
        fields = [getattr(r, name, "missing") for name in ("entity_type", "start", "end", "score")]
        out.append(tuple((type(v), repr(v)) for v in fields))
    return out


def outcome(function, results, *args):
    """The positions of the returned findings in the input, and the state of every input."""
    position = {id(r): i for i, r in enumerate(results)}
    try:
        returned = function(results, *args)
    except Exception as e:  # both sides must fail alike
        return ("raised", type(e)), state(results)
    return [position[id(r)] for r in returned], state(results)


def check_remove_duplicates(specs):
    assert outcome(remove_duplicates, build(specs)) == outcome(
        original_remove_duplicates, build(specs)
    )


@settings(max_examples=400, deadline=None)
@given(finding_specs(PLAIN_SCORES))
def test_remove_duplicates_matches_presidio_plain(specs):
    check_remove_duplicates(specs)


@settings(max_examples=300, deadline=None)
@given(finding_specs(PLAIN_SCORES + OTHER_SCORES, exotic=True))
def test_remove_duplicates_matches_presidio_other_numbers(specs):
    check_remove_duplicates(specs)


@pytest.mark.parametrize(
    "specs",
    [
        # Equal findings whose scores print differently hash apart and survive the set.
        [("ID", 3, 4, 1), ("ID", 3, 4, 1.0), ("ID", 3, 4, True)],
        # Contained, equal and intersecting spans, several types, zero scores.
        [("ID", 0, 10, 0.5), ("ID", 2, 3, 0.9), ("ID", 2, 3, 0.5), ("PERSON", 2, 3, 0.1)]
        + [("ID", 8, 6, 0.5), ("ID", 0, 10, 0), ("LOCATION", 1, 0, 0.2)],
        # NaN scores make presidio's sort order depend on comparison order.
        [("ID", 0, 5, float("nan")), ("ID", 1, 2, 0.3), ("ID", 0, 9, float("nan"))],
    ],
)
def test_remove_duplicates_matches_presidio_cases(specs):
    check_remove_duplicates(specs)


@pytest.mark.parametrize(
    "results",
    [
        iter(build([("ID", 0, 4, 0.5), ("ID", 1, 2, 0.6)])),
        {r: None for r in build([("ID", 0, 4, 0.5), ("ID", 0, 4, 0.5)])},
        build([("ID", 0, 4, 0.5)], cls=AnonymizerResult),
        [],
    ],
    ids=["iterator", "dict", "other result class", "empty"],
)
def test_remove_duplicates_other_inputs(results):
    expected = original_remove_duplicates(results if isinstance(results, list) else [])
    got = remove_duplicates(results)
    if isinstance(results, list):
        assert got == expected
    else:
        assert isinstance(got, list)


def check_remove_conflicts(specs, strategy=None, cls=RecognizerResult, reversed_spans=()):
    engine = AnonymizerEngine()
    ours = outcome(
        lambda r, s: remove_conflicts(engine, r, s),
        build(specs, cls, reversed_spans),
        strategy,
    )
    reference = outcome(
        lambda r, s: original_remove_conflicts(engine, r, s),
        build(specs, cls, reversed_spans),
        strategy,
    )
    assert ours == reference


@settings(max_examples=500, deadline=None)
@given(finding_specs(PLAIN_SCORES), ENGINE_CLASSES)
def test_remove_conflicts_matches_presidio(specs, cls):
    check_remove_conflicts(specs, cls=cls)


@settings(max_examples=200, deadline=None)
@given(
    finding_specs(PLAIN_SCORES + OTHER_SCORES, exotic=True, max_size=15),
    st.sampled_from(
        [
            None,
            ConflictResolutionStrategy.MERGE_SIMILAR_OR_CONTAINED,
            ConflictResolutionStrategy.REMOVE_INTERSECTIONS,
        ]
    ),
    st.sets(st.integers(0, 14), max_size=2),
)
def test_remove_conflicts_matches_presidio_other_inputs(specs, strategy, reversed_spans):
    check_remove_conflicts(specs, strategy, reversed_spans=reversed_spans)


def test_remove_conflicts_chains_merges_like_presidio():
    # Each finding is folded into the next unvisited one, which grows and is folded in turn;
    # the last one ends as the union with the highest score, carried as its own object.
    specs = [("ID", i, 3, score) for i, score in enumerate([0.2, 1, 0.5, 1.0, 0.4])]
    specs += [("PERSON", 1, 1, 0.9), ("ID", 20, 0, 0.9), ("ID", 20, 2, 0.1)]
    check_remove_conflicts(specs)
    results = build(specs)
    kept = remove_conflicts(AnonymizerEngine(), results, None)
    assert [(r.entity_type, r.start, r.end, r.score) for r in kept] == [
        ("ID", 0, 7, 1),
        ("ID", 20, 22, 0.1),
    ]
    assert type(kept[0].score) is int


def test_remove_conflicts_same_object_twice_matches_presidio():
    engine = AnonymizerEngine()

    def run(function):
        r = RecognizerResult("ID", 0, 4, 0.5)
        other = RecognizerResult("ID", 2, 6, 0.7)
        returned = function(engine, [r, other, r], None)
        return [(x.start, x.end, x.score) for x in returned], (r.start, r.end, other.end)

    assert run(remove_conflicts) == run(original_remove_conflicts)


def test_remove_conflicts_logs_like_presidio(caplog):
    specs = [("ID", 0, 4, 0.5), ("ID", 2, 4, 0.7), ("PERSON", 1, 2, 0.9), ("ID", 0, 1, 0.9)]
    engine = AnonymizerEngine()
    logs = []
    for function in (remove_conflicts, original_remove_conflicts):
        caplog.clear()
        with caplog.at_level(logging.DEBUG, logger="presidio-anonymizer"):
            function(engine, build(specs), None)
        logs.append([r.getMessage() for r in caplog.records])
    assert logs[0] == logs[1]
    assert any("due to merge" in m for m in logs[0])
    assert any("due to conflict" in m for m in logs[0])


def test_originals_stay_reachable_and_install_once():
    import importlib

    text_analyzer = importlib.import_module("mivo_privacy.pii_detector.text_analyzer")
    assert EntityRecognizer.remove_duplicates is remove_duplicates
    assert original_remove_duplicates.__module__ == "presidio_analyzer.entity_recognizer"
    assert original_remove_conflicts.__module__ == "presidio_anonymizer.anonymizer_engine"
    assert remove_duplicates.__module__ == text_analyzer.__name__


@settings(max_examples=400, deadline=None)
@given(
    st.text(alphabet=" \na", max_size=30),
    st.lists(
        st.tuples(
            st.sampled_from(["ID", "ID", Kind.MONEY, "MONEY"]),
            st.integers(-3, 33),
            st.integers(-2, 6),
            st.sampled_from([0.5, 0.5, 1, 1.0, 0.7, float("nan"), np.float64(0.5)]),
        ),
        max_size=25,
    ),
    ENGINE_CLASSES,
)
def test_merge_neighbours_matches_presidio(text, specs, cls):
    # Equal findings are common here: presidio's list.remove takes out the first equal one.
    engine = AnonymizerEngine()
    if cls is not RecognizerResult:  # AnonymizerResult refuses reversed or negative spans
        specs = [(t, abs(s), abs(n), score) for t, s, n, score in specs]
    ours = outcome(lambda r: merge_neighbours(engine, text, r), build(specs, cls))
    reference = outcome(lambda r: original_merge_neighbours(engine, text, r), build(specs, cls))
    assert ours == reference


def test_merge_neighbours_holds_the_module_re_while_reading_it(monkeypatch):
    import re

    import presidio_anonymizer.anonymizer_engine as presidio_module

    class Vanishing:
        """A `re` that takes itself out of presidio's module as its `search` is read."""

        def __getattribute__(self, name):
            if name == "search":
                vars(presidio_module).pop("re", None)  # the module held the only reference
                raise AttributeError(name)
            return object.__getattribute__(self, name)

        def __getattr__(self, name):  # runs on the object the first read let go of
            return getattr(re, name)

    engine = AnonymizerEngine()
    text = "ab  " * 5
    expected = outcome(lambda r: merge_neighbours(engine, text, r), build(NEIGHBOURS))
    monkeypatch.setattr(presidio_module, "re", Vanishing())
    assert outcome(lambda r: merge_neighbours(engine, text, r), build(NEIGHBOURS)) == expected


# What a caller may change on presidio's result classes: a subclass, a method set on one
# finding, or a method replaced on the class itself. The native steps must then make exactly
# presidio's calls, seen here through recording methods.
CALLS = []
RECORDED = ["contained_in", "has_conflict", "intersects", "contains", "equal_indices"]
RECORDED_SPECIAL = ["__eq__", "__gt__", "__hash__"]


def recording(name, method):
    def record(self, *args):
        CALLS.append((name, getattr(self, "tag", None), *(getattr(a, "tag", None) for a in args)))
        return method(self, *args)

    return record


LOUD = {
    cls: type(
        "Loud" + cls.__name__,
        (cls,),
        {n: recording(n, getattr(cls, n)) for n in RECORDED + RECORDED_SPECIAL if hasattr(cls, n)},
    )
    for cls in (RecognizerResult, AnonymizerResult)
}


def build_changed(specs, variants, cls):
    import functools

    results = []
    for i, ((entity_type, start, length, score), variant) in enumerate(
        zip(specs, variants, strict=False)
    ):
        kind = LOUD[cls] if variant == "subclass" else cls
        r = kind(entity_type=entity_type, start=start, end=start + length, score=score)
        if variant == "instance":
            for name in RECORDED:
                method = getattr(cls, name, None)
                if method is not None:
                    setattr(r, name, functools.partial(recording(name, method), r))
        if variant == "unscored":  # presidio's steps read the score only now and then
            del r.score
        r.tag = i
        results.append(r)
    return results


def run_changed(step, function, specs, variants, cls, patched):
    engine = AnonymizerEngine()
    calls = {
        "duplicates": lambda r: function(r),
        "conflicts": lambda r: function(engine, r, None),
        "merge": lambda r: function(engine, "ab  " * 20, r),
    }[step]
    with pytest.MonkeyPatch.context() as patch:
        for owner in (RecognizerResult, AnonymizerResult):
            if patched and hasattr(owner, patched):
                patch.setattr(owner, patched, recording(patched, getattr(owner, patched)))
        results = build_changed(specs, variants, cls)
        CALLS.clear()
        return outcome(calls, results), list(CALLS)


STEPS = {
    "duplicates": (remove_duplicates, original_remove_duplicates),
    "conflicts": (remove_conflicts, original_remove_conflicts),
    "merge": (merge_neighbours, original_merge_neighbours),
}


def check_changed(step, specs, variants, cls=RecognizerResult, patched=None):
    ours, reference = (run_changed(step, f, specs, variants, cls, patched) for f in STEPS[step])
    assert ours == reference


@settings(max_examples=300, deadline=None)
@given(
    st.sampled_from(list(STEPS)),
    finding_specs(PLAIN_SCORES + [Decimal("0.5"), np.int64(1), np.float64(0.5)], max_size=10),
    st.lists(
        st.sampled_from(["plain", "plain", "plain", "subclass", "instance", "unscored"]),
        min_size=10,
    ),
    st.sampled_from([RecognizerResult, AnonymizerResult]),
    st.sampled_from([None, None, *RECORDED, *RECORDED_SPECIAL]),
)
def test_steps_match_presidio_with_callers_changes(step, specs, variants, cls, patched):
    check_changed(step, specs, variants, cls, patched)


ONE_OVERLAP = [("ID", 0, 6, 0.5), ("ID", 2, 2, 0.9), ("ID", 4, 6, 0.5), ("PERSON", 8, 2, 0.7)]
# Joined across the blanks of "ab  ab  ...": presidio's list.remove compares as it goes.
NEIGHBOURS = [("PERSON", 8, 2, 0.7), ("ID", 0, 2, 0.5), ("ID", 4, 2, 0.9), ("ID", 8, 2, 0.5)]


@pytest.mark.parametrize(
    "step, specs, variants, patched",
    [
        ("duplicates", ONE_OVERLAP, ["subclass"] * 4, None),  # each hash once
        ("duplicates", ONE_OVERLAP, ["plain", "instance", "plain", "plain"], None),
        ("duplicates", ONE_OVERLAP, ["plain"] * 4, "contained_in"),
        ("duplicates", ONE_OVERLAP, ["plain"] * 4, "__hash__"),
        ("conflicts", ONE_OVERLAP, ["plain", "instance", "plain", "plain"], None),
        ("conflicts", ONE_OVERLAP, ["plain"] * 4, "has_conflict"),
        ("conflicts", ONE_OVERLAP, ["plain"] * 4, "intersects"),
        ("merge", NEIGHBOURS, ["plain"] * 4, "__eq__"),
        ("merge", NEIGHBOURS, ["subclass", "plain", "plain", "plain"], None),
        ("merge", NEIGHBOURS, ["instance", "plain", "plain", "plain"], None),
        ("conflicts", [("ID", 0, 4, Decimal("0.5")), ("ID", 4, 4, np.int64(1))], [], None),
        ("conflicts", [("ID", 0, 4, 0.5), ("ID", 9, 4, 0.5)], ["unscored", "plain"], None),
        ("merge", NEIGHBOURS, ["unscored", "plain", "plain", "plain"], None),
    ],
)
def test_steps_match_presidio_with_callers_changes_cases(step, specs, variants, patched):
    check_changed(step, specs, variants or ["plain"] * len(specs), patched=patched)


def test_remove_duplicates_raises_where_presidio_compares_scores():
    # Decimal and numpy integers cannot be compared; whether the sort meets that pair or only
    # presidio's `in` test does depends on the set's order, hence the shifted copies.
    for shift in range(12):
        specs = [("ID", shift, 4, Decimal("0.9")), ("ID", 10, 9, 0.5)]
        specs.append(("ID", 20, shift + 1, np.int64(-1)))
        check_changed("duplicates", specs, ["plain"] * 3)


class CustomEngine(AnonymizerEngine):
    """An engine whose conflict test presidio's step reaches through the instance."""

    @staticmethod
    def _AnonymizerEngine__is_result_conflicted_with_other_elements(other_elements, result):
        CALLS.append(("conflicted", result.tag))
        return False


class DebugOnly:
    """A logger-like object with nothing but `debug`."""

    def debug(self, message):
        CALLS.append(("debug", message))


@pytest.mark.parametrize("engine_kind", ["subclass", "logger"])
def test_remove_conflicts_reaches_the_engine_as_presidio(engine_kind):
    def run(function):
        engine = CustomEngine() if engine_kind == "subclass" else AnonymizerEngine()
        if engine_kind == "logger":
            engine.logger = DebugOnly()
        results = build(ONE_OVERLAP)
        for i, r in enumerate(results):
            r.tag = i
        CALLS.clear()
        kept = function(engine, results, None)
        return [r.tag for r in kept], list(CALLS)

    ours = run(remove_conflicts)
    assert ours == run(original_remove_conflicts)
    assert ours[1]


@pytest.mark.parametrize(
    "specs",
    [[], ONE_OVERLAP, [("ID", 0, 2, 0.5), ("ID", 4, 2, 0.5)]],
    ids=["none", "overlap", "apart"],
)
@pytest.mark.parametrize("logger", ["None", "deleted"])
def test_remove_conflicts_without_a_logger_as_presidio(specs, logger):
    # presidio reads the engine's logger only to log a removal.
    def run(function):
        engine = AnonymizerEngine()
        if logger == "None":
            engine.logger = None
        else:
            del engine.logger
        return outcome(lambda r: function(engine, r, None), build(specs))

    assert run(remove_conflicts) == run(original_remove_conflicts)


class Text(str):
    """A str subclass: presidio's builder keeps it as it is given."""


BUILDER_VALUES = [None, 5, "", "set from outside", Text("sub")]

builder_ops = st.one_of(
    st.tuples(
        st.just("replace"),
        st.sampled_from(["", "X", "<ID>", "long replacement", Text("T")]),
        st.integers(-5, 25),
        st.integers(-5, 25),
    ),
    st.tuples(st.sampled_from(["read", "delete", "vars", "copy", "deepcopy", "pickle"])),
    st.tuples(st.just("set"), st.sampled_from(BUILDER_VALUES)),
    st.tuples(
        st.just("set other"),
        st.sampled_from(["last_replacement_index", "original_text", "text_len"]),
        st.sampled_from([0, 3, 99, "abc", None]),
    ),
)


def builder_trace(cls, text, ops):
    """Everything a caller can see of a builder driven by `ops`, copies included."""
    import copy
    import pickle

    builder = cls(text)
    seen = []

    def attempt(action, *args):
        try:
            value = action(*args)
        except Exception as e:  # both sides must fail alike
            return ("raised", type(e), str(e))
        return (type(value), value)

    for op in ops:
        if op[0] == "replace":
            seen.append(attempt(builder.replace_text_get_insertion_index, *op[1:]))
        elif op[0] == "read":
            seen.append(attempt(getattr, builder, "output_text"))
        elif op[0] == "delete":
            seen.append(attempt(delattr, builder, "output_text"))
        elif op[0] == "vars":
            seen.append(sorted((k, repr(v)) for k, v in vars(builder).items() if k != "logger"))
        elif op[0] == "set":
            builder.output_text = op[1]
        elif op[0] == "set other":
            setattr(builder, op[1], op[2])
        else:
            copied = {
                "copy": copy.copy,
                "deepcopy": copy.deepcopy,
                "pickle": lambda b: pickle.loads(pickle.dumps(b)),
            }[op[0]](builder)
            # The copy goes on alone: what it does must not reach the builder, nor back.
            seen.append(attempt(copied.replace_text_get_insertion_index, "C", 0, 1))
            seen.append(attempt(getattr, copied, "output_text"))
    seen.append(attempt(getattr, builder, "output_text"))
    seen.append(sorted(k for k in vars(builder)))
    return seen, builder.last_replacement_index


@settings(max_examples=400, deadline=None)
@given(st.text(alphabet="abc ", max_size=20), st.lists(builder_ops, max_size=12))
def test_text_builder_matches_presidio(text, ops):
    # The engine replaces from the end backwards; out-of-order, overlapping and negative
    # offsets are allowed here too, and the builder's attributes may be set, deleted and read
    # (also through vars and copies) between replacements.
    assert builder_trace(TextBuilder, text, ops) == builder_trace(OriginalTextBuilder, text, ops)


@pytest.mark.parametrize(
    "ops",
    [
        [("replace", "X", 3, 5), ("set", None), ("read",)],
        [("set", 5), ("read",), ("replace", "X", 0, 1)],
        [("replace", "X", 3, 5), ("delete",), ("read",), ("delete",)],
        [("replace", "X", 3, 5), ("copy",), ("replace", "Y", 0, 1), ("read",)],
        [("set other", "original_text", "zzz"), ("replace", "X", 1, 2), ("read",)],
    ],
    ids=["set None", "set int", "delete", "copy", "original_text set"],
)
def test_text_builder_attributes_as_presidio(ops):
    assert builder_trace(TextBuilder, "hello world", ops) == builder_trace(
        OriginalTextBuilder, "hello world", ops
    )


def test_text_builder_steps_aside_for_a_changed_presidio_class(monkeypatch):
    import inspect
    import pickle

    assert inspect.signature(TextBuilder) == inspect.signature(OriginalTextBuilder)
    assert type(pickle.loads(pickle.dumps(TextBuilder("ab")))) is TextBuilder
    calls = []
    original = OriginalTextBuilder.replace_text_get_insertion_index

    def counted(self, replacement_text, start, end):
        calls.append((replacement_text, start, end))
        return original(self, replacement_text, start, end)

    monkeypatch.setattr(OriginalTextBuilder, "replace_text_get_insertion_index", counted)
    assert type(TextBuilder("ab")) is OriginalTextBuilder
    result = AnonymizerEngine().anonymize("Budi dan Rina", [AnonymizerResult("P", 0, 4, 0.9)])
    assert result.text == "<P> dan Rina"
    assert calls == [("<P>", 0, 4)]


def presidio_ran(step):
    """Whether presidio's own code ran for one small call of `step`."""
    engine = AnonymizerEngine()
    specs = [("ID", 0, 4, 0.5), ("ID", 2, 4, 0.7), ("ID", 8, 2, 0.5)]
    calls = {
        "duplicates": lambda: remove_duplicates(build(specs)),
        "conflicts": lambda: remove_conflicts(engine, build(specs, AnonymizerResult), None),
        "merge": lambda: merge_neighbours(engine, "ab  " * 5, build(specs, AnonymizerResult)),
        "builder": lambda: TextBuilder("abcdef").replace_text_get_insertion_index("X", 2, 4),
    }
    originals = {
        "duplicates": original_remove_duplicates,
        "conflicts": original_remove_conflicts,
        "merge": original_merge_neighbours,
        "builder": OriginalTextBuilder.replace_text_get_insertion_index,
    }
    codes = []
    sys.setprofile(
        lambda frame, event, arg: codes.append(frame.f_code) if event == "call" else None
    )
    try:
        calls[step]()
    finally:
        sys.setprofile(None)
    return originals[step].__code__ in codes


STEP_NAMES = ["duplicates", "conflicts", "merge", "builder"]
PRESIDIO_CLASSES = {*RecognizerResult.__mro__, *AnonymizerResult.__mro__, OriginalTextBuilder}


def test_steps_stay_native_once_annotations_are_read(monkeypatch):
    assert not any(presidio_ran(step) for step in STEP_NAMES)
    # Reading a class's __annotations__ stores an empty dict in it; nothing presidio does changes.
    unread = [c for c in PRESIDIO_CLASSES - {object} if "__annotations__" not in vars(c)]
    try:
        for cls in unread:
            assert cls.__annotations__ == {}
        assert [step for step in STEP_NAMES if presidio_ran(step)] == []
    finally:
        for cls in unread:
            del cls.__annotations__
    monkeypatch.setattr(AnonymizerResult, "note", "a caller's", raising=False)
    assert presidio_ran("conflicts") and presidio_ran("merge")
    monkeypatch.undo()  # the namespace as it was, under a new version
    assert not any(presidio_ran(step) for step in STEP_NAMES)


def test_steps_stay_native_for_findings_copied_before_import(run_python):
    done = run_python(
        f"""
        import copy, sys
        from presidio_analyzer import RecognizerResult
        from presidio_anonymizer.entities import RecognizerResult as AnonymizerResult
        from presidio_anonymizer.core.text_replace_builder import TextReplaceBuilder

        for made in (RecognizerResult("ID", 0, 1, 0.5), AnonymizerResult("ID", 0, 1, 0.5)):
            copy.deepcopy(made)  # caches __slotnames__ on the classes
        copy.deepcopy(TextReplaceBuilder("ab"))
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from test_finding_filters import STEP_NAMES, presidio_ran

        print([step for step in STEP_NAMES if presidio_ran(step)])
        """
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[]"


@pytest.fixture
def presidio_steps(monkeypatch):
    """Puts presidio's own pairwise steps back, for one test."""

    def put_back():
        monkeypatch.setattr(
            EntityRecognizer, "remove_duplicates", staticmethod(original_remove_duplicates)
        )
        monkeypatch.setattr(
            AnonymizerEngine,
            "_remove_conflicts_and_get_text_manipulation_data",
            original_remove_conflicts,
        )
        monkeypatch.setattr(
            AnonymizerEngine, "_merge_entities_with_whitespace_between", original_merge_neighbours
        )
        monkeypatch.setattr(engine_base, "TextReplaceBuilder", OriginalTextBuilder)

    return put_back


def business_text(paragraphs):
    """Identifiers, amounts and tables of figures, many of them overlapping as findings."""
    parts = []
    for i in range(paragraphs):
        parts.append(
            f"PT Maju Jaya {i} (NPWP 01.234.567.{i % 10}-{100 + i}.000) menerima pembayaran "
            f"Rp {1250 + 37 * i}.000 dari rekening 12345678{i:02d} atas nama Budi Santoso, "
            f"NIK 3201{i % 9 + 1:02d}4{i % 10}0{i % 9 + 1}90000{i % 10}, "
            f"telepon 0812345678{i % 10}, "
            f"surel budi{i}@maju.co.id. Gaji bulan ini Rp {i + 4}.500.000,00.\n"
            f"No | Keterangan | Jumlah\n1 | Penjualan | {10 + i}.250.000\n"
            f"2 | Bunga | {i + 1}.125\n"
        )
    return "".join(parts)


def test_analysis_and_anonymization_unchanged(text_analyzer, presidio_steps):
    from mivo_privacy.pii_detector.text_anonymizer import TextAnonymizer

    text = business_text(25)

    def run():
        found = text_analyzer.analyze(text, language="id")
        anonymizer = TextAnonymizer(text_analyzer=text_analyzer)
        anonymized = anonymizer.anonymize(text, language="id")
        return (
            [(r.entity_type, r.start, r.end, r.score) for r in found],
            anonymized,
            (anonymizer.deanonymizer_mapping),
        )

    ours = run()
    presidio_steps()
    assert run() == ours
    assert len(ours[0]) > 100


def test_spacy_length_limit_still_applies(text_analyzer):
    # spaCy refuses texts over a million characters before reading them; that stays its call.
    with pytest.raises(ValueError, match="E088"):
        text_analyzer.analyze("a" * 1_000_001, language="id")
