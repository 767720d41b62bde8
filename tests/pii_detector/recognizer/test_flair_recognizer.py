import json
import logging
import os
import threading

import pytest
from flair.data import Sentence
from flair.models import SequenceTagger
from flair_tagger import build_tagger
from presidio_analyzer import EntityRecognizer

from mivo_privacy.pii_detector.constants import Entities
from mivo_privacy.pii_detector.recognizer import flair_recognizer
from mivo_privacy.pii_detector.recognizer.flair_recognizer import FlairRecognizer

LOGGER = flair_recognizer.__name__
PACKAGE = "mivo_privacy.pii_detector.recognizer"
NOT_INSTALLED = "Flair is not installed, make sure to add extra dependencies for 'flair'"

TEXT = "Budi Santoso pindah dari Jakarta ke Bandung , kerja di Mivo bareng Garuda di Surabaya ."
WORDS = {
    "Budi": "B-PER",
    "Santoso": "E-PER",
    "Jakarta": "S-LOC",
    "Bandung": "S-LOCATION",  # a long label its group admits: passes through unmapped
    "Mivo": "S-ORG",
    "Garuda": "S-MISC",  # in no label group
}
EIGHTH = {"Surabaya": "S-LOC"}  # scored exactly 0.125

# (entity type, covered text, score, model label named in the explanation)
JAKARTA = ("LOCATION", "Jakarta", 0.88, "LOC")
BANDUNG = ("LOCATION", "Bandung", 0.88, "LOCATION")
SURABAYA = ("LOCATION", "Surabaya", 0.12, "LOC")
BUDI = ("PERSON", "Budi Santoso", 0.88, "PER")
MIVO = ("ORGANIZATION", "Mivo", 0.88, "ORG")


class Err:
    def __init__(self, kind, message):
        self.kind, self.message = kind, message


@pytest.fixture(scope="session")
def tagger_file(tmp_path_factory):
    # Always an absolute path: a relative name that is not a file goes to the model hub.
    path = tmp_path_factory.mktemp("flair") / "tagger.pt"
    return build_tagger(path.resolve(), WORDS, eighth=EIGHTH)


@pytest.fixture(scope="session")
def tagger(tagger_file):
    return SequenceTagger.load(str(tagger_file))


@pytest.fixture
def local(tagger_file):
    """The recognizer with its models on disk, and a cache of its own."""

    class LocalFlair(FlairRecognizer):
        MODEL_LANGUAGES = {"en": str(tagger_file), "id": str(tagger_file)}
        MODEL_CACHE = {}

    return LocalFlair


@pytest.fixture
def loads(monkeypatch):
    """Every model identifier the module loads, through the real loader."""
    calls = []

    class Recording:
        @staticmethod
        def load(name):
            calls.append(name)
            # Never the model hub, even when a test goes wrong.
            assert os.path.isabs(name), name
            return SequenceTagger.load(name)

    monkeypatch.setattr(flair_recognizer, "SequenceTagger", Recording)
    return calls


def found(text, results):
    return [
        (
            r.entity_type,
            text[r.start : r.end],
            r.score,
            r.analysis_explanation.textual_explanation.split()[2],
        )
        for r in results
    ]


class Failing:
    def __init__(self, error):
        self.error = error

    def predict(self, sentence):
        raise self.error


def test_flair_tagger_tags_chosen_words_exactly(tagger):
    sentence = Sentence(TEXT)
    tagger.predict(sentence)
    spans = [(s.text, s.tag, s.score) for s in sentence.get_spans("ner")]
    assert [s[:2] for s in spans] == [
        ("Budi Santoso", "PER"),
        ("Jakarta", "LOC"),
        ("Bandung", "LOCATION"),
        ("Mivo", "ORG"),
        ("Garuda", "MISC"),
        ("Surabaya", "LOC"),
    ]
    assert [s[2] for s in spans[:-1]] == pytest.approx([0.876] * 5, abs=1e-6)
    assert spans[-1][2] == 0.125


