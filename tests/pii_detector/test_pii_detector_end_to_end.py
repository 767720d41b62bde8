import re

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
