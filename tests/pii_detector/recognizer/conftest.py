"""Shared fixtures for the recognizer tests: an NLP engine, analyzer engines holding one
recognizer, and the two views of what a recognizer finds.

- `findings`: what the recognizer's own `analyze` returns, after the framework has folded
  duplicates and findings contained in a stronger one of the same entity.
- `pattern_matches`: what each expression matches by itself, compiled as presidio compiles it
  (the `regex` module under the analyzer's default flags).
"""

from __future__ import annotations

import importlib.util

import pytest
import regex
import spacy
from presidio_analyzer import AnalyzerEngine, RecognizerRegistry
from presidio_analyzer.nlp_engine import NlpEngineProvider, SpacyNlpEngine

# DOTALL | MULTILINE | IGNORECASE: the flags every analysis of the package uses.
DEFAULT_FLAGS = 26
LANGUAGES = ["id", "en"]


@pytest.fixture(scope="session")
def nlp_engine():
    if importlib.util.find_spec("en_mivo_lookup") is not None:
        models = [{"lang_code": code, "model_name": "en_mivo_lookup"} for code in LANGUAGES]
        return NlpEngineProvider(
            nlp_configuration={"nlp_engine_name": "spacy", "models": models}
        ).create_engine()
    # Without the test pipeline: blank English, with each word's lower case as its lemma, which
    # is all the context enhancer reads.
    engine = SpacyNlpEngine(
        models=[{"lang_code": code, "model_name": "blank"} for code in LANGUAGES]
    )
    engine.nlp = {}
    for code in LANGUAGES:
        engine.nlp[code] = spacy.blank("en")
        engine.nlp[code].add_pipe("mivo_test_lower_lemmas")
    return engine


@spacy.Language.component("mivo_test_lower_lemmas")
def lower_lemmas(doc):
    for token in doc:
        token.lemma_ = token.lower_
    return doc


@pytest.fixture(scope="session")
def analyzer_for(nlp_engine):
    """An AnalyzerEngine whose registry holds only the given recognizers."""

    def build(*recognizers) -> AnalyzerEngine:
        registry = RecognizerRegistry()
        registry.supported_languages = LANGUAGES
        for recognizer in recognizers:
            registry.add_recognizer(recognizer)
        return AnalyzerEngine(
            registry=registry, nlp_engine=nlp_engine, supported_languages=LANGUAGES
        )

    return build


def as_rows(results, text: str) -> list[tuple[str, str, int, float]]:
    """(entity, matched text, start, score), ordered by start, then end."""
    ordered = sorted(results, key=lambda r: (r.start, r.end, r.entity_type))
    return [(r.entity_type, text[r.start : r.end], r.start, r.score) for r in ordered]


@pytest.fixture(scope="session")
def rows():
    return as_rows


@pytest.fixture(scope="session")
def findings():
    """What `recognizer.analyze` reports, as (entity, matched text, start, score) rows."""

    def run(recognizer, text: str, flags: int | None = DEFAULT_FLAGS):
        return as_rows(recognizer.analyze(text, recognizer.supported_entities, None, flags), text)

    return run


@pytest.fixture(scope="session")
def pattern_matches():
    """Every match of every pattern, as (pattern name, matched text, start, score) rows, in
    pattern order and then text order."""

    def run(patterns, text: str, flags: int = DEFAULT_FLAGS):
        return [
            (p.name, m.group(), m.start(), p.score)
            for p in patterns
            for m in regex.compile(p.regex, flags).finditer(text)
        ]

    return run


@pytest.fixture
def torch_module_state():
    """What transformers' model loading swaps process-wide while it runs, put back afterwards
    should a broken load leave it swapped: one failing test must not break every later model
    of the session. Yields the two `torch.nn.Module` methods as they were."""
    import torch
    from transformers import modeling_utils

    module = torch.nn.Module
    saved = module.register_parameter, module.register_buffer
    init_weights, dtype = modeling_utils._init_weights, torch.get_default_dtype()
    yield saved
    module.register_parameter, module.register_buffer = saved
    modeling_utils._init_weights = init_weights
    for name, function in modeling_utils.TORCH_INIT_FUNCTIONS.items():
        setattr(torch.nn.init, name, function)
    torch.set_default_dtype(dtype)
