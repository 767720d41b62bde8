import asyncio
import copy
import gc
import inspect
import pickle
import threading
import time
import weakref

import pytest
import spacy_lock
from forking import in_forked_child
from presidio_analyzer import EntityRecognizer, RecognizerResult
from presidio_analyzer.nlp_engine import NlpEngineProvider
from remote_servers import Reply

from mivo_privacy.pii_detector import text_analyzer as module
from mivo_privacy.pii_detector.recognizer.corvane_ner_api_remote_recognizer import (
    CorvaneNerApiRemoteRecognizer,
)
from mivo_privacy.pii_detector.recognizer.prosa_remote_recognizer import ProsaRemoteRecognizer
from mivo_privacy.pii_detector.text_analyzer import TextAnalyzer

OWN_RECOGNIZERS = [
    "BankAccountNumberRecognizer",
    "BPJSNumberRecognizer",
    "IndonesianPhoneNumberRecognizer",
    "CorvaneEmployeeIdRecognizer",
    "FacebookAccountRecognizer",
    "FamilyCardNumberRecognizer",
    "KTPRecognizer",
    "LinkedinAccountRecognizer",
    "MoneyRecognizer",
    "NPWPRecognizer",
    "OrganizationNameRecognizer",
    "ProjectNameRecognizer",
    "CreditCardRecognizer",
]


def result(start, end, entity="PERSON", score=0.9):
    return RecognizerResult(entity, start, end, score)


class SyncRecognizer(EntityRecognizer):
    def __init__(self, entity="SYNC_THING"):
        super().__init__(supported_entities=[entity], supported_language="id")

    def load(self):
        pass

    def analyze(self, text, entities, nlp_artifacts=None):
        return [result(0, 4, "SYNC_THING", 1.0)]


class AsyncRecognizer(EntityRecognizer):
    """An asynchronous recognizer that stamps its own id on its findings, as presidio's do."""

    def __init__(self, found=(), error=None, delay=0.0):
        self.load_calls = 0
        super().__init__(
            supported_entities=["ASYNC_THING"], supported_language="id", context=["ctx"]
        )
        self.found = list(found)
        self.error = error
        self.delay = delay
        self.loops = []

    def load(self):
        self.load_calls += 1

    async def analyze(self, text, entities, nlp_artifacts=None):
        self.loops.append((threading.current_thread().name, asyncio.get_running_loop()))
        await asyncio.sleep(self.delay)
        if self.error is not None:
            raise self.error
        return [
            RecognizerResult(
                "ASYNC_THING",
                s,
                e,
                0.99,
                recognition_metadata={
                    RecognizerResult.RECOGNIZER_IDENTIFIER_KEY: self.id,
                    RecognizerResult.RECOGNIZER_NAME_KEY: self.name,
                },
            )
            for s, e in self.found
        ]


@pytest.fixture
def no_runner():
    TextAnalyzer._close_async_awaitable_runner()
    yield
    TextAnalyzer._close_async_awaitable_runner()


def runner_threads():
    return [t for t in threading.enumerate() if t.name == "text-analyzer-async-runner"]


@pytest.fixture
def recorded(monkeypatch, nlp_configuration):
    """Records the model checks and the provider's configuration, and builds the real engine
    from the test pipeline whatever configuration the analyzer asked for."""
    calls = {"models": [], "providers": []}

    def ensure(**kwargs):
        calls["models"].append(kwargs)

    class Provider:
        def __init__(self, nlp_configuration):
            calls["providers"].append(nlp_configuration)

        def create_engine(self):
            return NlpEngineProvider(nlp_configuration=nlp_configuration).create_engine()

    monkeypatch.setattr(module, "ensure_spacy_model", ensure)
    monkeypatch.setattr(module, "NlpEngineProvider", Provider)
    return calls


# --- construction ---------------------------------------------------------------------------


