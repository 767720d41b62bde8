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
- ``skip_empty``: an empty key never matches;
- ``forced``: spans (findings of the call) that must be replaced even where no key matches
  them as a whole word.

With every switch on it describes the native rewrite exactly; with every switch off it is the
reference for what the rewrite did before, and its outcome says whether any of the differences
came into play (so that a test compares only where none did).
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field

from presidio_analyzer import RecognizerResult
from presidio_anonymizer import AnonymizerEngine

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
    # Positions of the input that ended up replaced.
    replaced: set[int] = field(default_factory=set)


def _class_of(test) -> str:
    """A character class of every code point that passes `test`."""
    ranges, start = [], None
    for c in range(0x110001):
        inside = c < 0x110000 and test(chr(c))
        if inside and start is None:
            start = c
        elif not inside and start is not None:
            ranges.append(
                re.escape(chr(start)) + ("-" + re.escape(chr(c - 1)) if c - 1 > start else "")
            )
            start = None
    return "[" + "".join(ranges) + "]"


_KINDS = {}


def _kind_class(ch: str) -> str:
    """The class of the word characters of the same kind as `ch`: letters, numbers, or "_"."""
    if ch == "_":
        return "_"
    kind = "alpha" if ch.isalpha() else "number"
    if kind not in _KINDS:
        test = str.isalpha if kind == "alpha" else (lambda c: c.isalnum() and not c.isalpha())
        _KINDS[kind] = _class_of(test)
    return _KINDS[kind]


def _pattern(key: str, word_edges_only: bool) -> re.Pattern:
    """Whole words; with `word_edges_only`, a key's word-character edge is kept from matching
    only by a neighbour of the same kind (letter, number or underscore)."""
    if not word_edges_only:
        return re.compile(r"(?<!\w)" + re.escape(key) + r"(?!\w)", flags=re.IGNORECASE)
    first, last = key[:1], key[-1:]
    before = f"(?<!{_kind_class(first)})" if re.match(r"\w", first) else ""
    after = f"(?!{_kind_class(last)})" if re.match(r"\w", last) else ""
    return re.compile(before + re.escape(key) + after, flags=re.IGNORECASE)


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


def _edges_stand_apart(key, text, origin, start, end):
    """The deanonymizing word rule, judged on the input text: a word-character edge of the key
    may not touch an input character of its own kind."""
    first, last = origin[start], origin[end - 1]
    before = text[first - 1] if first > 0 else ""
    after = text[last + 1] if last + 1 < len(text) else ""
    blocked_before = before and _kind(key[0]) and _kind(before) == _kind(key[0])
    blocked_after = after and _kind(key[-1]) and _kind(after) == _kind(key[-1])
    return not (blocked_before or blocked_after)


def _matches(pattern, current, origin, keep_inserted, text=None, key=None):
    if not keep_inserted:
        return list(pattern.finditer(current))
    found, i = [], 0
    while i <= len(current):
        m = pattern.match(current, i)
        if (
            m
            and m.end() > m.start()
            and _all_original(origin, m.start(), m.end())
            and (key is None or _edges_stand_apart(key, text, origin, m.start(), m.end()))
        ):
            found.append(m)
            i = m.end()
        else:
            i += 1
    return found


def _run(text, pairs, pinned, word_edges_only, keep_inserted, skip_empty) -> Outcome:
    current, origin = "", []
    pos = 0
    for start, end, value in pinned:
        current += text[pos:start] + value
        origin += list(range(pos, start)) + [-1] * len(value)
        pos = end
    current += text[pos:]
    origin += list(range(pos, len(text)))

    outcome = Outcome(text)
    for key, value in pairs:
        if not key:
            outcome.empty_key = True
            if skip_empty:
                continue
        pattern = _pattern(key, word_edges_only)
        if word_edges_only and keep_inserted and key:
            # Judged on the input text, where the anonymizer placed the values.
            bare = re.compile(re.escape(key), flags=re.IGNORECASE)
            found = _matches(bare, current, origin, True, text, key)
        else:
            found = _matches(pattern, current, origin, keep_inserted)
        if not keep_inserted:
            outcome.rematched |= any(
                not _all_original(origin, m.start(), m.end()) or m.start() == m.end() for m in found
            )
            other = _pattern(key, not word_edges_only) if key else pattern
            if [m.span() for m in found] != [m.span() for m in other.finditer(current)]:
                outcome.edge_rule_mattered = True
        if not found:
            continue
        expected = pattern.sub(lambda _, v=value: v, current) if not keep_inserted else None
        pieces, new_origin, last = [], [], 0
        for m in found:
            pieces += [current[last : m.start()], value]
            new_origin += origin[last : m.start()] + [-1] * len(value)
            last = m.end()
        pieces.append(current[last:])
        new_origin += origin[last:]
        current, origin = "".join(pieces), new_origin
        assert expected is None or expected == current
    outcome.text = current
    if not (keep_inserted or word_edges_only or skip_empty or pinned):
        assert current == substitute_in_turn(text, pairs)
    outcome.replaced = set(range(len(text))) - {o for o in origin if o >= 0}
    return outcome


def sequential_rewrite(
    text: str,
    pairs: list[tuple[str, str]],
    *,
    keep_inserted: bool = False,
    word_edges_only: bool = False,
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
        outcome = _run(text, pairs, chosen, word_edges_only, keep_inserted, skip_empty)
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
