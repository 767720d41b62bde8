"""Long texts: analysis and anonymization of 10 KB, 100 KB and 1 MB Indonesian business texts
dense with identifiers, amounts and tables of figures.

Ours is TextAnalyzer and TextAnonymizer as they ship. The reference is presidio's AnalyzerEngine
with the same NLP engine and recognizers (and presidio's LemmaContextAwareEnhancer with the
same settings), and our anonymization, both run with presidio's original pairwise
de-duplication, conflict removal, merge of neighbours and text builder put back in place of the
native ones. The reference is skipped at 1 MB, where it takes minutes.

Targets: our time grows at most 12 times from 10 KB to 100 KB and at most 150 times to 1 MB;
at 100 KB TextAnalyzer.analyze is at least 5 times faster than presidio's engine; the
MoneyRecognizer reads 50,000 characters of "1.1.1." in under 0.5 s. Exits with status 1 when a
target is missed.
"""

import os

for _variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import sys  # noqa: E402
import time  # noqa: E402
from contextlib import contextmanager  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))

from corpus import LOOKUP_NLP_CONFIGURATION as NLP_CONFIGURATION  # noqa: E402
from corpus import make_business_text  # noqa: E402
from presidio_analyzer import AnalyzerEngine, EntityRecognizer  # noqa: E402
from presidio_analyzer.context_aware_enhancers import LemmaContextAwareEnhancer  # noqa: E402
from presidio_anonymizer import AnonymizerEngine  # noqa: E402
from presidio_anonymizer.core import engine_base  # noqa: E402
from quick import pick, verdict  # noqa: E402

from mivo_privacy.pii_detector.recognizer import MoneyRecognizer  # noqa: E402
from mivo_privacy.pii_detector.text_analyzer import TextAnalyzer  # noqa: E402
from mivo_privacy.pii_detector.text_anonymizer import TextAnonymizer  # noqa: E402

SMALL, MIDDLE, LARGE = SIZES = pick([10_000, 100_000, 1_000_000], [4_000, 10_000, 40_000])
ROUNDS = dict(zip(SIZES, pick([5, 3, 1], [1, 1, 1]), strict=True))
REFERENCE_UP_TO = MIDDLE
MONEY_TEXT = "1." * pick(25_000, 2_500)
# The original takes about a minute on the full text.
MONEY_REFERENCE_TEXT = "1." * pick(5_000, 500)
# The rows it prints, in their order, by their labels: each step's at each size (and its growth
# after them), then the money recognizer's.
ROWS = {"analyze": "analyze", "anonymize": "anonymize", "money": "MoneyRecognizer"}


@contextmanager
def presidio_steps():
    """presidio's own pairwise steps and text builder, for the duration of the block."""
    replaced = [
        (EntityRecognizer, "remove_duplicates"),
        (AnonymizerEngine, "_remove_conflicts_and_get_text_manipulation_data"),
        (AnonymizerEngine, "_merge_entities_with_whitespace_between"),
    ]
    ours = [owner.__dict__[name] for owner, name in replaced]
    builder = engine_base.TextReplaceBuilder
    for (owner, name), step in zip(replaced, ours, strict=True):
        original = step.__func__.__wrapped__ if isinstance(step, staticmethod) else None
        setattr(owner, name, staticmethod(original) if original else step.__wrapped__)
    engine_base.TextReplaceBuilder = builder.__bases__[0]
    try:
        yield
    finally:
        for (owner, name), step in zip(replaced, ours, strict=True):
            setattr(owner, name, step)
        engine_base.TextReplaceBuilder = builder


def kb(size):
    """1,000,000 characters as "1 MB", 10,000 as "10 KB"."""
    return f"{size // 1_000_000} MB" if size % 1_000_000 == 0 else f"{size // 1000} KB"


def best_time(run, rounds):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - start)
    return best, result


def main():
    ours = TextAnalyzer(nlp_configuration=NLP_CONFIGURATION)
    reference = AnalyzerEngine(
        registry=ours._registry,
        nlp_engine=ours.analyzer.nlp_engine,
        supported_languages=["en", "id"],
        context_aware_enhancer=LemmaContextAwareEnhancer(
            context_similarity_factor=0.45, min_score_with_context_similarity=0.46
        ),
    )
    failures = []
    analysis, anonymization = {}, {}
    print(f"{'text':>9} {'findings':>9} {'step':>10} {'ours':>9} {'presidio':>9} {'ratio':>7}")
    for size in SIZES:
        text = make_business_text(size)

        def analyze_ours(text=text):
            return ours.analyze(text=text, language="id")

        def analyze_reference(text=text):
            return reference.analyze(text=text, language="id", score_threshold=0.46)

        def anonymize(text=text):
            return TextAnonymizer(text_analyzer=ours).anonymize(text, language="id")

        # The machine may be shared: the best of several rounds, where they are affordable.
        rounds = ROUNDS[size]
        ours_analysis, findings = best_time(analyze_ours, rounds)
        ours_anonymization, _ = best_time(anonymize, rounds)
        analysis[size], anonymization[size] = ours_analysis, ours_anonymization
        rows = [
            (ROWS["analyze"], ours_analysis, analyze_reference),
            (ROWS["anonymize"], ours_anonymization, anonymize),
        ]
        for step, ours_time, reference_run in rows:
            if size <= REFERENCE_UP_TO:
                with presidio_steps():
                    reference_time, _ = best_time(reference_run, 1)
                tail = f"{reference_time:8.2f}s {reference_time / ours_time:6.1f}x"
                if step == ROWS["analyze"] and size == MIDDLE and reference_time / ours_time < 5:
                    failures.append(
                        f"analysis at {kb(MIDDLE)} only {reference_time / ours_time:.1f}x"
                    )
            else:
                tail = f"{'skipped':>9} {'':>7}"
            print(f"{kb(size):>9} {len(findings):>9} {step:>10} {ours_time:8.2f}s {tail}")
        sys.stdout.flush()

    for label, times in ((ROWS["analyze"], analysis), (ROWS["anonymize"], anonymization)):
        to_middle = times[MIDDLE] / times[SMALL]
        to_large = times[LARGE] / times[SMALL]
        print(
            f"{label}: {kb(SMALL)} -> {kb(MIDDLE)} {to_middle:5.1f}x (at most 12), "
            f"-> {kb(LARGE)} {to_large:6.1f}x (at most 150)"
        )
        if to_middle > 12:
            failures.append(f"{label} grows {to_middle:.1f}x to {kb(MIDDLE)}")
        if to_large > 150:
            failures.append(f"{label} grows {to_large:.1f}x to {kb(LARGE)}")

    money = MoneyRecognizer()
    ours_money, results = best_time(
        lambda: money.analyze(MONEY_TEXT, entities=["MONEY"], nlp_artifacts=None), pick(3, 1)
    )
    with presidio_steps():
        reference_money, _ = best_time(
            lambda: money.analyze(MONEY_REFERENCE_TEXT, entities=["MONEY"], nlp_artifacts=None), 1
        )
    print(
        f"{ROWS['money']}, {len(MONEY_TEXT):,} characters of '1.1.1.', {len(results):,} numbers: "
        f"ours {ours_money:.3f}s (under 0.5); presidio's steps take {reference_money:.2f}s on "
        f"only {len(MONEY_REFERENCE_TEXT):,} characters"
    )
    if ours_money >= 0.5:
        failures.append(f"MoneyRecognizer took {ours_money:.2f}s")

    return verdict(failures)


if __name__ == "__main__":
    sys.exit(main())
