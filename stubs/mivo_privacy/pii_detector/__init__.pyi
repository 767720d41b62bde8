"""A package to handle the detection of PII in text."""

import logging as logging

from mivo_privacy.pii_detector.text_analyzer import TextAnalyzer as TextAnalyzer
from mivo_privacy.pii_detector.text_anonymizer import TextAnonymizer as TextAnonymizer

__all__ = ["TextAnalyzer", "TextAnonymizer"]
