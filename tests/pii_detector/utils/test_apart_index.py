"""The index that tells whether a new key stands apart in a long text, against a plain scan.

The anonymizer builds it for texts past a few thousand code points and asks it about every new
key; here it is built directly over small texts, so that a brute-force scan in Python can judge
every answer: the key must occur ignoring case as `re` does, and neither of its word edges may
go on into a word of the same kind (a mark or joiner going on with the word before it).
"""

import itertools
import random
import re
import unicodedata

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from mivo_privacy._testing import apart_index_answers

JOINERS = "\u00ad\u200c\u200d\u2060"


def kind(ch: str) -> int:
    """0 no word character, 1 letter, 2 number, 3 underscore, 4 mark."""
    if ch == "_":
        return 3
    if ch.isalnum():
        return 1 if ch.isalpha() else 2
    if ch in JOINERS or (ch.isprintable() and unicodedata.category(ch).startswith("M")):
        return 4
    return 0


def word_before(text: str, end: int) -> int:
    """The kind of the word that ends at `end` (marks take the kind before them); 4 if none."""
    while end > 0 and kind(text[end - 1]) == 4:
        end -= 1
    return kind(text[end - 1]) if end > 0 else 4


def goes_on(word: int, ch_kind: int) -> bool:
    return word not in (0, 4) and ch_kind in (4, word)


def scan(text: str, key: str) -> bool:
    if not key:
        return False
    first, last = kind(key[0]), word_before(key, len(key))
    last = 0 if last == 4 else last
    for start in range(len(text) - len(key) + 1):
        end = start + len(key)
        if not re.fullmatch(re.escape(key), text[start:end], re.IGNORECASE):
            continue
        if goes_on(word_before(text, start), first):
            continue
        if end < len(text) and goes_on(last, kind(text[end])):
            continue
        return True
    return False


CASES = [
    # case, by Python's rules (the Kelvin sign, the long s, a mark that folds as iota)
    ("Budi datang", ["budi", "BUDI DATANG", "udi"]),
    ("\u212aota ſiti", ["kota", "SITI", "Kota siti"]),
    ("x\u0345 y and \u03b9z", ["x\u03b9", "\u0345", "\u0399z", "y AND"]),
    # letters against digits and underscores: another kind ends a word
    ("Budi2 x_Siti __ 12ab", ["Budi", "2", "Siti", "_", "__", "x", "12", "ab", "2ab"]),
    # marks and joiners go on with the word before them; after a blank they join nothing
    ("Budi\u0301 Sit\u200di a \u0301b", ["Budi", "Sit", "Budi\u0301", "\u0301", "\u0301b"]),
    ("Ana\u00adlia", ["Ana", "lia", "Ana\u00adlia"]),
    # blanks and punctuation alone, anywhere between words
    ("a  b,\t c <d>", ["  ", ", ", "\t", " ,", "<", "<d>", "d>", "b, ", "a  b", "\t c <"]),
    # the same between words, in a text that repeats its few stretches between words
    ("Budi, Siti; \u0301Ana - " * 300, [", ", " - ", "; ", " \u0301", "\u0301", ",;", "- B"]),
    ("\u0301 a, b" + " c" * 3000, ["\u0301", "\u0301 ", ", ", "  "]),
    # long repeats: words that are only parts of one long word, and a key of many words
    ("BudiSiti" * 600, ["BudiSiti", "Siti", "budisiti" * 600, "BudiSiti" * 599]),
    ("ab " * 2000, ["ab", "ab ab", "b a", "ab " * 1999, " ab"]),
]


@pytest.mark.parametrize("text, keys", CASES)
def test_apart_index_answers_as_a_scan(text, keys):
    answers, indexed, _ = apart_index_answers(text, keys)
    assert indexed
    assert answers == [scan(text, k) for k in keys]
    # Past the length the index takes (places in 32 bits), the text is scanned: same answers.
    unindexed, indexed, _ = apart_index_answers(text, keys, longest=len(text) - 1)
    assert not indexed
    assert unindexed == answers


