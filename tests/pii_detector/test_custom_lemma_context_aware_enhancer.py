import copy
import inspect
import logging
from types import SimpleNamespace

import pytest
import spacy
from hypothesis import given, settings
from hypothesis import strategies as st
from presidio_analyzer import (
    AnalysisExplanation,
    AnalyzerEngine,
    Pattern,
    PatternRecognizer,
    RecognizerRegistry,
    RecognizerResult,
)
from presidio_analyzer.context_aware_enhancers import ContextAwareEnhancer
from presidio_analyzer.nlp_engine import NlpArtifacts, NlpEngineProvider

from mivo_privacy.pii_detector import custom_lemma_context_aware_enhancer as module
from mivo_privacy.pii_detector.custom_lemma_context_aware_enhancer import (
    CustomLemmaContextAwareEnhancer as Enhancer,
)

LOGGER = "mivo_privacy.pii_detector.custom_lemma_context_aware_enhancer"
ID_KEY = RecognizerResult.RECOGNIZER_IDENTIFIER_KEY
NO_TOKENS = "Skipping context extraction due to lack of NLP artifacts"
BLANK = spacy.blank("en")

WORKED_TEXT = "Please transfer to the Bank account number 000 today"
WORKED_KEYWORDS = ["transfer", "bank", "account", "number", "000", "today"]
WORKED_ITEMS = {
    "000",
    "number",
    "account",
    "bank",
    "transfer",
    "bank account",
    "account number",
    "bank account number",
    "number 000",
    "account number 000",
}


@pytest.fixture(scope="module")
def engine():
    """presidio's spaCy NLP engine over the small lookup-lemma pipeline."""
    return NlpEngineProvider(
        nlp_configuration={
            "nlp_engine_name": "spacy",
            "models": [{"lang_code": "en", "model_name": "en_mivo_lookup"}],
        }
    ).create_engine()


def artifacts(text, lemmas=None, keywords=None):
    """Real NlpArtifacts over a blank-English Doc, with lemmas and keywords chosen by hand."""
    doc = BLANK(text)
    lemmas = [t.text for t in doc] if lemmas is None else lemmas
    art = NlpArtifacts(
        entities=[],
        tokens=doc,
        tokens_indices=[t.idx for t in doc],
        lemmas=lemmas,
        nlp_engine=None,
        language="en",
    )
    art.keywords = [lemma.lower() for lemma in lemmas] if keywords is None else keywords
    return art


def recognizer(context, name="BankRecognizer"):
    return PatternRecognizer(
        supported_entity="BANK",
        name=name,
        patterns=[Pattern("n", r"\d{3,}", 0.3)],
        context=context,
    )


def finding(text, needle, rec, score=0.3, explained=True, **metadata):
    start = text.index(needle)
    explanation = AnalysisExplanation(recognizer=rec.name, original_score=score)
    return RecognizerResult(
        "BANK",
        start,
        start + len(needle),
        score,
        analysis_explanation=explanation if explained else None,
        recognition_metadata={ID_KEY: rec.id, **metadata},
    )


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


class MethodByMethod(Enhancer):
    """Overrides every hook with the inherited one: the same answers, through the methods."""

    @staticmethod
    def _add_n_words(*args):
        return Enhancer._add_n_words(*args)

    @staticmethod
    def _find_supportive_word_in_context(context_list, recognizer_context_list):
        return Enhancer._find_supportive_word_in_context(context_list, recognizer_context_list)


# --- Module and class -------------------------------------------------------------------------


def test_custom_lemma_context_aware_enhancer_module_namespace():
    names = [n for n in vars(module) if not n.startswith("__")]
    assert names == [
        "copy",
        "Sequence",
        "LoggerManager",
        "EntityRecognizer",
        "RecognizerResult",
        "ContextAwareEnhancer",
        "NlpArtifacts",
        "manager",
        "logger",
        "CustomLemmaContextAwareEnhancer",
    ]
    assert module.copy is copy and module.RecognizerResult is RecognizerResult
    assert module.logger is logging.getLogger(LOGGER)
    assert not hasattr(module, "__all__")


