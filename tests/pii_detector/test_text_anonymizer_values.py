"""Fake values and held values where they stand: side by side, glued to each other, spelled
across their borders, made of other held values, and at the places where the store's rewrite
replaces an original that the analysis missed or found under another entity type."""

import copy

import pytest
from anonymization_oracle import FixedAnalyzer, sequence
from presidio_analyzer import RecognizerResult
from presidio_anonymizer.entities import OperatorConfig

from mivo_privacy.pii_detector.text_anonymizer import TextAnonymizer

R = RecognizerResult


FLAG = "\U0001f1ee\U0001f1e9"


@pytest.mark.parametrize(
    "earlier, text, spans, operators",
    [
        # The same address twice; the second touches a name: it takes the stored value.
        (
            None,
            "Kirim ke budi@mail.com atau budi@mail.com\U0001f642 ya",
            [("EMAIL_ADDRESS", 9, 22), ("EMAIL_ADDRESS", 28, 41), ("PERSON", 41, 42)],
            {"EMAIL_ADDRESS": ["a@example.org", "b@example.org"], "PERSON": ["Jon Cole"]},
        ),
        # One original four times side by side, with the value an earlier call stored.
        (
            ("Dari " + FLAG + " ya", [("PERSON", 5, 7)]),
            "Bendera " + FLAG * 4 + " ya",
            [("PERSON", 8 + 2 * i, 10 + 2 * i) for i in range(4)],
            {"PERSON": ["Emily Wallace", "Jon Cole", "Ann Lee", "Bo Ray", "Cy Fox"]},
        ),
        # One original twice, the second glued to a word: the first's value stands in both
        # places, so it is judged in both.
        (
            None,
            "Budi bilang Budiku",
            [("PERSON", 0, 4), ("PERSON", 12, 16)],
            {"PERSON": ["Jon Cole"]},
        ),
        # Two originals that earlier calls gave names, glued to each other: "MaxEd" would read
        # as one word.
        (
            ("Budi, Rina", [("PERSON", 0, 4), ("PERSON", 6, 10)]),
            "Halo BudiRina!",
            [("PERSON", 5, 9), ("PERSON", 9, 13)],
            {"PERSON": ["Max", "Ed"]},
        ),
        # One original twice side by side under two entity types: its one value would stand
        # glued to itself.
        (
            None,
            "Rina0Budi1Budi1",
            [("LOCATION", 0, 5), ("PERSON", 5, 10), ("LOCATION", 10, 15)],
            {"LOCATION": ["Lake Robert"], "PERSON": ["Lake Robert"]},
        ),
        # Marks belong to the word they sit in: held values joined by one, a fake name before
        # a combining mark or after a run of marks on a letter, a fake value that ends with a
        # mark; after a blank, a mark joins nothing.
        (
            ("Budi, Rina", [("PERSON", 0, 4), ("PERSON", 6, 10)]),
            "Halo Budi\u200dRina!",
            [("PERSON", 5, 9), ("PERSON", 10, 14)],
            {"PERSON": ["Max", "Ed"]},
        ),
        (
            ("Budi, Rina", [("PERSON", 0, 4), ("PERSON", 6, 10)]),
            "Budi\u0308 dan Budi, Rina\u00ad\u0301x",
            [("PERSON", 0, 4), ("PERSON", 10, 14), ("PERSON", 16, 20)],
            {"PERSON": ["Max", "Ed"]},
        ),
        (None, "Agus\u0308 datang", [("PERSON", 0, 4)], {"PERSON": ["Jon Cole"]}),
        (
            None,
            "x\u0308\u0301\u20ddBudi dan \u00adRina",
            [("PERSON", 4, 8), ("PERSON", 14, 18)],
            {"PERSON": ["Jon Cole", "Ann Lee"]},
        ),
        (None, "Halo Budiku", [("PERSON", 5, 9)], {"PERSON": ["Zoe\u0308"]}),
    ],
)
def test_text_anonymizer_values_side_by_side_come_back(earlier, text, spans, operators):
    def cycling(values):
        drawn = iter(values * 20)
        return OperatorConfig("custom", {"lambda": lambda _: next(drawn)})

    findings = {text: [R(t, s, e, 0.9) for t, s, e in spans]}
    if earlier:
        findings[earlier[0]] = [R(t, s, e, 0.9) for t, s, e in earlier[1]]
    a = TextAnonymizer(
        FixedAnalyzer(findings),
        operators={t: cycling(v) for t, v in operators.items()},
        skip_format_duplicates=False,
    )
    if earlier:
        a.anonymize(earlier[0])
    out = a.anonymize(text)
    assert "@mail.com" not in out and FLAG not in out
    assert a.deanonymize(out) == text


