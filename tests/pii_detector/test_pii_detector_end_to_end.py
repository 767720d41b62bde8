import re

import numpy
import pytest

from mivo_privacy.pii_detector import TextAnonymizer

TEXT = (
    "My name is John Smith and I live in Jakarta. Budi Santoso moved from Bandung to Jakarta; "
    "write to budi.santoso@example.com."
)
NAMES_AND_PLACES = {"PERSON": {"John Smith", "Budi Santoso"}, "LOCATION": {"Jakarta", "Bandung"}}


def test_pii_detector_finds_names_and_places(ner_analyzer):
    found = {}
    for r in ner_analyzer.analyze(TEXT, language="en"):
        found.setdefault(r.entity_type, set()).add(TEXT[r.start : r.end])
    for entity_type, originals in NAMES_AND_PLACES.items():
        assert found.get(entity_type) == originals


@pytest.mark.parametrize("fake_values", [False, True], ids=["placeholders", "fake-values"])
def test_pii_detector_names_replaced_and_restored(ner_analyzer, fake_values):
    anonymizer = TextAnonymizer(ner_analyzer, add_default_faker_operators=fake_values)
    anonymized = anonymizer.anonymize(TEXT, language="en")

    mapping = anonymizer.deanonymizer_mapping
    for entity_type, originals in NAMES_AND_PLACES.items():
        assert set(mapping[entity_type].values()) == originals
        for original in originals:
            assert original not in anonymized
    if not fake_values:
        # Both mentions of Jakarta take the one placeholder.
        assert re.findall(r"<LOCATION_\d+>", anonymized).count("<LOCATION_1>") == 2
    assert anonymizer.deanonymize(anonymized) == TEXT


class OddText(str):
    """A str whose `__str__` says something else: the text is its str value all the same."""

    def __str__(self):
        return "nothing to see"


@pytest.mark.parametrize("kind", [numpy.str_, OddText])
def test_pii_detector_takes_str_subclasses(text_analyzer, kind):
    # What pandas and numpy hand out, through the real spaCy engine.
    text = "NIK saya 3201154501900001, surel budi.santoso@example.com"
    expected = [(r.entity_type, r.start, r.end) for r in text_analyzer.analyze(text)]
    assert {entity for entity, _, _ in expected} >= {"ID_KTP", "EMAIL_ADDRESS"}
    got = [(r.entity_type, r.start, r.end) for r in text_analyzer.analyze(kind(text))]
    assert got == expected

    anonymizer = TextAnonymizer(text_analyzer)
    anonymized = anonymizer.anonymize(kind(text))
    assert type(anonymized) is str
    assert anonymized == TextAnonymizer(text_analyzer).anonymize(text) != text
    restored = anonymizer.deanonymize(kind(anonymized))
    assert type(restored) is str and restored == text
