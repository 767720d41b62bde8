"""Mappings between anonymized values and the original text they replaced."""

from dataclasses import dataclass
from typing import Any, TypeAlias

from presidio_analyzer import RecognizerResult
from presidio_anonymizer.entities import EngineResult

MappingDataType: TypeAlias = dict[str, dict[str, str]]

def format_duplicated_operator(operator_name: str, count: int) -> str: ...

@dataclass
class DeanonymizerMapping:
    mapping: MappingDataType = ...
    skip_format_duplicates: bool = False
    @property
    def data(self) -> MappingDataType: ...
    def update(self, new_mapping: MappingDataType) -> None: ...
    def __getstate__(self) -> dict[str, object]: ...
    def __deepcopy__(self, memo: dict[int, Any]) -> DeanonymizerMapping: ...
    def __post_init__(self) -> None: ...

def create_anonymizer_mapping(
    original_text: str,
    analyzer_results: list[RecognizerResult],
    anonymizer_results: EngineResult,
    is_reversed: bool = False,
    skip_format_duplicates: bool = False,
) -> MappingDataType: ...
def get_dict_diff(
    first_mapping: MappingDataType, second_mapping: MappingDataType
) -> list[dict[str, Any]]: ...
