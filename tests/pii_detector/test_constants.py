import presidio_analyzer
import pytest

from mivo_privacy.pii_detector import constants
from mivo_privacy.pii_detector.constants import (
    DEFAULT_PROSA_SUPPORTED_PII_ENTITIES,
    MIVO_PRIVACY_ENTITIES,
    PROSA_ENTITY_MAP,
    Entities,
    ProsaNERConstant,
    RecognizerResult,
)


def test_constants_module_binds_names_in_order():
    names = [n for n in vars(constants) if not n.startswith("__")]
    assert names == [
        "StrEnum",
        "PresidioRecognizerResult",
        "RecognizerResult",
        "Entities",
        "MIVO_PRIVACY_ENTITIES",
        "ProsaNERConstant",
        "PROSA_ENTITY_MAP",
        "DEFAULT_PROSA_SUPPORTED_PII_ENTITIES",
    ]
    assert constants.__doc__.splitlines()[0] == "Constants used in the pii_detector module."


@pytest.mark.parametrize(
    "member, value",
    [
        ("KTP", "ID_KTP"),
        ("NPWP", "ID_NPWP"),
        ("ORGANIZATION_NAME", "ORGANIZATION"),
        ("PERSON", "PERSON"),
        ("MEASUREMENT", "MEASUREMENT"),
    ],
)
def test_constants_entity_member_values(member, value):
    entity = Entities[member]
    assert entity == value and str(entity) == value and f"{entity}" == value
    assert entity.name == member and type(entity.value) is str
    assert Entities(value) is entity
    assert hash(entity) == hash(value)


def test_constants_entities_shape():
    assert issubclass(Entities, str)
    assert Entities.__module__ == "mivo_privacy.pii_detector.constants"
    assert Entities.__qualname__ == "Entities"
    assert Entities.__doc__ == "Supported entities for PII detection."
    members = list(Entities)
    assert len(members) == 36
    assert [m.name for m in members[:3]] == ["KTP", "NPWP", "PROJECT"]
    assert [m.name for m in members[-2:]] == ["NUMBER", "MEASUREMENT"]
    with pytest.raises(ValueError):
        Entities("ORGANIZATION_NAME")


def test_constants_mivo_privacy_entities_are_plain_values():
    assert type(MIVO_PRIVACY_ENTITIES) is tuple and len(MIVO_PRIVACY_ENTITIES) == 36
    assert MIVO_PRIVACY_ENTITIES == tuple(m.value for m in Entities)
    assert all(type(v) is str for v in MIVO_PRIVACY_ENTITIES)
    assert MIVO_PRIVACY_ENTITIES[:4] == ("ID_KTP", "ID_NPWP", "PROJECT", "ORGANIZATION")
    assert "KTP" not in MIVO_PRIVACY_ENTITIES and "ORGANIZATION_NAME" not in MIVO_PRIVACY_ENTITIES


def test_constants_recognizer_result_is_presidios():
    assert RecognizerResult is presidio_analyzer.RecognizerResult
    assert constants.PresidioRecognizerResult is RecognizerResult


def test_constants_prosa_constants():
    assert list(ProsaNERConstant.__annotations__) == [
        "HEADER_CONTENT_TYPE_KEY",
        "HEADER_CONTENT_TYPE_VAL",
        "HEADER_X_API_KEY_KEY",
        "HEADER_USER_AGENT",
        "HEADER_USER_AGENT_VAL",
        "ID_LANGUAGE",
        "VERSION_CUSTOM_NER",
        "PAYLOAD_VERSION_KEY",
        "PAYLOAD_VERSION_VAL",
        "PAYLOAD_TEXT_KEY",
        "RESPONSE_TIMEOUT",
        "ENTITY_TYPE_KEY",
        "START_KEY",
        "START_IDX_KEY",
        "END_KEY",
        "LENGTH_KEY",
        "SCORE_KEY",
        "DEFAULT_SCORE",
        "RECOGNITION_METADATA_KEY",
        "NAME_KEY",
        "ENTITY_KEY",
    ]
    for name, annotation in ProsaNERConstant.__annotations__.items():
        assert type(getattr(ProsaNERConstant, name)) is annotation
    assert ProsaNERConstant.RESPONSE_TIMEOUT == 100
    assert ProsaNERConstant.DEFAULT_SCORE == 0.5
    assert ProsaNERConstant.PAYLOAD_VERSION_VAL == "v2"
    assert ProsaNERConstant.HEADER_X_API_KEY_KEY == "x-api-key"
    assert ProsaNERConstant.START_IDX_KEY == "begin_offset"
    assert ProsaNERConstant.ENTITY_KEY == "type"
    assert ProsaNERConstant.__doc__.startswith(
        "Defines constants used in the Prosa NER integration."
    )
    assert ProsaNERConstant.__bases__ == (object,)


def test_constants_prosa_entity_map():
    assert list(PROSA_ENTITY_MAP) == [
        "OTN",
        "PER",
        "GOD",
        "ORG",
        "LOC",
        "FAC",
        "PRO",
        "EVT",
        "TME",
        "DTE",
        "NUM",
        "MEA",
    ]
    assert PROSA_ENTITY_MAP["DTE"] is Entities.DATE_TIME
    assert PROSA_ENTITY_MAP["ORG"] is Entities.ORGANIZATION_NAME
    assert PROSA_ENTITY_MAP["ORG"] == "ORGANIZATION"
    assert all(isinstance(v, Entities) for v in PROSA_ENTITY_MAP.values())


def test_constants_default_prosa_entities():
    assert type(DEFAULT_PROSA_SUPPORTED_PII_ENTITIES) is list
    assert DEFAULT_PROSA_SUPPORTED_PII_ENTITIES == ["PERSON", "ORGANIZATION", "LOCATION"]
    assert all(isinstance(v, Entities) for v in DEFAULT_PROSA_SUPPORTED_PII_ENTITIES)
