import abc
import asyncio
import copy
import functools
import inspect
import pickle
import re

import pytest

import mivo_privacy._testing as probes

# Pure-Python twins of the probes, and of the shapes that `probes.mirror` copies. Each returns
# its bound arguments in the order of its code object's varnames, as the native body does.


def bound_values(a: int, b, /, c, d: list[str] | None = 4, *args, e, f=6, **kwargs):
    return tuple(locals().values())


def two(x, y=None):
    return tuple(locals().values())


def late_value():
    return ()


def plain(a, b):
    return tuple(locals().values())


def three(a, b, c):
    return tuple(locals().values())


def one(a):
    return tuple(locals().values())


def with_defaults(a, b=2, c=3):
    return tuple(locals().values())


def kwonly(a, *, k, m=1):
    return tuple(locals().values())


def kwonly_required(*, k, m):
    return tuple(locals().values())


def posonly(a, b=2, /, c=3):
    return tuple(locals().values())


def full(a, b=2, /, c=3, *args, d, e=5, **kwargs):
    return tuple(locals().values())


def star(*args, **kwargs):
    return tuple(locals().values())


def named(alpha, *, beta):
    return tuple(locals().values())


# Built at run time, so not the interned names the functions' parameters have.
ALPHA, BETA = b"alpha".decode(), b"beta".decode()


CODE_FLAGS = inspect.CO_VARARGS | inspect.CO_VARKEYWORDS | inspect.CO_COROUTINE


@pytest.mark.parametrize(
    "native, python",
    [(probes.bound_values, bound_values), (probes.two, two), (probes.late_value, late_value)],
    ids=["bound_values", "two", "late_value"],
)
def test_native_function_looks_like_its_python_twin(native, python):
    assert inspect.signature(native) == inspect.signature(python)
    assert str(inspect.signature(native)) == str(inspect.signature(python))
    kinds = [p.kind for p in inspect.signature(native).parameters.values()]
    assert kinds == [p.kind for p in inspect.signature(python).parameters.values()]
    for attr in ["__name__", "__qualname__", "__defaults__", "__kwdefaults__", "__annotations__"]:
        assert getattr(native, attr) == getattr(python, attr), attr
    for attr in ["co_argcount", "co_posonlyargcount", "co_kwonlyargcount", "co_varnames"]:
        assert getattr(native.__code__, attr) == getattr(python.__code__, attr), attr
    assert native.__code__.co_flags & CODE_FLAGS == python.__code__.co_flags & CODE_FLAGS
    assert native.__module__ == "mivo_privacy._testing"
    assert native.__globals__ is vars(probes)
    assert re.fullmatch(rf"<function {python.__qualname__} at 0x[0-9a-f]+>", repr(native))


def test_native_function_doc():
    assert probes.bound_values.__doc__ == "Returns the bound arguments in signature order."
    assert probes.two.__doc__ is None
    assert inspect.getdoc(probes.bound_values) == probes.bound_values.__doc__


CALLS = [
    # missing positional
    (plain, (), {}),
    (plain, (1,), {}),
    (three, (), {}),
    (three, (1,), {"c": 3}),
    (with_defaults, (), {"b": 1}),
    (full, (), {}),
    # missing keyword-only
    (full, (1,), {}),
    (kwonly_required, (), {}),
    (kwonly_required, (), {"m": 1}),
    # too many positional
    (one, (1, 2), {}),
    (late_value, (1,), {}),
    (with_defaults, (1, 2, 3, 4), {}),
    (posonly, (1, 2, 3, 4), {}),
    (kwonly, (1, 2), {}),
    (kwonly, (1, 2), {"k": 3}),
    (kwonly, (1, 2, 3), {"k": 3, "m": 4}),
    (two, (1, 2, 3), {}),
    # unexpected keyword
    (plain, (1, 2), {"z": 3}),
    (one, (1, 2), {"z": 3}),
    (posonly, (1,), {"z": 3}),
    (kwonly_required, (), {"k": 1, "m": 2, "n": 3}),
    # multiple values
    (plain, (1, 2), {"a": 3}),
    (with_defaults, (1,), {"a": 1}),
    (one, (1, 2), {"a": 3}),
    (full, (1, 2, 3), {"c": 4, "d": 0}),
    # positional-only passed as keyword
    (posonly, (), {"a": 1}),
    (posonly, (1,), {"b": 2}),
    (posonly, (), {"a": 1, "b": 2, "c": 3}),
    # positional-only names go to **kwargs when there is one
    (full, (1,), {"a": 5, "b": 6, "d": 0}),
    # **kwargs and *args collection
    (full, (1,), {"d": 1, "z": 2, "y": 3}),
    (full, (1, 2, 3, 4, 5), {"d": 0}),
    (star, (1, 2), {"x": 1}),
    (star, (), {}),
    (bound_values, (1, 2, 3, 4, 5), {"e": 6, "z": 1}),
    (bound_values, (1, 2), {"c": 3, "e": 5}),
    # keywords equal to, not identical with, the parameter names
    (named, (), {ALPHA: 1, BETA: 2}),
    (named, (1,), {ALPHA: 1, BETA: 2}),
    # defaults
    (with_defaults, (1,), {"c": 9}),
    (kwonly, (1,), {"k": 2}),
    (two, (1,), {}),
]


