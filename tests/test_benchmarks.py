"""Every benchmark in bench/ runs each of its cases to its end: the quick run (BENCH_QUICK=1,
each case once at a small size, no target judged) of each script, against the build under test.
A script that stops in its middle, or leaves a row out, fails here rather than in a release
measurement."""

import ast
import pathlib
import subprocess
import sys

import pytest

BENCH = pathlib.Path(__file__).resolve().parents[1] / "bench"
SCRIPTS = sorted(BENCH.glob("bench_*.py"))

# A piece of every row each benchmark prints, figures and sizes left out (a quick run prints
# its own sizes in some labels). The rows of a script's table (a module-level ROWS of tuples
# led by their labels) are read from the table itself.
ROWS = {
    "bench_anonymizer_rewrite": [
        "speed-up at 1,000 originals",
        "our time from 10 to 10,000 originals",
        "a store that grows by two originals on every call",
        "our cost from 200 to",
        "entries: ",
        "left once the store is freed",
    ],
    "bench_anonymizer_scale": [],  # its table
    "bench_backends": [
        "PyTorch ",
        "ONNX Runtime ",
        "OpenVINO (THROUGHPUT, AUTO streams) ",
        "OpenVINO (LATENCY, 1 stream) ",
        "best accelerated backend",
    ],
    "bench_context_enhancer": [
        "presidio LemmaContextAwareEnhancer ",
        "mivo CustomLemmaContextAwareEnhancer ",
        "ratio (presidio / mivo)",
    ],
    "bench_fork_gate": [
        "ours (regions loaded at build, forks lock)",
        "lazy, locked (regions lazy, forks lock)",
        "lazy (regions lazy, forks take no lock)",
        "ours / lazy, locked",
        "ours / lazy ",
        "taking the locks, the fork hooks' time",
        "gate entry: with",
        "analyze, en_mivo_lookup: ours",
        "analyze, en_core_web_sm",
    ],
    "bench_fork_openvino": [
        " fork(2) alone",
        " os.fork() with 0 threads analysing",
        " os.fork() with 8 threads analysing",
        "reference: ONNX Runtime, no OpenVINO model ",
        "ONNX Runtime, an OpenVINO model loaded ",
        "  OpenVINO ",
    ],
    "bench_forked_onnx": [
        "parent, its own session",
        "worker, the package's session",
        "worker, a one-thread session it loads",
        "package / reference",
        "the worker left with status 0",
    ],
    "bench_long_texts": [
        " analyze ",
        " anonymize ",
        "analyze: ",
        "anonymize: ",
        "MoneyRecognizer, ",
    ],
    "bench_recognizers_adversarial": [
        *(
            f"\n{name} "
            for name in (
                "KTPRecognizer",
                "NPWPRecognizer",
                "BPJSNumberRecognizer",
                "FamilyCardNumberRecognizer",
                "BankAccountNumberRecognizer",
                "MoneyRecognizer",
                "CreditCardRecognizer",
                "IndonesianPhoneNumberRecognizer",
                "FacebookAccountRecognizer",
                "LinkedinAccountRecognizer",
                "OrganizationNameRecognizer",
                "CorvaneEmployeeIdRecognizer",
                "ProjectNameRecognizer",
                "ProjectNameRecognizer +names",
            )
        ),
        "presidio's duplicate removal alone",
        "pattern scans above 100 ms",
    ],
    "bench_store_merge": [
        "keys written over vs new",
        "originals vs 1 beside an OrderedDict",
        "deanonymizing, OrderedDict type last vs first",
        "names redacted: per call at",
        "fake values only: per call at",
        "2 anonymizers, shallow copies: per call at",
        "2 anonymizers, one dict: per call at",
        "redacted vs fake values only, at",
        "shallow copies vs one dict, at",
    ],
    "bench_text_analyzer": ["corpus: ", "all texts: ours", "dense quarter: ours"],
    "bench_transformers_long_words": [
        "minified ",
        "with blanks ",
        "ratio per character (minified / with blanks)",
    ],
    "bench_transformers_recognizer": [
        "total analyze",
        "model (pipeline calls)",
        "tokenizer token counts",
        "ours (planning and post-processing)",
        "ratio (model / ours)",
        "planning cost by text length",
    ],
}


def table_rows(script):
    """The labels of the script's table of rows, if it has one."""
    for node in ast.parse(script.read_text()).body:
        if isinstance(node, ast.Assign) and any(
            isinstance(target, ast.Name) and target.id == "ROWS" for target in node.targets
        ):
            return [row[0] for row in ast.literal_eval(node.value)]
    return []


@pytest.mark.parametrize("script", SCRIPTS, ids=lambda script: script.stem)
def test_benchmark_quick_run_prints_every_row(script, subprocess_env, tmp_path):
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
    rows = ROWS.get(script.stem, []) + table_rows(script)
    assert rows, f"list in ROWS a piece of each row that {script.name} prints"
    assert [row for row in rows if row not in out] == [], out
    # A quick run's figures say nothing of the targets, whatever they come to.
    assert "target missed" not in out and "MISSED" not in out and "NOT met" not in out