@pytest.mark.parametrize(
    "entities, expected",
    [
        # Grouped by requested entity, in request order; the tagger's order within a group.
        (None, [JAKARTA, BANDUNG, SURABAYA, BUDI, MIVO]),
        ([], [JAKARTA, BANDUNG, SURABAYA, BUDI, MIVO]),
        (["ORGANIZATION", "PERSON"], [MIVO, BUDI]),
        ([Entities.ORGANIZATION_NAME], [MIVO]),
        (["PERSON", "PERSON"], [BUDI, BUDI]),
        (["PHONE_NUMBER", "MISC"], []),
    ],
)
def test_flair_recognizer_analyze(tagger, entities, expected):
    recognizer = FlairRecognizer(model=tagger)
    results = recognizer.analyze(TEXT, entities)
    assert found(TEXT, results) == expected
    for r in results:
        explanation = r.analysis_explanation
        assert explanation.recognizer == "FlairRecognizer"
        # 0.876 and an exact 0.125 (half to even: 0.12) rounded once, for both scores.
        assert explanation.original_score == r.score
        label = explanation.textual_explanation.split()[2]
        assert explanation.textual_explanation == (
            f"Identified as {label} by Flair's Named Entity Recognition"
        )


def test_flair_recognizer_custom_label_groups(tagger):
    # One group serving two entities: each LOC span once per requested entity, its type from
    # the span's tag either way.
    recognizer = FlairRecognizer(
        model=tagger, check_label_groups=[({"LOCATION", "PERSON"}, {"LOC"})]
    )
    assert found(TEXT, recognizer.analyze(TEXT, ["LOCATION", "PERSON"])) == [
        JAKARTA,
        SURABAYA,
        JAKARTA,
        SURABAYA,
    ]


def test_flair_recognizer_class_tables_read_through_the_instance(tagger):
    class Renamed(FlairRecognizer):
        ENTITIES = ["PERSON"]
        DEFAULT_EXPLANATION = "{} said the tagger"
        PRESIDIO_EQUIVALENCES = {"PER": "NAMA_ORANG"}

    recognizer = Renamed(model=tagger)
    [result] = recognizer.analyze(TEXT, None)
    assert (result.entity_type, TEXT[result.start : result.end]) == ("NAMA_ORANG", "Budi Santoso")
    assert result.analysis_explanation.textual_explanation == "PER said the tagger"
    assert result.analysis_explanation.recognizer == "Renamed"
    recognizer.check_label_groups = [({"PERSON"}, {"MISC"})]
    [result] = recognizer.analyze(TEXT, None)
    assert (result.entity_type, TEXT[result.start : result.end]) == ("MISC", "Garuda")


@pytest.mark.parametrize(
    "error, message",
    [
        (RuntimeError("model on fire"), "Error during Flair model prediction: model on fire"),
        (ValueError(), "Error during Flair model prediction: "),
    ],
)
def test_flair_recognizer_prediction_error_is_logged(caplog, error, message):
    recognizer = FlairRecognizer(model=Failing(error))
    with caplog.at_level(logging.DEBUG):
        assert recognizer.analyze("Budi di Jakarta", None) == []
    assert [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER] == [
        (logging.ERROR, message)
    ]


def test_flair_recognizer_sentence_error_is_logged(tagger, caplog):
    recognizer = FlairRecognizer(model=tagger)
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert recognizer.analyze(None, None) == []
    [record] = caplog.records
    assert record.getMessage().startswith("Error during Flair model prediction: ")


def test_flair_recognizer_interrupt_is_not_swallowed():
    with pytest.raises(KeyboardInterrupt):
        FlairRecognizer(model=Failing(KeyboardInterrupt())).analyze("Budi", None)


