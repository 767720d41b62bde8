import inspect
import re

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from presidio_analyzer import PatternRecognizer, RecognizerResult

import mivo_privacy.pii_detector.recognizer.project_name_recognizer as module
from mivo_privacy.pii_detector.constants import Entities
from mivo_privacy.pii_detector.recognizer.project_name_recognizer import ProjectNameRecognizer

PROJECT = "PROJECT"
NAMES = ["Corvane", "Pelmora", "PELMORA", "Vintra", "Zandoq", "Project Q", "Dromi", "Ostrel"]
DEFAULT_EXPRESSION = (
    r"\b(Project\s(?:Q|[A-Z][a-z]+)|Corvane|Pelmora|PELMORA|Vintra|Zandoq|Project Q|Dromi|Ostrel)\b"
)


def test_project_name_recognizer_construction():
    recognizer = ProjectNameRecognizer()
    assert recognizer.supported_language == "id"
    assert recognizer.supported_entities == [PROJECT] == [Entities.PROJECT]
    assert recognizer.context is ProjectNameRecognizer._context == ["Project", "project", "proyek"]
    assert recognizer.deny_list is ProjectNameRecognizer._deny_list
    assert ProjectNameRecognizer._deny_list is ProjectNameRecognizer._default_project_names == NAMES
    built = recognizer.PATTERNS[0]
    assert (built.name, built.regex, built.score) == ("Project (medium)", DEFAULT_EXPRESSION, 0.5)
    # The framework appends its deny-list rule to the very list it was handed.
    assert recognizer.patterns is recognizer.PATTERNS
    assert [p.name for p in recognizer.PATTERNS] == ["Project (medium)", "deny_list"]
    assert ProjectNameRecognizer(supported_language="en").PATTERNS is not recognizer.PATTERNS
    assert module.URL_PATTERN.pattern == r"https?://[^\s)\]}>\"',.;:!?]+"
    assert module.URL_PATTERN.flags & ~re.UNICODE == re.IGNORECASE
    signatures = {
        name: str(inspect.signature(getattr(ProjectNameRecognizer, name)))
        for name in ("__init__", "_generate_patterns", "analyze", "_overlaps_url")
    }
    assert signatures == {
        "__init__": "(self, supported_language: str = 'id', "
        "additional_project_names: list[str] | None = None)",
        "_generate_patterns": "(self, additional_project_names: list[str] | None = None)"
        " -> list[presidio_analyzer.pattern.Pattern]",
        "analyze": "(self, text: str, entities: list[str], nlp_artifacts=None, "
        "regex_flags: int | None = None)",
        "_overlaps_url": "(start: int, end: int, text: str) -> bool",
    }


@pytest.mark.parametrize("additional", [None, [], (), ""])
def test_project_name_recognizer_without_additional_names(additional):
    recognizer = ProjectNameRecognizer(additional_project_names=additional)
    assert recognizer.PATTERNS[0].regex == DEFAULT_EXPRESSION


@pytest.mark.parametrize("additional", [("Apollo",), "Apollo", {"Apollo"}])
def test_project_name_recognizer_additional_names_must_be_a_list(additional):
    with pytest.raises(TypeError):
        ProjectNameRecognizer(additional_project_names=additional)


@pytest.mark.parametrize(
    "text, expected",
    [
        ("Kick-off Project Apollo besok", [("Project Apollo", 9, 0.5)]),
        ("Project Apollo-2", [("Project Apollo", 0, 0.5)]),
        ("Project\u00a0Apollo", [("Project\u00a0Apollo", 0, 0.5)]),
        ("Project\nApollo", [("Project\nApollo", 0, 0.5)]),
        # the rule and the deny list find it; the framework keeps the stronger one
        ("Project Q", [("Project Q", 0, 1.0)]),
        ("Project X", []),
        ("Project  Apollo", []),
        ("Project Apollo2", []),
        ("Project Apollo_x", []),
        ("SubProject Apollo", []),
        ("Project \u00d6lfeld", []),
        ("Tim Corvane dan Vintra.", [("Corvane", 4, 1.0), ("Vintra", 16, 1.0)]),
        ("Corvanes", []),
        ("Corvane\u00e9", []),
        ("https://corvane-portal.example.com", []),
        ("https://www.corvane.com", [("corvane", 12, 1.0)]),
        ("see https://pelmora/docs and Pelmora", [("Pelmora", 29, 1.0)]),
        ("http://x.io:8080/Pelmora", [("Pelmora", 17, 1.0)]),
    ],
)
def test_project_name_recognizer_findings(findings, text, expected):
    assert findings(ProjectNameRecognizer(), text) == [
        (PROJECT, m, s, score) for m, s, score in expected
    ]


