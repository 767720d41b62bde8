import copy
import enum

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from presidio_analyzer import AnalysisExplanation, RecognizerResult


class Plain:
    def __init__(self, **kwargs):
        self.__dict__.update(kwargs)


class Custom:
    """Copies itself its own way: must go through copy.deepcopy."""

    def __init__(self, value):
        self.value = value

    def __deepcopy__(self, memo):
        return Custom(("custom", self.value))


class Delegating:
    """Answers for missing attributes, `__deepcopy__` included, as proxies do."""

    def __init__(self, value):
        self.value = value

    def __getattr__(self, name):
        if name == "__deepcopy__":
            return lambda memo: Delegating(("delegated", self.value))
        raise AttributeError(name)


class Color(enum.Enum):
    RED = "red"


class Slotted:
    __slots__ = ("a",)

    def __init__(self, a):
        self.a = a


def graph(x, seen=None):
    """The object graph with identities renamed by first visit: equal graphs mean equal
    structure, equal values and the same sharing."""
    seen = {} if seen is None else seen
    if id(x) in seen:
        return ("ref", seen[id(x)])
    if isinstance(x, (int, float, str, bytes, type(None), Color)):
        return ("atom", type(x).__name__, x)
    seen[id(x)] = len(seen)
    if isinstance(x, (list, tuple)):
        return (type(x).__name__, [graph(i, seen) for i in x])
    if isinstance(x, dict):
        return ("dict", [(graph(k, seen), graph(v, seen)) for k, v in x.items()])
    if isinstance(x, (set, frozenset)):
        return (type(x).__name__, sorted(map(repr, x)))
    if isinstance(x, Slotted):
        return ("slotted", graph(x.a, seen))
    return (type(x).__name__, graph(vars(x), seen))


def explanation():
    return AnalysisExplanation("KTPRecognizer", 0.5, "KTP (medium)", r"\d{16}")


def cases():
    shared = explanation()
    cyclic = []
    cyclic.append(cyclic)
    node = Plain(name="n")
    node.me = node
    t = (1, "a")
    return {
        "results sharing one explanation": [
            RecognizerResult("ID_KTP", 0, 16, 0.5, shared),
            RecognizerResult("ID_KTP", 20, 36, 0.5, shared, {"recognizer_identifier": "k"}),
        ],
        "cyclic list": cyclic,
        "self-referencing instance": node,
        "tuple of atoms": (t, [t, t]),
        "tuple with a list": ([1], {"k": ([2],)}),
        "fallbacks": [Custom(1), Color.RED, {1, 2}, Slotted([3]), Plain(), Delegating([4])],
        "empty instance": Plain(),
    }


@pytest.mark.parametrize("name", list(cases()))
def test_deep_copy_matches_copy_module(testing, name):
    original = cases()[name]
    ours, theirs = testing.deep_copy(original), copy.deepcopy(original)
    assert graph(ours) == graph(theirs)
    assert graph(ours) == graph(original) or name == "fallbacks"
    assert ours is not original


def test_deep_copy_keeps_atoms_and_atom_tuples(testing):
    t = (1, "a", None)
    assert testing.deep_copy(t) is t
    results = cases()["results sharing one explanation"]
    copies = testing.deep_copy(results)
    assert copies[0].analysis_explanation is copies[1].analysis_explanation
    assert copies[0].analysis_explanation is not results[0].analysis_explanation
    assert copies[0].entity_type is results[0].entity_type


leaves = st.one_of(st.integers(), st.text(max_size=3), st.none(), st.floats(allow_nan=False))


@settings(max_examples=200, deadline=None)
@given(
    st.recursive(
        leaves,
        lambda children: st.one_of(
            st.lists(children, max_size=4),
            st.tuples(children, children),
            st.dictionaries(st.text(max_size=2), children, max_size=3),
            st.builds(lambda v: Plain(v=v), children),
        ),
        max_leaves=20,
    )
)
def test_deep_copy_generated_structures(value):
    from mivo_privacy._testing import deep_copy

    assert graph(deep_copy([value, value])) == graph(copy.deepcopy([value, value]))


class DropsEntry:
    """Deletes its entry from `owner` when it is deep-copied; nothing else holds the pair."""

    def __init__(self, owner):
        self.owner, self.key = owner, None

    def __deepcopy__(self, memo):
        del self.owner[self.key]
        return "copied"


def dict_dropping_its_entry(by):
    # The other half of the pair is an instance: freed for real when the entry goes (lists and
    # dicts would go to the interpreter's free lists, where a sanitizer cannot see a stale read).
    owner = {}
    dropper = DropsEntry(owner)
    other = Plain(payload=[["freed", "with"], "its entry"])
    if by == "key":
        dropper.key = dropper
        owner[dropper] = other
    else:
        dropper.key = other
        owner[other] = dropper
    return owner


@pytest.mark.parametrize("by", ["key", "value"])
@pytest.mark.parametrize("native", [True, False], ids=["native", "copy"])
def test_deep_copy_dict_changed_while_copying(testing, by, native):
    copier = testing.deep_copy if native else copy.deepcopy
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        copier(dict_dropping_its_entry(by))


def test_deep_copy_dict_copies_values_before_keys(testing):
    class Logged:
        def __init__(self, name, log):
            self.name, self.log = name, log

        def __deepcopy__(self, memo):
            self.log.append(self.name)
            return self.name

    logs = {}
    for copier in (testing.deep_copy, copy.deepcopy):
        log = logs[copier] = []
        copier({Logged("k1", log): Logged("v1", log), Logged("k2", log): Logged("v2", log)})
    assert logs[testing.deep_copy] == logs[copy.deepcopy] == ["v1", "k1", "v2", "k2"]
