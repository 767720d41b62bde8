import json
import re
from itertools import pairwise

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from mivo_privacy.pii_detector.utils.text_chunker import (
    SENTENCE_SPLIT_PATTERN,
    TokenAwareTextChunker,
)


class WordTokenizer:
    """One token per blank-separated word plus two special tokens; records every `encode`."""

    def __init__(self, model_max_length=512):
        if model_max_length is not ...:
            self.model_max_length = model_max_length
        self.calls = []

    def encode(self, text, add_special_tokens=False):
        assert add_special_tokens is True
        self.calls.append(text)
        return [0] * (len(text.split()) + 2)


def chunker(max_tokens=None, model_max_length=512):
    return TokenAwareTextChunker(WordTokenizer(model_max_length), max_tokens=max_tokens)


@pytest.mark.parametrize(
    "override, model_max_length, limit",
    [
        (None, ..., 460),
        (None, None, 460),
        (None, 10**12, 460),
        (None, 8192, 7372),
        (None, 8193, 460),
        (None, 512, 460),
        (None, 128, 115),
        (0, 512, 460),
        (100, 512, 100),
        (100, 10**30, 100),
        # Never more than the tokenizer lets through: a larger window would crash the model.
        (8192, 64, 64),
        (8192, 512, 512),
    ],
)
def test_text_chunker_window_limit(override, model_max_length, limit):
    assert chunker(override, model_max_length).get_max_chunk_tokens() == limit


@pytest.mark.parametrize(
    "text, chunk", [("", False), (" \n\t ", False), ("a b c d", False), ("a b c d e", True)]
)
def test_text_chunker_should_chunk_only_past_the_limit(text, chunk):
    c = chunker(6)
    assert c.should_chunk(text) is chunk
    # Blank texts never reach the tokenizer; others are counted whole, once.
    assert c.tokenizer.calls == ([text] if text.strip() else [])


@pytest.mark.parametrize(
    "text, windows",
    [
        ("Aa bb. Cc dd. Ee ff.", [(0, 13), (14, 20)]),
        # Windows start and end at their sentences, whatever the white space between them.
        ("Aa bb.  Cc dd.\n\nEe ff gg.", [(0, 14), (16, 25)]),
        ("one two three four five six seven", [(0, 18), (19, 33)]),
        ("  one two three four five six seven", [(0, 20), (21, 35)]),
        ("one  two\tthree\n\nfour  five six seven \n", [(0, 20), (22, 38)]),
        # One sentence over the limit sends the whole text to words.
        ("Aa. Bb cc dd ee ff. Gg.", [(0, 12), (13, 23)]),
        # A trailing break ends in an empty sentence: the last window takes the white space.
        ("Aa bb. Cc dd.  ", [(0, 15)]),
        ("", []),
        ("   ", []),
    ],
)
def test_text_chunker_split_text(text, windows):
    assert chunker(6).split_text(text) == windows


def test_text_chunker_counts_candidate_windows_in_order():
    c = chunker(6)
    assert c.split_text("Aa bb. Cc dd. Ee ff.") == [(0, 13), (14, 20)]
    assert c.tokenizer.calls == ["Aa bb.", "Aa bb. Cc dd.", "Aa bb. Cc dd. Ee ff.", "Ee ff."]
    c.tokenizer.calls.clear()
    assert c.split_by_words("one two  three", 4) == [(0, 7), (9, 14)]
    assert c.tokenizer.calls == ["one", "one two", "one two  three"]


def test_text_chunker_word_over_the_limit_is_a_window_of_its_own():
    assert chunker().split_by_words(" aa bb  cc ", 2) == [(0, 3), (4, 6), (8, 11)]


@pytest.mark.parametrize(
    "text, max_tokens, windows",
    [
        ("Only one sentence here", 100, []),
        ("Aa bb. Cc dd.", 100, [(0, 13)]),
        ("Aa bb! Cc dd? Ee", 5, [(0, 6), (7, 16)]),
    ],
)
def test_text_chunker_split_by_sentences(text, max_tokens, windows):
    assert chunker().split_by_sentences(text, max_tokens) == windows