@pytest.mark.parametrize(
    "text, flags, expected",
    [
        # The rule follows the analysis's flags: under the default ones any case passes,
        # ordinary phrases included.
        ("the project will start", 26, [("project will", 4)]),
        ("PROJECT APOLLO", 26, [("PROJECT APOLLO", 0)]),
        ("the project will start", re.DOTALL, []),
        ("Project apollo", re.DOTALL, []),
        ("Project Apollo", re.DOTALL, [("Project Apollo", 0)]),
        ("pelmora", re.DOTALL, []),
    ],
)
def test_project_name_recognizer_case_follows_flags(pattern_matches, text, flags, expected):
    built = ProjectNameRecognizer().PATTERNS[:1]
    assert [(m, s) for _, m, s, _ in pattern_matches(built, text, flags)] == expected


def test_project_name_recognizer_additional_names(findings, pattern_matches):
    recognizer = ProjectNameRecognizer(additional_project_names=["Apollo", "Pelmora Cloud", 42])
    assert findings(recognizer, "rapat Apollo") == [(PROJECT, "Apollo", 6, 0.5)]
    assert findings(recognizer, "kode 42") == [(PROJECT, "42", 5, 0.5)]
    # An earlier alternative that ends at a boundary wins over a longer later one.
    assert pattern_matches(recognizer.PATTERNS[:1], "Pelmora Cloud") == [
        ("Project (medium)", "Pelmora", 0, 0.5)
    ]
    # Additional names reach only the built expression.
    assert ProjectNameRecognizer._deny_list == NAMES and recognizer.deny_list == NAMES
    assert findings(ProjectNameRecognizer(), "rapat Apollo") == []


@pytest.mark.parametrize(
    "name, text, expected",
    [
        ("C++", "C, CCC, C+", []),
        ("A+B", "AAB AAAB A+B", [("A+B", 9)]),
        ("Pro[ject", "Proj Proect Pro[ject", [("Pro[ject", 12)]),
        ("x|Apollo", "x Apollo x|Apollo", [("x|Apollo", 9)]),
        ("(a|a)+b", "ab " + "a" * 40 + "c", []),
        # Names are found at word edges, whatever characters they begin and end with.
        ("C++", "we use C++ daily", [("C++", 7)]),
        ("C++", "C++ dan C++x xC++ (C++)", [("C++", 0), ("C++", 19)]),
        (".NET", "pakai .NET, bukan ASP.NET", [(".NET", 6)]),
        ("(a|a)+b", "x(a|a)+b (a|a)+b", [("(a|a)+b", 9)]),
        ("Apollo.v2", "Apollo.v2 ApolloXv2 xApollo.v2", [("Apollo.v2", 0)]),
    ],
)
@pytest.mark.timeout(10)
def test_project_name_recognizer_additional_names_match_literally(findings, name, text, expected):
    recognizer = ProjectNameRecognizer(additional_project_names=[name])
    alternatives = DEFAULT_EXPRESSION[3:-3] + "|" + re.escape(name)
    word_edges = re.fullmatch(r"\w(.*\w)?", name, re.DOTALL) is not None
    assert recognizer.PATTERNS[0].regex == (
        rf"\b({alternatives})\b" if word_edges else rf"(?<!\w)({alternatives})(?!\w)"
    )
    assert findings(recognizer, text) == [(PROJECT, m, s, 0.5) for m, s in expected]


@pytest.mark.parametrize(
    "start, end, expected",
    [(0, 4, False), (0, 5, True), (4, 13, True), (12, 14, True), (13, 20, False), (4, 4, False)],
)
def test_project_name_recognizer_overlaps_url(start, end, expected):
    text = "see https://x.com now"  # the URL span is "https://x", offsets 4 to 13
    assert ProjectNameRecognizer._overlaps_url(start, end, text) is expected
    assert ProjectNameRecognizer()._overlaps_url(start=start, end=end, text=text) is expected


def test_project_name_recognizer_overlaps_url_without_url():
    assert ProjectNameRecognizer._overlaps_url(0, 7, "Corvane only") is False