def names(words, count, length, seed, separator=", "):
    """`count` names of `length` words drawn from `words`, joined by `separator`."""
    rng = random.Random(seed)
    return separator.join(" ".join(rng.choices(words, k=length)) for _ in range(count))


def gaps(count, seed):
    """`count` words between stretches of punctuation that are nearly all distinct, every
    fiftieth of them longer than the index sorts them by."""
    rng = random.Random(seed)
    marks = "!#$%&*+-./:;=?@^|~"
    lengths = (rng.randint(2, 7) + 36 * (i % 50 == 9) for i in range(count))
    return "".join(f"w{rng.choice('abc')}" + "".join(rng.choices(marks, k=k)) for k in lengths)


WORDS = "budi siti ana eko dewi rudi tono sri agus yanti".split()
NAMES = names(WORDS, 500, 3, seed=1)
HELD = NAMES.split(", ")
ABSENT = [" ".join(c) for c in itertools.product(WORDS[:4], repeat=3) if " ".join(c) not in HELD]
FOUR = names(["ab", "cd", "ef", "gh"], 200, 8, seed=2, separator=" ; ").upper()
PAIR = ["AB", "GH"]
GAPS = gaps(1500, seed=3)
LONG_GAP = max(re.split("w[abc]", GAPS), key=len)
GREEK = "Καλλιόπη Ιωάννου και Ηλίας Νικολάου, " * 40
FRAMED = "kata Budi lain. (Budi) 7Budi! " * 80
# keys whose words are frequent together too, with stretches before or after them that the text
# has elsewhere but never there
FRAMED_KEYS = ["Budi.", ".Budi", "kata Budi.", "Budi lain..", "(Budi lain.", "Budi)!", "(Budi!"]

# Keys whose every word is frequent (more places than the index walks) where their runs are
# rare or absent, keys without words in a text whose stretches between words are nearly all
# distinct, and keys holding a letter that a mark folds as, where the mark stands apart from a
# word of letters.
SHAPES = [
    (
        NAMES,
        HELD[7:10] + ABSENT[:4] + [
            HELD[7].upper(), ", " + HELD[3], HELD[3] + ",", "\u00a0" + HELD[5], HELD[9] + " r",
            f"{HELD[4]}, {HELD[5]}", f"{HELD[4]},{HELD[5]}", HELD[2].replace(" ", "  "),
            NAMES[5:60], NAMES[5:60] + "x",
        ],
    ),
    (
        FOUR,
        [
            FOUR.split(" ; ")[11].lower(), FOUR.split(" ; ")[4] + " ; " + FOUR.split(" ; ")[5],
            "AB AB AB AB AB AB AB AB AB", FOUR[13:70], FOUR[13:70] + "x",
            "CD EF GH AB CD EF GH AB", "AB CD AB CD AB CD AB CD AB CD AB CD",
        ],
    ),
    (
        GAPS,
        [
            GAPS[2:5], GAPS[2:5] + "#!", LONG_GAP, LONG_GAP[1:-1], LONG_GAP[:-1] + "=",
            "=" + LONG_GAP[:34], "#!#!#!#", "~~~~~~~", "!" * 40,
            "".join(c for c in GAPS[500:] if not c.isalnum())[:33],
        ],
    ),
    # a mark that folds as iota: after a letter (a word goes on through it), after a digit,
    # after a blank and at the start of the text, where it begins or ends no word of letters
    (GREEK + "Ηλι\u0345ας", ["Ηλιιας", "ΗΛΙΙΑΣ", "Ηλι\u0345ας", "Ιωάννου και", "\u0345", "ι"]),
    (GREEK + "Ηλ 7\u0345ας", ["Ηλ 7ιας", "7ιας", "ιας", "7\u0345ας", "\u0345ας", "ι", "7ι"]),
    (GREEK + "Ηλ \u0345ας ι", ["ιας", "\u0345ας", "ι", "Ηλ ι", "Ηλ \u0345", "\u0345", "ιαx"]),
    ("\u0345ας " + GREEK, ["ιας", "\u0345ας", "ι", "ΙΑΣ Καλλιόπη", "\u0345", "Ι"]),
    ("Ηλ ιας " + GREEK, ["\u0345ας", "\u0345", "ιας", "Ηλ \u0345ας", "ι\u0345", "Ιωάννου"]),
    (
        FRAMED,
        FRAMED_KEYS + [
            "Budi lain.", "(Budi)", " (Budi) 7", "Budi!", "7Budi!", ") 7Budi", "kata", ". (Budi",
            "lain. (", "Budi) 7Budi! kata Budi lain. (Budi",
        ],
    ),
]  # fmt: skip


