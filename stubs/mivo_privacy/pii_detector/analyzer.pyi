from abc import ABC, abstractmethod
from typing import Any

from presidio_analyzer import RecognizerResult

from mivo_core.schema import Component

class BaseTextAnalyzer(Component, ABC):
    @abstractmethod
    def analyze(
        self,
        text: str,
        language: str,
        entities: list[str] | None = None,
        score_threshold: float | None = None,
        allow_list: list[str] | None = None,
        allow_list_match: str | None = "exact",
        regex_flags: int | None = ...,
        **kwargs: Any,
    ) -> list[RecognizerResult]: ...
    async def execute(self, **kwargs: Any) -> list[RecognizerResult]: ...
    async def _run(self, **kwargs: Any) -> list[RecognizerResult]: ...