def test_text_analyzer_default_construction(recorded):
    analyzer = TextAnalyzer()
    assert recorded["models"] == [{"model_name": "en_core_web_sm"}] * 2
    assert recorded["providers"] == [module.DEFAULT_NLP_CONFIGURATION]
    assert recorded["providers"][0] is module.DEFAULT_NLP_CONFIGURATION
    assert module.DEFAULT_NLP_CONFIGURATION == {
        "nlp_engine_name": "spacy",
        "models": [
            {"lang_code": "en", "model_name": "en_core_web_sm"},
            {"lang_code": "id", "model_name": "en_core_web_sm"},
        ],
    }
    assert analyzer._additional_recognizers == ()
    assert analyzer._registry.supported_languages == ["en", "id"]
    assert analyzer.analyzer.supported_languages == ["en", "id"]
    assert analyzer.analyzer.registry is analyzer._registry
    assert type(analyzer.analyzer.context_aware_enhancer).__name__ == (
        "CustomLemmaContextAwareEnhancer"
    )
    assert analyzer._TextAnalyzer__post_processing_fn == [
        TextAnalyzer._filter_entities_based_on_the_text_length
    ]


def test_text_analyzer_registration_order(recorded):
    sync = SyncRecognizer()
    asynchronous = AsyncRecognizer()
    analyzer = TextAnalyzer([sync, asynchronous])
    recognizers = analyzer._registry.recognizers
    own = [type(r).__name__ for r in recognizers[-30:-4]]
    assert own == OWN_RECOGNIZERS * 2
    assert [r.supported_language for r in recognizers[-30:-4]] == ["en"] * 13 + ["id"] * 13
    assert [(type(r).__name__, r.supported_language) for r in recognizers[-4:-2]] == [
        ("EmailRecognizer", "id"),
        ("PhoneRecognizer", "id"),
    ]
    assert recognizers[-2] is sync
    proxy = recognizers[-1]
    assert type(proxy).__name__ == "_SyncAwaitableEntityRecognizerProxy"
    assert analyzer._additional_recognizers == (sync, proxy)
    predefined = recognizers[:-30]
    assert predefined and all(
        type(r).__module__.startswith("presidio_analyzer") for r in predefined
    )
    assert type(recognizers[-18]).__module__ == (
        "mivo_privacy.pii_detector.recognizer.credit_card_recognizer"
    )


@pytest.mark.parametrize(
    "configuration, checked",
    [
        ({"nlp_engine_name": "spacy"}, []),
        ({"nlp_engine_name": "spacy", "models": [{"lang_code": "en"}]}, ["en_core_web_sm"]),
        (
            {
                "nlp_engine_name": "spacy",
                "models": [
                    {"lang_code": "en", "model_name": "a"},
                    {"lang_code": "id", "model_name": "a"},
                ],
            },
            ["a", "a"],
        ),
    ],
)
def test_text_analyzer_model_checks(recorded, configuration, checked):
    TextAnalyzer(nlp_configuration=configuration)
    assert recorded["models"] == [{"model_name": name} for name in checked]
    assert recorded["providers"][0] is configuration


def test_text_analyzer_refuses_empty_configuration(recorded):
    # presidio ignores an empty configuration and fails obscurely once everything is built.
    with pytest.raises(ValueError, match="Illegal nlp configuration"):
        TextAnalyzer(nlp_configuration={})
    assert recorded["providers"] == []


def test_text_analyzer_model_failure_stops_construction(monkeypatch, recorded):
    def failing(**kwargs):
        raise RuntimeError("Failed to install spaCy model x")

    monkeypatch.setattr(module, "ensure_spacy_model", failing)
    with pytest.raises(RuntimeError, match="Failed to install"):
        TextAnalyzer()
    assert recorded["providers"] == []


def test_text_analyzer_signatures():
    params = inspect.signature(TextAnalyzer).parameters
    assert [(p.name, p.default) for p in params.values()] == [
        ("additional_recognizers", None),
        ("nlp_configuration", None),
    ]
    params = inspect.signature(TextAnalyzer.analyze).parameters
    assert [(p.name, p.default) for p in params.values()][1:7] == [
        ("text", inspect.Parameter.empty),
        ("language", "id"),
        ("entities", None),
        ("score_threshold", 0.46),
        ("allow_list", None),
        ("allow_list_match", "exact"),
    ]
    assert params["regex_flags"].default == 26
    assert isinstance(inspect.getattr_static(TextAnalyzer, "_initialize_registry"), staticmethod)
    assert isinstance(
        inspect.getattr_static(TextAnalyzer, "_get_async_awaitable_runner"), classmethod
    )
    assert TextAnalyzer._async_awaitable_runner_lock.__class__ is type(threading.Lock())
    assert module.MAX_PII_TEXT_LENGTH == 139


