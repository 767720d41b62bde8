import contextlib
import json
import logging
import multiprocessing
import re
import threading
import time

import pytest
from forking import in_forked_child
from tiny_models import TINY_WORDS, build_token_classifier, expected_score, label_list

from mivo_privacy.pii_detector.recognizer import pipeline_backends as backends
from mivo_privacy.pii_detector.recognizer import transformers_recognizer as module
from mivo_privacy.pii_detector.recognizer.config import RANTU_BERT_CONFIGURATION
from mivo_privacy.pii_detector.recognizer.transformers_recognizer import (
    TRANSFORMERS_AVAILABLE,
    TransformersRecognizer,
)

MODULE = "mivo_privacy.pii_detector.recognizer.transformers_recognizer"
WORDS = {**TINY_WORDS, "3171": "B-ID"}
SCORE = round(expected_score(len(label_list(WORDS))), 2)
ENTITIES = ["PERSON", "LOCATION", "ORGANIZATION", "ID"]


@pytest.fixture(scope="module")
def model_path(tmp_path_factory):
    return str(build_token_classifier(tmp_path_factory.mktemp("ner"), WORDS))


@pytest.fixture(autouse=True)
def fresh_cache(monkeypatch):
    monkeypatch.setattr(TransformersRecognizer, "_MODEL_CACHE", {})


@pytest.fixture
def loaded(model_path):
    """A recognizer loaded with the default configuration on the standard PyTorch pipeline."""

    def into(recognizer, **overrides):
        keywords = {**RANTU_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "transformers", **overrides}
        recognizer.load_transformer(**keywords)
        return recognizer

    def load(**overrides):
        return into(TransformersRecognizer(model_path=model_path), **overrides)

    load.into = into
    return load


def rows(results, text):
    return [(r.entity_type, text[r.start : r.end], r.start, r.score) for r in results]


def expected_rows(text, words_to_entities):
    """Every occurrence of each name, as the recognizer should report it."""
    found = []
    for name, entity in words_to_entities.items():
        for m in re.finditer(rf"\b{re.escape(name)}\b", text):
            found.append((entity, name, m.start(), SCORE))
    return sorted(found, key=lambda r: r[2])


class SpyPipeline:
    """Wraps a pipeline and records how it is called."""

    def __init__(self, pipeline):
        self.pipeline = pipeline
        self.calls = []

    def __call__(self, inputs, **kwargs):
        self.calls.append((inputs if isinstance(inputs, str) else list(inputs), kwargs))
        # torch allocates a list as long as the batch size: a huge one must never get there.
        if not isinstance(inputs, str) and kwargs.get("batch_size", 0) > len(inputs):
            raise AssertionError(f"batch size {kwargs['batch_size']} for {len(inputs)} texts")
        return self.pipeline(inputs, **kwargs)


# --- set-up -------------------------------------------------------------------------------------


def test_transformers_recognizer_construction_loads_nothing():
    recognizer = TransformersRecognizer(supported_entities=[])
    assert recognizer.name == "Transformers model None"
    assert recognizer.supported_entities is RANTU_BERT_CONFIGURATION["PRESIDIO_SUPPORTED_ENTITIES"]
    assert recognizer.get_supported_entities() is recognizer.supported_entities
    assert recognizer.supported_language == "id"
    assert recognizer.is_loaded is False and recognizer.enable_chunk_batching is True
    assert recognizer.chunk_batch_size == 8
    assert recognizer.tokenizer is recognizer.text_chunker is recognizer.optimum_manager is None
    assert recognizer._pipeline_lock is None
    assert type(recognizer._tokenizer_lock) is type(threading.RLock())
    assert TRANSFORMERS_AVAILABLE is True


def test_transformers_recognizer_configuration_is_one_shared_dictionary():
    assert module.RANTU_BERT_CONFIGURATION is RANTU_BERT_CONFIGURATION
    assert list(RANTU_BERT_CONFIGURATION)[:3] == [
        "PRESIDIO_SUPPORTED_ENTITIES",
        "DEFAULT_MODEL_PATH",
        "LABELS_TO_IGNORE",
    ]
    assert len(RANTU_BERT_CONFIGURATION) == 19
    assert "ID_SCORE_REDUCTION" not in RANTU_BERT_CONFIGURATION


DEFAULTS = {
    "entity_mapping": {},
    "model_to_presidio_mapping": {},
    "ignore_labels": ["O"],
    "aggregation_mechanism": "simple",
    "default_explanation": None,
    "chunk_length": 8192,
    "enable_chunk_batching": True,
    "chunk_batch_size": 8,
    "id_entity_name": "ID",
    "id_score_reduction": 0.5,
}


@pytest.mark.parametrize(
    "keywords, changed",
    [
        ({}, {}),
        (
            dict(RANTU_BERT_CONFIGURATION),
            {
                "ignore_labels": ["CRD", "LAW", "O", "PRD", "ORD", "EVT"],
                "model_to_presidio_mapping": RANTU_BERT_CONFIGURATION["MODEL_TO_PRESIDIO_MAPPING"],
                "default_explanation": RANTU_BERT_CONFIGURATION["DEFAULT_EXPLANATION"],
            },
        ),
        ({"ID_SCORE_REDUCTION": 0.3, "ID_SCORE_MULTIPLIER": 0.9}, {"id_score_reduction": 0.3}),
        ({"ID_SCORE_MULTIPLIER": 0.9, "DEFAULT_MODEL_PATH": "x/y"}, {}),
        (
            {"LABELS_TO_IGNORE": None, "CHUNK_SIZE": None},
            {"ignore_labels": None, "chunk_length": None},
        ),
        # transformers reads the strategy's name in any letter case.
        ({"SUB_WORD_AGGREGATION": "First"}, {"aggregation_mechanism": "First"}),
        (
            {"CHUNK_BATCH_SIZE": 1, "ENABLE_CHUNK_BATCHING": False},
            {"chunk_batch_size": 1, "enable_chunk_batching": False},
        ),
    ],
)
def test_transformers_recognizer_load_transformer_resolves_keywords(keywords, changed):
    # A recognizer with a pipeline and no path stops at the cache miss, after configuring.
    recognizer = TransformersRecognizer(pipeline=object())
    with pytest.raises(ValueError, match="^model_path must be set before loading the pipeline$"):
        recognizer.load_transformer(**keywords)
    assert {name: getattr(recognizer, name) for name in DEFAULTS} == {**DEFAULTS, **changed}
    assert recognizer.model_path is None
    assert recognizer.optimum_manager is not None and recognizer.is_loaded is False


AGGREGATIONS = "one of 'simple', 'first', 'average' or 'max'"


