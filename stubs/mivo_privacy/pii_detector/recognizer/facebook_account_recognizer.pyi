"""Finds Facebook account links."""

from presidio_analyzer import PatternRecognizer

class FacebookAccountRecognizer(PatternRecognizer):
    def __init__(self, supported_language: str = "id") -> None: ...