# --- analysis and the length filter -----------------------------------------------------------


@pytest.mark.parametrize(
    "start, end, kept",
    [
        (0, 1, False),
        (0, 2, True),
        (10, 148, True),
        (10, 149, False),
        (5, 5, False),
        (5, 3, False),
        (0, 1.5, True),
    ],
)
def test_text_analyzer_length_filter(start, end, kept):
    r = result(start, end)
    assert TextAnalyzer._filter_entities_based_on_the_text_length([r]) == ([r] if kept else [])


def test_text_analyzer_length_filter_reads_bound_at_call_time(monkeypatch):
    monkeypatch.setattr(module, "MAX_PII_TEXT_LENGTH", 10)
    nine, ten = result(0, 9), result(0, 10)
    kept = TextAnalyzer._filter_entities_based_on_the_text_length((nine, ten))
    assert type(kept) is list and kept == [nine]
    assert kept[0] is nine


class RecordingEngine:
    def __init__(self, results):
        self.calls = []
        self.results = results

    def analyze(self, **kwargs):
        self.calls.append(kwargs)
        return self.results


def test_text_analyzer_analyze_forwards_options(text_analyzer, monkeypatch):
    findings = [result(0, 5), result(0, 1)]
    engine = RecordingEngine(findings)
    monkeypatch.setattr(text_analyzer, "analyzer", engine)
    got = text_analyzer.analyze("Hello world", return_decision_process=True)
    assert engine.calls == [
        {
            "text": "Hello world",
            "entities": None,
            "language": "id",
            "score_threshold": 0.46,
            "allow_list": None,
            "allow_list_match": "exact",
            "regex_flags": 26,
            "return_decision_process": True,
        }
    ]
    assert list(engine.calls[0]) == [
        "text",
        "entities",
        "language",
        "score_threshold",
        "allow_list",
        "allow_list_match",
        "regex_flags",
        "return_decision_process",
    ]
    assert got == [findings[0]] and got[0] is findings[0]

    monkeypatch.setattr(text_analyzer, "_TextAnalyzer__post_processing_fn", [])
    assert text_analyzer.analyze("Hello world") is findings


@pytest.mark.parametrize(
    "text, type_name",
    [(b"NIK saya 3201154501900001", "bytes"), (bytearray(b"x"), "bytearray"), (None, "NoneType")],
)
def test_text_analyzer_analyze_refuses_non_text(text_analyzer, monkeypatch, text, type_name):
    engine = RecordingEngine([])
    monkeypatch.setattr(text_analyzer, "analyzer", engine)
    with pytest.raises(
        TypeError, match=f"^analyze\\(\\) argument 'text' must be str, not {type_name}$"
    ):
        text_analyzer.analyze(text)
    assert engine.calls == []

    class Text(str):
        pass

    assert text_analyzer.analyze(Text("Hello world")) == []
    assert engine.calls[0]["text"] == "Hello world"
    assert type(engine.calls[0]["text"]) is str


def test_text_analyzer_analyze_finds_identifiers(text_analyzer):
    text = "NIK saya 3201154501900001 dan email budi@example.com"
    found = {(r.entity_type, text[r.start : r.end]) for r in text_analyzer.analyze(text)}
    assert ("ID_KTP", "3201154501900001") in found
    assert ("EMAIL_ADDRESS", "budi@example.com") in found