def test_custom_lemma_context_aware_enhancer_class_shape():
    assert Enhancer.__bases__ == (ContextAwareEnhancer,)
    assert Enhancer.__module__ == module.__name__
    static = {
        "_find_index_of_match_token",
        "_add_n_words",
        "_find_supportive_word_in_context",
    }
    methods = [
        "__init__",
        "enhance_using_context",
        "_find_index_of_match_token",
        "_add_n_words",
        "_add_n_words_forward",
        "_add_n_words_backward",
        "_extract_surrounding_words",
        "_extract_phrases_forward",
        "_extract_phrases_backward",
        "_extract_phrases",
        "_find_supportive_word_in_context",
    ]
    assert [n for n in vars(Enhancer) if n in methods] == methods
    assert {n for n in methods if isinstance(vars(Enhancer)[n], staticmethod)} == static
    assert str(inspect.signature(Enhancer)) == (
        "(context_similarity_factor: float = 0.35, min_score_with_context_similarity: float = "
        "0.4, context_prefix_count: int = 5, context_suffix_count: int = 0, "
        "max_phrase_words: int = 3)"
    )
    assert list(inspect.signature(Enhancer.enhance_using_context).parameters) == [
        "self",
        "text",
        "raw_results",
        "nlp_artifacts",
        "recognizers",
        "context",
    ]
    assert list(inspect.signature(Enhancer._extract_phrases).parameters) == [
        "self",
        "index",
        "n_words",
        "lemmas",
        "lemmatized_filtered_keywords",
        "is_backward",
    ]


@pytest.mark.parametrize(
    "args, expected",
    [
        ((), (0.35, 0.4, 5, 0, 3)),
        ((0.45, 0.46), (0.45, 0.46, 5, 0, 3)),
        ((0.1, 0.2, 7, 2, 4), (0.1, 0.2, 7, 2, 4)),
    ],
)
def test_custom_lemma_context_aware_enhancer_settings(args, expected):
    e = Enhancer(*args)
    assert (
        e.context_similarity_factor,
        e.min_score_with_context_similarity,
        e.context_prefix_count,
        e.context_suffix_count,
        e.max_phrase_words,
    ) == expected


# --- Surrounding words ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "keywords, expected",
    [
        (WORKED_KEYWORDS, WORKED_ITEMS),
        # Without "000" among the keywords the forward walk reaches "today".
        (
            [k for k in WORKED_KEYWORDS if k != "000"],
            {
                "today",
                "number",
                "account",
                "bank",
                "transfer",
                "bank account",
                "account number",
                "bank account number",
            },
        ),
    ],
)
def test_custom_lemma_context_aware_enhancer_worked_example(caplog, keywords, expected):
    caplog.set_level(logging.DEBUG, LOGGER)
    art = artifacts(WORKED_TEXT, keywords=keywords)
    words = Enhancer()._extract_surrounding_words(nlp_artifacts=art, word="000", start=43)
    assert sorted(words) == sorted(expected)
    assert messages(caplog) == ["Context list is: " + " ".join(words)]


def test_custom_lemma_context_aware_enhancer_worked_example_walks():
    art = artifacts(WORKED_TEXT, keywords=WORKED_KEYWORDS)
    e = Enhancer()
    args = (7, 5, art.lemmas, art.keywords)
    assert e._add_n_words_backward(*args) == ["000", "number", "account", "bank", "transfer"]
    assert e._add_n_words_forward(7, 0, art.lemmas, art.keywords) == ["000"]
    assert e._extract_phrases_backward(*args) == [
        "bank account",
        "account number",
        "bank account number",
        "number 000",
        "account number 000",
    ]
    assert e._extract_phrases_forward(7, 0, art.lemmas, art.keywords) == []


@pytest.mark.parametrize(
    "start, expected",
    [
        (7, 1),  # at a token's offset
        (9, 1),  # inside a token
        (15, 2),  # in the blank before the next token
        (43, 7),
        (45, 7),
    ],
)
def test_custom_lemma_context_aware_enhancer_token_search(start, expected):
    doc = BLANK(WORKED_TEXT)
    indices = [t.idx for t in doc]
    assert Enhancer._find_index_of_match_token("w", start, doc, indices) == expected


@pytest.mark.parametrize("start", [52, 60])
def test_custom_lemma_context_aware_enhancer_token_search_past_the_end(start):
    art = artifacts(WORKED_TEXT)
    message = "Did not find word 'xyz' in the list of tokens although it is expected to be found"
    with pytest.raises(ValueError) as err:
        Enhancer._find_index_of_match_token("xyz", start, art.tokens, art.tokens_indices)
    assert str(err.value) == message
    with pytest.raises(ValueError) as err:
        Enhancer()._extract_surrounding_words(nlp_artifacts=art, word="xyz", start=start)
    assert str(err.value) == message