@pytest.mark.parametrize(
    "keyword, value, message",
    [
        ("CHUNK_BATCH_SIZE", 0, "CHUNK_BATCH_SIZE must be greater than 0"),
        ("CHUNK_BATCH_SIZE", -1, "CHUNK_BATCH_SIZE must be greater than 0"),
        ("CHUNK_BATCH_SIZE", 8.0, "CHUNK_BATCH_SIZE must be an int greater than 0 (got 8.0)"),
        ("CHUNK_BATCH_SIZE", 0.5, "CHUNK_BATCH_SIZE must be an int greater than 0 (got 0.5)"),
        ("CHUNK_BATCH_SIZE", True, "CHUNK_BATCH_SIZE must be an int greater than 0 (got True)"),
        ("CHUNK_BATCH_SIZE", None, "CHUNK_BATCH_SIZE must be an int greater than 0 (got None)"),
        ("SUB_WORD_AGGREGATION", None, f"SUB_WORD_AGGREGATION must be {AGGREGATIONS} (got None)"),
        (
            "SUB_WORD_AGGREGATION",
            "none",
            f"SUB_WORD_AGGREGATION must be {AGGREGATIONS} (got 'none')",
        ),
        (
            "SUB_WORD_AGGREGATION",
            "NONE",
            f"SUB_WORD_AGGREGATION must be {AGGREGATIONS} (got 'NONE')",
        ),
        ("SUB_WORD_AGGREGATION", "sum", f"SUB_WORD_AGGREGATION must be {AGGREGATIONS} (got 'sum')"),
    ],
)
def test_transformers_recognizer_rejects_settings_that_never_work(keyword, value, message):
    recognizer = TransformersRecognizer(model_path="unused")
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        recognizer.load_transformer(**{keyword: value})
    # The rejected value is kept, and nothing was set up.
    field = {
        "CHUNK_BATCH_SIZE": "chunk_batch_size",
        "SUB_WORD_AGGREGATION": "aggregation_mechanism",
    }
    assert getattr(recognizer, field[keyword]) is value
    assert recognizer.optimum_manager is None and recognizer.is_loaded is False


def test_transformers_recognizer_default_model_path(caplog):
    recognizer = TransformersRecognizer()
    with caplog.at_level(logging.INFO, logger=MODULE), pytest.raises(OSError):
        recognizer.load_transformer(**RANTU_BERT_CONFIGURATION)  # nothing can be downloaded
    assert recognizer.model_path == "rantu/DoveZaze-ner-v1.3"
    assert recognizer.name == "Transformers model None"
    assert (
        "Both 'model' and 'model_path' arguments are None. Using default "
        "model_path=rantu/DoveZaze-ner-v1.3"
    ) in caplog.messages
    assert TransformersRecognizer._MODEL_CACHE == {}


def test_transformers_recognizer_load_caps_the_window_at_the_model(loaded, caplog):
    with caplog.at_level(logging.DEBUG):
        recognizer = loaded()
    assert recognizer.is_loaded
    # CHUNK_SIZE 8192 never raises the 64-position model's limit.
    assert recognizer.chunk_length == 8192
    assert recognizer.tokenizer.model_max_length == 64
    assert recognizer.tokenizer.truncation_side == "right"
    assert recognizer.text_chunker.get_max_chunk_tokens() == 64
    path = recognizer.model_path
    optimizations = recognizer.get_pipeline_info()["optimizations"]
    assert [r.getMessage() for r in caplog.records if r.name == MODULE] == [
        "Initialized pipeline manager with backend: transformers",
        "Loading model components for the first time: " + path,
        "Pipeline created with backend: transformers",
        "Device: -1",
        f"Optimizations: {optimizations}",
        "Cached model components for " + path,
    ]
    assert ("root", "Initializing NER pipeline using " + path + " path") in [
        (r.name, r.getMessage()) for r in caplog.records
    ]


def test_transformers_recognizer_cache_shares_identical_configurations(loaded, caplog):
    first = loaded()
    with caplog.at_level(logging.INFO, logger=MODULE):
        second = loaded()
    path = first.model_path
    assert [m for m in caplog.messages if "model components" in m] == [
        "Loading cached model components for " + path,
        "Successfully loaded cached model components for " + path,
    ]
    for name in ("tokenizer", "pipeline", "optimum_manager", "_tokenizer_lock", "model"):
        assert getattr(first, name) is getattr(second, name)
    assert first.text_chunker is not second.text_chunker
    assert first.get_pipeline_info() == second.get_pipeline_info()
    # Wrapped once, with the shared lock.
    assert first.tokenizer.encode.__qualname__.endswith("<locals>.locked")
    assert len(TransformersRecognizer._MODEL_CACHE) == 1


@pytest.mark.parametrize(
    "overrides",
    [
        {"SUB_WORD_AGGREGATION": "first"},
        {"LABELS_TO_IGNORE": ["O", "PER"]},
        {"CHUNK_SIZE": 32},
        {"OPTIMUM_DEVICE": "cpu"},
    ],
)
def test_transformers_recognizer_cache_keeps_other_configurations_apart(loaded, overrides):
    first = loaded()
    second = loaded(**overrides)
    assert second.pipeline is not first.pipeline
    assert second.tokenizer is not first.tokenizer
    assert len(TransformersRecognizer._MODEL_CACHE) == 2
    text = "Budi Santoso tinggal di Jakarta."
    limit = min(overrides.get("CHUNK_SIZE", 64), 64)
    assert second.tokenizer.model_max_length == limit
    assert first.tokenizer.model_max_length == 64
    found = {r.entity_type for r in second.analyze(text, ENTITIES)}
    assert found == ({"LOCATION"} if "LABELS_TO_IGNORE" in overrides else {"PERSON", "LOCATION"})


@pytest.mark.parametrize(
    "keyword, value",
    [
        ("CHUNK_SIZE", 1),
        ("CHUNK_SIZE", 2),
        ("CHUNK_BATCH_SIZE", 0.5),
        ("SUB_WORD_AGGREGATION", "none"),
    ],
)
def test_transformers_recognizer_rejected_load_keeps_the_earlier_one(loaded, keyword, value):
    recognizer = loaded()
    kept = {n: getattr(recognizer, n) for n in ("pipeline", "text_chunker", "tokenizer", "model")}
    with pytest.raises(ValueError, match=f"^{keyword} must be "):
        loaded.into(recognizer, **{keyword: value})
    assert all(getattr(recognizer, name) is value for name, value in kept.items())
    assert len(TransformersRecognizer._MODEL_CACHE) == 1
    text = "Budi Santoso tinggal di Jakarta."
    assert rows(recognizer.analyze(text, ENTITIES), text) == expected_rows(
        text, {"Budi Santoso": "PERSON", "Jakarta": "LOCATION"}
    )


@pytest.mark.parametrize("size", [1, 2, 3])
def test_transformers_recognizer_chunk_size_leaves_room_for_a_word(loaded, size):
    # The tiny BERT adds [CLS] and [SEP] to every window.
    if size <= 2:
        message = (
            "CHUNK_SIZE must be greater than 2, the special tokens the model adds to every "
            f"window, or None for the model's own length (got {size})"
        )
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
            loaded(CHUNK_SIZE=size)
        assert TransformersRecognizer._MODEL_CACHE == {}
        return
    # One word per window still finds every name.
    text = "Siti tinggal di Jakarta."
    assert rows(loaded(CHUNK_SIZE=size).analyze(text, ENTITIES), text) == expected_rows(
        text, {"Siti": "PERSON", "Jakarta": "LOCATION"}
    )


# --- loads on several threads ------------------------------------------------------------------