class CannedAnalysis(PatternRecognizer):
    """Stands between our class and the framework's, to hand back chosen findings."""

    def analyze(self, **kwargs):
        self.calls.append(kwargs)
        return iter(self.canned)


class Probe(ProjectNameRecognizer, CannedAnalysis):
    pass


def canned_probe(text_findings):
    probe = Probe()
    probe.calls = []
    probe.canned = [RecognizerResult(PROJECT, s, e, 0.5) for s, e in text_findings]
    return probe


def test_project_name_recognizer_analyze_keeps_order_and_identity():
    probe = canned_probe([(10, 17), (0, 7), (20, 27)])
    results = probe.analyze("Corvane + Corvane - Corvane", [PROJECT])
    assert results == probe.canned
    assert all(a is b for a, b in zip(results, probe.canned, strict=True))
    assert type(results) is list
    assert probe.calls == [
        {"text": "Corvane + Corvane - Corvane", "entities": [PROJECT], "nlp_artifacts": None,
         "regex_flags": None}
    ]  # fmt: skip


def test_project_name_recognizer_analyze_asks_the_instance_per_finding():
    probe = canned_probe([(0, 7), (10, 17), (20, 27)])
    asked = []
    probe._overlaps_url = lambda start, end, text: asked.append((start, end)) or start == 10
    assert [(r.start, r.end) for r in probe.analyze("x" * 30, [PROJECT])] == [(0, 7), (20, 27)]
    assert asked == [(0, 7), (10, 17), (20, 27)]


def test_project_name_recognizer_reads_url_pattern_at_each_use(monkeypatch, findings):
    monkeypatch.setattr(module, "URL_PATTERN", re.compile("Vintra"))
    assert findings(ProjectNameRecognizer(), "Vintra dan Dromi") == [(PROJECT, "Dromi", 11, 1.0)]
    monkeypatch.delattr(module, "URL_PATTERN")
    assert findings(ProjectNameRecognizer(), "tanpa nama") == []
    with pytest.raises(NameError):
        ProjectNameRecognizer().analyze("Vintra", [PROJECT])


class UnorderedUrls:
    """A URL_PATTERN stand-in whose spans do not come in text order."""

    class Match:
        def __init__(self, start, end):
            self._span = (start, end)

        def start(self):
            return self._span[0]

        def end(self):
            return self._span[1]

    def __init__(self, *spans):
        self.spans = spans

    def finditer(self, text):
        return (self.Match(*span) for span in self.spans)


def test_project_name_recognizer_any_url_pattern_object(monkeypatch):
    monkeypatch.setattr(module, "URL_PATTERN", UnorderedUrls((20, 27), (0, 3)))
    probe = canned_probe([(0, 7), (10, 17), (20, 27)])
    assert [(r.start, r.end) for r in probe.analyze("x" * 30, [PROJECT])] == [(10, 17)]


# Texts assembled from known names, project phrases, addresses and stop characters, so that
# findings and URL spans meet at every kind of edge.
PIECES = ["Corvane", "Pelmora", "Project Apollo", "Project Q", "https://", "http://", "HTTPS://",
          "corvane", ".", ":", "/", "-", " ", "?", "x", "www", ")", "\n"]  # fmt: skip


@settings(max_examples=300, deadline=None)
@given(st.lists(st.sampled_from(PIECES), max_size=30).map("".join))
def test_project_name_recognizer_url_filter_matches_plain_scan(text):
    recognizer = ProjectNameRecognizer()
    base = PatternRecognizer.analyze(recognizer, text, [PROJECT], None, None)
    expected = [
        (r.start, r.end, r.score)
        for r in base
        if not any(
            r.start < m.end() and m.start() < r.end for m in module.URL_PATTERN.finditer(text)
        )
    ]
    assert [(r.start, r.end, r.score) for r in recognizer.analyze(text, [PROJECT])] == expected


def test_project_name_recognizer_through_analyzer_engine(analyzer_for, rows):
    engine = analyzer_for(ProjectNameRecognizer(), ProjectNameRecognizer("en"))
    text = "Rilis Zandoq di https://zandoq-app.example.com minggu depan"
    assert rows(engine.analyze(text, language="id"), text) == [(PROJECT, "Zandoq", 6, 1.0)]
    text = "the project Apollo starts"
    [result] = engine.analyze(text, language="en")
    assert (text[result.start : result.end], result.score) == (
        "project Apollo",
        pytest.approx(0.85),
    )