@pytest.mark.parametrize(
    "numbered, others, key",
    [
        # Past the highest number the store holds, and past the one the text holds after it.
        ((1, 2, 3), 0, "<PERSON_5>"),
        # However many values the store holds besides: the key tells nothing of its size.
        ((2,), 60, "<PERSON_3>"),
        # A store brought in with large numbers is not counted through from its size.
        (range(500, 600), 0, "<PERSON_600>"),
    ],
)
def test_text_anonymizer_glued_held_values_take_a_key_no_one_holds(numbered, others, key):
    # A store that numbers nothing keeps the run's placeholder as it is: it must be free.
    saved = {"PERSON": {"Max": "Budi", "Ed": "Rina"}, "LOCATION": {}}
    saved["PERSON"] |= {f"<PERSON_{n}>": f"Orang{n}" for n in numbered}
    saved["LOCATION"] |= {f"Kota{n}": f"Tempat{n}" for n in range(others)}
    held = copy.deepcopy(saved)
    a = TextAnonymizer(
        FixedAnalyzer([R("PERSON", 5, 9, 0.9), R("PERSON", 9, 13, 0.9)]),
        operators={"PERSON": OperatorConfig("custom", {"lambda": lambda _: "Zed"})},
        deanonymizer_mapping=saved,
        skip_format_duplicates=True,
    )
    out = a.anonymize("Halo BudiRina <PERSON_4>!")
    assert out == f"Halo {key} <PERSON_4>!"
    assert saved["PERSON"] == held["PERSON"] | {key: "BudiRina"}
    assert a.deanonymize(out) == "Halo BudiRina <PERSON_4>!"


def test_text_anonymizer_draws_a_value_that_the_text_holds_only_inside_a_word_with_marks():
    # "Jo" in the decomposed "Jörg" is no word of its own: deanonymizing leaves it, so the
    # value is free for this call.
    text = "Agus ketemu Jo\u0308rg"
    a = TextAnonymizer(
        FixedAnalyzer([R("PERSON", 0, 4, 0.9)]),
        operators={"PERSON": OperatorConfig("custom", {"lambda": lambda _: "Jo"})},
        skip_format_duplicates=False,
    )
    out = a.anonymize(text)
    assert out == "Jo ketemu Jo\u0308rg"
    assert a.deanonymize(out) == text


def test_text_anonymizer_never_writes_a_value_glued_to_its_left_neighbours():
    # The second finding's value is drawn again once the first is settled: "Lake Robert"
    # would touch the "x" that ends its neighbour's value, so it takes a placeholder.
    draws = {"Rina0": ["9x"], "Budi1": ["9x", "Lake Robert"]}

    def draw(original):
        values = draws.get(original, ["Zed"])
        return values.pop(0) if len(values) > 1 else values[0]

    text = "Rina0Budi1"
    a = TextAnonymizer(
        FixedAnalyzer([R("PERSON", 0, 5, 0.9), R("PERSON", 5, 10, 0.9)]),
        operators={"PERSON": OperatorConfig("custom", {"lambda": draw})},
        skip_format_duplicates=False,
    )
    out = a.anonymize(text)
    assert out == "9x<PERSON_2>"
    assert a.deanonymize(out) == text


