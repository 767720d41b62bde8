import asyncio
import inspect
import re

import pytest

from mivo_privacy.pii_detector import analyzer
from mivo_privacy.pii_detector.analyzer import BaseTextAnalyzer

TEXT_ERROR = "The input kwargs for analyzer must include a non-empty `text` key of type `str`."
LANGUAGE_ERROR = (
    "The input kwargs for analyzer must include a non-empty `language` key of type `str`."
)


class RecordingAnalyzer(BaseTextAnalyzer):
    def __init__(self, result=None, error=None):
        self.calls = []
        self.result = [] if result is None else result
        self.error = error

    def analyze(self, text, language, **kwargs):
        self.calls.append(dict(text=text, language=language, **kwargs))
        if self.error is not None:
            raise self.error
        return self.result


def test_analyzer_module_namespace():
    names = [n for n in vars(analyzer) if not n.startswith("__")]
    assert names == [
        "re",
        "ABC",
        "abstractmethod",
        "Any",
        "Component",
        "main",
        "RecognizerResult",
        "BaseTextAnalyzer",
    ]
    assert analyzer.__doc__.splitlines()[0] == (
        "BaseTextAnalyzer class to analyze the text and extract the PII entities."
    )


def test_analyzer_class_shape():
    from mivo_core.schema import Component

    assert BaseTextAnalyzer.__bases__ == (Component, analyzer.ABC)
    assert BaseTextAnalyzer.__module__ == "mivo_privacy.pii_detector.analyzer"
    assert BaseTextAnalyzer.__qualname__ == "BaseTextAnalyzer"
    assert BaseTextAnalyzer.__doc__ == (
        "Analyzer class to analyze the text and extract the PII entities."
    )
    assert BaseTextAnalyzer.__abstractmethods__ == frozenset({"analyze"})
    assert inspect.iscoroutinefunction(BaseTextAnalyzer.execute)
    assert inspect.iscoroutinefunction(BaseTextAnalyzer._run)
    assert not inspect.iscoroutinefunction(BaseTextAnalyzer.analyze)
    assert BaseTextAnalyzer.execute.__mivo_entrypoint__ is True
    assert BaseTextAnalyzer._run.__doc__ == "Backwards-compatible entrypoint for mivo-core < 0.4."
    assert BaseTextAnalyzer.execute.__doc__.startswith("Execute the analysis process.")
    assert BaseTextAnalyzer.analyze.__doc__.startswith(
        "Analyze the text and extract the PII entities."
    )


def test_analyzer_analyze_signature():
    sig = inspect.signature(BaseTextAnalyzer.analyze)
    assert str(sig) == (
        "(self, text: str, language: str, entities: list[str] | None = None, "
        "score_threshold: float | None = None, allow_list: list[str] | None = None, "
        "allow_list_match: str | None = 'exact', "
        "regex_flags: int | None = re.IGNORECASE|re.MULTILINE|re.DOTALL, **kwargs: Any) "
        "-> list[presidio_analyzer.recognizer_result.RecognizerResult]"
    )
    flags = sig.parameters["regex_flags"].default
    assert flags == 26 and isinstance(flags, re.RegexFlag)
    annotations = BaseTextAnalyzer.analyze.__annotations__
    assert list(annotations) == [
        "text",
        "language",
        "entities",
        "score_threshold",
        "allow_list",
        "allow_list_match",
        "regex_flags",
        "kwargs",
        "return",
    ]
    assert annotations["entities"] == (list[str] | None)
    exec_sig = inspect.signature(BaseTextAnalyzer.execute)
    assert str(exec_sig) == (
        "(self, **kwargs: Any) -> list[presidio_analyzer.recognizer_result.RecognizerResult]"
    )


def test_analyzer_requires_analyze_override():
    with pytest.raises(TypeError, match="abstract"):
        BaseTextAnalyzer()

    class Incomplete(BaseTextAnalyzer):
        pass

    with pytest.raises(TypeError, match="abstract"):
        Incomplete()
    assert BaseTextAnalyzer.analyze(RecordingAnalyzer(), "text", "id") is None


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({}, TEXT_ERROR),
        ({"language": "id"}, TEXT_ERROR),
        ({"text": " \n\t ", "language": "id"}, TEXT_ERROR),
        ({"text": 5, "language": "id"}, TEXT_ERROR),
        ({"text": None}, TEXT_ERROR),
        ({"text": b"bytes", "language": "id"}, TEXT_ERROR),
        ({"text": "hello"}, LANGUAGE_ERROR),
        ({"text": "hello", "language": ""}, LANGUAGE_ERROR),
        ({"text": "hello", "language": None}, LANGUAGE_ERROR),
        ({"text": "hello", "language": "  "}, LANGUAGE_ERROR),
    ],
)
@pytest.mark.parametrize("entry", ["execute", "_run"])
def test_analyzer_execute_rejects_bad_kwargs(kwargs, message, entry):
    component = RecordingAnalyzer()
    with pytest.raises(ValueError) as info:
        asyncio.run(getattr(component, entry)(**kwargs))
    assert str(info.value) == message
    assert component.calls == []


@pytest.mark.parametrize("entry", ["execute", "_run"])
def test_analyzer_execute_forwards_kwargs_and_result(entry):
    result = [object()]
    component = RecordingAnalyzer(result)

    class Text(str):
        pass

    text = Text("  Budi  ")
    got = asyncio.run(getattr(component, entry)(text=text, language="id", score_threshold=0.5))
    assert got is result
    assert component.calls == [{"text": text, "language": "id", "score_threshold": 0.5}]
    assert component.calls[0]["text"] is text


@pytest.mark.parametrize("entry", ["execute", "_run"])
def test_analyzer_execute_propagates_analyze_errors(entry):
    error = LookupError("no recognizer for language 'xx'")
    component = RecordingAnalyzer(error=error)
    with pytest.raises(LookupError) as info:
        asyncio.run(getattr(component, entry)(text="hello", language="xx"))
    assert info.value is error


def test_analyzer_execute_runs_only_when_awaited():
    component = RecordingAnalyzer()
    coro = component.execute(text="", language="id")  # invalid, but nothing runs yet
    assert component.calls == []
    with pytest.raises(ValueError):
        coro.send(None)