@pytest.mark.parametrize(
    "duplicate",
    [copy.deepcopy, lambda a: pickle.loads(pickle.dumps(a))],
    ids=["deepcopy", "pickle"],
)
def test_text_analyzer_copies_and_pickles(text_analyzer, duplicate):
    # Its post-processing list holds native functions: they travel by reference.
    text = "NIK saya 3201154501900001 dan email budi@example.com"
    twin = duplicate(text_analyzer)
    assert twin is not text_analyzer
    assert twin._TextAnalyzer__post_processing_fn == text_analyzer._TextAnalyzer__post_processing_fn
    engine = twin.analyzer.nlp_engine
    assert type(engine) is type(text_analyzer.analyzer.nlp_engine)
    assert engine is not text_analyzer.analyzer.nlp_engine
    findings = [(r.entity_type, r.start, r.end, r.score) for r in text_analyzer.analyze(text)]
    assert [(r.entity_type, r.start, r.end, r.score) for r in twin.analyze(text)] == findings


def test_text_analyzer_dropped_frees_its_engine_at_once(nlp_configuration):
    # Nothing of the analyzer's refers back to its engine: no wait for the garbage collector.
    analyzer = TextAnalyzer(nlp_configuration=nlp_configuration)
    assert analyzer.analyze("NIK saya 3201154501900001")
    engine = weakref.ref(analyzer.analyzer.nlp_engine)
    pipeline = weakref.ref(analyzer.analyzer.nlp_engine.nlp["en"])
    gc.collect()
    gc.disable()
    try:
        del analyzer
        assert engine() is None and pipeline() is None
    finally:
        gc.enable()


def test_text_analyzer_engine_copy_runs_its_own_pipelines(text_analyzer):
    engine = text_analyzer.analyzer.nlp_engine
    twin = copy.copy(engine)
    twin.nlp = {}
    with pytest.raises(ValueError, match="NLP engine is not loaded"):
        twin.process_text("Budi pergi", "en")
    assert [t.text for t in engine.process_text("Budi pergi", "en").tokens] == ["Budi", "pergi"]


def pickled(value):
    return pickle.loads(pickle.dumps(value))


def spacy_run_in_a_forked_child(engine):
    """What `engine` makes of a text in a child forked while another thread is inside the
    engine's spaCy run, holding a lock there."""
    engine.nlp["en"].add_pipe(spacy_lock.NAME)
    stop = threading.Event()

    def run_until_stopped():
        while not stop.is_set():
            engine.process_text("Budi pergi", "en")

    spacy_lock.INSIDE.clear()
    worker = threading.Thread(target=run_until_stopped)
    worker.start()
    try:
        assert spacy_lock.INSIDE.wait(20)
        return in_forked_child(
            lambda: [t.text for t in engine.process_text("Budi pergi", "en").tokens], timeout=20
        )
    finally:
        stop.set()
        worker.join()


@pytest.mark.parametrize(
    "duplicate",
    [
        lambda a: copy.copy(a.analyzer.nlp_engine),
        lambda a: copy.deepcopy(a.analyzer.nlp_engine),
        lambda a: pickled(a.analyzer.nlp_engine),
        lambda a: copy.deepcopy(a).analyzer.nlp_engine,
        lambda a: pickled(a).analyzer.nlp_engine,
    ],
    ids=["copy engine", "deepcopy engine", "pickle engine", "deepcopy analyzer", "pickle analyzer"],
)
def test_text_analyzer_fork_waits_for_the_spacy_run_of_a_copy(nlp_configuration, duplicate):
    engine = duplicate(TextAnalyzer(nlp_configuration=nlp_configuration))
    assert spacy_run_in_a_forked_child(engine) == ["Budi", "pergi"]


def test_text_analyzer_engine_unpickled_where_no_analyzer_was_built(nlp_configuration, monkeypatch):
    engine = TextAnalyzer(nlp_configuration=nlp_configuration).analyzer.nlp_engine
    engine_class = type(engine)
    data = pickle.dumps(engine)
    # The class as a process that never built an analyzer has it.
    monkeypatch.setattr(engine_class, "process_text", engine_class.process_text.__wrapped__)
    assert spacy_run_in_a_forked_child(pickle.loads(data)) == ["Budi", "pergi"]