WORD = st.text(alphabet="abcxyz.!?", min_size=1, max_size=6)
SPACE = st.sampled_from([" ", "  ", "\n", "\n\n", "\t", " \u00a0 ", "\u3000"])


@settings(max_examples=200, deadline=None)
@given(
    st.lists(st.tuples(SPACE, WORD), min_size=1, max_size=30),
    st.sampled_from(["", " ", "\n "]),
    st.integers(min_value=3, max_value=8),
)
def test_text_chunker_windows_tile_the_text(pieces, tail, limit):
    text = "".join(space + word for space, word in pieces) + tail
    c = chunker(limit)
    windows = c.split_text(text)
    assert windows, text
    assert windows[0][0] == 0
    position = 0
    for start, end in windows:
        # Only white space between windows, and no word cut at either edge.
        assert start >= position and not text[position:start].strip()
        assert start < end
        assert start == 0 or text[start - 1].isspace()
        assert end == len(text) or text[end].isspace()
        position = end
    assert not text[position:].strip()
    # Every window but a lone over-long word fits the limit.
    for start, end in windows:
        piece = text[start:end]
        assert len(piece.split()) + 2 <= limit or len(piece.split()) == 1


def test_text_chunker_sentence_pattern():
    assert SENTENCE_SPLIT_PATTERN.pattern == r"(?<=[.!?])\s+"
    assert SENTENCE_SPLIT_PATTERN.flags == re.compile(r"x").flags


def test_text_chunker_real_tokenizer_keeps_every_window_within_the_model(tiny_model):
    from transformers import AutoTokenizer

    tokenizer = AutoTokenizer.from_pretrained(tiny_model)
    c = TokenAwareTextChunker(tokenizer, max_tokens=8192)
    text = "  ".join(f"Kalimat nomor {i} tentang Budi di Jakarta." for i in range(40))
    assert c.should_chunk(text)
    windows = c.split_text(text)
    for start, end in windows:
        assert len(tokenizer.encode(text[start:end])) <= 64
    assert "".join(text[s:e] for s, e in windows).replace(" ", "") == text.replace(" ", "")


def test_text_chunker_reads_lone_surrogates_as_replacement_characters(tiny_model):
    # Text decoded with surrogateescape: the tokenizer refuses surrogates, and the windows of
    # the text are those of the same text with U+FFFD in their place.
    from transformers import AutoTokenizer

    c = TokenAwareTextChunker(AutoTokenizer.from_pretrained(tiny_model), max_tokens=8192)
    sentences = "  ".join(f"Kalimat\udcff nomor {i} \udc80tentang Budi." for i in range(30))
    text = f"{sentences} \udcff{'Budi,Jakarta' * 30}\udcff"
    replaced = re.sub("[\ud800-\udfff]", "\ufffd", text)
    assert c.should_chunk(text) is c.should_chunk(replaced) is True
    assert c.split_text(text) == c.split_text(replaced)
    assert len(c.split_text(text)) > 2
    assert c.split_by_sentences(text, 64) == c.split_by_sentences(replaced, 64) != []
    assert c.split_by_words(text, 64) == c.split_by_words(replaced, 64) != []


# --- words over the limit ------------------------------------------------------------------------


class PieceTokenizer:
    """Two special tokens, then one per run of word characters and one per other character that
    is not white space, as a BERT tokenizer counts an unknown vocabulary. `encode` only: no
    offsets, so over-long words are cut by code points."""

    model_max_length = 512

    def encode(self, text, add_special_tokens=False):
        assert add_special_tokens is True
        return [0] * (len(re.findall(r"\w+|[^\w\s]", text)) + 2)


@pytest.fixture(scope="module", params=["pieces", "fast", "slow"])
def tokenizer(request, tiny_model):
    """Each way of finding where a word may be cut: code points (a tokenizer with `encode`
    only, or a slow one) or a fast tokenizer's token offsets."""
    if request.param == "pieces":
        return PieceTokenizer()
    from transformers import AutoTokenizer

    return AutoTokenizer.from_pretrained(tiny_model, use_fast=request.param == "fast")


