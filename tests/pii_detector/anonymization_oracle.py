"""Plain-Python renderings of the anonymizer's text rewrite, for checking the native one.

`sequential_rewrite` with its defaults is the straightforward algorithm: one regular expression
per stored entry, in priority order, each substituted over the whole text as the entries
before it left it. Its keyword switches turn on, one by one, the behaviours in which the native
rewrite deliberately differs:

- ``keep_inserted``: text that an entry inserted is never matched again;
- ``word_edges_only``: the word rule looks only at the key's own word-character edges, only at
  neighbours of the same kind, letter, number or underscore, and at the input's own
  characters (deanonymize: a placeholder may touch a word character, a fake name an
  underscore or a digit, and a value restored beside it does not change that); two keys that
  touch each other by characters of one kind are one word, and neither matches;
- ``marks_join``: a mark (a combining mark, the soft hyphen, the zero-width non-joiner and
  joiner, the word joiner) belongs to the word it sits in: it takes the kind of the character
  before it, and after a blank or at the start it is no word character;
- ``skip_empty``: an empty key never matches;
- ``forced``: spans (findings of the call) that must be replaced even where no key matches
  them as a whole word.

With every switch on it describes the native rewrite exactly; with every switch off it is the
reference for what the rewrite did before, and its outcome says whether any of the differences
came into play (so that a test compares only where none did).
"""

from __future__ import annotations

import re
import unicodedata
from dataclasses import dataclass, field

from presidio_analyzer import RecognizerResult
from presidio_anonymizer import AnonymizerEngine
from presidio_anonymizer.entities import OperatorConfig

from mivo_privacy.pii_detector.analyzer import BaseTextAnalyzer


def substitute_in_turn(text: str, pairs: list[tuple[str, str]]) -> str:
    """The straightforward rewrite alone: each pair's key replaced as a whole word, ignoring
    case, over the text as the pairs before it left it."""
    for key, value in pairs:
        pattern = re.compile(r"(?<!\w)" + re.escape(key) + r"(?!\w)", flags=re.IGNORECASE)
        text = pattern.sub(lambda _, value=value: value, text)
    return text


@dataclass
class Outcome:
    text: str
    # Some match covered inserted text (or joined text across a removed span).
    rematched: bool = False
    # Some key was empty.
    empty_key: bool = False
    # The looser word rule would have matched where the strict one did not, or the reverse.
    edge_rule_mattered: bool = False
    # The word rule with marks would have matched elsewhere.
    marks_mattered: bool = False
    # Positions of the input that ended up replaced.
    replaced: set[int] = field(default_factory=set)


_JOINERS = {"\u00ad", "\u200c", "\u200d", "\u2060"}


def is_mark(ch: str) -> bool:
    """Whether `ch` belongs to the word it sits in rather than starting or ending one."""
    return ch in _JOINERS or unicodedata.category(ch) in ("Mn", "Mc", "Me")


def _kind(ch: str) -> int:
    """0 for no word character, 1 for a letter, 2 for a number, 3 for "_"."""
    if ch == "_":
        return 3
    if not re.match(r"\w", ch):
        return 0
    return 1 if ch.isalpha() else 2


def _kind_before(text: str, i: int, marks_join: bool) -> int:
    """The kind of the word that ends before position `i`; with `marks_join`, a run of marks
    takes the kind of the character before it."""
    while marks_join and i > 0 and is_mark(text[i - 1]):
        i -= 1
    return _kind(text[i - 1]) if i > 0 else 0


def _stands_apart(key, text, start, end, word_edges_only, marks_join) -> bool:
    """The word rule for `key` standing at text[start:end]: no word character on either side;
    with `word_edges_only`, only the key's word-character edges count, against a neighbour of
    their own kind."""
    before = _kind_before(text, start, marks_join)
    first = -1 if marks_join and key and is_mark(key[0]) else _kind(key[:1])
    last = _kind_before(key, len(key), marks_join)
    after = text[end : end + 1]
    after = last if marks_join and after and is_mark(after) else _kind(after)
    if not word_edges_only:
        return before == 0 and after == 0
    return not (before and first in (-1, before)) and not (last and after == last)


def _all_original(origin: list[int], start: int, end: int) -> bool:
    span = origin[start:end]
    consecutive = all(b == a + 1 for a, b in zip(span, span[1:], strict=False))
    return consecutive and all(o >= 0 for o in span)


def _kind(ch: str) -> int:
    if ch == "_":
        return 3
    if not re.match(r"\w", ch):
        return 0
    return 1 if ch.isalpha() else 2


def _occurrences(key, current):
    """Every place where `key` stands in `current` ignoring case, overlapping ones too."""
    found = re.finditer(f"(?=({re.escape(key)}))", current, flags=re.IGNORECASE)
    return [(m.start(), m.end(1)) for m in found]


def _matches(key, current, origin, rule, keep_inserted, text=None, occurrences=None):
    """The matches of `key` that `rule` accepts, from left to right, none overlapping; with
    `keep_inserted`, only over characters of the input, judged on the input `text`."""
    found, reach = [], 0
    if occurrences is None:
        occurrences = _occurrences(key, current)
    for start, end in occurrences:
        if start < reach:
            continue
        if keep_inserted:
            if end == start or not _all_original(origin, start, end):
                continue
            if text is not None:
                start_in, end_in = origin[start], origin[end - 1] + 1
                if not rule(key, text, start_in, end_in):
                    continue
            elif not rule(key, current, start, end):
                continue
        elif not rule(key, current, start, end):
            continue
        found.append((start, end))
        reach = max(end, start + 1)
    return found