@pytest.mark.parametrize(
    "index, n_words, backward, expected",
    [
        # Only keyword hits count; non-keywords in between cost nothing.
        (6, 2, True, ["k3", "k2", "k1"]),
        (0, 2, False, ["k1", "k1", "k2"]),
        # A keyword met twice counts twice.
        (0, 1, False, ["k1", "k1"]),
        (6, 3, True, ["k3", "k2", "k1", "k1"]),
        # The walk stops at the start of the text.
        (6, 9, True, ["k3", "k2", "k1", "k1"]),
        # Suffix 0 still yields the first keyword at or after the token, however far.
        (3, 0, False, ["k2"]),
        (7, 0, False, []),
        (6, -1, True, []),
        (99, 3, True, []),
    ],
)
def test_custom_lemma_context_aware_enhancer_keyword_walk(index, n_words, backward, expected):
    lemmas = ["K1", "x", "k1", "y", "z", "K2", "k3", "w"]
    keywords = ["k1", "k2", "k3"]
    got = Enhancer._add_n_words(index, n_words, lemmas, keywords, backward)
    assert got == expected
    wrapper = Enhancer()._add_n_words_backward if backward else Enhancer()._add_n_words_forward
    assert wrapper(index, n_words, lemmas, keywords) == expected


@pytest.mark.parametrize(
    "index, n_words, max_phrase_words, backward, expected",
    [
        # Default window: 2- and 3-lemma phrases ending at index-6 .. index.
        (
            8,
            5,
            3,
            True,
            [
                "b c",
                "a b c",
                "c d",
                "b c d",
                "d e",
                "c d e",
                "e f",
                "d e f",
                "f g",
                "e f g",
                "g h",
                "f g h",
                "h i",
                "g h i",
            ],
        ),
        # n_words also caps the phrase length; max_phrase_words 1 or less makes none.
        (8, 1, 3, True, ["f g", "g h", "h i"]),
        (8, 5, 1, True, []),
        (8, 0, 3, True, []),
        # A finding on token 0 or 1 has (almost) nothing to look back at.
        (0, 5, 3, True, []),
        (1, 5, 3, True, ["a b"]),
        # Forward: positions index .. index+n_words, never past the last lemma.
        (6, 2, 3, False, ["g h", "g h i", "h i"]),
        (8, 5, 3, False, []),
        (3, -1, 3, False, []),
    ],
)
def test_custom_lemma_context_aware_enhancer_phrases(
    index, n_words, max_phrase_words, backward, expected
):
    lemmas = list("abcdefghi")
    e = Enhancer(max_phrase_words=max_phrase_words)
    assert e._extract_phrases(index, n_words, lemmas, lemmas, backward) == expected
    wrapper = e._extract_phrases_backward if backward else e._extract_phrases_forward
    assert wrapper(index, n_words, lemmas, lemmas) == expected


def test_custom_lemma_context_aware_enhancer_phrases_need_keywords_throughout():
    lemmas = ["Bank", "the", "account", "NUMBER"]
    # "Bank" lower-cases to a keyword; a keyword list holding "Bank" would not match it.
    assert Enhancer()._extract_phrases(3, 5, lemmas, ["bank", "account", "number"], True) == [
        "account number"
    ]
    assert Enhancer._add_n_words(0, 0, lemmas, ["Bank"], False) == []


