from abc import ABC, abstractmethod
from enum import StrEnum
from typing import Any

from presidio_anonymizer import ConflictResolutionStrategy

from mivo_core.schema import Component

class Operation(StrEnum):
    ANONYMIZE = "anonymize"
    DEANONYMIZE = "deanonymize"

class BaseTextAnonymizer(Component, ABC):
    @abstractmethod
    def anonymize(
        self,
        text: str,
        entities: list[str] | None = None,
        language: str = "id",
        conflict_resolution: ConflictResolutionStrategy | None = None,
        analyzer_score_threshold: float = 0.46,
    ) -> str: ...
    @abstractmethod
    def deanonymize(self, text: str) -> str: ...
    async def execute(self, **kwargs: Any) -> str: ...
    async def _run(self, **kwargs: Any) -> str: ...
