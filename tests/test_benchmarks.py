"""Every benchmark in bench/ runs each of its cases to its end: the quick run (BENCH_QUICK=1,
each case once at a small size, no target judged) of each script, against the build under test.
A script that stops in its middle, or leaves a row out, fails here rather than in a release
measurement. Each script names the rows it prints in its own table, which its prints take their
labels from."""

import ast
import contextlib
import pathlib
import subprocess
import sys

import pytest

BENCH = pathlib.Path(__file__).resolve().parents[1] / "bench"
SCRIPTS = sorted(BENCH.glob("bench_*.py"))


def table_rows(script):
    """The labels of the rows the script prints, in their order: its module-level ROWS, a dict of
    labels, or a list of labels or of tuples led by their labels. A label made of names is made
    there from the script's own tables, so ROWS is worked out with the constants assigned before
    it, without running the script."""
    constants = {}
    for node in ast.parse(script.read_text()).body:
        if not isinstance(node, ast.Assign) or len(node.targets) != 1:
            continue
        name = getattr(node.targets[0], "id", None)
        if name == "ROWS":
            code = compile(ast.Expression(node.value), script, "eval")
            rows = eval(code, {"__builtins__": {}, **constants})
            if isinstance(rows, dict):
                return list(rows.values())
            return [row if isinstance(row, str) else row[0] for row in rows]
        with contextlib.suppress(ValueError, TypeError, SyntaxError):
            constants[name] = ast.literal_eval(node.value)
    return []


def unprinted(labels, out):
    """The labels that `out` does not print in their order. Each is looked for after the one
    before it, so that a row still needs a line of its own where a row before it mentions its
    label (or a longer label holds it)."""
    missing, position = [], 0
    for label in labels:
        found = out.find(label, position)
        if found < 0:
            missing.append(label)
        else:
            position = found + len(label)
    return missing


@pytest.mark.parametrize("script", SCRIPTS, ids=lambda script: script.stem)
def test_benchmark_quick_run_prints_every_row(script, subprocess_env, tmp_path):
    rows = table_rows(script)
    assert rows, f"{script.name} has no module-level ROWS of the rows it prints"
    done = subprocess.run(
        [sys.executable, str(script)],
        capture_output=True,
        text=True,
        timeout=600,
        env=subprocess_env | {"BENCH_QUICK": "1"},
        cwd=tmp_path,
    )
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-5000:]
    out = done.stdout
    assert unprinted(rows, out) == [], out
    # A quick run's figures say nothing of the targets, whatever they come to.
    assert "target missed" not in out and "MISSED" not in out and "NOT met" not in out