def test_custom_lemma_context_aware_enhancer_no_tokens(caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    empty = artifacts("")
    assert Enhancer()._extract_surrounding_words(nlp_artifacts=empty, word="x", start=0) == [""]
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [("INFO", NO_TOKENS)]


def test_custom_lemma_context_aware_enhancer_non_ascii_lemmas():
    text = "Née à İstanbul, ΣΟΦΊΑΣ hesabı 12345"
    lemmas = [t.text for t in BLANK(text)]
    keywords = [lemma.lower() for lemma in lemmas]
    art = artifacts(text, lemmas=lemmas, keywords=keywords)
    start = text.index("12345")
    words = Enhancer()._extract_surrounding_words(nlp_artifacts=art, word="12345", start=start)
    # Python's own lower-casing: İ gains a combining dot, a final sigma stays final.
    assert {"i̇stanbul", "σοφίας", "hesabı", "σοφίας hesabı"} <= set(words)
    assert all(w == w.lower() for w in words)


# The surrounding words and the supportive-word search against a plain rendering of them, on
# token layouts a tokenizer would not make (unordered offsets, empty tokens) and on non-ASCII
# text, where Python's lower-casing and whitespace differ from ASCII rules.


def reference_surrounding(lengths, indices, lemmas, keywords, start, prefix, suffix, longest):
    spans = zip(indices, lengths, strict=True)
    i = next((i for i, (at, size) in enumerate(spans) if at == start or start < at + size), None)
    if i is None:
        raise ValueError

    def walk(n, back):
        out, j, left = [], i, n + 1
        while 0 <= j < len(lemmas) and left > 0:
            if lemmas[j].lower() in keywords:
                out.append(lemmas[j].lower())
                left -= 1
            j += -1 if back else 1
        return out

    def phrases(n, back):
        left, out = n + 1, []
        positions = range(max(0, i - left), i + 1) if back else range(i, min(len(lemmas), i + left))
        for p in positions:
            for size in range(2, min(longest, left) + 1):
                span = lemmas[max(0, p - size + 1) : p + 1] if back else lemmas[p : p + size]
                low = [x.lower() for x in span]
                if len(span) == size and all(x in keywords for x in low):
                    out.append(" ".join(low))
        return out

    return walk(prefix, True) + walk(suffix, False) + phrases(prefix, True) + phrases(suffix, False)


def reference_supportive(items, entries):
    items = [i.lower() for i in items]
    entries = [e.lower() for e in entries]
    for e in entries:
        if e.split() and e in items:
            return e
    for e in entries:
        if e.split() and any(all(w in item for w in e.split()) for item in items):
            return e
    return ""


WORDS = [
    "Bank", "bank", "BANK", "İban", "i̇ban", "Straße", "STRASSE", "ΣΑΣ", "σας", "ǅ", "x", "0",
    "\ud800", "x\udfff",
]  # fmt: skip


@st.composite
def layouts(draw):
    n = draw(st.integers(1, 12))
    lengths = draw(st.lists(st.integers(0, 4), min_size=n, max_size=n))
    if draw(st.booleans()):
        indices, at = [], 0
        for length in lengths:
            at += draw(st.integers(0, 2))
            indices.append(at)
            at += length
    else:
        indices = draw(st.lists(st.integers(0, 30), min_size=n, max_size=n))
    lemmas = draw(st.lists(st.sampled_from(WORDS), min_size=n, max_size=n))
    keywords = draw(st.lists(st.sampled_from(WORDS + [w.lower() for w in WORDS]), max_size=8))
    return lengths, indices, lemmas, keywords


@pytest.mark.parametrize("cls", [Enhancer, MethodByMethod])
@settings(max_examples=300, deadline=None)
@given(
    layout=layouts(),
    start=st.integers(-2, 34),
    prefix=st.integers(-2, 6),
    suffix=st.integers(-2, 4),
    longest=st.integers(0, 4),
)
def test_custom_lemma_context_aware_enhancer_surrounding_matches_reference(
    cls, layout, start, prefix, suffix, longest
):
    lengths, indices, lemmas, keywords = layout
    art = SimpleNamespace(
        tokens=["t" * n for n in lengths],
        tokens_indices=indices,
        lemmas=lemmas,
        keywords=keywords,
    )
    e = cls(0.35, 0.4, prefix, suffix, longest)
    try:
        expected = reference_surrounding(
            lengths, indices, lemmas, keywords, start, prefix, suffix, longest
        )
    except ValueError:
        with pytest.raises(ValueError):
            e._extract_surrounding_words(nlp_artifacts=art, word="w", start=start)
        return
    got = e._extract_surrounding_words(nlp_artifacts=art, word="w", start=start)
    assert len(got) == len(set(got)) and set(got) == set(expected)


TEXTS = [
    "bank",
    "Bank account",
    "account\u00a0bank",
    "İban",
    "i̇",
    "ß",
    "ss",
    "ΣΑΣ",
    "σας",
    "",
    " ",
    "\u2003",
    "nik",
    "kartu nik",
    "tel",
    "hotel",
    "\ud800",
    "a\ud800b",
    "\udfff",
]


@settings(max_examples=400, deadline=None)
@given(
    items=st.lists(st.sampled_from(TEXTS), max_size=5),
    entries=st.lists(st.sampled_from(TEXTS), max_size=5),
)
def test_custom_lemma_context_aware_enhancer_search_matches_reference(items, entries):
    assert Enhancer._find_supportive_word_in_context(items, entries) == reference_supportive(
        items, entries
    )


# --- Supportive word --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "items, entries, expected",
    [
        (["ktp"], ["KTP"], "ktp"),
        # The exact pass covers every entry before any substring test.
        (["kartu keluarga", "nik"], ["kartu", "nik"], "nik"),
        (["hotel"], ["tel"], "tel"),
        (["account bank"], ["bank account"], "bank account"),
        (["bank", "account"], ["bank account"], ""),
        (["Account Number 000"], ["ACCOUNT NUMBER"], "account number"),
        (None, ["bank"], ""),
        (["bank"], None, ""),
        ([], ["bank"], ""),
        (["bank"], [], ""),
        # Entries with no words support nothing and hide nothing behind them.
        (["rekening"], ["", "rek"], "rek"),
        (["rekening"], ["  ", "\t"], ""),
        (["", "bank"], ["", "bank"], "bank"),
    ],
)
def test_custom_lemma_context_aware_enhancer_supportive_word(items, entries, expected):
    kept = None if entries is None else list(entries)
    assert Enhancer._find_supportive_word_in_context(items, entries) == expected
    assert entries == kept  # the recognizer's own list keeps its case


