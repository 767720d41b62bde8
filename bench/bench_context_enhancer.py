"""Context enhancement of 300 numeric findings in a 2,000-token text.

Runs `enhance_using_context` of our CustomLemmaContextAwareEnhancer and of presidio's own
LemmaContextAwareEnhancer on the same text, NLP artifacts, findings and recognizer, and prints
the best time of each and their ratio.

Usage: python bench/bench_context_enhancer.py [--repeat N]
"""

import argparse
import random
import time

import spacy
from presidio_analyzer import Pattern, PatternRecognizer, RecognizerResult
from presidio_analyzer.context_aware_enhancers import LemmaContextAwareEnhancer
from presidio_analyzer.nlp_engine import NlpArtifacts, NlpEngineProvider
from quick import pick

from mivo_privacy.pii_detector.custom_lemma_context_aware_enhancer import (
    CustomLemmaContextAwareEnhancer,
)

TOKENS = 2000
FINDINGS = 300
PIPELINE = "en_mivo_lookup"
# The rows it prints, in their order, by their labels: each enhancer's, then their ratio.
ROWS = {
    "presidio": "presidio LemmaContextAwareEnhancer",
    "mivo": "mivo CustomLemmaContextAwareEnhancer",
    "ratio": "ratio (presidio / mivo)",
}

# Short sentences around one account number each; "{n}" is the number. Tokens are separated
# by blanks, so the words of the text are its tokens.
SENTENCES = [
    "Transfer it to bank account {n} today .",
    "Rekening {n} sudah aktif .",
    "Please refund {n} .",
    "Account number {n} belongs to Budi .",
    "Nomor rekening saya {n} .",
    "Call the office about {n} .",
    "The reference was {n} .",
]
FILLER = (
    "the meeting moved to Monday and everyone agreed that the report needs another review "
    "before it goes out to the regional managers"
).split()


def make_text(rng: random.Random) -> str:
    sentences = [
        rng.choice(SENTENCES).format(n=rng.randrange(10**9, 10**10)).split()
        for _ in range(FINDINGS)
    ]
    count = sum(len(s) for s in sentences)
    # Filler sentences between them bring the text to the token count without new findings.
    while count < TOKENS:
        n = min(rng.randrange(4, 12), TOKENS - count)
        filler = rng.sample(FILLER, n - 1) + ["."] if n > 1 else ["."]
        sentences.insert(rng.randrange(len(sentences) + 1), filler)
        count += n
    return " ".join(word for sentence in sentences for word in sentence)


def make_artifacts(text: str) -> NlpArtifacts:
    if spacy.util.is_package(PIPELINE):
        engine = NlpEngineProvider(
            nlp_configuration={
                "nlp_engine_name": "spacy",
                "models": [{"lang_code": "en", "model_name": PIPELINE}],
            }
        ).create_engine()
        print(f"NLP artifacts from presidio's spaCy engine over {PIPELINE}")
        return engine.process_text(text, "en")
    # Without the pipeline: blank English, each word its own lemma, keywords chosen the way
    # presidio chooses them (no stop words, no punctuation).
    doc = spacy.blank("en")(text)
    artifacts = NlpArtifacts(
        entities=[],
        tokens=doc,
        tokens_indices=[t.idx for t in doc],
        lemmas=[t.text for t in doc],
        nlp_engine=None,
        language="en",
    )
    artifacts.keywords = [t.text.lower() for t in doc if not (t.is_stop or t.is_punct)]
    print(f"NLP artifacts by hand over blank English ({PIPELINE} is not installed)")
    return artifacts


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=pick(7, 1))
    args = parser.parse_args()

    text = make_text(random.Random(2024))
    artifacts = make_artifacts(text)

    recognizer = PatternRecognizer(
        supported_entity="BANK_ACCOUNT",
        patterns=[Pattern("account number", r"\b\d{10}\b", 0.3)],
        context=["rekening", "nomor rekening", "bank account", "account number", "norek"],
    )
    results = recognizer.analyze(text, ["BANK_ACCOUNT"], artifacts)
    for r in results:
        r.recognition_metadata[RecognizerResult.RECOGNIZER_IDENTIFIER_KEY] = recognizer.id
    assert len(artifacts.tokens) == TOKENS and len(results) == FINDINGS

    enhancers = {
        ROWS["presidio"]: LemmaContextAwareEnhancer(),
        ROWS["mivo"]: CustomLemmaContextAwareEnhancer(),
    }
    best = {}
    for name, enhancer in enhancers.items():
        times = []
        for _ in range(args.repeat):
            start = time.perf_counter()
            out = enhancer.enhance_using_context(text, results, artifacts, [recognizer])
            times.append(time.perf_counter() - start)
        raised = sum(1 for a, b in zip(results, out, strict=True) if b.score > a.score)
        best[name] = min(times)
        print(f"{name:38s} {best[name] * 1e3:8.2f} ms  ({raised} of {len(out)} raised)")

    print(f"{len(artifacts.tokens)} tokens, {len(results)} findings")
    ratio = best[ROWS["presidio"]] / best[ROWS["mivo"]]
    print(f"{ROWS['ratio']}: {ratio:.1f}x")


if __name__ == "__main__":
    main()