def test_text_analyzer_concurrent_analyses(text_analyzer):
    text = "NIK saya 3201154501900001 dan email budi@example.com"
    expected = [(r.entity_type, r.start, r.end, r.score) for r in text_analyzer.analyze(text)]
    outcomes = []

    def work():
        for _ in range(5):
            outcomes.append(
                [(r.entity_type, r.start, r.end, r.score) for r in text_analyzer.analyze(text)]
            )

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert outcomes == [expected] * 20


# --- the asynchronous bridge ------------------------------------------------------------------


def test_text_analyzer_preparation_rule():
    sync = SyncRecognizer()
    assert TextAnalyzer._prepare_additional_recognizer(sync) is sync
    plain = object()
    assert TextAnalyzer._prepare_additional_recognizer(plain) is plain
    asynchronous = AsyncRecognizer()
    proxy = TextAnalyzer._prepare_additional_recognizer(asynchronous)
    assert isinstance(proxy, EntityRecognizer) and proxy._recognizer is asynchronous
    assert proxy.supported_entities == asynchronous.supported_entities
    assert proxy.supported_entities is not asynchronous.supported_entities
    for name in ("name", "supported_language", "version", "context"):
        assert getattr(proxy, name) is getattr(asynchronous, name)
    assert proxy.is_loaded is True


def test_text_analyzer_proxy_load():
    asynchronous = AsyncRecognizer()
    assert asynchronous.load_calls == 1
    proxy = module._SyncAwaitableEntityRecognizerProxy(asynchronous)
    assert asynchronous.load_calls == 1  # already loaded: never again through the proxy
    asynchronous.is_loaded = False
    proxy.load()
    proxy.load()
    assert asynchronous.load_calls == 2
    assert asynchronous.is_loaded is True and proxy.is_loaded is True


def test_text_analyzer_proxy_enhance_passes_context():
    class Enhancing(AsyncRecognizer):
        def enhance_using_context(self, **kwargs):
            self.enhanced = kwargs
            return "unchanged"

    wrapped = Enhancing()
    proxy = module._SyncAwaitableEntityRecognizerProxy(wrapped)
    assert proxy.enhance_using_context("t", [], [], None) == "unchanged"
    assert wrapped.enhanced == {
        "text": "t",
        "raw_recognizer_results": [],
        "other_raw_recognizer_results": [],
        "nlp_artifacts": None,
        "context": None,
    }


