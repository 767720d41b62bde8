"""Finds LinkedIn account links."""

from presidio_analyzer import PatternRecognizer

class LinkedinAccountRecognizer(PatternRecognizer):
    def __init__(self, supported_language: str = "id") -> None: ...