def test_text_anonymizer_values_that_keep_crossing_take_placeholders_after_four_rounds():
    # The location's value and the person's, side by side, spell the organization's at every
    # draw; each round draws both again, and after four rounds they take their placeholders.
    text = "Kirim Budi Jakarta, PT Maju"
    findings = [R("PERSON", 6, 10, 0.9), R("LOCATION", 11, 18, 0.9), R("ORGANIZATION", 20, 27, 0.9)]
    drawn = {"Budi": 0, "Jakarta": 0}

    def draw(original):
        if original not in drawn:
            return "Lake Lake"
        drawn[original] += 1
        n = drawn[original]
        return f"Jo{n} Lake" if original == "Budi" else f"Lake Ray{n}"

    a = TextAnonymizer(
        FixedAnalyzer(findings),
        operators={t: OperatorConfig("custom", {"lambda": draw}) for t in ("PERSON", "LOCATION")}
        | {"ORGANIZATION": OperatorConfig("custom", {"lambda": lambda _: "Lake Lake"})},
        skip_format_duplicates=False,
    )
    out = a.anonymize(text)
    assert out == "Kirim <PERSON_1> <LOCATION_1>, Lake Lake"
    # The engine's value and one more in each of the three rounds that may still draw.
    assert drawn == {"Budi": 4, "Jakarta": 4}
    assert a.deanonymize(out) == text


@pytest.mark.parametrize("value", ["Lake Robert", "Robert Lake", "Lake Lake"])
def test_text_anonymizer_long_text_never_takes_a_value_that_stands_in_it(value):
    # A long text in which the fake value stands once, as the caller's own, among two thousand
    # words that begin like it: the value is found there, and drawn again.
    text = "Budi " + "Lake " * 1000 + value + " kota" + " Lake" * 1000
    drawn = []

    def draw(original):
        drawn.append(original)
        return value if drawn.count("Budi") == 1 else "Ann Lee"

    a = TextAnonymizer(
        FixedAnalyzer([R("PERSON", 0, 4, 0.9)]),
        operators={"PERSON": OperatorConfig("custom", {"lambda": draw})},
        skip_format_duplicates=False,
    )
    out = a.anonymize(text)
    assert drawn.count("Budi") == 2
    assert a.deanonymizer_mapping == {"PERSON": {"Ann Lee": "Budi"}}
    assert a.deanonymize(out) == text


def test_text_anonymizer_values_never_spell_a_held_value_across_their_border():
    # "Lake Robert" beside "Taylor Smith" spells the held "Robert Taylor", which would come
    # back as another person's original: the place is drawn again.
    text = "Orang1203 Kota1203 Orang1203b"
    findings = [R("PERSON", 0, 9, 0.9), R("LOCATION", 10, 18, 0.9), R("PERSON", 19, 29, 0.9)]
    planned = {"Orang1203": "Anthony Christian", "Kota1203": "Lake Robert"}
    planned["Orang1203b"] = "Taylor Smith"
    drawn = {}

    def draw(original):
        drawn[original] = drawn.get(original, 0) + 1
        first = planned.get(original, "x")
        return first if drawn[original] == 1 else f"{first.split()[0]} {drawn[original]}"

    operators = {t: OperatorConfig("custom", {"lambda": draw}) for t in ("PERSON", "LOCATION")}
    a = TextAnonymizer(
        FixedAnalyzer(findings),
        operators=operators,
        deanonymizer_mapping={"PERSON": {"Robert Taylor": "Orang850b"}},
        skip_format_duplicates=False,
    )
    out = a.anonymize(text)
    assert "Robert Taylor" not in out
    assert a.deanonymize(out) == text


