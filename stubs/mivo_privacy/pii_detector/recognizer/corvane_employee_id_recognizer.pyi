"""Finds Corvane employee IDs."""

from presidio_analyzer import PatternRecognizer

class CorvaneEmployeeIdRecognizer(PatternRecognizer):
    def __init__(self, supported_language: str = "id") -> None: ...
