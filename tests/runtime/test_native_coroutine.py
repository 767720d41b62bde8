import asyncio
import collections.abc
import gc
import inspect
import re
import threading
import time
import warnings
import weakref

import pytest

import mivo_privacy._testing as probes


# Pure-Python twins of the coroutine probes: the protocol tests run on both and expect the same.
async def await_value(awaitable):
    return await awaitable


async def await_each(*awaitables):
    return [await a for a in awaitables]


async def await_catching(awaitable):
    try:
        return ("value", await awaitable)
    except Exception as e:  # noqa: BLE001 - the filter the native probe applies
        return ("caught", e)


TWINS = {
    "await_value": (probes.await_value, await_value),
    "await_each": (probes.await_each, await_each),
    "await_catching": (probes.await_catching, await_catching),
}


@pytest.fixture(params=["native", "python"])
def impl(request):
    """Gives the named coroutine function, native or its Python twin."""
    return lambda name: TWINS[name][request.param == "python"]


class Steps:
    """An awaitable whose iterator yields the given values, then returns `result`. It records
    what it was sent and whether it was closed."""

    def __init__(self, *steps, result="done"):
        self.steps, self.result = steps, result
        self.received, self.started, self.closed = [], False, False
        self.log = []

    def __await__(self):
        self.started = True
        try:
            for step in self.steps:
                self.received.append((yield step))
        except GeneratorExit:
            self.closed = True
            self.log.append("closed")
            raise
        return self.result


class Raises:
    def __init__(self, exc):
        self.exc = exc

    def __await__(self):
        raise self.exc
        yield  # pragma: no cover


def _finish(coroutine, value=None):
    with pytest.raises(StopIteration) as stop:
        coroutine.send(value)
    return stop.value.value


# --- with asyncio -------------------------------------------------------------------------------


async def _later(value, delay=0.01):
    await asyncio.sleep(delay)
    return value


def test_native_coroutine_asyncio_run():
    async def main():
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        loop.call_later(0.01, future.set_result, "future")
        task = asyncio.ensure_future(_later("task"))
        return [
            await probes.await_value(_later("coroutine")),
            await probes.await_value(future),
            await probes.await_value(task),
            await probes.await_value(asyncio.sleep(0, "sleep")),
            await probes.await_value(Steps(None, result="custom")),
            await probes.await_value(probes.await_value(_later("nested native"))),
            await probes.await_each(_later(1), asyncio.sleep(0, 2), probes.await_value(_later(3))),
        ]

    assert asyncio.run(main()) == [
        "coroutine",
        "future",
        "task",
        "sleep",
        "custom",
        "nested native",
        [1, 2, 3],
    ]
    assert asyncio.run(probes.await_value(_later(42))) == 42


def test_native_coroutine_gather():
    async def main():
        started = time.monotonic()
        results = await asyncio.gather(
            *(probes.await_value(_later(i, 0.05)) for i in range(10)),
            probes.await_each(_later("a", 0.05), _later("b", 0.05)),
        )
        return results, time.monotonic() - started

    results, elapsed = asyncio.run(main())
    assert results == [*range(10), ["a", "b"]]
    # They ran concurrently: ten waits of 0.05 s overlap.
    assert elapsed < 0.4


@pytest.mark.parametrize("probe", ["await_value", "await_catching", "await_each"])
def test_native_coroutine_cancellation_while_suspended(probe):
    cleanup = []

    async def guarded(future):
        try:
            return await future
        finally:
            cleanup.append("done")

    async def main():
        future = asyncio.get_running_loop().create_future()
        task = asyncio.create_task(getattr(probes, probe)(guarded(future)))
        await asyncio.sleep(0)
        assert not task.done() and task.get_coro().cr_await is not None
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task, future

    task, future = asyncio.run(main())
    assert task.cancelled() and future.cancelled()
    assert cleanup == ["done"]


def test_native_coroutine_cancellation_reaches_the_awaiter():
    seen = []

    async def outer(future):
        try:
            await probes.await_catching(future)
        except asyncio.CancelledError:
            seen.append("cancelled")
            raise

    async def main():
        future = asyncio.get_running_loop().create_future()
        task = asyncio.create_task(outer(future))
        await asyncio.sleep(0)
        task.cancel("stop")
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert seen == ["cancelled"]