def short_values_anonymizer(calls, values):
    """An anonymizer whose operator gives each original its value of `values` (else "Zed"),
    for `calls`: texts with their findings (entity type, start, end)."""
    findings = {text: [R(t, s, e, 0.9) for t, s, e in spans] for text, spans in calls}
    operator = OperatorConfig("custom", {"lambda": lambda original: values.get(original, "Zed")})
    return TextAnonymizer(
        FixedAnalyzer(findings),
        operators={t: operator for t in ("PERSON", "LOCATION", "ID_KTP")},
        skip_format_duplicates=False,
    )


RINA_CAME = ("Rina came.", [("PERSON", 0, 4)])
BUDI_CAME = ("Budi came.", [("PERSON", 0, 4)])
AGUS_CAME = ("Agus came.", [("PERSON", 0, 4)])


@pytest.mark.parametrize(
    "calls, values",
    [
        # Values glued by a hyphen, then their join drawn for another person.
        (
            [("Budi-Agus came.", [("PERSON", 0, 4), ("PERSON", 5, 9)]), RINA_CAME],
            {"Budi": "Jean", "Agus": "Luc", "Rina": "Jean-Luc"},
        ),
        # Two entity types joined by a blank.
        (
            [("Budi Agus came.", [("PERSON", 0, 4), ("LOCATION", 5, 9)]), RINA_CAME],
            {"Budi": "Max", "Agus": "Ed", "Rina": "Max Ed"},
        ),
        # Joined by ", ".
        (
            [("Budi, Agus came.", [("PERSON", 0, 4), ("PERSON", 6, 10)]), RINA_CAME],
            {"Budi": "Max", "Agus": "Ed", "Rina": "Max, Ed"},
        ),
        # One held value and the full stop after it.
        ([("I met Budi.", [("PERSON", 6, 10)]), RINA_CAME], {"Budi": "Max", "Rina": "Max."}),
        # Values of two kinds, glued: each stands apart as a word.
        (
            [("Budi3201 came.", [("PERSON", 0, 4), ("ID_KTP", 4, 8)]), RINA_CAME],
            {"Budi": "Jo", "3201": "7", "Rina": "Jo7"},
        ),
        # The join held first and its parts later, each alone; then written side by side.
        (
            [
                RINA_CAME,
                BUDI_CAME,
                AGUS_CAME,
                ("Budi-Agus came.", [("PERSON", 0, 4), ("PERSON", 5, 9)]),
            ],
            {"Budi": "Jean", "Agus": "Luc", "Rina": "Jean-Luc"},
        ),
        # "Max." held first and "Max" later; then "Max" before a full stop of the caller's.
        (
            [RINA_CAME, BUDI_CAME, ("I met Budi.", [("PERSON", 6, 10)])],
            {"Budi": "Max", "Rina": "Max."},
        ),
        # Joined by a hyphen and a mark, which joins nothing after the hyphen.
        (
            [("Budi-\u0308Agus came.", [("PERSON", 0, 4), ("PERSON", 6, 10)]), RINA_CAME],
            {"Budi": "Jean", "Agus": "Luc", "Rina": "Jean-\u0308Luc"},
        ),
        # The join held first; then its parts side by side with a mark after a held value,
        # which goes on with its word.
        (
            [
                RINA_CAME,
                BUDI_CAME,
                AGUS_CAME,
                (
                    "Budi\u0308-Agus, Agus-Budi\u00ad came.",
                    [("PERSON", 0, 4), ("PERSON", 6, 10)]
                    + [("PERSON", 12, 16), ("PERSON", 17, 21)],
                ),
            ],
            {"Budi": "Jean", "Agus": "Luc", "Rina": "Jean-Luc"},
        ),
    ],
)
def test_text_anonymizer_values_made_of_held_values_never_take_over(calls, values):
    a = short_values_anonymizer(calls, values)
    outputs = [a.anonymize(text) for text, _ in calls]
    # Every output still comes back as its own text once all the calls have run.
    assert [a.deanonymize(out) for out in outputs] == [text for text, _ in calls]
    assert a.deanonymize("Maxed Jeanne, Lucky Edna.") == "Maxed Jeanne, Lucky Edna."


