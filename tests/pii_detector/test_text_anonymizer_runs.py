"""What a replacement leaves beside it: the caller's letters glued to a finding, runs that take
in the caller's word, and the places beside a run, judged as the output finally has them."""

import copy

import pytest
from anonymization_oracle import FixedAnalyzer
from presidio_analyzer import RecognizerResult
from presidio_anonymizer.entities import OperatorConfig

from mivo_privacy.pii_detector.text_anonymizer import TextAnonymizer


def anonymizer(saved, text, spans, fake):
    """An anonymizer on the saved mapping `saved`, which it updates in place."""
    findings = {text: [RecognizerResult(t, s, e, 0.9) for t, s, e in spans]}
    return TextAnonymizer(
        FixedAnalyzer(findings), add_default_faker_operators=fake, deanonymizer_mapping=saved
    )


def originals(mapping):
    return [original for inner in mapping.values() for original in inner.values()]


@pytest.mark.parametrize("fake", [False, True], ids=["placeholders", "fake values"])
@pytest.mark.parametrize(
    "saved, text, spans",
    [
        # Letters of the caller's that equal a held value, glued to a finding: once the
        # finding is replaced they would stand apart as that value.
        ({"PERSON": {"Max": "Andi"}}, "BudiMax came.", [("PERSON", 0, 4)]),
        ({"PERSON": {"Max": "Andi"}}, "Budi\u200dMax came.", [("PERSON", 0, 4)]),
        ({"PERSON": {"Max": "Andi"}}, "MaxBudi came.", [("PERSON", 3, 7)]),
        ({"PERSON": {"max": "Andi"}}, "see Jakartamax_tokens", [("LOCATION", 4, 11)]),
        ({"PERSON": {"伟": "Andi"}}, "我见了王伟。", [("PERSON", 3, 4)]),
        # The finding's own value is held, and a placeholder.
        ({"PERSON": {"<PERSON_1>": "Budi", "Max": "Andi"}}, "BudiMax came.", [("PERSON", 0, 4)]),
        # A run changes what stands beside it: the second "-" stands apart once the address
        # and its particle are one placeholder, and its held number would touch the first's.
        (
            {"ID_KTP": {"6410340311454901": "-"}, "EMAIL_ADDRESS": {"a@b.id": "budi@mail.com"}},
            "--budi@mail.comku",
            [("EMAIL_ADDRESS", 2, 15)],
        ),
        # Two held blanks before a run: "LeeLee" would be one word.
        ({"PERSON": {"Lee": " ", "Max": "Budi"}}, "-  Budilah", [("PERSON", 3, 7)]),
    ],
)
def test_text_anonymizer_runs_glued_letters_come_back(saved, text, spans, fake):
    saved = copy.deepcopy(saved)
    held = copy.deepcopy(saved)
    a = anonymizer(saved, text, spans, fake)
    out = a.anonymize(text)
    assert a.deanonymize(out) == text, (out, saved)
    # The held values stay their originals' values, and no original is stored twice.
    for entity_type, inner in held.items():
        assert saved[entity_type] | inner == saved[entity_type]
        for value, original in inner.items():
            if original.strip():
                assert a.anonymize(f"({original})") == f"({value})"
    assert len(originals(saved)) == len(set(originals(saved))), saved


LONG_CLAUSE = "昨天早上我和妈妈在北京见了王伟和他的同事们一起吃饭然后回家。"


@pytest.mark.parametrize(
    "saved, text, spans",
    [
        # Text without blanks: the word a held name is glued to is the whole clause.
        (
            {"PERSON": {"Joshua Diaz": "王伟"}},
            LONG_CLAUSE,
            [("PERSON", LONG_CLAUSE.index("王伟"), LONG_CLAUSE.index("王伟") + 2)],
        ),
        # A held name inside 200,000 letters of the caller's.
        (
            {"PERSON": {"Max": "Budi"}},
            "x" * 100_000 + "Budi" + "y" * 100_000 + ".",
            [("PERSON", 100_000, 100_004)],
        ),
        # A held name glued to a long word takes only part of it; the held value at the end of
        # that word would then stand apart, and joins the run.
        (
            {"PERSON": {"Jon": "Budi", "Max": "Andi"}},
            "z" * 40 + "Budi" + "x" * 8 + "Max.",
            [("PERSON", 40, 44)],
        ),
        # Held names glued end to end, all found.
        (
            {"PERSON": {"Max": "Budi", "Ed": "Siti"}},
            "BudiSiti" * 2_000,
            [("PERSON", 4 * i, 4 * i + 4) for i in range(4_000)],
        ),
    ],
)
def test_text_anonymizer_runs_take_little_of_the_callers_text(saved, text, spans):
    saved = copy.deepcopy(saved)
    before = set(originals(saved))
    a = anonymizer(saved, text, spans, fake=False)
    out = a.anonymize(text)
    assert a.deanonymize(out) == text
    # The store's new originals are short, and the text far from the findings stays.
    added = set(originals(saved)) - before
    assert added and all(len(original) <= 24 for original in added), added
    found_from, found_to = min(s for _, s, _ in spans), max(e for _, _, e in spans)
    head, tail = text[: max(found_from - 24, 0)], text[found_to + 24 :]
    assert out.startswith(head) and out.endswith(tail)


