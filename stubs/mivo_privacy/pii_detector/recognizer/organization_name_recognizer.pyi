"""Finds Indonesian organization names (PT, CV, ...)."""

from presidio_analyzer import PatternRecognizer

class OrganizationNameRecognizer(PatternRecognizer):
    def __init__(self, supported_language: str = "id") -> None: ...