@pytest.mark.parametrize(
    "drawn, kept",
    [
        ("Jean-Luc", False),
        ("max, ED", False),
        ("Luc Jean Max", False),
        # Punctuation at an edge: "Luc-" would take "Luc-" out of an earlier "Luc-Jean".
        ("Max.", False),
        ("(Ed)", False),
        ("Luc-", False),
        # A held value inside a longer word, beside a word no one holds, or glued to another
        # of its kind (which the anonymizer never writes: such neighbours are one run).
        ("Jeanne", True),
        ("Jean-Lucas", True),
        ("JeanLuc", True),
        # A mark after a blank or a hyphen joins nothing; one after a letter goes on with its
        # word, which then holds no held value standing apart.
        ("Jean-\u0308Luc", False),
        ("\u200dMax Ed", False),
        ("Jean\u00adLuc", True),
        ("Max\u0308 Ed\u200d", True),
    ],
)
def test_text_anonymizer_draws_again_a_value_made_of_held_values(drawn, kept):
    draws = {"Rina": iter([drawn, "Zed"])}  # the engine's value, then one drawn again
    saved = {"PERSON": {"Jean": "Budi", "Luc": "Agus", "Max": "Andi", "Ed": "Eko"}}
    operator = OperatorConfig("custom", {"lambda": lambda o: next(draws[o]) if o in draws else o})
    a = TextAnonymizer(
        FixedAnalyzer([R("PERSON", 0, 4, 0.9)]),
        operators={"PERSON": operator},
        deanonymizer_mapping=saved,
        skip_format_duplicates=False,
    )
    assert a.anonymize("Rina came.") == (f"{drawn} came." if kept else "Zed came.")


@pytest.mark.parametrize("join_first", [False, True])
def test_text_anonymizer_join_of_held_values_gives_way_in_either_order(join_first):
    # Whichever call comes first keeps its values; in the later one, the value whose place
    # would read as the other's takes a placeholder.
    glued = ("Budi-Agus came.", [("PERSON", 0, 4), ("PERSON", 5, 9)])
    calls = [RINA_CAME, glued] if join_first else [glued, RINA_CAME]
    a = short_values_anonymizer(calls, {"Budi": "Jean", "Agus": "Luc", "Rina": "Jean-Luc"})
    outputs = [a.anonymize(text) for text, _ in calls]
    if join_first:
        assert outputs == ["Jean-Luc came.", "<PERSON_2>-Luc came."]
        assert a.deanonymizer_mapping == {
            "PERSON": {"Jean-Luc": "Rina", "<PERSON_2>": "Budi", "Luc": "Agus"}
        }
    else:
        assert outputs == ["Jean-Luc came.", "<PERSON_3> came."]
        assert a.deanonymizer_mapping == {
            "PERSON": {"Jean": "Budi", "Luc": "Agus", "<PERSON_3>": "Rina"}
        }
    assert [a.deanonymize(out) for out in outputs] == [text for text, _ in calls]


def store_anonymizer(saved, findings, values):
    """An anonymizer over a copy of the saved mapping `saved`, whose operator gives each
    original the values of `values` in turn (the last one for good) and "Zed" to any other;
    `findings` are (entity type, start, end) per text."""
    turns = {original: list(drawn) for original, drawn in values.items()}

    def draw(original):
        drawn = turns.get(original, ["Zed"])
        return drawn.pop(0) if len(drawn) > 1 else drawn[0]

    operator = OperatorConfig("custom", {"lambda": draw})
    return TextAnonymizer(
        FixedAnalyzer({text: [R(t, s, e, 0.9) for t, s, e in spans] for text, spans in findings}),
        operators={t: operator for t in ("PERSON", "LOCATION", "ID_KTP")},
        deanonymizer_mapping=copy.deepcopy(saved),
        skip_format_duplicates=False,
    )


def added_keys(anonymizer, saved):
    return [
        key
        for entity_type, inner in anonymizer.deanonymizer_mapping.items()
        for key in inner
        if key not in saved.get(entity_type, {})
    ]


