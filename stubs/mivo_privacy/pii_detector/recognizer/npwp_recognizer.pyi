"""Finds Indonesian tax numbers (NPWP)."""

from presidio_analyzer import PatternRecognizer

class NPWPRecognizer(PatternRecognizer):
    def __init__(self, supported_language: str = "id") -> None: ...
