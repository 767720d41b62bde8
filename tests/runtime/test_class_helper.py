import abc
import asyncio
import gc
import inspect
import typing
import weakref

import pytest

import mivo_privacy._testing as probes


# What the class statements that the probes stand for would make.
class Base:
    """A base class made by the class helper."""

    def greet(self):
        return "base"


class Child(Base):
    def greet(self):
        return super().greet() + "+child"


class Abstract(abc.ABC):
    @abc.abstractmethod
    def run(self):
        pass

    async def go(self):
        return self.run()


@pytest.mark.parametrize(
    "native, python", [(probes.Base, Base), (probes.Child, Child), (probes.Abstract, Abstract)]
)
def test_class_helper_makes_what_a_class_statement_makes(native, python):
    assert native.__module__ == "mivo_privacy._testing"
    assert native.__qualname__ == native.__name__ == python.__qualname__
    assert native.__doc__ == python.__doc__
    assert type(native) is type(python)
    assert [c.__name__ for c in native.__mro__] == [c.__name__ for c in python.__mro__]
    # Same namespace, in the same order; no __classcell__ or __qualname__ left behind.
    assert list(vars(native)) == list(vars(python))
    for name, value in vars(python).items():
        if inspect.isfunction(value):
            method = vars(native)[name]
            assert method.__qualname__ == value.__qualname__
            assert method.__module__ == "mivo_privacy._testing"
            assert inspect.signature(method) == inspect.signature(value)
            assert inspect.iscoroutinefunction(method) == inspect.iscoroutinefunction(value)


def test_class_helper_super_uses_the_defining_class(monkeypatch):
    assert probes.Child().greet() == "base+child"

    class Grand(probes.Child):
        def greet(self):
            return super().greet() + "+grand"

    class Inherits(probes.Child):
        pass

    assert Grand().greet() == "base+child+grand"
    # super() starts after the class the native method was defined in, not type(self).
    assert Inherits().greet() == "base+child"
    # And it looks the parent's method up at each call.
    monkeypatch.setattr(probes.Base, "greet", lambda self: "patched")
    assert Grand().greet() == "patched+child+grand"


def test_class_helper_abstract_methods_are_refused():
    assert probes.Abstract.__abstractmethods__ == frozenset({"run"})
    assert inspect.isabstract(probes.Abstract)
    with pytest.raises(TypeError) as native:
        probes.Abstract()
    with pytest.raises(TypeError) as python:
        Abstract()
    assert str(native.value) == str(python.value)

    class StillAbstract(probes.Abstract):
        pass

    with pytest.raises(TypeError, match="abstract method run"):
        StillAbstract()

    class Concrete(probes.Abstract):
        def run(self):
            return ("ran", self)

    obj = Concrete()
    assert not inspect.isabstract(Concrete)
    # The inherited native coroutine method finds `run` through the instance.
    assert asyncio.run(obj.go()) == ("ran", obj)


def test_class_helper_generic_base_is_resolved():
    T = typing.TypeVar("T")
    cls = probes.make_child("Box", typing.Generic[T])
    assert cls.__orig_bases__ == (typing.Generic[T],)
    assert cls.__bases__ == (typing.Generic,)
    assert cls.__parameters__ == (T,)
    assert typing.get_origin(cls[int]) is cls

    plain = probes.make_child("Plain", probes.Base)
    assert "__orig_bases__" not in vars(plain)


def test_class_helper_cycle_through_class_cell_is_collected():
    cls = probes.make_child("Fresh", probes.Base)
    assert cls().greet() == "base+child"
    assert cls.__module__ == cls.__qualname__ == "Fresh"
    alive = weakref.ref(cls)
    gc.disable()
    try:
        del cls
        # Only the cycle class -> method -> class cell -> class holds it now.
        assert alive() is not None
        gc.collect()
        assert alive() is None
    finally:
        gc.enable()