@pytest.mark.parametrize(
    "saved, earlier, text, spans, values, expected",
    [
        # Originals the store holds and the analysis missed: their held values, beside a full
        # stop, beside each other, or beside a found one's, spell another held value.
        (
            {"PERSON": {"Max.": "Dewi", "Max": "Budi"}},
            [],
            "I met Budi.",
            [],
            {},
            "I met <PERSON_3>",
        ),
        (
            {"PERSON": {"Jean-Luc": "Rina", "Jean": "Budi", "Luc": "Agus"}},
            [],
            "Budi-Agus came.",
            [("PERSON", 5, 9)],
            {},
            "<PERSON_4> came.",
        ),
        (
            {"PERSON": {"Lee Ann": "Eko", "Ann Lee": "Budi"}},
            [],
            "Budi Budi, ok",
            [("PERSON", 0, 4)],
            {},
            "<PERSON_3>, ok",
        ),
        # An original of the call itself, missed where it comes back: its value is judged there
        # too ("Ann" before "Lee").
        (
            {"PERSON": {"Ann Lee": "Eko"}},
            [],
            "Budi, lalu Budi Lee",
            [("PERSON", 0, 4)],
            {"Budi": ["Ann", "Jo"]},
            "Jo, lalu Jo Lee",
        ),
        # Originals the store holds, found under another entity type: they keep their held
        # value, and the value drawn for the new type is never stored.
        (
            {"PERSON": {"Max": "Budi", "Ed": "Andi"}, "LOCATION": {"Lee": "Sari"}},
            [("Met Budi (Andi) here.", "Met Max (Ed) here.")],
            "NIK Sari",
            [("ID_KTP", 4, 8)],
            {"Sari": ["(Ed)"]},
            "NIK Lee",
        ),
        (
            {"LOCATION": {"Max": "Budi"}, "PERSON": {"Ann": "Agus"}},
            [("I met Budi.", "I met Max.")],
            "Agus\nAgus",
            [("LOCATION", 0, 4), ("ID_KTP", 5, 9)],
            {"Agus": ["Max."]},
            "Ann\nAnn",
        ),
    ],
)
def test_text_anonymizer_values_the_store_writes_pass_the_checks(
    saved, earlier, text, spans, values, expected
):
    a = store_anonymizer(saved, [(text, spans)], values)
    out = a.anonymize(text)
    assert out == expected
    assert a.deanonymize(out) == text
    assert [a.deanonymize(anonymized) for _, anonymized in earlier] == [t for t, _ in earlier]
    # What the call stores, the output holds.
    assert all(key in out for key in added_keys(a, saved))


@pytest.mark.parametrize(
    "text, spans, stored",
    [
        # Held, found again in other letters or under another type: nothing new is stored.
        ("RINA datang", [("PERSON", 0, 4)], {}),
        ("Rina di Jakarta", [("LOCATION", 0, 4)], {"LOCATION": {}}),
        # New, found twice under two types: stored once, under the first.
        (
            "Budi dan BUDI",
            [("PERSON", 0, 4), ("LOCATION", 9, 13)],
            {"PERSON": {"<PERSON_3>": "Budi"}, "LOCATION": {}},
        ),
        # New, but inside a longer original the store holds, whose value stands there.
        ("Rina Wati datang", [("PERSON", 5, 9)], {}),
    ],
)
def test_text_anonymizer_stores_one_value_per_original(text, spans, stored):
    saved = {"PERSON": {"<PERSON_1>": "Rina", "<PERSON_2>": "Rina Wati"}}
    a = TextAnonymizer(
        FixedAnalyzer([R(t, s, e, 0.9) for t, s, e in spans]),
        deanonymizer_mapping=copy.deepcopy(saved),
    )
    out = a.anonymize(text)
    expected = copy.deepcopy(saved)
    for entity_type, inner in stored.items():
        expected.setdefault(entity_type, {}).update(inner)
    assert a.deanonymizer_mapping == expected
    assert a.deanonymize(out) == text.replace("RINA", "Rina").replace("BUDI", "Budi")


