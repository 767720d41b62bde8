"""Credit card numbers: presidio's recognizer with normalized context terms and capped scores."""

from typing import Any

from presidio_analyzer import RecognizerResult
from presidio_analyzer.nlp_engine import NlpArtifacts
from presidio_analyzer.predefined_recognizers import (
    CreditCardRecognizer as PresidioCreditCardRecognizer,
)

CREDIT_CARD_BASE_SCORE: float

class CreditCardRecognizer(PresidioCreditCardRecognizer):
    DEFAULT_CONTEXT: list[str]
    def __init__(self, supported_language: str = "id", **kwargs: Any) -> None: ...
    def analyze(
        self,
        text: str,
        entities: list[str],
        nlp_artifacts: NlpArtifacts | None = None,
        regex_flags: int | None = None,
    ) -> list[RecognizerResult]: ...