@pytest.mark.parametrize(
    "items, expected",
    [
        (["kartu nik"], "Found exact context match 'kartu nik'"),
        (
            ["nik kartu", "nomor nik kartu"],
            "Found partial context match 'kartu nik' in 'nik kartu'",
        ),
    ],
)
def test_custom_lemma_context_aware_enhancer_search_logs(caplog, items, expected):
    caplog.set_level(logging.DEBUG, LOGGER)
    Enhancer._find_supportive_word_in_context(items, ["Kartu NIK"])
    assert messages(caplog) == [expected]


# --- enhance_using_context --------------------------------------------------------------------


@pytest.mark.parametrize(
    "score, factor, floor, expected",
    [
        (0.0, 0.45, 0.46, 0.46),
        (0.3, 0.45, 0.46, 0.3 + 0.45),
        (0.6, 0.45, 0.46, ContextAwareEnhancer.MAX_SCORE),
        # The floor comes before the cap.
        (0.1, 0.1, 1.5, ContextAwareEnhancer.MAX_SCORE),
    ],
)
def test_custom_lemma_context_aware_enhancer_score(engine, score, factor, floor, expected):
    text = "Nomor rekening 1234567890 dan kode lain 5550001"
    art = engine.process_text(text, "en")
    rec = recognizer(["rekening"])
    raw = [finding(text, "1234567890", rec, score), finding(text, "5550001", rec, score)]
    e = Enhancer(
        context_similarity_factor=factor,
        min_score_with_context_similarity=floor,
        context_prefix_count=1,
    )
    first, second = e.enhance_using_context(text, raw, art, [rec])

    assert first.score == expected
    explanation = first.analysis_explanation
    assert explanation.supportive_context_word == "rekening"
    assert explanation.score == expected
    assert explanation.score_context_improvement == expected - score
    assert explanation.original_score == score
    # One keyword back ("lain") and phrases up to two tokens back: out of reach, unchanged.
    assert second.score == score
    assert second.analysis_explanation.supportive_context_word == ""


def test_custom_lemma_context_aware_enhancer_copies(engine):
    text = "Nomor rekening 1234567890"
    art = engine.process_text(text, "en")
    rec = recognizer(["rekening"])
    raw = [finding(text, "1234567890", rec)]
    before = copy.deepcopy(raw)

    once = Enhancer().enhance_using_context(text, raw, art, [rec])
    assert raw[0] == before[0] and raw[0].score == 0.3
    assert raw[0].analysis_explanation.supportive_context_word == ""
    assert once[0] is not raw[0] and once[0].score == 0.3 + 0.35
    # Nothing marks the result as raised: a second pass raises it again.
    assert RecognizerResult.IS_SCORE_ENHANCED_BY_CONTEXT_KEY not in once[0].recognition_metadata
    twice = Enhancer().enhance_using_context(text, once, art, [rec])
    assert twice[0].score == min(0.3 + 0.35 + 0.35, 1.0)


