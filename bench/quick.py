"""The quick run of the benchmarks: with BENCH_QUICK=1 in the environment, every benchmark runs
each of its cases once, at a small size, and prints every row it prints in a real run. It shows
that every case still runs to its end (the tests run each benchmark so); its figures mean
nothing, so no target is judged and the exit status is 0 whatever they come to.

The variable is read here alone. The processes a benchmark starts (fresh interpreters, forked
children) inherit it with the environment.

    BENCH_QUICK=1 python bench/bench_anonymizer_scale.py
"""

import os

QUICK = os.environ.get("BENCH_QUICK", "") not in ("", "0")

# How much smaller the counts of a quick run are. Texts of tens of thousands of code points
# still take the paths that only long texts take.
QUICK_DIVISOR = 10


def pick(full, quick):
    """`full` in a real run, `quick` in a quick one."""
    return quick if QUICK else full


def scaled(count):
    """`count` in a real run; a tenth of it in a quick one (at least 1)."""
    return max(count // QUICK_DIVISOR, 1) if QUICK else count


def judged(met):
    """What a target came to, for a benchmark that states it beside its figures."""
    if QUICK:
        return "not judged in a quick run"
    return "met" if met else "NOT met"


def verdict(missed):
    """Prints the targets `missed` (descriptions) and the verdict; returns the exit status: 1
    when a target was missed in a real run."""
    if QUICK:
        print("targets not judged in a quick run")
        return 0
    for target in missed:
        print(f"target missed: {target}")
    print("TARGETS MISSED" if missed else "targets met")
    return 1 if missed else 0