def test_text_analyzer_runner_life_cycle(text_analyzer, no_runner, monkeypatch):
    asynchronous = AsyncRecognizer(found=[(0, 4)])
    analyzer = TextAnalyzer.__new__(TextAnalyzer)
    analyzer.__dict__.update(text_analyzer.__dict__)
    proxy = TextAnalyzer._prepare_additional_recognizer(asynchronous)
    assert runner_threads() == []

    barrier = threading.Barrier(4)
    got = []

    def first_use():
        barrier.wait()
        got.append(proxy.analyze("Budi pergi", ["ASYNC_THING"], None))

    threads = [threading.Thread(target=first_use) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(runner_threads()) == 1 and runner_threads()[0].daemon
    assert all(len(g) == 1 and g[0].entity_type == "ASYNC_THING" for g in got)
    assert len({loop for _, loop in asynchronous.loops}) == 1
    assert {name for name, _ in asynchronous.loops} == {"text-analyzer-async-runner"}

    runner = TextAnalyzer._async_awaitable_runner
    TextAnalyzer._close_async_awaitable_runner()
    assert TextAnalyzer._async_awaitable_runner is None and runner_threads() == []
    runner.close()  # a second close returns at once
    sleeping = asyncio.sleep(0)
    with pytest.raises(RuntimeError, match="^Async awaitable runner loop is not initialized.$"):
        runner.run(sleeping)
    sleeping.close()

    proxy.analyze("Budi pergi", ["ASYNC_THING"], None)
    assert len(runner_threads()) == 1 and TextAnalyzer._async_awaitable_runner is not runner


def test_text_analyzer_runner_in_a_forked_child(no_runner):
    """A child forked while the parent's runner serves, and while another thread holds the
    runner's class lock, runs asynchronous recognizers on a runner of its own."""
    proxy = TextAnalyzer._prepare_additional_recognizer(AsyncRecognizer(found=[(0, 4)]))
    assert len(proxy.analyze("Budi pergi", ["ASYNC_THING"], None)) == 1
    held, release = threading.Event(), threading.Event()

    def hold_the_class_lock():
        with TextAnalyzer._async_awaitable_runner_lock:
            held.set()
            release.wait(30)

    holder = threading.Thread(target=hold_the_class_lock)
    holder.start()
    held.wait(10)

    def in_child():
        found = proxy.analyze("Budi pergi", ["ASYNC_THING"], None)
        TextAnalyzer._close_async_awaitable_runner()
        return [(r.start, r.end) for r in found], [t.name for t in runner_threads()]

    try:
        assert in_forked_child(in_child, timeout=20) == ([(0, 4)], [])
    finally:
        release.set()
        holder.join()
    assert len(proxy.analyze("Budi pergi", ["ASYNC_THING"], None)) == 1


class AwaitingRecognizer(AsyncRecognizer):
    """Awaits a remote answer that comes when the test releases it."""

    def __init__(self):
        super().__init__(found=[(0, 4)])
        self.waiting, self.release = threading.Event(), threading.Event()

    async def analyze(self, text, entities, nlp_artifacts=None):
        self.waiting.set()
        while not self.release.is_set():
            await asyncio.sleep(0.01)
        return await super().analyze(text, entities, nlp_artifacts)


def test_text_analyzer_fork_does_not_wait_for_a_remote_answer(no_runner, nlp_configuration):
    # The analysis is in flight, but it only waits for the service: a fork goes on at once,
    # and the runner's thread, which would find the fork's gate closed, is not waited for.
    recognizer = AwaitingRecognizer()
    analyzer = TextAnalyzer(
        nlp_configuration=nlp_configuration, additional_recognizers=[recognizer]
    )
    found = []
    analysis = threading.Thread(
        target=lambda: found.extend(analyzer.analyze("Budi pergi", "id", ["ASYNC_THING"]))
    )
    analysis.start()
    try:
        assert recognizer.waiting.wait(20)
        started = time.monotonic()
        assert in_forked_child(lambda: "forked", timeout=30) == "forked"
        assert time.monotonic() - started < 10
    finally:
        recognizer.release.set()
        analysis.join()
    assert [(r.start, r.end) for r in found] == [(0, 4)]


SLOW_SERVICES = {
    # name: (recognizer, the answer that finds "Budi" at 0..4, its entity type)
    "corvane": (
        lambda url: CorvaneNerApiRemoteRecognizer(
            url, supported_entities=["PERSON"], supported_language="id"
        ),
        {"entities": [{"entity_type": "PERSON", "start": 0, "end": 4, "score": 0.9}]},
        "PERSON",
    ),
    "prosa": (
        lambda url: ProsaRemoteRecognizer(url, "key"),
        {"e": [{"begin_offset": 0, "length": 4, "type": "PER"}]},
        "PERSON",
    ),
}


@pytest.mark.parametrize("name", SLOW_SERVICES)
def test_text_analyzer_fork_does_not_wait_for_a_blocking_remote_answer(
    service, nlp_configuration, name
):
    # A synchronous remote recognizer waits for its answer inside the analysis; that wait
    # touches no model, so a fork goes on at once rather than after the answer.
    make, answer, entity_type = SLOW_SERVICES[name]
    service.reply(Reply(json=answer, delay=4.0))
    analyzer = TextAnalyzer(
        nlp_configuration=nlp_configuration, additional_recognizers=[make(service.url())]
    )
    found = []
    analysis = threading.Thread(
        target=lambda: found.extend(analyzer.analyze("Budi pergi", "id", [entity_type]))
    )
    analysis.start()
    try:
        deadline = time.monotonic() + 20
        while not service.active and time.monotonic() < deadline:
            time.sleep(0.01)
        assert service.active == 1
        started = time.monotonic()
        assert in_forked_child(lambda: "forked", timeout=30) == "forked"
        assert time.monotonic() - started < 2
    finally:
        analysis.join(timeout=30)
    assert [(r.entity_type, r.start, r.end) for r in found] == [(entity_type, 0, 4)]


def test_text_analyzer_async_error_is_the_same_object(no_runner):
    error = ConnectionError("service down")
    proxy = TextAnalyzer._prepare_additional_recognizer(AsyncRecognizer(error=error))
    with pytest.raises(ConnectionError) as info:
        proxy.analyze("x", ["ASYNC_THING"], None)
    assert info.value is error
    # The runner survives the failure.
    assert TextAnalyzer._async_awaitable_runner._loop is not None


def test_text_analyzer_async_findings_survive_engine(nlp_configuration, no_runner):
    # The recognizer stamps its own id on its findings; the engine must still keep them.
    asynchronous = AsyncRecognizer(found=[(0, 4)])
    analyzer = TextAnalyzer([asynchronous], nlp_configuration=nlp_configuration)
    found = analyzer.analyze("Budi pergi ke pasar", entities=["ASYNC_THING"])
    assert [(r.entity_type, r.start, r.end) for r in found] == [("ASYNC_THING", 0, 4)]


def test_text_analyzer_runner_startup_failure_is_raised(monkeypatch, no_runner):
    error = OSError("too many open files")

    def broken_loop():
        raise error

    monkeypatch.setattr(module.asyncio, "new_event_loop", broken_loop)
    proxy = TextAnalyzer._prepare_additional_recognizer(AsyncRecognizer())
    with pytest.raises(OSError) as info:
        proxy.analyze("x", ["ASYNC_THING"], None)
    assert info.value is error
    assert TextAnalyzer._async_awaitable_runner is None
    monkeypatch.undo()
    assert proxy.analyze("x", ["ASYNC_THING"], None) == []


def test_text_analyzer_clean_exit_with_running_runner(run_python, nlp_configuration):
    proc = run_python(
        """
        import asyncio
        from presidio_analyzer import EntityRecognizer
        from mivo_privacy.pii_detector.text_analyzer import TextAnalyzer

        class Slow(EntityRecognizer):
            def load(self):
                pass
            async def analyze(self, text, entities, nlp_artifacts=None):
                return []

        proxy = TextAnalyzer._prepare_additional_recognizer(
            Slow(supported_entities=["X"], supported_language="id"))
        proxy.analyze("x", ["X"], None)
        runner = TextAnalyzer._async_awaitable_runner
        # A task that never finishes by itself: the exit hook must cancel and drain it.
        asyncio.run_coroutine_threadsafe(asyncio.sleep(3600), runner._loop)
        print("ok")
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"
    assert "Fatal" not in proc.stderr and "Traceback" not in proc.stderr


# --- end to end ---------------------------------------------------------------------------------

# Scores: a pattern's own score, or, near one of its context words, raised by the enhancer's
# factor 0.45 to at least 0.46; findings under the threshold 0.46 are not reported.
END_TO_END = [
    ("id", "NIK saya 3201154501900001.", [("ID_KTP", "3201154501900001", 0.95)]),
    ("id", "Nomor 3201154501900001.", [("ID_KTP", "3201154501900001", 0.5)]),
    ("id", "NPWP 01.234.567.8-901.234 terdaftar.", [("ID_NPWP", "01.234.567.8-901.234", 0.95)]),
    ("id", "Kartu BPJS 0001234567890 aktif.", [("ID_BPJS_NUMBER", "0001234567890", 0.46)]),
    ("id", "Nomor 0001234567890 aktif.", []),
    (
        "id",
        "Nomor KK 3201150101900001.",
        [("FAMILY_CARD_NUMBER", "3201150101900001", 0.55), ("ID_KTP", "3201150101900001", 0.5)],
    ),
    ("id", "Transfer ke rekening 1234567890 sekarang.", [("BANK_ACCOUNT", "1234567890", 0.46)]),
    (
        "id",
        "Hubungi 081234567890 atau +62 812-3456-7890.",
        [("PHONE_NUMBER", "081234567890", 0.7), ("PHONE_NUMBER", "+62 812-3456-7890", 0.7)],
    ),
    ("id", "Harganya Rp 1.500.000 saja.", [("MONEY", "Rp 1.500.000", 0.7)]),
    (
        "id",
        "Bekerja di PT Maju Jaya Abadi sejak 2020.",
        [("ORGANIZATION", "PT Maju Jaya Abadi", 0.95)],
    ),
    ("id", "ID karyawan 01234567 terdaftar.", [("EMPLOYEE_ID", "01234567", 0.95)]),
    ("id", "Email budi@example.com sudah aktif.", [("EMAIL_ADDRESS", "budi@example.com", 1.0)]),
    (
        "en",
        "Project Apollo starts with Corvane.",
        [("PROJECT", "Project Apollo", 0.95), ("PROJECT", "Corvane", 1.0)],
    ),
    (
        "id",
        "Profil https://www.facebook.com/budi.santoso dan https://www.linkedin.com/in/budi-santoso",
        [
            ("FACEBOOK_ACCOUNT", "https://www.facebook.com/budi.santoso", 0.8),
            ("LINKEDIN_ACCOUNT", "https://www.linkedin.com/in/budi-santoso", 0.8),
        ],
    ),
    # In English the framework's own credit-card recognizer reports a Luhn-valid number at 1.0;
    # in Indonesian only ours runs, capped at 0.2 and raised near a context term.
    ("en", "Card 4111 1111 1111 1111 was charged.", [("CREDIT_CARD", "4111 1111 1111 1111", 1.0)]),
    (
        "id",
        "Kartu kredit 4111 1111 1111 1111 ditagih.",
        [("CREDIT_CARD", "4111 1111 1111 1111", 0.65)],
    ),
    ("id", "Nomor 4111 1111 1111 1111 ditagih.", []),
]


@pytest.mark.parametrize("language, text, expected", END_TO_END)
def test_text_analyzer_end_to_end(text_analyzer, language, text, expected):
    found = text_analyzer.analyze(text, language=language)
    got = sorted((r.entity_type, text[r.start : r.end], round(r.score, 4)) for r in found)
    assert got == sorted(expected)


def test_text_analyzer_entities_and_threshold(text_analyzer):
    text = "NIK saya 3201154501900001, telepon 081234567890."
    only_phone = text_analyzer.analyze(text, entities=["PHONE_NUMBER"])
    assert [r.entity_type for r in only_phone] == ["PHONE_NUMBER"]
    strict = text_analyzer.analyze(text, score_threshold=0.9)
    assert sorted((r.entity_type, r.score) for r in strict) == [
        ("ID_KTP", 0.95),
        ("PHONE_NUMBER", 1.0),  # "telepon" is a context word of the phone recognizer
    ]
    assert text_analyzer.analyze(text, score_threshold=0.96)[0].entity_type == "PHONE_NUMBER"
    allowed = text_analyzer.analyze(text, allow_list=["081234567890"])
    assert [r.entity_type for r in allowed] == ["ID_KTP"]


@pytest.mark.filterwarnings("ignore:`cert=...` is deprecated:DeprecationWarning")
def test_text_analyzer_with_remote_async_recognizer(nlp_configuration, service, no_runner):
    from remote_servers import Reply

    from mivo_privacy.pii_detector.recognizer import CorvaneNerApiRemoteRecognizerAsync

    text = "Budi Santoso tinggal di Bandung."
    service.reply(
        Reply(
            json={
                "entities": [
                    {"entity_type": "PERSON", "start": 0, "end": 12, "score": 0.9},
                    {"entity_type": "LOCATION", "start": 24, "end": 31, "score": 0.85},
                ]
            }
        )
    )
    remote = CorvaneNerApiRemoteRecognizerAsync(service.url(), supported_language="id")
    analyzer = TextAnalyzer([remote], nlp_configuration=nlp_configuration)
    found = analyzer.analyze(text, entities=["PERSON", "LOCATION"])
    assert sorted((r.entity_type, text[r.start : r.end], r.score) for r in found) == [
        ("LOCATION", "Bandung", 0.85),
        ("PERSON", "Budi Santoso", 0.9),
    ]
    assert [r.json["text"] for r in service.received] == [text]
