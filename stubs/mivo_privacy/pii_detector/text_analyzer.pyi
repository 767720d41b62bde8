"""TextAnalyzer: finds PII in Indonesian and English text with presidio."""

from collections.abc import Sequence
from typing import Any

from presidio_analyzer import EntityRecognizer, RecognizerRegistry, RecognizerResult

from mivo_privacy.pii_detector.analyzer import BaseTextAnalyzer

DEFAULT_NLP_CONFIGURATION: dict[str, Any]
MAX_PII_TEXT_LENGTH: int

class TextAnalyzer(BaseTextAnalyzer):
    def __init__(
        self,
        additional_recognizers: Sequence[EntityRecognizer] | None = None,
        nlp_configuration: dict[str, Any] | None = None,
    ) -> None: ...
    def analyze(
        self,
        text: str,
        language: str = "id",
        entities: list[str] | None = None,
        score_threshold: float | None = 0.46,
        allow_list: list[str] | None = None,
        allow_list_match: str | None = "exact",
        regex_flags: int | None = ...,
        **kwargs: Any,
    ) -> list[RecognizerResult]: ...
    @staticmethod
    def _initialize_registry() -> RecognizerRegistry: ...
    @staticmethod
    def _filter_entities_based_on_the_text_length(
        results: list[RecognizerResult],
    ) -> list[RecognizerResult]: ...
