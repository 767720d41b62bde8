import asyncio
import inspect

import pytest
from presidio_anonymizer import ConflictResolutionStrategy

from mivo_privacy.pii_detector import anonymizer
from mivo_privacy.pii_detector.anonymizer import BaseTextAnonymizer, Operation

TEXT_ERROR = "The input kwargs for anonymizer must include a non-empty `text` key of type `str`."


class RecordingAnonymizer(BaseTextAnonymizer):
    def __init__(self, error=None):
        self.calls = []
        self.error = error

    def anonymize(
        self,
        text,
        entities=None,
        language="id",
        conflict_resolution=None,
        analyzer_score_threshold=0.46,
    ):
        self.calls.append(
            (
                "anonymize",
                dict(
                    text=text,
                    entities=entities,
                    language=language,
                    conflict_resolution=conflict_resolution,
                    analyzer_score_threshold=analyzer_score_threshold,
                ),
            )
        )
        if self.error is not None:
            raise self.error
        return "anonymized"

    def deanonymize(self, text):
        self.calls.append(("deanonymize", {"text": text}))
        return "restored"


def run(component, entry="execute", **kwargs):
    return asyncio.run(getattr(component, entry)(**kwargs))


def test_anonymizer_module_shape():
    names = [n for n in vars(anonymizer) if not n.startswith("__")]
    assert names == [
        "ABC",
        "abstractmethod",
        "StrEnum",
        "Component",
        "main",
        "ConflictResolutionStrategy",
        "Operation",
        "BaseTextAnonymizer",
    ]
    assert list(Operation) == ["anonymize", "deanonymize"]
    assert Operation.ANONYMIZE == "anonymize" and Operation.DEANONYMIZE == "deanonymize"
    assert BaseTextAnonymizer.__abstractmethods__ == frozenset({"anonymize", "deanonymize"})
    assert inspect.iscoroutinefunction(BaseTextAnonymizer.execute)
    assert inspect.iscoroutinefunction(BaseTextAnonymizer._run)
    assert BaseTextAnonymizer.execute.__mivo_entrypoint__ is True
    sig = inspect.signature(BaseTextAnonymizer.anonymize)
    assert [(p.name, p.default) for p in sig.parameters.values()] == [
        ("self", inspect.Parameter.empty),
        ("text", inspect.Parameter.empty),
        ("entities", None),
        ("language", "id"),
        ("conflict_resolution", None),
        ("analyzer_score_threshold", 0.46),
    ]
    assert BaseTextAnonymizer.anonymize.__annotations__ == {
        "text": str,
        "entities": list[str] | None,
        "language": str,
        "conflict_resolution": ConflictResolutionStrategy | None,
        "analyzer_score_threshold": float,
        "return": str,
    }
    assert str(inspect.signature(BaseTextAnonymizer.deanonymize)) == "(self, text: str) -> str"
    assert str(inspect.signature(BaseTextAnonymizer.execute)) == "(self, **kwargs) -> str"


def test_anonymizer_requires_both_operations():
    with pytest.raises(TypeError, match="abstract"):
        BaseTextAnonymizer()

    class OnlyAnonymize(BaseTextAnonymizer):
        def anonymize(self, text, **kwargs):
            return text

    with pytest.raises(TypeError, match="abstract"):
        OnlyAnonymize()
    component = RecordingAnonymizer()
    assert BaseTextAnonymizer.anonymize(component, "x") is None
    assert BaseTextAnonymizer.deanonymize(component, "x") is None


@pytest.mark.parametrize(
    "kwargs", [{}, {"text": None}, {"text": 5}, {"text": ""}, {"text": "  \n"}, {"text": b"x"}]
)
@pytest.mark.parametrize("entry", ["execute", "_run"])
def test_anonymizer_execute_rejects_bad_text(kwargs, entry):
    component = RecordingAnonymizer()
    with pytest.raises(ValueError) as info:
        run(component, entry, operation="anonymize", **kwargs)
    assert str(info.value) == TEXT_ERROR
    assert component.calls == []


def test_anonymizer_execute_defaults_and_unstripped_text():
    component = RecordingAnonymizer()
    assert run(component, text="  abc  ") == "anonymized"
    assert component.calls == [
        (
            "anonymize",
            {
                "text": "  abc  ",
                "entities": None,
                "language": "id",
                "conflict_resolution": None,
                "analyzer_score_threshold": 0.46,
            },
        )
    ]


def test_anonymizer_execute_passes_the_five_keys_only():
    component = RecordingAnonymizer()
    run(
        component,
        text="x",
        operation=Operation.ANONYMIZE,
        entities=["PERSON"],
        language=None,
        conflict_resolution=ConflictResolutionStrategy.REMOVE_INTERSECTIONS,
        analyzer_score_threshold=0.2,
        allow_list=["x"],
        score_threshold=0.9,
        regex_flags=0,
    )
    assert component.calls == [
        (
            "anonymize",
            {
                "text": "x",
                "entities": ["PERSON"],
                "language": None,
                "conflict_resolution": ConflictResolutionStrategy.REMOVE_INTERSECTIONS,
                "analyzer_score_threshold": 0.2,
            },
        )
    ]


@pytest.mark.parametrize("operation", [Operation.DEANONYMIZE, "deanonymize"])
def test_anonymizer_execute_deanonymizes_with_text_only(operation):
    component = RecordingAnonymizer()
    assert (
        run(
            component,
            text="<PERSON>",
            operation=operation,
            entities=["PERSON"],
            language="en",
            analyzer_score_threshold=0.1,
        )
        == "restored"
    )
    assert component.calls == [("deanonymize", {"text": "<PERSON>"})]


@pytest.mark.parametrize("operation", ["ANONYMIZE", "Anonymize", "", None, 1, "remove"])
def test_anonymizer_execute_refuses_unknown_operations(operation):
    # An unknown operation used to deanonymize: a typo handed back the originals as success.
    component = RecordingAnonymizer()
    with pytest.raises(ValueError, match="operation"):
        run(component, text="John", operation=operation)
    assert component.calls == []


def test_anonymizer_run_matches_execute():
    error = RuntimeError("engine failed")
    component = RecordingAnonymizer(error=error)
    with pytest.raises(RuntimeError) as info:
        run(component, "_run", text="x")
    assert info.value is error
    assert run(RecordingAnonymizer(), "_run", text="x", operation="deanonymize") == "restored"