@pytest.mark.parametrize(
    "entity, label, groups, expected",
    [
        ("ORGANIZATION", "ORG", FlairRecognizer.DEFAULT_CHECK_LABEL_GROUPS, True),
        ("LOCATION", "LOCATION", FlairRecognizer.DEFAULT_CHECK_LABEL_GROUPS, True),
        ("PERSON", "ORG", FlairRecognizer.DEFAULT_CHECK_LABEL_GROUPS, False),
        ("PERSON", "PER", [], False),
        # The walk stops at the first pair that passes; labels are tested only for its entity.
        ("PERSON", "PER", [({"PERSON"}, {"PER"}), (1, 2, 3)], True),
        ("PERSON", "PER", [({"LOCATION"}, None), ({"PERSON"}, ["PER"])], True),
        ("PERSON", "PER", [(1, 2, 3)], Err(ValueError, "too many values to unpack (expected 2)")),
        (
            "PERSON",
            "PER",
            [({"PERSON"},)],
            Err(ValueError, "not enough values to unpack (expected 2, got 1)"),
        ),
        ("PERSON", "PER", [5], Err(TypeError, "cannot unpack non-iterable int object")),
    ],
)
def test_flair_recognizer_check_label(entity, label, groups, expected):
    if isinstance(expected, Err):
        with pytest.raises(expected.kind) as raised:
            FlairRecognizer._check_label(entity, label, groups)
        assert str(raised.value) == expected.message
    else:
        assert FlairRecognizer._check_label(entity, label, groups) is expected


def test_flair_recognizer_errors_after_prediction_propagate(tagger):
    recognizer = FlairRecognizer(model=tagger, check_label_groups=[({"PERSON"}, {"PER"}, "x")])
    with pytest.raises(ValueError, match="too many values to unpack"):
        recognizer.analyze(TEXT, ["PERSON"])


def test_flair_recognizer_identity(tagger):
    recognizer = FlairRecognizer(model=tagger)
    assert isinstance(recognizer, EntityRecognizer)
    assert (recognizer.name, recognizer.supported_language) == ("Flair Recognizer", "en")
    assert recognizer.model is tagger
    assert recognizer.get_supported_entities() is recognizer.supported_entities
    assert recognizer.supported_entities is FlairRecognizer.ENTITIES
    assert FlairRecognizer.ENTITIES == ["LOCATION", "PERSON", "ORGANIZATION"]
    assert recognizer.check_label_groups is FlairRecognizer.DEFAULT_CHECK_LABEL_GROUPS
    assert recognizer.load() is None
    assert FlairRecognizer.MODEL_LANGUAGES == {
        "en": "flair/ner-english-large",
        "id": "flair/ner-english-large",
    }

    own_entities, own_groups = ["PERSON"], [({"PERSON"}, {"PER"})]
    custom = FlairRecognizer("id", own_entities, own_groups, tagger)
    assert custom.supported_entities is own_entities
    assert custom.check_label_groups is own_groups
    assert custom.supported_language == "id"


@pytest.mark.parametrize(
    "falsy", [{}, {"supported_entities": [], "check_label_groups": [], "model": 0}]
)
def test_flair_recognizer_loads_each_model_once(local, loads, tagger_file, falsy):
    first = local("id", **falsy)
    assert loads == [str(tagger_file)]
    assert isinstance(first.model, SequenceTagger)
    assert first.supported_entities is FlairRecognizer.ENTITIES
    assert first.check_label_groups is FlairRecognizer.DEFAULT_CHECK_LABEL_GROUPS
    # Keyed by model, not language: "en" shares the entry "id" made.
    second = local("en", **falsy)
    assert second.model is first.model
    assert loads == [str(tagger_file)]
    assert local.MODEL_CACHE == {str(tagger_file): first.model}
    assert FlairRecognizer.MODEL_CACHE == {}
    assert found(TEXT, second.analyze(TEXT, ["PERSON"])) == [BUDI]


def test_flair_recognizer_load_takes_its_turn_with_other_model_loads(local, loads, tagger_file):
    # Flair builds torch modules as it loads, so it waits while any other model loads.
    from mivo_privacy.pii_detector.recognizer import pipeline_backends

    built = []
    worker = threading.Thread(target=lambda: built.append(local("en")))
    with pipeline_backends._model_load_lock:
        worker.start()
        worker.join(0.5)
        assert worker.is_alive() and loads == []
    worker.join()
    assert loads == [str(tagger_file)] and built[0].model is local.MODEL_CACHE[str(tagger_file)]