def test_custom_lemma_context_aware_enhancer_skips(engine, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    text = "rekening 111 rekening 222 rekening 333 rekening 444 rekening 555"
    art = engine.process_text(text, "en")
    with_context = recognizer(["rekening"])
    no_context = recognizer(None, name="Plain")
    empty_context = recognizer([], name="Empty")
    raw = [
        RecognizerResult("BANK", 9, 12, 0.3),
        finding(text, "222", no_context),
        finding(text, "333", empty_context),
        finding(
            text, "444", with_context, **{RecognizerResult.IS_SCORE_ENHANCED_BY_CONTEXT_KEY: True}
        ),
        finding(text, "555", with_context),
    ]
    raw[0].recognition_metadata = {ID_KEY: "nobody"}
    out = Enhancer().enhance_using_context(
        text, raw, art, [with_context, no_context, empty_context]
    )
    assert [r.score for r in out] == [0.3, 0.3, 0.3, 0.3, 0.3 + 0.35]
    assert messages(caplog)[:4] == [
        "Recognizer name not found as part of the recognition_metadata dict in the "
        "RecognizerResult.",
        "recognizer 'Plain' does not support context enhancement",
        "recognizer 'Empty' does not support context enhancement",
        "result score already boosted, skipping",
    ]
    assert messages(caplog)[-1] == "Found exact context match 'rekening'"

    # Without metadata, or without the identifier in it: unchanged too.
    bare = [RecognizerResult("BANK", 9, 12, 0.3), RecognizerResult("BANK", 9, 12, 0.3)]
    bare[1].recognition_metadata = {"other": 1}
    assert [r.score for r in Enhancer().enhance_using_context(text, bare, art, [with_context])] == [
        0.3,
        0.3,
    ]


def test_custom_lemma_context_aware_enhancer_request_context(engine):
    text = "Kode 1234567 lalu 7654321"
    art = engine.process_text(text, "en")
    rec = recognizer(["norek", "rekening"])
    other = recognizer(["cif"], name="Other")
    raw = [
        finding(text, "1234567", rec),
        finding(text, "7654321", rec),
        finding(text, "7654321", other),
    ]
    e = Enhancer()
    assert [r.score for r in e.enhance_using_context(text, raw, art, [rec, other])] == [0.3] * 3
    out = e.enhance_using_context(text, raw, art, [rec, other], context=["REKENING"])
    assert [r.score for r in out] == [0.3 + 0.35, 0.3 + 0.35, 0.3]
    assert {r.analysis_explanation.supportive_context_word for r in out[:2]} == {"rekening"}


def test_custom_lemma_context_aware_enhancer_phrases_support_findings(engine):
    text = "Please send it to the bank account 1234567 now"
    art = engine.process_text(text, "en")
    rec = recognizer(["Bank Account"])
    out = Enhancer().enhance_using_context(text, [finding(text, "1234567", rec)], art, [rec])
    assert out[0].analysis_explanation.supportive_context_word == "bank account"


def test_custom_lemma_context_aware_enhancer_nothing_to_enhance(caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    raw = []
    out = Enhancer().enhance_using_context("text", raw, None, [])
    assert out == [] and out is not raw and messages(caplog) == []


def test_custom_lemma_context_aware_enhancer_errors_pass(engine):
    text = "Nomor rekening 1234567890"
    rec = recognizer(["rekening"])
    raw = [finding(text, "1234567890", rec)]
    with pytest.raises(AttributeError):
        Enhancer().enhance_using_context(text, raw, None, [rec])
    # A finding past the last token: the token search's error, raw results intact.
    past = RecognizerResult("BANK", 40, 44, 0.3, recognition_metadata={ID_KEY: rec.id})
    with pytest.raises(ValueError, match="Did not find word '' in the list of tokens"):
        Enhancer().enhance_using_context(text, [past], engine.process_text(text, "en"), [rec])
    assert past.score == 0.3


def test_custom_lemma_context_aware_enhancer_no_tokens_in_analysis(caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    text = "1234567890"
    rec = recognizer(["rekening"])
    raw = [finding(text, "1234567890", rec)]
    out = Enhancer().enhance_using_context(text, raw, artifacts(""), [rec], context=["rekening"])
    # The extraction's empty word does not stand in the way of the request's context word.
    assert out[0].score == 0.3 + 0.35
    assert messages(caplog) == [NO_TOKENS, "Found exact context match 'rekening'"]


def test_custom_lemma_context_aware_enhancer_result_without_explanation(engine):
    text = "Nomor rekening 1234567890"
    rec = recognizer(["rekening"])
    raw = [finding(text, "1234567890", rec, explained=False)]
    out = Enhancer().enhance_using_context(text, raw, engine.process_text(text, "en"), [rec])
    assert out[0].score == 0.3 + 0.35 and out[0].analysis_explanation is None


def test_custom_lemma_context_aware_enhancer_non_ascii_context(engine):
    text = "Nomor İBAN hesabı 1234567890"
    art = engine.process_text(text, "en")
    rec = recognizer(["İBAN"])
    out = Enhancer().enhance_using_context(text, [finding(text, "1234567890", rec)], art, [rec])
    assert out[0].analysis_explanation.supportive_context_word == "i̇ban" == "İBAN".lower()


@pytest.mark.parametrize("settings_", [(), (0.45, 0.46), (0.2, 0.3, 2, 2, 2), (0.2, 0.3, 8, 3, 4)])
def test_custom_lemma_context_aware_enhancer_same_through_methods(engine, settings_):
    text = (
        "Transfer ke nomor rekening 1234567890 ya. Account number 5550001112 belongs to Budi. "
        "Kode cabang 777888 dan norek 123123123, hotel 998877 di İstanbul"
    )
    art = engine.process_text(text, "en")
    bank = recognizer(["rekening", "Account Number", "norek", "tel"])
    branch = recognizer(["cabang", "kode cabang"], name="Branch")
    raw = [finding(text, n, bank) for n in ("1234567890", "5550001112", "123123123", "998877")]
    raw.append(finding(text, "777888", branch))
    for request in (None, ["cabang"]):
        fast = Enhancer(*settings_).enhance_using_context(text, raw, art, [bank, branch], request)
        slow = MethodByMethod(*settings_).enhance_using_context(
            text, raw, art, [bank, branch], request
        )
        assert [(r.score, r.analysis_explanation.supportive_context_word) for r in fast] == [
            (r.score, r.analysis_explanation.supportive_context_word) for r in slow
        ]
    assert any(r.score > 0.3 for r in fast)


def test_custom_lemma_context_aware_enhancer_overrides_are_used(engine):
    text = "Kode 1234567890"
    art = engine.process_text(text, "en")
    rec = recognizer(["rekening"])
    raw = [finding(text, "1234567890", rec)]

    class Told(Enhancer):
        def _extract_surrounding_words(self, nlp_artifacts, word, start):
            return ["rekening"]

    assert Told().enhance_using_context(text, raw, art, [rec])[0].score == 0.3 + 0.35

    e = Enhancer()
    e._add_n_words_backward = lambda index, n, lemmas, keywords: ["rekening"]
    assert e.enhance_using_context(text, raw, art, [rec])[0].score == 0.3 + 0.35
    e._find_supportive_word_in_context = lambda words, context: ""
    assert e.enhance_using_context(text, raw, art, [rec])[0].score == 0.3


def test_custom_lemma_context_aware_enhancer_in_a_real_analysis(engine):
    registry = RecognizerRegistry(supported_languages=["en"])
    registry.add_recognizer(
        PatternRecognizer(
            supported_entity="BANK_ACCOUNT",
            patterns=[Pattern("digits", r"\b\d{10}\b", 0.3)],
            context=["rekening", "bank account"],
        )
    )
    analyzer = AnalyzerEngine(
        registry=registry,
        nlp_engine=engine,
        supported_languages=["en"],
        context_aware_enhancer=Enhancer(
            context_similarity_factor=0.45, min_score_with_context_similarity=0.46
        ),
    )
    text = (
        "Please pay to bank account 1234567890. The parcel with the blue lid that came "
        "yesterday has code 9876543210."
    )
    found = analyzer.analyze(
        text, language="en", score_threshold=0.46, return_decision_process=True
    )
    assert [(text[r.start : r.end], r.score) for r in found] == [("1234567890", 0.75)]
    assert found[0].analysis_explanation.supportive_context_word == "bank account"
