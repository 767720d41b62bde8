"""Token-aware cutting of long texts into windows a model can read whole."""

import re
from typing import Any

# The tokenizer is typed Any, so that checking a caller does not make the checker load
# transformers.

DEFAULT_SAFE_MAX_LENGTH: int
MAX_REASONABLE_LENGTH: int
CHUNK_SIZE_RATIO: float
SENTENCE_SPLIT_PATTERN: re.Pattern[str]

class TokenAwareTextChunker:
    tokenizer: Any
    def __init__(self, tokenizer: Any, max_tokens: int | None = None) -> None: ...
    def get_max_chunk_tokens(self) -> int: ...
    def should_chunk(self, text: str) -> bool: ...
    def split_text(self, text: str) -> list[tuple[int, int]]: ...
    def split_by_sentences(self, text: str, max_tokens: int) -> list[tuple[int, int]]: ...
    def split_by_words(self, text: str, max_tokens: int) -> list[tuple[int, int]]: ...