@pytest.mark.parametrize("on_main", [True, False], ids=["main thread", "warm-up thread"])
def test_flair_recognizer_loads_on_a_thread_that_lives_on(local, monkeypatch, on_main):
    # Flair runs PyTorch as it builds the tagger; a warm-up thread that asks ends here, and must
    # not be the one that ran it (see the model fork tests). The main thread lives on.
    ran_on, built = [], []

    class Recording:
        @staticmethod
        def load(name):
            ran_on.append(threading.current_thread())
            return SequenceTagger.load(name)

    monkeypatch.setattr(flair_recognizer, "SequenceTagger", Recording)
    if on_main:
        built.append(local("en"))
    else:
        warm_up = threading.Thread(target=lambda: built.append(local("en")))
        warm_up.start()
        warm_up.join()
    assert len(built) == 1
    where = ("MainThread", False, True) if on_main else ("mivo-privacy-model-loader", True, True)
    assert [(t.name, t.daemon, t.is_alive()) for t in ran_on] == [where]


def test_flair_recognizer_uses_the_process_cache(monkeypatch, loads, tagger):
    monkeypatch.setitem(FlairRecognizer.MODEL_CACHE, "flair/ner-english-large", tagger)
    assert FlairRecognizer("id").model is tagger
    assert FlairRecognizer("en").model is tagger
    assert loads == []


def test_flair_recognizer_unsupported_language(local, loads, tagger):
    with pytest.raises(ValueError) as raised:
        local("fr")
    assert str(raised.value) == "Unsupported language: fr"
    # A given model needs no language lookup.
    assert local("fr", model=tagger).model is tagger
    assert (loads, local.MODEL_CACHE) == ([], {})


def test_flair_recognizer_load_error_propagates(local, monkeypatch):
    class Broken:
        @staticmethod
        def load(name):
            raise OSError(f"cannot read {name}")

    monkeypatch.setattr(flair_recognizer, "SequenceTagger", Broken)
    filters = list(logging.getLogger("flair").filters)
    with pytest.raises(OSError, match="cannot read"):
        local("en")
    assert local.MODEL_CACHE == {}
    assert logging.getLogger("flair").filters == filters


@pytest.fixture
def flair_records():
    records = []
    handler = logging.Handler()
    handler.emit = records.append
    flair_log = logging.getLogger("flair")
    flair_log.addHandler(handler)
    yield records
    flair_log.removeHandler(handler)


def test_flair_recognizer_load_keeps_vocabulary_out_of_logs(
    local, monkeypatch, tagger_file, flair_records
):
    flair_log = logging.getLogger("flair")

    class Loader:
        @staticmethod
        def load(name):
            # Another thread's records, and warnings, are not ours to drop.
            other = threading.Thread(target=flair_log.info, args=("other thread",))
            other.start()
            other.join()
            flair_log.warning("a warning")
            return SequenceTagger.load(name)

    monkeypatch.setattr(flair_recognizer, "SequenceTagger", Loader)
    filters = list(flair_log.filters)
    local("en")
    messages = [r.getMessage() for r in flair_records]
    assert "other thread" in messages and "a warning" in messages
    assert not [m for m in messages if "Budi" in m]
    assert flair_log.filters == filters

    # flair itself is left as it was for other callers: its own load still lists the words.
    flair_records.clear()
    SequenceTagger.load(str(tagger_file))
    assert [r for r in flair_records if "Budi" in r.getMessage()]