@pytest.mark.parametrize(
    "saved, text, spans, redacted, back",
    [
        # Held punctuation or blanks side by side, with a finding beside them: their values
        # would touch ("LeeLee"), so they are one run, and its key stands where it is stored.
        ({"PERSON": {"Lee": "-"}}, "x --cd", [("LOCATION", 4, 6)], None, "x --cd"),
        ({"PERSON": {"Lee": " "}}, "ab  cd", [("PERSON", 0, 2), ("LOCATION", 4, 6)], None, None),
        (
            {"PERSON": {"Lee": " "}},
            "Budi  José",
            [("PERSON", 0, 4), ("LOCATION", 6, 10)],
            None,
            None,
        ),
        # A run's text found again further on is written there too, and the held blank after
        # it stands apart.
        (
            {"PERSON": {"Zed": "Budi", "Lee": " "}},
            "AcmelahBudi--SitilahBudi - ab.",
            [("PERSON", 0, 4), ("PERSON", 7, 11), ("ORGANIZATION", 13, 17)],
            None,
            None,
        ),
        # A redacted neighbour leaves the held value touching the letters beyond it: the run
        # restores the name and its particle, and the redaction stays erased.
        (
            {"PERSON": {"Zed": "Budi"}},
            "BudiAcmelah datang",
            [("PERSON", 0, 4), ("ORGANIZATION", 4, 8)],
            "ORGANIZATION",
            "Budilah datang",
        ),
        (
            {"PERSON": {"Zed": "Budi"}},
            "pakAcmeBudi datang",
            [("ORGANIZATION", 3, 7), ("PERSON", 7, 11)],
            "ORGANIZATION",
            "pakBudi datang",
        ),
        (
            {"PERSON": {"Zed": "Budi", "Ann": "Siti"}},
            "BudiAcmeSiti datang",
            [("PERSON", 0, 4), ("ORGANIZATION", 4, 8), ("PERSON", 8, 12)],
            "ORGANIZATION",
            "BudiSiti datang",
        ),
        # Redactions share one empty key, which keeps only the last original: the first is
        # erased where it was found, and stays the caller's word where it was missed...
        (
            {"PERSON": {"Lee": "-"}},
            "Acme-Acme.Rina-Wati.",
            [("LOCATION", 0, 4), ("LOCATION", 10, 14)],
            "LOCATION",
            "-Acme.-Wati.",
        ),
        # ... and an original held under that key before is erased where it was planned to be.
        (
            {"PERSON": {"Lee": " "}, "ORGANIZATION": {"": "Rina"}},
            "Rina  Wati",
            [("ORGANIZATION", 6, 10)],
            "ORGANIZATION",
            "  ",
        ),
    ],
)
def test_text_anonymizer_runs_places_beside_held_blanks_and_redactions(
    saved, text, spans, redacted, back
):
    saved = copy.deepcopy(saved)
    before = {(t, k) for t, inner in saved.items() for k in inner}
    findings = {text: [RecognizerResult(t, s, e, 0.9) for t, s, e in spans]}
    operators = {redacted: OperatorConfig("redact", {})} if redacted else None
    a = TextAnonymizer(
        FixedAnalyzer(findings),
        operators=operators,
        deanonymizer_mapping=saved,
        skip_format_duplicates=False,
    )
    out = a.anonymize(text)
    assert a.deanonymize(out) == (back or text), (out, saved)
    # Every key the call stores stands in its output, and no redacted original is kept.
    added = {
        (t, k): o for t, inner in saved.items() for k, o in inner.items() if (t, k) not in before
    }
    assert all(key in out for _, key in added), (out, added)
    redacted_originals = {text[s:e] for t, s, e in spans if t == redacted}
    assert all(o not in redacted_originals for (_, k), o in added.items() if k), added
