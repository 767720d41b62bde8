"""Finds Indonesian bank account numbers."""

from presidio_analyzer import PatternRecognizer

class BankAccountNumberRecognizer(PatternRecognizer):
    def __init__(self, supported_language: str = "id") -> None: ...
