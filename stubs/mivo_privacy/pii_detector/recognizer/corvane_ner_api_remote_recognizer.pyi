"""Recognizers that find entities with the Corvane NER API."""

from abc import ABCMeta
from types import TracebackType
from typing import Any, Self

from presidio_analyzer import AnalysisExplanation, RecognizerResult, RemoteRecognizer
from presidio_analyzer.nlp_engine import NlpArtifacts

MIVO_PRIVACY_ENTITIES: tuple[str, ...]

class CorvaneNerApiRemoteRecognizerBase(RemoteRecognizer, metaclass=ABCMeta):
    DEFAULT_EXPLANATION: str
    api_endpoint: str
    api_headers: dict[str, str]
    def __init__(
        self,
        api_url: str,
        supported_entities: list[str] | None = None,
        api_headers: dict[str, str] | None = None,
        supported_language: str = "en",
    ) -> None: ...
    def get_supported_entities(self) -> list[str]: ...
    @staticmethod
    def convert_response_to_recognizer_result(
        entities: list[str] | None,
        ner_results: dict[str, Any],
        recognizer_name: str,
        default_explanation: str,
    ) -> list[RecognizerResult]: ...
    @staticmethod
    def build_analysis_explanation(
        recognizer_name: str, score: float, explanation: str
    ) -> AnalysisExplanation: ...

class CorvaneNerApiRemoteRecognizer(CorvaneNerApiRemoteRecognizerBase):
    api_timeout: float
    def __init__(
        self,
        api_url: str,
        supported_entities: list[str] | None = None,
        api_headers: dict[str, str] | None = None,
        api_timeout: float = 60.0,
        supported_language: str = "en",
    ) -> None: ...
    def analyze(
        self,
        text: str,
        entities: list[str] | None = None,
        nlp_artifacts: NlpArtifacts | None = None,
    ) -> list[RecognizerResult]: ...

class CorvaneNerApiRemoteRecognizerAsync(CorvaneNerApiRemoteRecognizerBase):
    DEFAULT_EXPLANATION: str
    api_timeout: float
    api_connect_timeout: float
    max_connections: int
    max_keepalive_connections: int
    keepalive_expiry: float
    def __init__(
        self,
        api_url: str,
        supported_entities: list[str] | None = None,
        api_headers: dict[str, str] | None = None,
        api_timeout: float = 60.0,
        api_connect_timeout: float = 10.0,
        max_connections: int = 10,
        max_keepalive_connections: int = 5,
        keepalive_expiry: float = 30.0,
        supported_language: str = "en",
        client_cert_path: str | None = None,
        client_key_path: str | None = None,
        ca_cert_path: str | None = None,
    ) -> None: ...
    async def close(self) -> None: ...
    async def __aenter__(self) -> Self: ...
    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc_val: BaseException | None,
        exc_tb: TracebackType | None,
    ) -> None: ...
    # A coroutine: TextAnalyzer awaits it on a loop of its own, so the engine sees a list.
    async def analyze(  # type: ignore[override]
        self,
        text: str,
        entities: list[str] | None = None,
        nlp_artifacts: NlpArtifacts | None = None,
    ) -> list[RecognizerResult]: ...