@pytest.mark.parametrize(
    "saved, text, spans",
    [
        # An Indonesian particle after a name, a name right after a letter, a name glued to
        # itself, and a text without blanks.
        ({"PERSON": {"Joshua Diaz": "Budi"}}, "Budilah yang datang.", [("PERSON", 0, 4)]),
        ({"PERSON": {"Max": "Siti"}}, "BobSiti came.", [("PERSON", 3, 7)]),
        ({"PERSON": {"Max": "Budi"}}, "BudiBudi", [("PERSON", 0, 4)]),
        ({"PERSON": {"Joshua Diaz": "王伟"}}, "我见了王伟。", [("PERSON", 3, 5)]),
        ({"PERSON": {"Max": "Budi"}}, "Budinya dan x\u0308Budi, Budi.", [("PERSON", 0, 4)]),
        # The run's text (the name and its mark) is held already, as a person: found as an
        # address it keeps that value and is stored nowhere else.
        (
            {"PERSON": {"Max": "Eko", "<PERSON_1>": "Eko\u00ad"}},
            "Eko\u00ad7 pergi",
            [("EMAIL_ADDRESS", 0, 3)],
        ),
    ],
)
def test_text_anonymizer_held_value_glued_to_the_callers_word_comes_back(saved, text, spans):
    held = {t: dict(inner) for t, inner in saved.items()}
    a = TextAnonymizer(
        FixedAnalyzer({text: [R(t, s, e, 0.9) for t, s, e in spans]}),
        operators={"PERSON": sequence(["Zed"]), "EMAIL_ADDRESS": sequence(["x@zed.id"])},
        deanonymizer_mapping=saved,
    )
    out = a.anonymize(text)
    assert a.deanonymize(out) == text, (out, saved)
    # The held values stay their originals' values, and nothing else holds those originals.
    for entity_type, inner in held.items():
        assert saved[entity_type] | inner == saved[entity_type]
        for value, original in inner.items():
            assert a.anonymize(f"({original})") == f"({value})"
    originals = [o for inner in saved.values() for o in inner.values()]
    assert len(originals) == len(set(originals)), saved


def test_text_anonymizer_held_fake_value_before_a_particle_comes_back():
    calls = {
        "Budi datang.": [R("PERSON", 0, 4, 0.9)],
        "Budilah yang datang.": [R("PERSON", 0, 4, 0.9)],
    }
    a = TextAnonymizer(FixedAnalyzer(calls), add_default_faker_operators=True)
    outputs = [a.anonymize(text) for text in calls]
    assert [a.deanonymize(out) for out in outputs] == list(calls)
    assert outputs[0].startswith(a.anonymizer_mapping["PERSON"]["Budi"])


@pytest.mark.parametrize("found", [True, False])
@pytest.mark.parametrize(
    "saved, text, drawn",
    [
        # "Jean" held, then "-Luc" after it: "Jean-Luc" drawn for Wati would stand there too.
        ({"PERSON": {"Jean": "Budi"}}, "Budi-Luc met Wati.", ["Jean-Luc", "Ann"]),
        ({"LOCATION": {"-Max": "Budi"}}, "Budi.Wati", ["Max.", "Ann"]),
        ({"PERSON": {"-Max": "Budi"}}, "Budi.Wati", ["Max.", "Ann"]),
    ],
)
def test_text_anonymizer_fresh_value_never_spelled_by_a_held_value_and_the_text(
    saved, text, drawn, found
):
    budi, wati = text.index("Budi"), text.index("Wati")
    spans = [R("PERSON", wati, wati + 4, 0.9)]
    if found:
        spans.append(R(next(iter(saved)), budi, budi + 4, 0.9))
    a = TextAnonymizer(
        FixedAnalyzer({text: spans}),
        operators={"PERSON": sequence(drawn), "LOCATION": sequence(["Lake"])},
        deanonymizer_mapping=saved,
    )
    out = a.anonymize(text)
    assert a.deanonymize(out) == text, (out, saved)
    assert a.anonymizer_mapping["PERSON"]["Wati"] != drawn[0]