def _outcome(call):
    try:
        return "value", call()
    except TypeError as e:
        return type(e), str(e)


def _finish(coroutine):
    with pytest.raises(StopIteration) as stop:
        coroutine.send(None)
    return stop.value.value


@pytest.mark.parametrize(
    "python, args, kwargs",
    CALLS,
    ids=[f"{f.__name__}-{len(a)}-{'-'.join(k)}" for f, a, k in CALLS],
)
def test_native_function_binds_like_python(python, args, kwargs):
    expected = _outcome(lambda: python(*args, **kwargs))

    native = probes.mirror(python)
    assert _outcome(lambda: native(*args, **kwargs)) == expected

    # A native coroutine function binds at the call, as `async def` does.
    native_async = probes.mirror(python, coroutine=True)
    assert _outcome(lambda: _finish(native_async(*args, **kwargs))) == expected


@pytest.mark.parametrize(
    "probe, args, kwargs",
    [
        ("bound_values", (), {}),
        ("bound_values", (1,), {"b": 2, "c": 3, "e": 1}),
        ("bound_values", (1, 2, 3), {}),
        ("two", (1, 2, 3), {}),
        ("two", (), {"y": 1}),
        ("late_value", (1,), {}),
    ],
)
def test_native_function_probe_errors_are_python_texts(probe, args, kwargs):
    python = globals()[probe]
    expected = _outcome(lambda: python(*args, **kwargs))
    assert expected[0] is TypeError
    assert _outcome(lambda: getattr(probes, probe)(*args, **kwargs)) == expected


def test_native_function_is_a_method_through_the_descriptor_protocol():
    def method(self, x, /, y=2, *, z=3):
        return tuple(locals().values())

    class Python:
        m = method

    class Native:
        m = probes.mirror(method)
        c = classmethod(probes.mirror(method))
        s = staticmethod(probes.mirror(method))

    function = Native.__dict__["m"]
    obj = Native()
    bound = obj.m
    assert bound.__func__ is function and bound.__self__ is obj
    assert function.__get__(None, Native) is function
    assert Native.m is function
    assert inspect.signature(bound) == inspect.signature(Python().m)
    assert str(inspect.signature(bound)) == "(x, /, y=2, *, z=3)"
    assert obj.m(1) == (obj, 1, 2, 3)
    assert Native.m(obj, 1, z=4) == (obj, 1, 2, 4)
    assert obj.c(1) == (Native, 1, 2, 3)
    assert obj.s(obj, 1) == (obj, 1, 2, 3)
    # The error names the function, and counts self as the interpreter does.
    assert _outcome(lambda: obj.m()) == _outcome(lambda: Python().m())
    assert _outcome(lambda: obj.m(1, 2, 3)) == _outcome(lambda: Python().m(1, 2, 3))


@pytest.mark.parametrize(
    "function, expected",
    [
        (probes.await_value, True),
        (probes.await_each, True),
        (probes.mirror(full, coroutine=True), True),
        (probes.Abstract.go, True),
        (probes.Abstract.__dict__["go"].__get__(object()), True),
        (functools.partial(probes.await_value), True),
        (probes.two, False),
        (probes.bound_values, False),
        (probes.Child.greet, False),
        (probes.Child().greet, False),
    ],
    ids=lambda v: getattr(v, "__qualname__", "") if callable(v) else str(v),
)
def test_native_function_coroutine_function_flag(function, expected):
    assert inspect.iscoroutinefunction(function) is expected
    assert asyncio.iscoroutinefunction(function) is expected
    assert inspect.isfunction(function) is False


def test_native_function_attribute_dict():
    f = probes.mirror(plain)
    assert f.__dict__ == {}
    f.marker = 1
    assert vars(f) == {"marker": 1} and f.marker == 1
    f.__dict__ = {"other": 2}
    assert not hasattr(f, "marker") and f.other == 2
    del f.other
    assert f.__dict__ == {}
    f.__name__, f.__qualname__, f.__module__ = "renamed", "Outer.renamed", "elsewhere"
    f.__doc__ = "Documented."
    assert (f.__name__, f.__qualname__, f.__module__, f.__doc__) == (
        "renamed",
        "Outer.renamed",
        "elsewhere",
        "Documented.",
    )
    # The qualname names the function in argument errors.
    with pytest.raises(TypeError, match=r"^Outer\.renamed\(\) missing 2 required"):
        f()


@pytest.mark.parametrize(
    "attr, value",
    [
        ("__name__", 1),
        ("__qualname__", None),
        ("__defaults__", [1]),
        ("__kwdefaults__", 1),
        ("__annotations__", ()),
        ("__dict__", 1),
    ],
)
def test_native_function_attribute_type_errors(attr, value):
    def setter(f):
        return lambda: setattr(f, attr, value)

    python_error = _outcome(setter(plain))
    assert python_error[0] is TypeError
    assert _outcome(setter(probes.mirror(plain))) == python_error