def test_native_coroutine_wait_for_times_out():
    cleanup = []

    async def slow():
        try:
            await asyncio.sleep(30)
        finally:
            cleanup.append("cancelled")

    async def main():
        started = time.monotonic()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(probes.await_catching(slow()), 0.05)
        return time.monotonic() - started

    assert asyncio.run(main()) < 5
    assert cleanup == ["cancelled"]
    assert asyncio.run(asyncio.wait_for(probes.await_value(_later("in time")), 5)) == "in time"


def test_native_coroutine_run_coroutine_threadsafe():
    loop = asyncio.new_event_loop()
    loop_thread = threading.Thread(target=loop.run_forever, name="loop")
    loop_thread.start()
    results = {}

    def submit(i):
        coroutine = probes.await_value(_later((i, threading.current_thread().name)))
        results[i] = asyncio.run_coroutine_threadsafe(coroutine, loop).result(timeout=10)

    try:
        submitters = [threading.Thread(target=submit, args=(i,), name=f"s{i}") for i in range(4)]
        for t in submitters:
            t.start()
        for t in submitters:
            t.join(10)
    finally:
        loop.call_soon_threadsafe(loop.stop)
        loop_thread.join(10)
        loop.close()
    assert results == {i: (i, f"s{i}") for i in range(4)}


# --- exceptions ----------------------------------------------------------------------------------


class ProbeError(ValueError):
    pass


async def _raise_after_suspending(exc):
    await asyncio.sleep(0)
    raise exc


async def _raise_at_once(exc):
    raise exc


def _failed_future(exc):
    future = asyncio.get_running_loop().create_future()
    future.set_exception(exc)
    return future


@pytest.mark.parametrize(
    "source", [_raise_after_suspending, _raise_at_once, _failed_future, Raises]
)
def test_native_coroutine_exceptions_keep_their_identity(source):
    exc = ProbeError("probe")

    async def caught():
        return await probes.await_catching(source(exc))

    result = asyncio.run(caught())
    assert result[0] == "caught" and result[1] is exc

    async def raised():
        return await probes.await_value(source(exc))

    with pytest.raises(ProbeError) as info:
        asyncio.run(raised())
    assert info.value is exc


@pytest.mark.parametrize(
    "exc, caught",
    [
        (KeyError("k"), True),
        (ProbeError("p"), True),
        (StopAsyncIteration(), True),
        (asyncio.CancelledError(), False),
        (KeyboardInterrupt(), False),
        (SystemExit(3), False),
        (GeneratorExit(), False),
    ],
    ids=lambda v: type(v).__name__ if isinstance(v, BaseException) else str(v),
)
def test_native_coroutine_catch_filters_to_exception(impl, exc, caught):
    coroutine = impl("await_catching")(Raises(exc))
    if caught:
        assert _finish(coroutine) == ("caught", exc)
    else:
        with pytest.raises(type(exc)) as info:
            coroutine.send(None)
        assert info.value is exc


# --- the coroutine protocol -------------------------------------------------------------------


def test_native_coroutine_is_a_coroutine(impl):
    function = impl("await_value")
    coroutine = function(Steps())
    try:
        assert isinstance(coroutine, collections.abc.Coroutine)
        assert isinstance(coroutine, collections.abc.Awaitable)
        assert asyncio.iscoroutine(coroutine)
        assert inspect.isawaitable(coroutine)
        assert coroutine.__name__ == function.__name__
        assert coroutine.__qualname__ == function.__qualname__
        assert coroutine.cr_code is function.__code__
        assert re.fullmatch(
            rf"<coroutine object {function.__qualname__} at 0x[0-9a-f]+>", repr(coroutine)
        )
    finally:
        coroutine.close()
    method = probes.Abstract.__dict__["go"](object())
    assert method.__qualname__ == "Abstract.go"
    method.close()