def _rule(word_edges_only, marks_join):
    return lambda key, text, start, end: _stands_apart(
        key, text, start, end, word_edges_only, marks_join
    )


def _run(text, pairs, pinned, word_edges_only, marks_join, keep_inserted, skip_empty) -> Outcome:
    current, origin = "", []
    pos = 0
    for start, end, value in pinned:
        current += text[pos:start] + value
        origin += list(range(pos, start)) + [-1] * len(value)
        pos = end
    current += text[pos:]
    origin += list(range(pos, len(text)))

    outcome = Outcome(text)
    rule = _rule(word_edges_only, marks_join)
    for key, value in pairs:
        if not key:
            outcome.empty_key = True
            if skip_empty:
                continue
        # Deanonymizing judges on the input text, where the anonymizer placed the values.
        on_input = text if word_edges_only and keep_inserted else None
        occurrences = _occurrences(key, current)
        found = _matches(key, current, origin, rule, keep_inserted, on_input, occurrences)
        if not keep_inserted and key:
            outcome.rematched |= any(
                not _all_original(origin, start, end) or start == end for start, end in found
            )
            for flag, edges, marks in [
                ("edge_rule_mattered", not word_edges_only, marks_join),
                ("marks_mattered", word_edges_only, not marks_join),
            ]:
                other = _matches(
                    key, current, origin, _rule(edges, marks), False, None, occurrences
                )
                if found != other:
                    setattr(outcome, flag, True)
        if not found:
            continue
        pieces, new_origin, last = [], [], 0
        for start, end in found:
            pieces += [current[last:start], value]
            new_origin += origin[last:start] + [-1] * len(value)
            last = end
        pieces.append(current[last:])
        new_origin += origin[last:]
        current, origin = "".join(pieces), new_origin
    outcome.text = current
    if not (keep_inserted or word_edges_only or marks_join or skip_empty or pinned):
        assert current == substitute_in_turn(text, pairs)
    outcome.replaced = set(range(len(text))) - {o for o in origin if o >= 0}
    return outcome


def sequential_rewrite(
    text: str,
    pairs: list[tuple[str, str]],
    *,
    keep_inserted: bool = False,
    word_edges_only: bool = False,
    marks_join: bool = False,
    skip_empty: bool = False,
    forced: list[tuple[int, int, str]] = (),
) -> Outcome:
    """Rewrites `text` with (key, value) pairs in priority order."""
    # Forced spans: in start order, clipped so that they do not overlap.
    spans, reach = [], 0
    for start, end, value in sorted(forced, key=lambda f: (f[0], -f[1])):
        start, end = max(start, reach), min(end, len(text))
        if start < end:
            spans.append((start, end, value))
            reach = end
    pinned: list[int] = []
    while True:
        chosen = [spans[k] for k in sorted(pinned)]
        outcome = _run(text, pairs, chosen, word_edges_only, marks_join, keep_inserted, skip_empty)
        missing = [
            k
            for k, (start, end, _) in enumerate(spans)
            if k not in pinned and not set(range(start, end)) <= outcome.replaced
        ]
        if not missing:
            return outcome
        pinned += missing


def anonymize_pairs(anonymizer_mapping: dict) -> list[tuple[str, str]]:
    """(original, anonymized value) in the order the rewrite applies them: longest first."""
    pairs = [(o, v) for inner in anonymizer_mapping.values() for o, v in inner.items()]
    return sorted(pairs, key=lambda p: len(p[0]), reverse=True)


def deanonymize_pairs(deanonymizer_mapping: dict) -> list[tuple[str, str]]:
    """(anonymized value, original) in the order the rewrite applies them: longest first."""
    pairs = [(v, o) for inner in deanonymizer_mapping.values() for v, o in inner.items()]
    return sorted(pairs, key=lambda p: len(p[0]), reverse=True)


def value_of(pairs: list[tuple[str, str]], text: str) -> str | None:
    """The value of the first pair whose key equals `text` ignoring case, as `re` ignores it."""
    for key, value in pairs:
        if key and re.fullmatch(re.escape(key), text, flags=re.IGNORECASE):
            return value
    return None


def reported_spans(text: str, findings: list[RecognizerResult], conflict_resolution=None):
    """The spans the engine replaces: findings after conflict removal and merging."""
    engine = AnonymizerEngine()
    copies = [RecognizerResult(f.entity_type, f.start, f.end, f.score) for f in findings]
    kept = engine._remove_conflicts_and_get_text_manipulation_data(copies, conflict_resolution)
    return [(r.start, r.end) for r in engine._merge_entities_with_whitespace_between(text, kept)]


class FixedAnalyzer(BaseTextAnalyzer):
    """Reports given findings: per text when given a dict, else the same list for any text."""

    def __init__(self, findings=()):
        self.findings = findings
        self.calls = []

    def analyze(self, text, language="id", **kwargs):
        self.calls.append({"text": text, "language": language, **kwargs})
        found = self.findings.get(text, []) if isinstance(self.findings, dict) else self.findings
        # Fresh objects: the engine moves the findings it merges.
        return [RecognizerResult(f.entity_type, f.start, f.end, f.score) for f in found]


def sequence(values):
    """A custom operator that gives `values` in turn, then the last one again and again."""
    drawn = list(values)

    def draw(original):
        if original == "PII":  # presidio tries the operator once before it replaces anything
            return "PII"
        return drawn.pop(0) if len(drawn) > 1 else drawn[0]

    return OperatorConfig("custom", {"lambda": draw})
