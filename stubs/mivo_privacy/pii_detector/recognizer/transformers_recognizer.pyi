"""TransformersRecognizer: finds entities with a Hugging Face token-classification model."""

from typing import Any, TypedDict

from presidio_analyzer import AnalysisExplanation, EntityRecognizer, RecognizerResult
from presidio_analyzer.nlp_engine import NlpArtifacts

from mivo_privacy.pii_detector.recognizer.config import (
    RANTU_BERT_CONFIGURATION as RANTU_BERT_CONFIGURATION,
)

# The model libraries' objects (pipeline, tokenizer, model) are typed Any here, so that
# checking a caller does not make the checker load transformers and torch.

BACKEND_OPENVINO: str
BACKEND_TRANSFORMERS: str
DEVICE_CPU: str
DEVICE_CUDA: str
ERR_TRANSFORMERS_NOT_INSTALLED: str
PUNCTUATION_CHARS: str
TRANSFORMERS_AVAILABLE: bool

class PredictionEntity(TypedDict):
    entity_group: str
    word: str
    start: int
    end: int
    score: float

class TransformersRecognizer(EntityRecognizer):
    model_path: str | None
    pipeline: Any
    is_loaded: bool
    aggregation_mechanism: str | None
    ignore_labels: list[str] | None
    model_to_presidio_mapping: dict[str, str] | None
    entity_mapping: dict[str, str] | None
    default_explanation: str | None
    chunk_length: int | None
    enable_chunk_batching: bool
    chunk_batch_size: int
    id_entity_name: str | None
    id_score_reduction: float | None
    model: Any
    tokenizer: Any
    text_chunker: Any
    optimum_manager: Any
    def __init__(
        self,
        model_path: str | None = None,
        pipeline: Any | None = None,
        supported_entities: list[str] | None = None,
        supported_language: str = "id",
    ) -> None: ...
    def load(self) -> None: ...
    def load_transformer(self, **kwargs: Any) -> None: ...
    def get_supported_entities(self) -> list[str]: ...
    def get_pipeline_info(self) -> dict[str, Any]: ...
    def analyze(
        self, text: str, entities: list[str], nlp_artifacts: NlpArtifacts | None = None
    ) -> list[RecognizerResult]: ...
    def build_transformers_explanation(
        self, original_score: float, explanation: str, pattern: str
    ) -> AnalysisExplanation: ...
    @staticmethod
    def split_long_text(text: str, start_pos: int, max_length: int) -> list[tuple[int, int]]: ...