def test_native_coroutine_body_starts_at_first_send(impl):
    steps = Steps("first", "second", result="end")
    coroutine = impl("await_value")(steps)
    assert not steps.started and coroutine.cr_await is None
    assert not coroutine.cr_running
    assert coroutine.send(None) == "first"
    assert steps.started and coroutine.cr_await is not None
    assert coroutine.send("a") == "second"
    assert _finish(coroutine, "b") == "end"
    assert steps.received == ["a", "b"]
    assert coroutine.cr_await is None


def test_native_coroutine_awaitables_that_finish_at_once_do_not_suspend(impl):
    coroutine = impl("await_each")(Steps(result=1), probes.await_value(Steps(result=2)))
    assert _finish(coroutine) == [1, 2]


def test_native_coroutine_send_non_none_to_just_started(impl):
    coroutine = impl("await_value")(Steps("x"))
    with pytest.raises(TypeError, match=r"^can't send non-None value to a just-started coroutine$"):
        coroutine.send(1)
    # Still not started: it can start now.
    assert coroutine.send(None) == "x"
    coroutine.close()


def test_native_coroutine_reuse_after_finish(impl):
    coroutine = impl("await_value")(Steps())
    assert _finish(coroutine) == "done"
    again = [
        lambda: coroutine.send(None),
        lambda: next(coroutine.__await__()),
        lambda: coroutine.throw(ProbeError()),
    ]
    for step in again:
        with pytest.raises(RuntimeError, match=r"^cannot reuse already awaited coroutine$"):
            step()
    assert coroutine.close() is None


def test_native_coroutine_close_while_suspended_closes_the_awaited_iterator(impl):
    first, second = Steps("a"), Steps("b")
    coroutine = impl("await_each")(first, second)
    assert coroutine.send(None) == "a"
    assert coroutine.close() is None
    assert first.closed and not second.started
    assert coroutine.cr_await is None
    with pytest.raises(RuntimeError, match=r"^cannot reuse already awaited coroutine$"):
        coroutine.send(None)
    assert coroutine.close() is None

    # Through a native coroutine awaited in between.
    steps = Steps("a")
    coroutine = impl("await_value")(probes.await_value(steps))
    assert coroutine.send(None) == "a"
    coroutine.close()
    assert steps.closed


def test_native_coroutine_close_when_the_awaited_iterator_refuses(impl):
    class Stubborn:
        def __await__(self):
            try:
                yield "again"
            except GeneratorExit:
                pass
            yield "refused"

    coroutine = impl("await_value")(Stubborn())
    coroutine.send(None)
    # The iterator's close error is raised into the body, which lets it out.
    with pytest.raises(RuntimeError, match=r"^generator ignored GeneratorExit$"):
        coroutine.close()


def test_native_coroutine_throw_goes_to_the_awaited_iterator(impl):
    class Handles:
        def __await__(self):
            try:
                yield "waiting"
            except ProbeError as e:
                yield f"handled {e}"
                return "after"

    coroutine = impl("await_value")(Handles())
    assert coroutine.send(None) == "waiting"
    assert coroutine.throw(ProbeError("x")) == "handled x"
    assert _finish(coroutine) == "after"

    # Not handled there, it reaches the body, here the catching one.
    exc = ProbeError("y")
    coroutine = impl("await_catching")(Steps("waiting"))
    coroutine.send(None)
    with pytest.raises(StopIteration) as stop:
        coroutine.throw(exc)
    assert stop.value.value == ("caught", exc)

    # The legacy signature: type, value.
    coroutine = impl("await_value")(Steps("waiting"))
    coroutine.send(None)
    with pytest.raises(ProbeError, match="^z$"):
        coroutine.throw(ProbeError, ProbeError("z"))


def test_native_coroutine_throw_before_start_does_not_run_the_body(impl):
    steps = Steps("x")
    coroutine = impl("await_catching")(steps)
    exc = ProbeError()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(ProbeError) as info:
            coroutine.throw(exc)
        assert info.value is exc and not steps.started
        with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
            coroutine.send(None)
        del coroutine
        gc.collect()
    assert [w for w in caught if "never awaited" in str(w.message)] == []