@pytest.mark.parametrize("kind", ["python", "native"])
def test_native_function_defaults_reassignment_takes_effect(kind):
    def function(a, b=2, *, k=3):
        return tuple(locals().values())

    f = function if kind == "python" else probes.mirror(function)
    assert f(1) == (1, 2, 3)
    f.__defaults__ = (5,)
    assert f(1) == (1, 5, 3)
    f.__defaults__ = (7, 8)
    assert f() == (7, 8, 3)
    f.__kwdefaults__ = {"k": 9}
    assert f(1) == (1, 8, 9)
    f.__defaults__ = None
    with pytest.raises(TypeError, match=r"missing 2 required positional arguments: 'a' and 'b'"):
        f()
    del f.__kwdefaults__
    assert f.__kwdefaults__ is None
    with pytest.raises(TypeError, match=r"missing 1 required keyword-only argument: 'k'"):
        f(1, 2)
    assert str(inspect.signature(f)) == "(a, b, *, k)"


def test_native_function_functools_wraps():
    native = probes.mirror(bound_values)
    native.marker = "kept"

    @functools.wraps(native)
    def wrapper(*args, **kwargs):
        return native(*args, **kwargs)

    assert wrapper.__wrapped__ is native
    for attr in functools.WRAPPER_ASSIGNMENTS:
        assert getattr(wrapper, attr) == getattr(native, attr), attr
    assert wrapper.marker == "kept"
    assert inspect.signature(wrapper) == inspect.signature(bound_values)
    assert wrapper(1, 2, 3, e=0) == bound_values(1, 2, 3, e=0)

    # And the other way round: a native function takes a Python function's identity.
    def documented(x):
        """Documented."""

    target = probes.mirror(plain)
    assert functools.update_wrapper(target, documented) is target
    assert (target.__name__, target.__doc__, target.__wrapped__) == (
        "documented",
        "Documented.",
        documented,
    )
    assert str(inspect.signature(target)) == "(x)"


def test_native_function_abstractmethod_marking():
    def run(self):
        return "run"

    marked = abc.abstractmethod(probes.mirror(run))
    assert marked.__isabstractmethod__ is True

    class Python(abc.ABC):
        @abc.abstractmethod
        def run(self):
            pass

    class Native(abc.ABC):  # noqa: B024 (its abstract method is the native one)
        run = marked

    assert Native.__abstractmethods__ == frozenset({"run"})
    with pytest.raises(TypeError) as native_error:
        Native()
    with pytest.raises(TypeError) as python_error:
        Python()
    assert str(native_error.value) == str(python_error.value).replace("Python", "Native")

    concrete_run = probes.mirror(run)

    class Concrete(Native):
        run = concrete_run

    obj = Concrete()
    assert obj.run() == (obj,)


# A native function in a cycle that the collector clears, reached afterwards by a finalizer
# through a weak reference made during collection (the scenario of CPython's gh-91636).
CLEARED_BY_GC = """
import gc, weakref
import mivo_privacy._testing as probes

class LateFin:
    __slots__ = ("ref",)

    def __del__(self):
        global func
        func = self.ref()

class Cyclic(tuple):
    __slots__ = ()

    def __del__(self):
        self[1].ref = weakref.ref(self[0])
        global latefin
        del latefin

latefin = LateFin()
func = probes.make_late_value()
cyc = tuple.__new__(Cyclic, (func, latefin))
func.__module__ = cyc
del func, cyc
gc.collect()
print(repr(func.__name__), repr(func.__qualname__), func.__code__.co_name, func.__module__)
print(repr(func).startswith("<function  at "))
try:
    func()
except RuntimeError as e:
    print(e)
"""


def test_native_function_cleared_by_the_collector_keeps_code_and_names(run_python):
    proc = run_python(CLEARED_BY_GC)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "'' '' late_value None",
        "True",
        "global name 'LATE_VALUE' looked up in a function cleared by the garbage collector",
    ]


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_native_function_pickles_by_reference(protocol):
    for function in (probes.late_value, probes.Base.greet, probes.Abstract.go):
        assert pickle.loads(pickle.dumps(function, protocol)) is function
        assert copy.copy(function) is function
        assert copy.deepcopy([function])[0] is function


def test_native_function_unreachable_by_name_does_not_pickle():
    def late_value():
        return ()

    orphan = probes.mirror(late_value)
    with pytest.raises((pickle.PicklingError, AttributeError)) as native_error:
        pickle.dumps(orphan)
    with pytest.raises((pickle.PicklingError, AttributeError)) as python_error:
        pickle.dumps(late_value)
    assert type(native_error.value) is type(python_error.value)


class Clashing(str):
    """A key equal in hash to the name it spells, whose comparison raises."""

    def __hash__(self):
        return hash(str(self))

    def __eq__(self, other):
        raise LookupError("compared")


def test_native_function_global_lookup_errors_propagate(monkeypatch):
    monkeypatch.delitem(probes.__dict__, "LATE_VALUE")
    monkeypatch.setitem(probes.__dict__, Clashing("LATE_VALUE"), "clashing")
    with pytest.raises(LookupError, match="^compared$"):
        probes.late_value()
