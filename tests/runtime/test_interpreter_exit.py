import pytest

PREAMBLE = """
import asyncio, importlib, sys, threading, time
import mivo_privacy, mivo_privacy._testing as t

class Steps:
    def __init__(self, *steps):
        self.steps = steps
    def __await__(self):
        for step in self.steps:
            yield step
        return "done"

def busy():
    # Blocks with the GIL released, as I/O or a model call does, until the process ends.
    entered.set()
    while True:
        time.sleep(0.01)

entered = threading.Event()

class PauseAtTeardown:
    # Freed while the interpreter finalizes: the pause lets daemon threads wake up then,
    # which is when the interpreter ends them.
    def __del__(self):
        time.sleep(0.3)

pause_at_teardown = PauseAtTeardown()
"""

SCENARIOS = {
    "never_awaited": """
kept = [t.await_value(Steps()), t.await_each(Steps(), Steps())]
cycle = [t.await_value(None)]
cycle.append(cycle)
method = t.Abstract.__dict__["go"](object())
""",
    "suspended_without_loop": """
suspended = t.await_each(Steps("a", "b"), Steps("c"))
assert suspended.send(None) == "a"
cycle = [t.await_catching(Steps("x"))]
cycle.append(cycle)
assert cycle[0].send(None) == "x"
""",
    "pending_tasks_on_daemon_loop": """
loop = asyncio.new_event_loop()
threading.Thread(target=loop.run_forever, daemon=True).start()

async def start():
    never = loop.create_future()
    return [
        asyncio.ensure_future(t.await_catching(never)),
        asyncio.ensure_future(t.await_value(asyncio.sleep(3600))),
        asyncio.ensure_future(t.await_each(t.await_value(never))),
    ]

tasks = asyncio.run_coroutine_threadsafe(start(), loop).result(10)
time.sleep(0.1)
assert not any(task.done() for task in tasks)
""",
    "daemon_loop_busy_in_an_awaited_iterator": """
loop = asyncio.new_event_loop()
threading.Thread(target=loop.run_forever, daemon=True).start()

class Busy:
    def __await__(self):
        yield
        busy()

asyncio.run_coroutine_threadsafe(t.await_catching(Busy()), loop)
assert entered.wait(10)
""",
    "daemon_thread_busy_in_a_native_coroutine_body": """
class Runs(t.Abstract):
    def run(self):
        busy()

threading.Thread(target=asyncio.run, args=(Runs().go(),), daemon=True).start()
assert entered.wait(10)
""",
    "daemon_thread_busy_in_a_native_function_body": """
class Busy(t.Base):
    def greet(self):
        busy()

class Both(t.Child, Busy):
    pass

# Child.greet is native; its super().greet() is Busy.greet.
threading.Thread(target=Both().greet, daemon=True).start()
assert entered.wait(10)
""",
    "reloaded": """
importlib.reload(mivo_privacy)
importlib.reload(t)
importlib.reload(mivo_privacy)
leftover = t.await_value(Steps())
""",
}


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_interpreter_exit_is_clean(run_python, scenario):
    proc = run_python(PREAMBLE + SCENARIOS[scenario] + "\nprint('end of script')\n")
    assert "Fatal Python error" not in proc.stderr
    assert "terminate called" not in proc.stderr
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["end of script"]
