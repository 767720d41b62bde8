"""Finds Indonesian social security (BPJS) numbers."""

from presidio_analyzer import PatternRecognizer

class BPJSNumberRecognizer(PatternRecognizer):
    def __init__(self, supported_language: str = "id") -> None: ...