MISSING_PROBE = """
import json, logging, sys, types
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append([record.name, record.levelname, record.getMessage()])
logging.getLogger().addHandler(Keep())
logging.getLogger().setLevel(logging.DEBUG)
class Broken(types.ModuleType):
    def __getattr__(self, name):
        if name in ("Sentence", "Span"):
            raise RuntimeError("flair failed to start")
        raise AttributeError(name)
def standin(name, cls=types.ModuleType, **names):
    module = cls(name)
    module.__dict__.update(names)
    sys.modules[name] = module
# Keeps torch out of the child: the transformer recognizer is not what is tested here.
sys.modules["mivo_privacy.pii_detector.recognizer.transformers_recognizer"] = None
{setup}
out = {{}}
try:
    import mivo_privacy.pii_detector.recognizer.flair_recognizer
except BaseException as e:
    out["error"] = [type(e).__name__, str(e), type(e.__cause__).__name__]
out["module left"] = "mivo_privacy.pii_detector.recognizer.flair_recognizer" in sys.modules
try:
    import mivo_privacy.pii_detector.recognizer as package
    out["exported"] = "FlairRecognizer" in package.__all__ or hasattr(package, "FlairRecognizer")
except BaseException as e:
    out["package error"] = str(e)
out["records"] = [r for r in records if "lair" in r[2] or r[0].endswith("flair_recognizer")]
print(json.dumps(out))
"""


@pytest.mark.parametrize(
    "setup, error, package",
    [
        (
            "sys.modules['flair'] = None",
            ["ImportError", NOT_INSTALLED, "ModuleNotFoundError"],
            {"exported": False, "records": [[PACKAGE, "INFO", NOT_INSTALLED]]},
        ),
        (
            "standin('flair'); standin('flair.data', Sentence=1, Span=2)\n"
            "sys.modules['flair.models'] = None",
            ["ImportError", NOT_INSTALLED, "ModuleNotFoundError"],
            {"exported": False, "records": [[PACKAGE, "INFO", NOT_INSTALLED]]},
        ),
        # Anything but an ImportError while flair imports propagates unchanged.
        (
            "standin('flair'); standin('flair.data', Broken)",
            ["RuntimeError", "flair failed to start", "NoneType"],
            {"package error": "flair failed to start"},
        ),
    ],
)
def test_flair_recognizer_without_flair(run_python, setup, error, package):
    proc = run_python(MISSING_PROBE.format(setup=setup))
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout)
    assert got.pop("error") == error
    assert got.pop("module left") is False
    got.setdefault("records", [])
    assert got == {"records": [], **package}


def test_flair_recognizer_in_text_analyzer(nlp_configuration, tagger):
    from mivo_privacy.pii_detector.text_analyzer import TextAnalyzer

    analyzer = TextAnalyzer(
        additional_recognizers=[FlairRecognizer("id", model=tagger)],
        nlp_configuration=nlp_configuration,
    )
    results = analyzer.analyze(TEXT, language="id")
    mine = sorted(
        (r.start, r.entity_type, TEXT[r.start : r.end], r.score)
        for r in results
        if r.recognition_metadata["recognizer_name"] == "Flair Recognizer"
    )
    # Surabaya's 0.12 falls below the analyzer's score threshold.
    assert [m[1:] for m in mine] == [b[:3] for b in (BUDI, JAKARTA, BANDUNG, MIVO)]


@pytest.mark.parametrize(
    "text, covered",
    [
        # flair drops these characters before tagging; the results still cover the names.
        ("Salam ❤️ dari Jakarta", ["Jakarta"]),
        ("\ufeffBudi Santoso di \u2028Jakarta", ["Jakarta", "Budi Santoso"]),
        ("Bu\u200bdi\u200c\u2029 Santoso", ["Bu\u200bdi\u200c\u2029 Santoso"]),
        ("\x81\x80 Mivo \x9d Jakarta", ["Jakarta", "Mivo"]),
        ("Budi Santoso di Jakarta", ["Jakarta", "Budi Santoso"]),
        # Lone surrogates (text decoded with surrogateescape) are read as U+FFFD.
        ("Budi Santoso di \udcff Jakarta", ["Jakarta", "Budi Santoso"]),
        ("\udcffMivo\udc80 di \U0001f600 Jakarta\udcff", ["Jakarta", "Mivo"]),
        ("\udcff\udcff\udcff", []),
    ],
)
def test_flair_recognizer_offsets_point_into_the_given_text(tagger, text, covered):
    results = FlairRecognizer(model=tagger).analyze(text, None)
    assert [text[r.start : r.end] for r in results] == covered
