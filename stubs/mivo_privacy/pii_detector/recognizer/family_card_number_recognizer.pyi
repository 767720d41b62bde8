"""Finds Indonesian family card (KK) numbers."""

from presidio_analyzer import PatternRecognizer

class FamilyCardNumberRecognizer(PatternRecognizer):
    def __init__(self, supported_language: str = "id") -> None: ...
