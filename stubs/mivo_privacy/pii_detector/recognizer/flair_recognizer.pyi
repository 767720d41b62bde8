"""FlairRecognizer: finds person, location and organization names with a Flair model."""

from typing import Any

from presidio_analyzer import AnalysisExplanation, EntityRecognizer, RecognizerResult
from presidio_analyzer.nlp_engine import NlpArtifacts

# Flair's own objects (the tagger, its spans) are typed Any here, so that checking a caller
# does not make the checker load flair and torch.

class FlairRecognizer(EntityRecognizer):
    ENTITIES: list[str]
    DEFAULT_EXPLANATION: str
    DEFAULT_CHECK_LABEL_GROUPS: list[tuple[set[str], set[str]]]
    MODEL_LANGUAGES: dict[str, str]
    PRESIDIO_EQUIVALENCES: dict[str, str]
    MODEL_CACHE: dict[str, Any]
    check_label_groups: list[tuple[set[str], set[str]]]
    model: Any
    def __init__(
        self,
        supported_language: str = "en",
        supported_entities: list[str] | None = None,
        check_label_groups: list[tuple[set[str], set[str]]] | None = None,
        model: Any | None = None,
    ) -> None: ...
    def load(self) -> None: ...
    def get_supported_entities(self) -> list[str]: ...
    def analyze(
        self, text: str, entities: list[str] | None, nlp_artifacts: NlpArtifacts | None = None
    ) -> list[RecognizerResult]: ...
    def build_flair_explanation(
        self, original_score: float, explanation: str
    ) -> AnalysisExplanation: ...
