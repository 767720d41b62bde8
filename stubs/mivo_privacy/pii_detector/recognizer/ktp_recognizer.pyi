"""Finds Indonesian national identity numbers (NIK, KTP)."""

from presidio_analyzer import PatternRecognizer

class KTPRecognizer(PatternRecognizer):
    def __init__(self, supported_language: str = "id") -> None: ...
