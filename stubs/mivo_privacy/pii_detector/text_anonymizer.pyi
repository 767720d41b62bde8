from typing import Any

from presidio_anonymizer import AnonymizerEngine, ConflictResolutionStrategy
from presidio_anonymizer.entities import OperatorConfig

from mivo_privacy.pii_detector.analyzer import BaseTextAnalyzer
from mivo_privacy.pii_detector.anonymizer import BaseTextAnonymizer
from mivo_privacy.pii_detector.utils.deanonymizer_mapping import (
    DeanonymizerMapping,
    MappingDataType,
)

class TextAnonymizer(BaseTextAnonymizer):
    anonymizer: AnonymizerEngine
    skip_format_duplicates: bool | None
    operators: dict[str, OperatorConfig] | None
    def __init__(
        self,
        text_analyzer: BaseTextAnalyzer,
        operators: dict[str, OperatorConfig] | None = None,
        add_default_faker_operators: bool = False,
        faker_seed: int | None = 42,
        anonymizer_engine: AnonymizerEngine | None = None,
        deanonymizer_mapping: DeanonymizerMapping | MappingDataType | None = None,
        skip_format_duplicates: bool | None = False,
    ) -> None: ...
    def __deepcopy__(self, memo: dict[int, Any]) -> TextAnonymizer: ...
    @property
    def deanonymizer_mapping(self) -> MappingDataType: ...
    @property
    def anonymizer_mapping(self) -> MappingDataType: ...
    def anonymize(
        self,
        text: str,
        entities: list[str] | None = None,
        language: str = "id",
        conflict_resolution: ConflictResolutionStrategy | None = None,
        analyzer_score_threshold: float = 0.46,
        allow_list: list[str] | None = None,
        allow_list_match: str | None = "exact",
        regex_flags: int | None = ...,
        **kwargs: Any,
    ) -> str: ...
    def deanonymize(self, text: str) -> str: ...
    def reset_deanonymizer_mapping(self) -> None: ...
    def add_operators(self, operators: dict[str, OperatorConfig]) -> None: ...
    def remove_all_operators(self) -> None: ...