def count(tokenizer, text):
    return len(tokenizer.encode(text, add_special_tokens=True))


def is_word(c):
    return c.isalnum() or c == "_"


def check_cut(text, windows, start, end, limit, tokenizer):
    """`windows` cut text[start:end]: each fits, each starts after the one before and no later
    than its end, and together they reach from start to end."""
    assert windows[0][0] == start and windows[-1][1] == end
    for (s0, e0), (s1, e1) in pairwise(windows):
        assert s0 < s1 <= e0 < e1
    assert all(count(tokenizer, text[s:e]) <= limit for s, e in windows)


RUN_PIECE = st.sampled_from(["alice", "budi", "jakarta", "xq", "7", "é", "😀", *',:"{}&=-/.'])
RUN = st.lists(RUN_PIECE, min_size=1, max_size=60).map("".join)
PLAIN = st.sampled_from(["Budi", "di", "Jakarta.", "kata", "x"])


@settings(max_examples=60, deadline=None)
@given(data=st.data())
def test_text_chunker_cuts_only_words_over_the_limit(tokenizer, data):
    units = data.draw(st.lists(st.one_of(PLAIN, RUN), min_size=1, max_size=8))
    spaces = data.draw(st.lists(SPACE, min_size=len(units) + 1, max_size=len(units) + 1))
    text = "".join(s + u for s, u in zip(spaces[:-1], units, strict=True)) + spaces[-1]
    limit = data.draw(st.integers(min_value=6, max_value=16))
    c = TokenAwareTextChunker(tokenizer, max_tokens=limit)
    sentences = c.split_by_sentences(text, limit)
    if sentences:
        assert c.split_text(text) == sentences
        return
    got = iter(c.split_text(text))
    # Word windows that fit come back as they are; each word over the limit becomes windows
    # that fit and cover it.
    for start, end in c.split_by_words(text, limit):
        piece = text[start:end]
        if len(piece.split()) > 1 or count(tokenizer, piece) <= limit:
            assert next(got) == (start, end)
            continue
        windows = [next(got)]
        while windows[-1][1] < end:
            windows.append(next(got))
        check_cut(text, windows, start, end, limit, tokenizer)
    assert next(got, None) is None


ROWS = [{"id": i, "nama": n, "kota": k} for i, (n, k) in enumerate([("Budi", "Jakarta")] * 30)]
LONG_RUNS = {
    "json": json.dumps(ROWS, separators=(",", ":")),
    "list": ",".join(["Alice", "Budi", "Siti"] * 40),
    "url": "https://contoh.id/cari?" + "&".join(f"nama{i}=Alice&kota{i}=Paris" for i in range(25)),
}


@pytest.mark.parametrize("text", LONG_RUNS.values(), ids=LONG_RUNS.keys())
def test_text_chunker_cuts_a_long_run_beside_punctuation(tokenizer, text):
    limit = 24
    c = TokenAwareTextChunker(tokenizer, max_tokens=limit)
    windows = c.split_text(text)
    check_cut(text, windows, 0, len(text), limit, tokenizer)
    # Punctuation is never more than a few tokens away, so no cut splits a word, and every
    # name lies whole in some window.
    for start, end in windows:
        assert start == 0 or not (is_word(text[start - 1]) and is_word(text[start]))
        assert end == len(text) or not (is_word(text[end - 1]) and is_word(text[end]))
    for m in re.finditer(r"Alice|Budi|Siti|Jakarta|Paris", text):
        assert any(s <= m.start() and m.end() <= e for s, e in windows), m


def test_text_chunker_word_no_window_can_hold_stays_whole():
    # Two special tokens fill a limit of 2: cutting cannot make anything fit.
    assert chunker(2).split_text(" aa bb  cc ") == [(0, 3), (4, 6), (8, 11)]
