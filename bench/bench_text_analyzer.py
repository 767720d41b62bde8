"""TextAnalyzer against presidio's own AnalyzerEngine on the same corpus.

Both sides get the same NLP engine and the same recognizers; the reference uses presidio's
LemmaContextAwareEnhancer with the same settings where ours uses the package's enhancer. The
package installs its native de-duplication on presidio's EntityRecognizer when it is imported,
so the reference runs with presidio's original steps put back (as in bench_long_texts.py).
Prints texts per second for both and their ratio, overall and for the quarter of texts with the
most findings. Single-threaded numeric libraries on both sides.
"""

import os

for _variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import sys  # noqa: E402
import time  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))

from bench_long_texts import presidio_steps  # noqa: E402
from corpus import LOOKUP_NLP_CONFIGURATION as NLP_CONFIGURATION  # noqa: E402
from corpus import make_corpus  # noqa: E402
from presidio_analyzer import AnalyzerEngine, EntityRecognizer  # noqa: E402
from presidio_analyzer.context_aware_enhancers import LemmaContextAwareEnhancer  # noqa: E402
from quick import pick  # noqa: E402

from mivo_privacy.pii_detector.text_analyzer import TextAnalyzer  # noqa: E402

ROUNDS = pick(3, 1)
TEXTS = pick(200, 12)
# The rows it prints, in their order, by their labels: the corpus, then the rates on all of it
# and on its dense quarter.
ROWS = {"corpus": "corpus", "all": "all texts", "dense": "dense quarter"}


def texts_per_second(analyze, texts):
    best = float("inf")
    for _ in range(ROUNDS):
        start = time.perf_counter()
        for language, text in texts:
            analyze(text=text, language=language)
        best = min(best, time.perf_counter() - start)
    return len(texts) / best


def main():
    corpus = make_corpus(count=TEXTS)
    ours = TextAnalyzer(nlp_configuration=NLP_CONFIGURATION)
    reference = AnalyzerEngine(
        registry=ours._registry,
        nlp_engine=ours.analyzer.nlp_engine,
        supported_languages=["en", "id"],
        context_aware_enhancer=LemmaContextAwareEnhancer(
            context_similarity_factor=0.45, min_score_with_context_similarity=0.46
        ),
    )

    def ref_analyze(text, language):
        return reference.analyze(text=text, language=language, score_threshold=0.46)

    counts = [len(ours.analyze(text=t, language=lang)) for lang, t in corpus]
    dense = [c for _, c in sorted(zip(counts, corpus, strict=False), key=lambda p: -p[0])][
        : len(corpus) // 4
    ]
    with presidio_steps():
        restored = EntityRecognizer.__dict__["remove_duplicates"].__func__
        assert restored.__module__.startswith("presidio_analyzer"), "presidio's step not back"
    print(
        f"{ROWS['corpus']}: {len(corpus)} texts, {sum(len(t) for _, t in corpus)} characters, "
        f"{sum(counts)} findings; dense quarter: {sum(sorted(counts)[-len(dense) :])} findings"
    )
    for label, texts in ((ROWS["all"], corpus), (ROWS["dense"], dense)):
        a = texts_per_second(ours.analyze, texts)
        with presidio_steps():
            b = texts_per_second(ref_analyze, texts)
        print(
            f"{label:>14}: ours {a:8.1f} texts/s   presidio {b:8.1f} texts/s   ratio {a / b:5.2f}x"
        )


if __name__ == "__main__":
    main()
