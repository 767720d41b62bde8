"""Adversarial timing of the package's pattern recognizers.

Every recognizer analyzes 50,000-character strings built to hurt regular expressions: long
digit runs, repeated separators, long words, and what each expression is weakest on. Two times
are taken per input, each the best of a few runs:
- scan: the recognizer's expressions alone, compiled as presidio compiles them (the `regex`
  module, the analyzer's default flags) and run to exhaustion. A pattern that backtracks shows
  here; above 100 ms is a fault, and the script exits with status 1.
- analyze: the recognizer's own `analyze`, which adds presidio's building of one result per
  match and our own per-finding work (the project names' URL filter, the credit-card cap).
  Above 100 ms is reported with its cost per finding.

presidio's duplicate removal (`EntityRecognizer.remove_duplicates`) compares every finding with
every other one, so inputs with thousands of findings cost seconds in the framework whatever
the patterns do. The analyze times are taken with that step bypassed (findings are counted
before it); its own growth is shown separately at the end.

Run: PYTHONPATH=build/dev python bench/bench_recognizers_adversarial.py [-v]
"""

from __future__ import annotations

import importlib
import sys
import time

from presidio_analyzer import EntityRecognizer
from quick import pick, verdict

N = pick(50_000, 5_000)
BUDGET_S = 0.100
REPEATS = pick(3, 1)
FLAGS = 26  # DOTALL | MULTILINE | IGNORECASE, the analyzer's default

RECOGNIZERS = [
    ("ktp_recognizer", "KTPRecognizer"),
    ("npwp_recognizer", "NPWPRecognizer"),
    ("bpjs_number_recognizer", "BPJSNumberRecognizer"),
    ("family_card_number_recognizer", "FamilyCardNumberRecognizer"),
    ("bank_account_number_recognizer", "BankAccountNumberRecognizer"),
    ("money_recognizer", "MoneyRecognizer"),
    ("credit_card_recognizer", "CreditCardRecognizer"),
    ("indonesian_phone_number_recognizer", "IndonesianPhoneNumberRecognizer"),
    ("facebook_account_recognizer", "FacebookAccountRecognizer"),
    ("linkedin_account_recognizer", "LinkedinAccountRecognizer"),
    ("organization_name_recognizer", "OrganizationNameRecognizer"),
    ("corvane_employee_id_recognizer", "CorvaneEmployeeIdRecognizer"),
    ("project_name_recognizer", "ProjectNameRecognizer"),
]
# A caller's names are matched literally; unescaped, the first one backtracks exponentially on
# a run of a's.
EXTRA_PROJECT_NAMES = ["(a|a)+b", "C++", "Apollo [beta"]
# The rows it prints, in their order, by their labels: each recognizer's under its class's name
# (the project names' a second time, with a caller's names), presidio's duplicate removal, and
# the count of slow scans.
ROWS = {
    **{name: name for _, name in RECOGNIZERS},
    "with names": "ProjectNameRecognizer +names",
    "duplicate removal": "presidio's duplicate removal alone",
    "slow scans": "pattern scans above",
}


