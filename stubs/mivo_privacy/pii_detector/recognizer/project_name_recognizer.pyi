"""Finds project names: a list of known names, the caller's own, and their context."""

import re

from presidio_analyzer import PatternRecognizer, RecognizerResult
from presidio_analyzer.nlp_engine import NlpArtifacts

URL_PATTERN: re.Pattern[str]

class ProjectNameRecognizer(PatternRecognizer):
    def __init__(
        self, supported_language: str = "id", additional_project_names: list[str] | None = None
    ) -> None: ...
    def analyze(
        self,
        text: str,
        entities: list[str],
        nlp_artifacts: NlpArtifacts | None = None,
        regex_flags: int | None = None,
    ) -> list[RecognizerResult]: ...