def test_native_coroutine_send_while_running(impl):
    holder = {}

    class Reenters:
        def __await__(self):
            with pytest.raises(ValueError, match="^coroutine already executing$"):
                holder["coroutine"].send(None)
            assert holder["coroutine"].cr_running
            return "ok"
            yield  # pragma: no cover

    holder["coroutine"] = impl("await_value")(Reenters())
    assert _finish(holder["coroutine"]) == "ok"
    assert not holder["coroutine"].cr_running


def test_native_coroutine_awaited_twice(impl):
    async def main():
        coroutine = impl("await_value")(asyncio.sleep(0.05, "x"))

        async def awaiter():
            return await coroutine

        return await asyncio.gather(awaiter(), awaiter(), return_exceptions=True)

    first, second = asyncio.run(main())
    assert first == "x"
    assert type(second) is RuntimeError
    assert str(second) == "coroutine is being awaited already"


def test_native_coroutine_await_errors_have_python_texts(impl):
    class BadAwait:
        def __await__(self):
            return 42

    for awaitable in [5, BadAwait()]:
        errors = []
        for function in TWINS["await_value"]:
            with pytest.raises(TypeError) as info:
                function(awaitable).send(None)
            errors.append(str(info.value))
        assert errors[0] == errors[1]


def test_native_coroutine_never_awaited_warns(impl):
    function = impl("await_value")
    pending = [function(Steps())]
    message = rf"^coroutine '{function.__qualname__}' was never awaited$"
    with pytest.warns(RuntimeWarning, match=message):
        pending.clear()
    # Neither closed before starting nor finished ones warn.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        function(Steps()).close()
        coroutine = function(Steps())
        _finish(coroutine)
        del coroutine
        gc.collect()


def test_native_coroutine_dropped_while_suspended_closes_its_iterator(impl):
    steps = Steps("a")
    coroutine = impl("await_value")(steps)
    coroutine.send(None)
    del coroutine
    gc.collect()
    assert steps.closed


# --- the garbage collector ----------------------------------------------------------------------


class Holder(Steps):
    pass


@pytest.mark.parametrize("suspended", [False, True], ids=["created", "suspended"])
def test_native_coroutine_cycle_through_its_arguments_is_collected(impl, suspended):
    # holder -> coroutine -> its argument, and the iterator it awaits -> holder.
    holder = Holder("x")
    holder.coroutine = impl("await_value")(holder)
    if suspended:
        assert holder.coroutine.send(None) == "x"
    log = holder.log
    alive = weakref.ref(holder)
    del holder
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        gc.collect()
    assert alive() is None
    # Collected while suspended, it was closed as a dropped coroutine is.
    assert log == (["closed"] if suspended else [])


def test_native_coroutine_finalizer_cannot_reach_it_by_weak_reference(impl):
    # Weak references are cleared before the finalizer closes it, so nothing the close runs can
    # resurrect a coroutine that the collector no longer tracks.
    seen = []

    class Peek:
        def __await__(self):
            try:
                yield "step"
            except GeneratorExit:
                seen.append(ref())
                raise

    coroutine = impl("await_value")(Peek())
    coroutine.send(None)
    ref = weakref.ref(coroutine)
    del coroutine
    gc.collect()
    assert seen == [None]


# --- introspection ------------------------------------------------------------------------------


def test_native_coroutine_state_as_inspect_reads_it(impl):
    states = []

    class Probe:
        def __await__(self):
            states.append(inspect.getcoroutinestate(coroutine))
            yield "step"
            return "done"

    coroutine = impl("await_value")(Probe())
    states.append(inspect.getcoroutinestate(coroutine))
    coroutine.send(None)
    states.append(inspect.getcoroutinestate(coroutine))
    assert coroutine.cr_frame.f_code is coroutine.cr_code
    _finish(coroutine)
    states.append(inspect.getcoroutinestate(coroutine))
    assert states == [
        inspect.CORO_CREATED,
        inspect.CORO_RUNNING,
        inspect.CORO_SUSPENDED,
        inspect.CORO_CLOSED,
    ]
    assert coroutine.cr_frame is None

    closed = impl("await_value")(Probe())
    closed.close()
    assert inspect.getcoroutinestate(closed) == inspect.CORO_CLOSED