@pytest.mark.parametrize("text, keys", SHAPES)
def test_apart_index_answers_frequent_words_gaps_and_marks_as_a_scan(text, keys):
    answers, indexed, _ = apart_index_answers(text, keys)
    assert indexed
    assert answers == [scan(text, k) for k in keys]
    assert True in answers and False in answers
    unindexed, _, _ = apart_index_answers(text, keys, longest=len(text) - 1)
    assert unindexed == answers


@pytest.mark.parametrize(
    "text, longer, keys",
    [
        (NAMES, ", ".join([NAMES] * 8), HELD[:3] + ABSENT[:20]),
        (FOUR, " ; ".join([FOUR] * 8), [" ".join(c) for c in itertools.product(PAIR, repeat=8)]),
        (GAPS, gaps(12_000, seed=3), ["!#$%&*", "+-./", ":;=?@^", "-" * 8, "!" * 40]),
        (GAPS, gaps(12_000, seed=3), [LONG_GAP[:-1] + "=", LONG_GAP[1:]]),
        (GREEK + "\u0345", GREEK * 8 + "\u0345", ["Ιωάννου Ηλίας", "Ηλιας", "ιας", "ΗΛΙΑΣ", "ι"]),
        (FRAMED, FRAMED * 8, FRAMED_KEYS),
    ],
)
def test_apart_index_questions_cost_no_more_on_a_longer_text(text, longer, keys):
    # On eight times as long a text, of the same words, runs and stretches between words (one
    # mark that folds as a letter, standing alone), each key is compared at as many places.
    _, _, compared = apart_index_answers(text, keys)
    _, _, compared_longer = apart_index_answers(longer, keys)
    assert compared_longer <= compared + len(keys)


PIECES = [
    "a", "A", "b", "Budi", "si", "\u212a", "k", "s", "\u017f", "\u03b9", "\u0399", "\u0345",
    "1", "\u0663", "\u00b2", "_", " ", "  ", "\t", "-", ".", "<", ">",
    "\u0301", "\u200d", "\u00ad", "\u200c",
]  # fmt: skip


@st.composite
def texts_and_keys(draw):
    pieces = draw(st.lists(st.sampled_from(PIECES), min_size=1, max_size=30))
    # repeated 80 times, its words have more places than the index walks for a key of several
    text = "".join(pieces) * draw(st.sampled_from([1, 1, 2, 5, 80]))
    keys = []
    for _ in range(draw(st.integers(1, 8))):
        if draw(st.booleans()):
            start = draw(st.integers(0, len(text) - 1))
            end = draw(st.integers(start + 1, min(len(text), start + 12)))
            key = text[start:end]
            keys.append(key.swapcase() if draw(st.booleans()) else key)
        else:
            keys.append("".join(draw(st.lists(st.sampled_from(PIECES), min_size=1, max_size=4))))
    return text, keys


@settings(max_examples=400, deadline=None)
@given(texts_and_keys())
def test_apart_index_answers_as_a_scan_for_any_text(case):
    text, keys = case
    answers, indexed, _ = apart_index_answers(text, keys)
    assert indexed
    assert answers == [scan(text, k) for k in keys]
