"""Configuration of the transformer model recognizer."""

from typing import Any

RANTU_BERT_CONFIGURATION: dict[str, Any]
