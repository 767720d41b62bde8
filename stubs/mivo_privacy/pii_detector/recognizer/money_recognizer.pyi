"""Finds money amounts."""

from presidio_analyzer import PatternRecognizer

class MoneyRecognizer(PatternRecognizer):
    STRONG_CONTEXT: list[str]
    def __init__(self, supported_language: str = "id") -> None: ...
