"""Finds Indonesian phone numbers."""

from presidio_analyzer import PatternRecognizer

class IndonesianPhoneNumberRecognizer(PatternRecognizer):
    def __init__(self, supported_language: str = "id") -> None: ...