def test_transformers_recognizer_cache_hit_does_not_wait_for_another_load(loaded):
    loaded()
    taken, release = threading.Event(), threading.Event()

    def hold():  # another model's load, on another thread
        with backends._model_load_lock:
            taken.set()
            release.wait(60)

    done = []

    def load(**overrides):
        loaded(**overrides)
        done.append(overrides)

    holder = threading.Thread(target=hold)
    holder.start()
    taken.wait(10)
    hit = threading.Thread(target=load)
    miss = threading.Thread(target=load, kwargs={"CHUNK_SIZE": 32})
    try:
        hit.start()
        miss.start()
        hit.join(10)
        assert done == [{}]
        assert miss.is_alive()  # a load of its own waits for its turn
    finally:
        release.set()
        holder.join()
    miss.join(60)
    assert done == [{}, {"CHUNK_SIZE": 32}]


def load_on_threads(recognizers, keywords):
    """Starts every `load_transformer` at once (a barrier) and returns the errors."""
    barrier = threading.Barrier(len(recognizers))
    errors = []

    def load(recognizer, extra):
        barrier.wait()
        try:
            recognizer.load_transformer(**{**RANTU_BERT_CONFIGURATION, **extra})
        except Exception as e:  # noqa: BLE001 - reported by the caller
            errors.append(e)

    threads = [
        threading.Thread(target=load, args=pair) for pair in zip(recognizers, keywords, strict=True)
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return errors


@pytest.mark.parametrize(
    "backends",
    [
        ["transformers"] * 6,
        ["onnx"] * 3,
        ["openvino"] * 2,
        ["transformers", "onnx", "openvino", "transformers"],
    ],
    ids=["pytorch", "onnx", "openvino", "mixed"],
)
def test_transformers_recognizer_concurrent_loads_take_turns(
    build_tiny_model, torch_module_state, backends
):
    # Loads of different models at the same moment: each one's model must get its weights.
    recognizers = [TransformersRecognizer(model_path=build_tiny_model(WORDS)) for _ in backends]
    errors = load_on_threads(recognizers, [{"OPTIMUM_BACKEND": b} for b in backends])
    assert errors == []
    import torch

    swapped = torch.nn.Module.register_parameter, torch.nn.Module.register_buffer
    assert swapped == torch_module_state
    text = "Budi Santoso tinggal di Jakarta."
    expected = expected_rows(text, {"Budi Santoso": "PERSON", "Jakarta": "LOCATION"})
    for recognizer, backend in zip(recognizers, backends, strict=True):
        assert recognizer.get_pipeline_info()["backend"] == backend
        assert rows(recognizer.analyze(text, ENTITIES), text) == expected
    cached = [e["pipeline"] for e in TransformersRecognizer._MODEL_CACHE.values()]
    assert sorted(map(id, cached)) == sorted(id(r.pipeline) for r in recognizers)


def test_transformers_recognizer_concurrent_loads_of_one_configuration_load_once(
    model_path, caplog, torch_module_state
):
    recognizers = [TransformersRecognizer(model_path=model_path) for _ in range(4)]
    with caplog.at_level(logging.INFO, logger=MODULE):
        errors = load_on_threads(recognizers, [{"OPTIMUM_BACKEND": "transformers"}] * 4)
    assert errors == []
    assert caplog.messages.count("Loading model components for the first time: " + model_path) == 1
    assert len({id(r.pipeline) for r in recognizers}) == 1
    assert len({id(r._tokenizer_lock) for r in recognizers}) == 1


class InterruptedRelease:
    """The model load lock, re-entrant, whose last release is interrupted."""

    def __init__(self):
        self.lock, self.depth = threading.RLock(), 0

    def acquire(self):
        self.lock.acquire()
        self.depth += 1

    def release(self):
        self.depth -= 1
        self.lock.release()
        if self.depth == 0:
            raise KeyboardInterrupt


def load_and_find(model_path):
    """Run in the workers of a fork pool: a load (a cache hit where the parent loaded the
    model) and an analysis."""
    recognizer = TransformersRecognizer(model_path=model_path)
    recognizer.load_transformer(**{**RANTU_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "transformers"})
    text = "Budi tinggal di Jakarta."
    return rows(recognizer.analyze(text, ENTITIES), text)


@pytest.mark.parametrize("held", ["model load lock", "tokenizer lock"])
def test_transformers_recognizer_fork_pool_while_a_lock_is_held(
    loaded, model_path, build_tiny_model, held
):
    # The parent has run its model, and another thread is loading one (in the middle of
    # transformers' build, with torch's parameter registration swapped for the meta device),
    # or holds the shared tokenizer's lock, when the pool forks. The workers load a model of
    # their own, or take the parent's from the cache.
    from transformers.integrations.accelerate import init_empty_weights

    recognizer = loaded()
    assert len(recognizer.analyze("Budi tinggal di Jakarta. " * 40, ENTITIES)) == 80
    if held == "model load lock":
        lock, model_path = backends._model_load_lock, build_tiny_model(WORDS)
        building = init_empty_weights()
    else:
        lock, building = recognizer._tokenizer_lock, contextlib.nullcontext()
    taken, release = threading.Event(), threading.Event()

    def hold():
        with lock, building:
            taken.set()
            release.wait(60)

    holder = threading.Thread(target=hold)
    holder.start()
    taken.wait(10)
    try:
        with multiprocessing.get_context("fork").Pool(2) as pool:
            answers = [pool.apply_async(load_and_find, (model_path,)) for _ in range(2)]
            found = [answer.get(timeout=60) for answer in answers]
    finally:
        release.set()
        holder.join()
    assert found == [[("PERSON", "Budi", 0, SCORE), ("LOCATION", "Jakarta", 16, SCORE)]] * 2


def test_transformers_recognizer_forked_child_keeps_torch_threads_where_no_model_ran(run_python):
    # Only a child of a process whose model has run is kept off the parent's OpenMP threads.
    result = run_python(
        """
        import os, torch
        import mivo_privacy.pii_detector.recognizer.pipeline_backends
        torch.set_num_threads(3)
        read_end, write_end = os.pipe()
        if os.fork() == 0:
            os.write(write_end, str(torch.get_num_threads()).encode())
            os._exit(0)
        os.close(write_end)
        print(os.read(read_end, 16).decode())
        """
    )
    assert result.stdout.strip() == "3", result.stderr


def test_transformers_recognizer_fork_from_inside_the_load_lock(model_path):
    # The forking thread goes on in the child: the block it forked in ends there as well.
    def leave_the_block_then_load():
        backends._model_load_lock.release()
        return load_and_find(model_path)

    with backends._model_load_lock:
        found = in_forked_child(leave_the_block_then_load, timeout=60)
    assert found == [("PERSON", "Budi", 0, SCORE), ("LOCATION", "Jakarta", 16, SCORE)]


def test_transformers_recognizer_error_releasing_the_load_lock_reaches_the_caller(
    loaded, monkeypatch
):
    from mivo_privacy.pii_detector.recognizer import pipeline_backends

    loaded()  # the backends' capabilities, read once, under the lock as well
    monkeypatch.setattr(TransformersRecognizer, "_MODEL_CACHE", {})
    lock = InterruptedRelease()
    monkeypatch.setattr(pipeline_backends, "_model_load_lock", lock)
    with pytest.raises(KeyboardInterrupt):
        loaded()
    assert lock.depth == 0 and lock.lock.acquire(blocking=False)


def broken_model(build):
    """A model folder whose tokenizer loads and whose weights do not."""
    path = build(WORDS)
    with open(f"{path}/model.safetensors", "wb") as weights:
        weights.write(b"not a safetensors file")
    return path


@pytest.mark.parametrize("backend", ["transformers", "onnx", "openvino"])
def test_transformers_recognizer_failed_load_is_not_cached(build_tiny_model, model_path, backend):
    recognizer = TransformersRecognizer(model_path=broken_model(build_tiny_model))
    # Every backend's chain ends in the plain PyTorch load, whose error reaches the caller.
    with pytest.raises(Exception, match="deserializing header"):
        recognizer.load_transformer(**{**RANTU_BERT_CONFIGURATION, "OPTIMUM_BACKEND": backend})
    assert TransformersRecognizer._MODEL_CACHE == {} and recognizer.is_loaded is False
    # The lock was left: a load of a sound model on another thread goes through.
    other = TransformersRecognizer(model_path=model_path)
    assert load_on_threads([other], [{"OPTIMUM_BACKEND": backend}]) == []
    assert other.is_loaded and len(TransformersRecognizer._MODEL_CACHE) == 1


def test_transformers_recognizer_load_without_weights_is_a_failure(model_path, torch_module_state):
    # What a process looks like while (or after) something else swapped torch's module state:
    # models are built on the meta device and have no weights.
    from transformers.integrations.accelerate import init_empty_weights

    recognizer = TransformersRecognizer(model_path=model_path)
    keywords = {**RANTU_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "transformers"}
    with init_empty_weights(), pytest.raises(RuntimeError, match="meta device"):
        recognizer.load_transformer(**keywords)
    assert TransformersRecognizer._MODEL_CACHE == {} and recognizer.is_loaded is False
    assert recognizer.pipeline is None and recognizer.model is None
    recognizer.load_transformer(**keywords)
    assert recognizer.analyze("Alice di Paris", ENTITIES) != []


def test_transformers_recognizer_load_after_torch_was_left_patched(model_path, torch_module_state):
    # Two of transformers' model builds that overlap on two threads (outside this package)
    # restore each other's swap: the first build's replacement stays for good.
    from transformers.integrations.accelerate import init_empty_weights

    first, second = init_empty_weights(), init_empty_weights()
    first.__enter__()
    second.__enter__()
    first.__exit__(None, None, None)
    second.__exit__(None, None, None)
    recognizer = TransformersRecognizer(model_path=model_path)
    keywords = {**RANTU_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "transformers"}
    for _ in range(2):
        with pytest.raises(RuntimeError) as error:
            recognizer.load_transformer(**keywords)
        message = str(error.value)
        assert message.startswith(f"The model at {model_path} was loaded without its weights")
        assert (
            "torch.nn.Module.register_parameter is replaced by transformers.integrations."
            "accelerate.init_on_device.<locals>.register_empty_parameter in this process"
        ) in message
        assert message.endswith("Restart the process.")
        assert TransformersRecognizer._MODEL_CACHE == {}


# --- analysis ----------------------------------------------------------------------------------


def test_transformers_recognizer_analyze_short_text(loaded):
    recognizer = loaded()
    text = "Budi Santoso tinggal di Jakarta, kerja di Telkom. NIK 3171, bukan xyz."
    results = recognizer.analyze(text, ENTITIES)
    assert rows(results, text) == [
        ("PERSON", "Budi Santoso", 0, SCORE),
        ("LOCATION", "Jakarta", 24, SCORE),
        ("ORGANIZATION", "Telkom", 42, SCORE),
        # An unmapped label comes back as is; the ID score is halved.
        ("ID", "3171", 54, round(expected_score(len(label_list(WORDS))) * 0.5, 2)),
    ]
    explanation = results[0].analysis_explanation
    assert explanation.recognizer == "TransformersRecognizer"
    assert explanation.original_score == SCORE
    assert explanation.pattern == "budi santoso"
    assert explanation.textual_explanation == (
        "Identified as PERSON by the rantu/DoveZaze-ner-v1.3 NER model"
    )
    assert recognizer.analyze(text, []) == []
    assert [r.entity_type for r in recognizer.analyze(text, ["LOCATION"])] == ["LOCATION"]


def test_transformers_recognizer_in_the_analyzer_engine(loaded, analyzer_for):
    recognizer = loaded()
    engine = analyzer_for(recognizer)
    text = "Kemarin Siti bertemu Alice di Bandung."
    results = engine.analyze(text, language="id", entities=["PERSON", "LOCATION"])
    assert sorted((r.entity_type, text[r.start : r.end], r.score) for r in results) == [
        ("LOCATION", "Bandung", SCORE),
        ("PERSON", "Alice", SCORE),
        ("PERSON", "Siti", SCORE),
    ]


LONG_NAMES = {"Budi Santoso": "PERSON", "Jakarta": "LOCATION", "Telkom": "ORGANIZATION"}
SEPARATORS = [" ", "  ", "\n\n", " \t", "\n   "]


def long_text(sentences=40, leading="  "):
    parts = []
    for i in range(sentences):
        filler = " ".join(f"kata{i}x{j}" for j in range(i % 7 + 3))
        parts.append(f"{filler} Budi Santoso ke Jakarta {filler} Telkom.")
    text = leading
    for i, sentence in enumerate(parts):
        text += sentence + SEPARATORS[i % len(SEPARATORS)]
    return text


@pytest.mark.parametrize("batching", [True, False])
@pytest.mark.parametrize("text", [long_text(), long_text(leading="").replace(".", "")])
def test_transformers_recognizer_long_text_finds_every_entity(loaded, batching, text):
    recognizer = loaded(ENABLE_CHUNK_BATCHING=batching, CHUNK_BATCH_SIZE=3)
    assert len(recognizer.tokenizer.encode(text)) > 400
    got = sorted(rows(recognizer.analyze(text, ENTITIES), text), key=lambda r: r[2])
    assert got == expected_rows(text, LONG_NAMES)
    assert recognizer.tokenizer.model_max_length == 64


PEOPLE = [
    ("Budi", "Jakarta", "Telkom"),
    ("Siti", "Bandung", "Pertamina"),
    ("Alice", "Paris", "Acme"),
]
RUN_NAMES = {
    name: entity
    for row in PEOPLE
    for name, entity in zip(row, ["PERSON", "LOCATION", "ORGANIZATION"], strict=True)
}


def minified_json(count):
    """`count` rows of people without a blank anywhere; the last row is Alice's when `count` is
    a multiple of 3."""
    rows = [
        dict(zip(["id", "nama", "kota", "kantor"], [i, *PEOPLE[i % 3]], strict=True))
        for i in range(count)
    ]
    return json.dumps(rows, separators=(",", ":"))


# Words of hundreds of tokens, where a 64-position model sees a few dozen at once.
LONG_WORDS = {
    "json": minified_json(30),
    "list": ",".join([name for row in PEOPLE for name in row] * 15),
    "url": "https://contoh.id/cari?"
    + "&".join(f"nama{i}={n}&kota{i}={k}&kantor{i}={o}" for i, (n, k, o) in enumerate(PEOPLE * 8)),
    "csv": ",".join(f'"{i}","{n}","{k}","{o}"' for i, (n, k, o) in enumerate(PEOPLE * 8)),
    "dots": "Budi pergi " + "." * 100 + "Alice" + "." * 100 + " ke Jakarta",
    # A sentence over the limit sends the text to words, which cut the long one.
    "sentences": "Siti tinggal di Bandung. " + minified_json(12) + " Budi kerja di Telkom.",
}


@pytest.mark.parametrize("batching", [True, False])
@pytest.mark.parametrize("text", LONG_WORDS.values(), ids=LONG_WORDS.keys())
def test_transformers_recognizer_word_longer_than_the_model(loaded, batching, text):
    recognizer = loaded(ENABLE_CHUNK_BATCHING=batching, CHUNK_BATCH_SIZE=3)
    assert max(len(recognizer.tokenizer.encode(word)) for word in text.split()) > 100
    # Every name of the long word is found, once, at its own place.
    got = sorted(rows(recognizer.analyze(text, ENTITIES), text), key=lambda r: r[2])
    assert got == expected_rows(text, RUN_NAMES)


def test_transformers_recognizer_name_across_a_cut_comes_out_whole(build_tiny_model):
    # A name of four word pieces and no punctuation, and windows of 8 tokens: as it moves along
    # a minified JSON row, some cut falls inside it.
    pieces = {"sri": "B-PER", "##wah": "I-PER", "##yu": "I-PER", "##ni": "I-PER"}
    recognizer = TransformersRecognizer(model_path=build_tiny_model({**WORDS, **pieces}))
    recognizer.load_transformer(
        **{**RANTU_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "transformers", "CHUNK_SIZE": 10}
    )
    name = "Sriwahyuni"
    assert recognizer.tokenizer.tokenize(name) == list(pieces)
    straddled = 0
    for shift in range(10):
        text = json.dumps([1] * shift + [name] + [2] * 20, separators=(",", ":"))
        start = text.index(name)
        windows = recognizer.text_chunker.split_text(text)
        straddled += any(start < end < start + len(name) for _, end in windows)
        got = rows(recognizer.analyze(text, ENTITIES), text)
        assert got == [("PERSON", name, start, SCORE)], shift
    assert straddled


def test_transformers_recognizer_anonymizer_leaves_no_name_of_a_long_word(
    loaded, nlp_configuration
):
    from mivo_privacy.pii_detector import TextAnalyzer, TextAnonymizer

    analyzer = TextAnalyzer(additional_recognizers=[loaded()], nlp_configuration=nlp_configuration)
    anonymizer = TextAnonymizer(analyzer)
    text = minified_json(30)
    anonymized = anonymizer.anonymize(text, entities=list(set(RUN_NAMES.values())))
    # Down to the last row's Alice and Paris.
    assert re.findall(rf"\b(?:{'|'.join(RUN_NAMES)})\b", anonymized) == []
    assert anonymizer.deanonymize(anonymized) == text


# What surrogateescape decoding leaves of bytes that are not UTF-8 (0xff, 0x80).
S, S2 = "\udcff", "\udc80"
LONE_SURROGATES = {
    "before": (f"{S} Budi tinggal di Jakarta", ["Budi", "Jakarta"]),
    "glued": (f"{S}Budi{S} ke Jakarta {S}", ["Budi", "Jakarta"]),
    "inside": (f"Bu{S}di tinggal di Jakarta", [f"Bu{S}di", "Jakarta"]),
    "after": (f"Budi tinggal di Jakarta{S}", ["Budi", "Jakarta"]),
    "several": (
        f"{S}{S} Siti {S}{S2} ke Paris{S}, kerja di {S}Telkom",
        ["Siti", "Paris", "Telkom"],
    ),
    "wide": (f"\U0001f600 Budi {S} di Jakarta", ["Budi", "Jakarta"]),
    "only": (S * 5, []),
}


@pytest.mark.parametrize("text, names", LONE_SURROGATES.values(), ids=LONE_SURROGATES.keys())
def test_transformers_recognizer_reads_a_lone_surrogate_as_a_replacement_character(
    loaded, text, names
):
    recognizer = loaded()
    got = rows(recognizer.analyze(text, ENTITIES), text)
    assert [name for _, name, _, _ in got] == names
    # Offsets into the given text, exactly where the model's reading of U+FFFD puts them.
    replaced = re.sub("[\ud800-\udfff]", "\ufffd", text)
    assert [r[2:] for r in got] == [
        r[2:] for r in rows(recognizer.analyze(replaced, ENTITIES), replaced)
    ]


@pytest.mark.parametrize("batching", [True, False])
def test_transformers_recognizer_long_text_with_lone_surrogates(loaded, batching):
    recognizer = loaded(ENABLE_CHUNK_BATCHING=batching, CHUNK_BATCH_SIZE=3)
    text = long_text(sentences=12).replace(" ke ", f" {S}ke{S2} ").replace(".", f".{S}")
    assert recognizer.text_chunker.should_chunk(text)
    windows = recognizer.text_chunker.split_text(text)
    assert len(windows) > 1 and all(0 <= a < b <= len(text) for a, b in windows)
    got = sorted(rows(recognizer.analyze(text, ENTITIES), text), key=lambda r: r[2])
    assert got == expected_rows(text, LONG_NAMES)


def test_transformers_recognizer_lone_surrogate_in_the_text_analyzer(loaded, nlp_configuration):
    from mivo_privacy.pii_detector import TextAnalyzer

    analyzer = TextAnalyzer(additional_recognizers=[loaded()], nlp_configuration=nlp_configuration)
    text = f"Budi{S} tinggal di Jakarta, surel {S}surat@contoh.co.id{S2}"
    results = analyzer.analyze(
        text, language="id", entities=["PERSON", "LOCATION", "EMAIL_ADDRESS"]
    )
    assert sorted((r.entity_type, text[r.start : r.end]) for r in results) == [
        ("EMAIL_ADDRESS", "surat@contoh.co.id"),
        ("LOCATION", "Jakarta"),
        ("PERSON", "Budi"),
    ]


def test_transformers_recognizer_serves_several_threads(loaded):
    recognizer = loaded(CHUNK_BATCH_SIZE=2)
    # The long word's cuts ask the tokenizer for offsets as well.
    texts = [long_text(sentences=n) for n in (6, 9, 12)] + [LONG_WORDS["json"]]
    expected = [rows(recognizer.analyze(t, ENTITIES), t) for t in texts]
    got, errors = {}, []

    def work(i):
        text = texts[i % len(texts)]
        try:
            for _ in range(3):
                got[i] = rows(recognizer.analyze(text, ENTITIES), text)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert all(got[i] == expected[i % len(texts)] for i in range(8))


@pytest.mark.parametrize("backend", ["onnx", "openvino"])
def test_transformers_recognizer_accelerated_backends_agree(loaded, backend):
    text = long_text(sentences=12)
    recognizer = loaded(OPTIMUM_BACKEND=backend)
    assert recognizer.get_pipeline_info()["backend"] == backend
    # Only OpenVINO serialises its pipeline calls.
    assert (recognizer._pipeline_lock is not None) is (backend == "openvino")
    assert recognizer.tokenizer.model_max_length == 64
    got = sorted(rows(recognizer.analyze(text, ENTITIES), text), key=lambda r: r[2])
    assert got == expected_rows(text, LONG_NAMES)


def test_transformers_recognizer_batches_windows(loaded):
    # Sentences of 40 tokens: no two fit one 64-token window, so 20 sentences are 20 windows.
    sentence = " ".join(["kata"] * 36) + " Budi."
    text = " ".join([sentence] * 20)
    recognizer = loaded(CHUNK_BATCH_SIZE=8)
    recognizer.pipeline = spy = SpyPipeline(recognizer.pipeline)
    results = recognizer.analyze(text, ENTITIES)
    assert [(len(inputs), kwargs) for inputs, kwargs in spy.calls] == [
        (8, {"batch_size": 8}),
        (8, {"batch_size": 8}),
        (4, {"batch_size": 4}),
    ]
    assert len(results) == 20
    recognizer.enable_chunk_batching = False
    spy.calls.clear()
    assert len(recognizer.analyze(text, ENTITIES)) == 20
    assert len(spy.calls) == 20
    assert all(isinstance(inputs, str) and kwargs == {} for inputs, kwargs in spy.calls)


@pytest.mark.parametrize("size", [2**62, 2**70])
def test_transformers_recognizer_huge_batch_size_is_one_batch_of_the_windows(loaded, size):
    sentence = " ".join(["kata"] * 36) + " Budi."
    text = " ".join([sentence] * 20)
    recognizer = loaded(CHUNK_BATCH_SIZE=size)
    assert recognizer.chunk_batch_size == size
    recognizer.pipeline = spy = SpyPipeline(recognizer.pipeline)
    assert len(recognizer.analyze(text, ENTITIES)) == 20
    assert [(len(inputs), kwargs) for inputs, kwargs in spy.calls] == [(20, {"batch_size": 20})]


@pytest.mark.parametrize("size", [0, -1, 2**70])
def test_transformers_recognizer_batch_size_after_a_rejected_load(loaded, size):
    recognizer = loaded(CHUNK_BATCH_SIZE=2)
    pipeline, chunker = recognizer.pipeline, recognizer.text_chunker
    keywords = {**RANTU_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "transformers"}
    if size > 0:
        recognizer.chunk_batch_size = size
    else:
        with pytest.raises(ValueError, match="^CHUNK_BATCH_SIZE must be greater than 0$"):
            recognizer.load_transformer(**{**keywords, "CHUNK_BATCH_SIZE": size})
    # The rejected size is kept, and so are the earlier load's pipeline and chunker.
    assert recognizer.chunk_batch_size == size
    assert recognizer.pipeline is pipeline and recognizer.text_chunker is chunker
    recognizer.pipeline = spy = SpyPipeline(pipeline)
    batches = []

    def predict_batch(texts, batch_size=None):
        batches.append(len(texts))
        if len(batches) > 100:
            raise AssertionError("the batches make no progress")
        return [[] for _ in texts]

    recognizer._predicts_with_pipeline_batch = predict_batch
    text = long_text(sentences=6)
    windows = chunker.split_text(text)
    if size > 0:
        # More than there are windows: one batch of them all.
        assert recognizer.analyze(text, ENTITIES) == [] and batches == [len(windows)]
        return
    with pytest.raises(ValueError, match="^CHUNK_BATCH_SIZE must be greater than 0$"):
        recognizer.analyze(text, ENTITIES)
    assert batches == [] and spy.calls == []
    # One window per call needs no batch size.
    recognizer.enable_chunk_batching = False
    assert len(recognizer.analyze(text, ENTITIES)) == 18 and len(spy.calls) == len(windows)


def test_transformers_recognizer_short_text_is_one_pipeline_call(loaded):
    recognizer = loaded()
    recognizer.pipeline = spy = SpyPipeline(recognizer.pipeline)
    recognizer.analyze("Alice di Paris", ENTITIES)
    assert spy.calls == [("Alice di Paris", {})]


@pytest.mark.parametrize(
    "text, batch_size, expected",
    [
        ("one", 4, ("one", {})),
        (["a", "b"], None, (["a", "b"], {})),
        (["a", "b"], 2, (["a", "b"], {"batch_size": 2})),
        (["a", "b"], 2**62, (["a", "b"], {"batch_size": 2})),
        (["a", "b", "c"], 2, (["a", "b", "c"], {"batch_size": 2})),
    ],
)
def test_transformers_recognizer_call_pipeline_arguments(text, batch_size, expected):
    recognizer = TransformersRecognizer()
    calls = []
    recognizer.pipeline = lambda inputs, **kwargs: calls.append((inputs, kwargs)) or "out"
    assert recognizer._call_pipeline(text, batch_size=batch_size) == "out"
    assert calls == [expected]


class Manager:
    def __init__(self, backend):
        self.backend = backend


@pytest.mark.parametrize("backend, serialised", [("openvino", True), ("transformers", False)])
def test_transformers_recognizer_pipeline_lock_only_for_openvino(backend, serialised):
    recognizer = TransformersRecognizer()
    recognizer.optimum_manager = Manager(backend)
    recognizer._pipeline_lock = threading.RLock()
    active, peak = [0], [0]
    guard = threading.Lock()

    def pipeline(text):
        with guard:
            active[0] += 1
            peak[0] = max(peak[0], active[0])
        time.sleep(0.05)
        with guard:
            active[0] -= 1
        if text == "boom":
            raise RuntimeError("boom")
        return []

    recognizer.pipeline = pipeline
    threads = [threading.Thread(target=recognizer._call_pipeline, args=("x",)) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert (peak[0] == 1) is serialised
    with pytest.raises(RuntimeError):
        recognizer._call_pipeline("boom")
    # The lock was left on the way out.
    assert recognizer._pipeline_lock.acquire(blocking=False)
    recognizer._pipeline_lock.release()


class Tokenizer:
    def __init__(self, lock_probe=None):
        self.lock_probe = lock_probe

    def encode(self, text):
        if text == "fail":
            raise ValueError("fail")
        return self.tokenize(text)

    def tokenize(self, text):
        return text.split()

    decode = "not callable"


def test_transformers_recognizer_wraps_tokenizer_methods_once():
    recognizer = TransformersRecognizer()
    recognizer.tokenizer = tokenizer = Tokenizer()
    other = Tokenizer()
    recognizer._ensure_tokenizer_thread_safe()
    wrapped = tokenizer.encode
    assert wrapped._mivo_privacy_locked is True and tokenizer.tokenize._mivo_privacy_locked
    assert tokenizer.decode == "not callable"
    assert not hasattr(other.encode, "_mivo_privacy_locked")
    recognizer._ensure_tokenizer_thread_safe()
    TransformersRecognizer._wrap_method_with_lock(tokenizer, "encode", threading.RLock())
    assert tokenizer.encode is wrapped
    # Re-entrant: encode calls the wrapped tokenize on the same thread.
    assert tokenizer.encode("a b") == ["a", "b"]
    with pytest.raises(ValueError):
        tokenizer.encode("fail")
    lock = recognizer._tokenizer_lock
    holder = threading.Thread(target=lambda: lock.acquire(blocking=False) and lock.release())
    holder.start()
    holder.join()
    assert lock.acquire(blocking=False)
    lock.release()


# --- post-processing ---------------------------------------------------------------------------


def span(group, start, end, score=0.5, word=None):
    return {
        "entity_group": group,
        "score": score,
        "word": word or f"w{start}",
        "start": start,
        "end": end,
    }


@pytest.mark.parametrize(
    "spans, merged",
    [
        ([], []),
        (
            [span("PER", 0, 3, 0.7, "Bud"), span("PER", 3, 8, 0.9, "i San")],
            [span("PER", 0, 8, 0.9, "Budi San")],
        ),
        (
            [span("PER", 0, 1, 0.2, "a"), span("PER", 1, 2, 0.9, "b"), span("PER", 2, 3, 0.4, "c")],
            [span("PER", 0, 3, 0.9, "abc")],
        ),
        ([span("PER", 0, 3), span("LOC", 3, 5)], [span("PER", 0, 3), span("LOC", 3, 5)]),
        ([span("PER", 0, 4), span("PER", 5, 9)], [span("PER", 0, 4), span("PER", 5, 9)]),
        ([span("PER", 5, 9), span("PER", 0, 5)], [span("PER", 5, 9), span("PER", 0, 5)]),
        # Offsets past 2**63 stay themselves: these two do not touch.
        (
            [span("PER", 0, 2**64, word="a"), span("PER", 2**65, 2**66, word="b")],
            [span("PER", 0, 2**64, word="a"), span("PER", 2**65, 2**66, word="b")],
        ),
        (
            [span("PER", 0, 2**64, 0.2, "a"), span("PER", 2**64, 2**65, 0.3, "b")],
            [span("PER", 0, 2**65, 0.3, "ab")],
        ),
    ],
)
def test_transformers_recognizer_merge_adjacent_entities(spans, merged):
    before = json.dumps(spans)
    assert TransformersRecognizer()._merge_adjacent_entities(spans) == merged
    assert json.dumps(spans) == before


@pytest.mark.parametrize(
    "text, start, end, boundaries, complete",
    [
        ("  Budi pergi", 0, 6, (2, 6), True),
        ("Budi\u00a0\u3000 x", 0, 6, (0, 4), True),
        ("   x", 0, 3, (None, None), None),
        ("Budi", -1, 2, (None, None), None),
        ("Budi", 0, 5, (None, None), None),
        ("Budi", 2, 2, (None, None), None),
        ("Budiman", 0, 4, (0, 4), False),
        ("Budi_x", 0, 4, (0, 4), False),
        ("xBudi", 1, 5, (1, 5), False),
        ("Budi-x", 0, 4, (0, 4), True),
        ("Budi, x", 0, 4, (0, 4), True),
        ("Budi", 0, 4, (0, 4), True),
        ("Ébudi", 1, 5, (1, 5), False),
        ("١Budi", 1, 5, (1, 5), False),
    ],
)
def test_transformers_recognizer_boundaries_and_whole_words(text, start, end, boundaries, complete):
    assert TransformersRecognizer._get_actual_boundaries_without_spaces(text, start, end) == (
        boundaries
    )
    if complete is None:
        return
    assert TransformersRecognizer._is_a_complete_word(text, *boundaries) is complete


def test_transformers_recognizer_complete_word_rejects_invalid_bounds():
    with pytest.raises(ValueError, match="^Invalid start or end indices$"):
        TransformersRecognizer._is_a_complete_word("abc", 1, 1)


def test_transformers_recognizer_post_process():
    text = "  Budi Santoso di Jakartaraya dan Bandung"
    budi, jakarta, bandung = text.index("Budi"), text.index("Jakarta"), text.index(" Bandung")
    raw = [
        span("PER", 0, budi + 4, 0.6, "budi"),
        span("PER", budi + 4, budi + 12, 0.8, " santoso"),
        span("LOC", jakarta, jakarta + 7, 0.9, "jakarta"),  # inside "Jakartaraya"
        span("LOC", bandung, len(text), 0.7, " bandung"),
        span("PER", len(text), len(text) + 4, 0.7, "x"),  # past the end
    ]
    out = TransformersRecognizer()._post_process_pipeline_predictions(text, raw)
    assert out == [
        span("PER", budi, budi + 12, 0.8, "budi santoso"),
        span("LOC", bandung + 1, len(text), 0.7, " bandung"),
    ]


@pytest.mark.parametrize(
    "raw, texts, expected",
    [
        ([], ["a", "b"], [[], []]),
        (None, ["a"], [[]]),
        ([span("PER", 0, 4, word="budi")], ["Budi"], [[span("PER", 0, 4, word="budi")]]),
        ([[], [span("PER", 0, 4)]], ["x", "Budi"], [[], [span("PER", 0, 4)]]),
    ],
)
def test_transformers_recognizer_batch_output_shapes(raw, texts, expected):
    recognizer = TransformersRecognizer()
    recognizer.pipeline = lambda inputs, **kwargs: raw
    assert recognizer._predicts_with_pipeline_batch(texts, batch_size=2) == expected


def test_transformers_recognizer_batch_output_must_match_texts():
    recognizer = TransformersRecognizer()
    recognizer.pipeline = lambda inputs, **kwargs: [span("PER", 0, 4)]
    with pytest.raises(ValueError, match="^Pipeline returned 1 prediction batches for 2 input"):
        recognizer._predicts_with_pipeline_batch(["Budi", "Siti"], batch_size=2)
    calls = []
    recognizer.pipeline = lambda *a, **k: calls.append(a)
    assert recognizer._predicts_with_pipeline_batch([]) == [] and calls == []


def test_transformers_recognizer_align_and_fold_duplicates(monkeypatch):
    records = [span("PER", 0, 4), span("PER", 0, 4, 0.6)]
    before = json.dumps(records)
    aligned = TransformersRecognizer._align_chunk_predictions(records, 10)
    assert [(r["start"], r["end"]) for r in aligned] == [(10, 14), (10, 14)]
    assert json.dumps(records) == before

    class Chunker:
        def should_chunk(self, text):
            return True

        def split_text(self, text):
            return [(0, 4), (5, 9), (10, 14)]

    recognizer = TransformersRecognizer()
    recognizer.text_chunker = Chunker()
    recognizer.enable_chunk_batching = False
    window_spans = {"Budi": [span("PER", 0, 4, 0.5, "budi")], "Siti": [span("PER", 0, 4, 0.5)]}

    def predict(text):
        return [dict(s) for s in window_spans.get(text, [])] * 2

    monkeypatch.setattr(recognizer, "_predicts_with_pipeline", predict)
    got = recognizer._get_ner_results_for_text("Budi Siti Budi")
    # Exact duplicates fold into their first occurrence, in window order.
    assert got == [
        span("PER", 0, 4, 0.5, "budi"),
        span("PER", 5, 9, 0.5, "w0"),
        span("PER", 10, 14, 0.5, "budi"),
    ]


def test_transformers_recognizer_joins_what_overlapping_windows_both_see(monkeypatch):
    text = "Budi Alice Siti Paris Budi"
    # The first three windows overlap (the pieces of one long word); the last overlaps none.
    windows = [(0, 10), (5, 18), (16, 21), (22, 26)]
    window_spans = {
        "Budi Alice": [span("PER", 0, 4, 0.5, "budi"), span("PER", 5, 10, 0.6, "alice")],
        "Alice Siti Pa": [
            span("PER", 0, 5, 0.9, "alice"),
            span("LOC", 0, 5, 0.4, "alice"),
            span("PER", 6, 10, 0.5, "siti"),
            span("LOC", 11, 13, 0.6, "pa"),
        ],
        "Paris": [span("LOC", 1, 5, 0.7, "aris")],
        "Budi": [span("PER", 0, 4, 0.5, "budi")],
    }

    class Chunker:
        def should_chunk(self, text):
            return True

        def split_text(self, text):
            return windows

    recognizer = TransformersRecognizer()
    recognizer.text_chunker = Chunker()
    recognizer.enable_chunk_batching = False
    monkeypatch.setattr(
        recognizer, "_predicts_with_pipeline", lambda t: [dict(s) for s in window_spans[t]]
    )
    assert recognizer._get_ner_results_for_text(text) == [
        span("PER", 0, 4, 0.5, "budi"),
        # Seen whole by two windows: once, with the higher score.
        span("PER", 5, 10, 0.9, "alice"),
        # Another label over the same characters is another finding.
        span("LOC", 5, 10, 0.4, "alice"),
        span("PER", 11, 15, 0.5, "siti"),
        # Two pieces, each cut short at a window's edge: the text's own word spans them.
        span("LOC", 16, 21, 0.7, "Paris"),
        span("PER", 22, 26, 0.5, "budi"),
    ]


@pytest.mark.parametrize(
    "spans, entities, expected, logs",
    [
        ([span("PER", 0, 4, 0.876)], ["PERSON"], [("PERSON", 0.88)], []),
        (
            [span("ID", 0, 4, 0.96)],
            ["ID"],
            [("ID", 0.48)],
            [
                "Found unrecognized label ID for w0, returning entity as is",
                "ID entity found, multiplying score by 0.5",
            ],
        ),
        ([span("GPE", 0, 4)], ["PERSON"], [], []),
        (
            [span("ORG", 0, 4)],
            ["ORGANIZATION"],
            [("ORGANIZATION", 0.5)],
            ["Found entity ORGANIZATION which is not supported by Presidio"],
        ),
        (
            [span("MISC", 0, 4)],
            ["PERSON"],
            [],
            ["Found unrecognized label MISC for w0, returning entity as is"],
        ),
    ],
)
def test_transformers_recognizer_analyze_maps_labels(spans, entities, expected, logs, caplog):
    recognizer = TransformersRecognizer(supported_entities=["PERSON", "ID"])
    recognizer.model_to_presidio_mapping = dict(
        RANTU_BERT_CONFIGURATION["MODEL_TO_PRESIDIO_MAPPING"]
    )
    recognizer.ignore_labels = ["O", "LOCATION"]
    recognizer.id_entity_name, recognizer.id_score_reduction = "ID", 0.5
    recognizer.default_explanation = "Identified as {}"
    recognizer._get_ner_results_for_text = lambda text: spans
    with caplog.at_level(logging.DEBUG, logger=MODULE):
        results = recognizer.analyze("Budi", entities)
    assert [(r.entity_type, r.score) for r in results] == expected
    assert [r.analysis_explanation.original_score for r in results] == [s for _, s in expected]
    assert caplog.messages == logs


def test_transformers_recognizer_analyze_without_explanation_template():
    recognizer = TransformersRecognizer()
    recognizer.model_to_presidio_mapping, recognizer.ignore_labels = {"PER": "PERSON"}, ["O"]
    recognizer._get_ner_results_for_text = lambda text: [span("PER", 0, 4)]
    with pytest.raises(ValueError, match="DEFAULT_EXPLANATION"):
        recognizer.analyze("Budi", ["PERSON"])


def test_transformers_recognizer_pipeline_info_before_loading():
    recognizer = TransformersRecognizer()
    info = recognizer.get_pipeline_info()
    assert info == {
        "backend": "transformers",
        "device": "cpu",
        "optimizations": dict.fromkeys(
            ["fp16", "quantization", "onnx_optimization", "mps_acceleration"], False
        ),
    }
    assert recognizer.get_pipeline_info() is not info


@pytest.mark.parametrize(
    "text, start, length, windows",
    [
        ("aaa bbb ccc", 10, 5, [(10, 13), (14, 17), (18, 21)]),
        ("abcdefgh ij", 0, 4, [(0, 8), (9, 11)]),
        ("ab   cd", 0, 3, [(0, 2), (5, 7)]),
        ("", 0, 4, []),
        # Offsets anywhere, with no overflow.
        (
            "aa bb cc",
            2**63 - 2,
            3,
            [(2**63 - 2, 2**63), (2**63 + 1, 2**63 + 3), (2**63 + 4, 2**63 + 6)],
        ),
        ("aa bb", -(2**70), 2**64, [(-(2**70), -(2**70) + 5)]),
        ("aa bb", 2**64, 2**63 - 1, [(2**64, 2**64 + 5)]),
        ("a bc", 0, -(2**63), [(0, 1), (2, 4)]),
    ],
)
def test_transformers_recognizer_split_long_text(text, start, length, windows):
    assert TransformersRecognizer.split_long_text(text, start, length) == windows


def test_transformers_recognizer_cache_key():
    assert TransformersRecognizer._generate_cache_key("a/b") == "transformers_a/b"
    assert TransformersRecognizer._generate_cache_key(None) == "transformers_None"


# --- optional libraries ------------------------------------------------------------------------

PROBE = """
import json, logging, sys
records = []
logging.getLogger().addHandler(type("H", (logging.Handler,), {
    "emit": lambda self, r: records.append([r.name, r.levelname, r.getMessage()])})())
logging.getLogger().setLevel(logging.DEBUG)
sys.modules[%r] = None
out = {}
try:
    import mivo_privacy.pii_detector.recognizer.transformers_recognizer as t
    out["flag"] = t.TRANSFORMERS_AVAILABLE
    out["names"] = [t.AutoTokenizer, t.TokenClassificationPipeline]
    r = t.TransformersRecognizer(model_path="/nowhere")
    try:
        r.load_transformer(OPTIMUM_BACKEND="transformers")
    except ImportError as e:
        out["load"] = str(e)
    out["manager"] = r.optimum_manager is not None
except ImportError as e:
    out["import"] = type(e).__name__
import mivo_privacy.pii_detector.recognizer as package
out["exported"] = "TransformersRecognizer" in package.__all__
out["records"] = [r for r in records if r[0].startswith("mivo_privacy") and r[1] != "DEBUG"
                  and "backend" not in r[2] and "Flair" not in r[2]]
print(json.dumps(out))
"""
ERR = "transformers is not installed, make sure to add extra dependencies for 'transformers'"


def test_transformers_recognizer_without_transformers(run_python):
    proc = run_python(PROBE % "transformers")
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    assert out["flag"] is False and out["names"] == [None, None]
    assert out["load"] == ERR and out["manager"] is True
    assert out["exported"] is False
    assert [MODULE, "ERROR", ERR] in out["records"]


def test_transformers_recognizer_without_torch(run_python):
    proc = run_python(PROBE % "torch")
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    assert out["import"] == "ModuleNotFoundError" or out["import"] == "ImportError"
    assert out["exported"] is False
    assert [
        "mivo_privacy.pii_detector.recognizer",
        "INFO",
        "Transformers is not installed, make sure to add extra dependencies for 'transformers'",
    ] in out["records"]