@pytest.mark.parametrize(
    "saved, text, spans, drawn",
    [
        # The numbering stores "Max_7" as "Max", which with the full stop reads as "Max.".
        ({"PERSON": {"Max.": "Dewi"}}, "I met Budi.", [6], ["Max_7", "Ann"]),
        # "Jean_1" is stored as "Jean", which spells "Jean-Luc" beside Agus's "Luc".
        (
            {"PERSON": {"Jean-Luc": "Rina", "Luc": "Agus"}},
            "Budi-Agus came.",
            [0],
            ["Jean_1", "Ann"],
        ),
        # Cleaned twice, it would be "Ed".
        ({"PERSON": {"Ed": "Rina"}}, "Halo Budi", [5], ["Ed_2_3", "Ann"]),
    ],
)
def test_text_anonymizer_judges_values_as_the_numbering_writes_them(saved, text, spans, drawn):
    a = TextAnonymizer(
        FixedAnalyzer({text: [R("PERSON", s, s + 4, 0.9) for s in spans]}),
        operators={"PERSON": sequence(drawn)},
        deanonymizer_mapping=saved,
    )
    out = a.anonymize(text)
    assert a.deanonymize(out) == text, (out, saved)
    value = a.anonymizer_mapping["PERSON"]["Budi"]
    assert value in out and value not in ("Max", "Jean", "Ed")


def test_text_anonymizer_one_replacement_for_two_originals_never_shares_a_key():
    text = "A budi@corp.id: 3201154501900001"
    a = TextAnonymizer(
        FixedAnalyzer({text: [R("ID_KTP", 2, 14, 0.9), R("ID_KTP", 16, 32, 0.9)]}),
        operators={"ID_KTP": OperatorConfig("replace", {"new_value": "<KTP_2>"})},
        skip_format_duplicates=False,
    )
    out = a.anonymize(text)
    assert a.deanonymize(out) == text
    assert sorted(a.deanonymizer_mapping["ID_KTP"].values()) == ["3201154501900001", "budi@corp.id"]


@pytest.mark.parametrize("found", [True, False])
def test_text_anonymizer_runs_of_one_text_share_one_placeholder(found):
    # Each "Max" with its full stop reads as the held "Max.": each place becomes a run.
    text = "I met Budi. " * 3
    a = TextAnonymizer(
        FixedAnalyzer(
            {text: [R("PERSON", 12 * i + 6, 12 * i + 10, 0.9) for i in range(3)] if found else []}
        ),
        operators={"PERSON": sequence(["Zed"])},
        deanonymizer_mapping={"PERSON": {"Max.": "Dewi", "Max": "Budi"}},
    )
    out = a.anonymize(text)
    assert a.deanonymize(out) == text
    assert a.deanonymizer_mapping["PERSON"] == {
        "Max.": "Dewi",
        "Max": "Budi",
        "<PERSON_3>": "Budi.",
    }
    assert out == "I met <PERSON_3> " * 3


def test_text_anonymizer_fresh_value_never_taken_that_the_text_spells_between_values():
    # "Lee" is glued to the names in the text, but stands apart between their placeholders.
    text = "Rina0LeeBudi1x2"
    a = TextAnonymizer(
        FixedAnalyzer([R("PERSON", 0, 5, 0.9), R("PERSON", 8, 13, 0.9), R("PERSON", 13, 15, 0.9)]),
        operators={"PERSON": sequence(["Lee"])},
        skip_format_duplicates=False,
    )
    out = a.anonymize(text)
    assert a.deanonymize(out) == text, out
    assert "Lee" not in a.deanonymizer_mapping["PERSON"]
