"""ProsaRemoteRecognizer: finds named entities with the Prosa NER service."""

from presidio_analyzer import RecognizerResult, RemoteRecognizer
from presidio_analyzer.nlp_engine import NlpArtifacts

PROSA_ENTITY_MAP: dict[str, str]
DEFAULT_PROSA_SUPPORTED_PII_ENTITIES: list[str]

class ProsaRemoteRecognizer(RemoteRecognizer):
    prosa_api_url: str
    prosa_api_key: str
    supported_entities_list: list[str]
    headers: dict[str, str]
    def __init__(
        self,
        prosa_api_url: str,
        prosa_api_key: str,
        supported_entities_list: list[str] = ...,
    ) -> None: ...
    def analyze(
        self,
        text: str,
        entities: list[str] | None = None,
        nlp_artifacts: NlpArtifacts | None = None,
    ) -> list[RecognizerResult]: ...
    def get_supported_entities(self) -> list[str]: ...