def fill(unit: str, n: int = N) -> str:
    return (unit * (n // len(unit) + 1))[:n]


def framed(head: str, body: str, tail: str) -> str:
    return head + fill(body, N - len(head) - len(tail)) + tail


INPUTS = {
    # long digit runs, plain and ending where an expression must give up
    "digits": "1" * N,
    "zeros": "0" * N,
    "digits+letter": framed("", "7", "x"),
    "arabic-indic digits": "\u0661" * N,
    "fullwidth digits": "\uff11" * N,
    # repeated separators
    "1.": fill("1."),
    "1,": fill("1,"),
    "1-": fill("1-"),
    "1 ": fill("1 "),
    "0.": fill("0."),
    "0\\n": fill("0\n"),
    "1234 ": fill("1234 "),
    "dots": "." * N,
    "hyphens": "-" * N,
    "blanks": " " * N,
    "thousands then digit": framed("1", ".000", "5"),
    "thousands then comma": framed("1", ",000", ",5"),
    "zeros then .digits": framed("", "0", ".5x"),
    # long words
    "a-word": "a" * N,
    "a-word then b": framed("", "a", "c"),
    "A-word": "A" * N,
    "Ab-word": fill("Ab"),
    "words": fill("lorem ipsum dolor "),
    # money
    "Rp": fill("Rp"),
    "Rp 0": fill("Rp 0\n"),
    "$": "$" * N,
    "$1": fill("$1"),
    "USD digits": framed("USD ", "9", "x"),
    "$ thousands": framed("$1", ",000", "1"),
    # phone numbers
    "+62": fill("+62"),
    "0812-": fill("0812-"),
    "0812 3": fill("0812 3"),
    "62 digits": framed("62", "8", ""),
    # identity numbers and cards
    "KTP run": fill("3201011501900001 "),
    "NPWP run": fill("12.345.678.9-012.345 "),
    "NPWP broken": fill("12.345.678.9-"),
    "card groups": fill("4111 1111 1111 1111 "),
    "card prefix": fill("4111-"),
    # organizations
    "PT": fill("PT "),
    "PT words": fill("PT Maju "),
    "PT capitals": framed("PT ", "A", ""),
    "PT  broken": fill("PT  Ab"),
    # social accounts
    "facebook.com/": fill("facebook.com/"),
    "facebook user": framed("https://www.facebook.com/", "a.", "?"),
    "linkedin.com/in/": fill("linkedin.com/in/"),
    "linkedin user": framed("https://linkedin.com/in/", "-", "/"),
    # project names and the URL filter
    "Project": fill("Project "),
    "Project long word": framed("Project A", "a", "1"),
    "known names": fill("Corvane "),
    "https://": fill("https://"),
    "names in URLs": fill("https://corvane.com Corvane "),
    "URL then names": framed("https://" + "x" * (N * 2 // 5), " Pelmora", ""),
}


def load() -> list[tuple[str, object]]:
    recognizers = []
    for module, name in RECOGNIZERS:
        cls = getattr(
            importlib.import_module(f"mivo_privacy.pii_detector.recognizer.{module}"), name
        )
        recognizers.append((name, cls()))
        if name == "ProjectNameRecognizer":
            recognizers.append(
                (ROWS["with names"], cls(additional_project_names=EXTRA_PROJECT_NAMES))
            )
    return recognizers


def best_of(run) -> tuple[float, int]:
    best, found = float("inf"), 0
    for _ in range(REPEATS):
        start = time.perf_counter()
        found = run()
        best = min(best, time.perf_counter() - start)
    return best, found


def measure(recognizer, text: str) -> tuple[float, float, int]:
    # Warm-up compiled every pattern with FLAGS, so compiled_regex is what analyze runs.
    compiled = [pattern.compiled_regex for pattern in recognizer.patterns]
    scan, _ = best_of(lambda: sum(1 for c in compiled for _ in c.finditer(text)))
    analyze, found = best_of(
        lambda: len(recognizer.analyze(text, recognizer.supported_entities, None, FLAGS))
    )
    return scan, analyze, found


def framework_growth(recognizer) -> None:
    print(f"\n{ROWS['duplicate removal']} (money recognizer, '12 ' repeated):")
    for count in pick((1_000, 2_000, 4_000), (100, 200, 400)):
        text = "12 " * count
        start = time.perf_counter()
        recognizer.analyze(text, recognizer.supported_entities, None, FLAGS)
        print(f"  {count:>6} findings  {1000 * (time.perf_counter() - start):9.1f} ms")


def main() -> int:
    verbose = "-v" in sys.argv[1:]
    recognizers = load()
    for _, recognizer in recognizers:  # compile every expression before timing
        recognizer.analyze("warm up 1 Rp 1 PT Ab", recognizer.supported_entities, None, FLAGS)

    real_remove_duplicates = EntityRecognizer.remove_duplicates
    EntityRecognizer.remove_duplicates = staticmethod(lambda results: results)
    faults, slow = [], []
    try:
        print(f"{'recognizer':32} {'input':22} {'scan ms':>8} {'analyze ms':>10} {'findings':>8}")
        for title, recognizer in recognizers:
            name = title
            rows = [(*measure(recognizer, text), label) for label, text in INPUTS.items()]
            worst_scan = max(rows)
            worst_analyze = max(rows, key=lambda row: row[1])
            shown = rows if verbose else list(dict.fromkeys([worst_scan, worst_analyze]))
            for scan, analyze, found, label in sorted(shown, key=lambda row: -row[1]):
                print(f"{name:32} {label:22} {1000 * scan:8.1f} {1000 * analyze:10.1f} {found:8}")
                name = ""  # the recognizer's name on its first row only
            faults += [(title, row) for row in rows if row[0] > BUDGET_S]
            slow += [(title, row) for row in rows if row[1] > BUDGET_S]
    finally:
        EntityRecognizer.remove_duplicates = real_remove_duplicates

    framework_growth(dict(recognizers)["MoneyRecognizer"])
    if slow:
        print(f"\nanalyses above {1000 * BUDGET_S:.0f} ms, with their cost per finding:")
    for name, (scan, analyze, found, label) in slow:
        per = 1e6 * analyze / max(found, 1)
        print(
            f"  {name} on {label!r}: {1000 * analyze:.1f} ms for {found} findings "
            f"({per:.1f} us each; scan {1000 * scan:.1f} ms)"
        )
    print(
        f"\n{len(faults)} {ROWS['slow scans']} {1000 * BUDGET_S:.0f} ms "
        f"on {len(INPUTS)} inputs of {N} characters"
    )
    return verdict(
        [
            f"{name} scans {label!r} in {1000 * scan:.1f} ms (at most {1000 * BUDGET_S:.0f})"
            for name, (scan, _, _, label) in faults
        ]
    )


if __name__ == "__main__":
    sys.exit(main())
