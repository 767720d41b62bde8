// The vocabulary shared by recognizers, analyzer and remote services.
#include "mivo_privacy/modules.hpp"

namespace mivo::modules {
namespace {

// Entity member names and their values; three values differ from their names.
constexpr std::pair<const char*, const char*> kEntities[] = {
    {"KTP", "ID_KTP"},
    {"NPWP", "ID_NPWP"},
    {"PROJECT", "PROJECT"},
    {"ORGANIZATION_NAME", "ORGANIZATION"},
    {"EMPLOYEE_ID", "EMPLOYEE_ID"},
    {"FAMILY_CARD_NUMBER", "FAMILY_CARD_NUMBER"},
    {"FACEBOOK_ACCOUNT", "FACEBOOK_ACCOUNT"},
    {"LINKEDIN_ACCOUNT", "LINKEDIN_ACCOUNT"},
    {"BANK_ACCOUNT", "BANK_ACCOUNT"},
    {"ID_BPJS_NUMBER", "ID_BPJS_NUMBER"},
    {"EMAIL_ADDRESS", "EMAIL_ADDRESS"},
    {"PERSON", "PERSON"},
    {"PHONE_NUMBER", "PHONE_NUMBER"},
    {"IBAN_CODE", "IBAN_CODE"},
    {"CREDIT_CARD", "CREDIT_CARD"},
    {"CRYPTO", "CRYPTO"},
    {"IP_ADDRESS", "IP_ADDRESS"},
    {"LOCATION", "LOCATION"},
    {"DATE_TIME", "DATE_TIME"},
    {"NRP", "NRP"},
    {"MEDICAL_LICENSE", "MEDICAL_LICENSE"},
    {"URL", "URL"},
    {"MONEY", "MONEY"},
    {"US_BANK_NUMBER", "US_BANK_NUMBER"},
    {"US_DRIVER_LICENSE", "US_DRIVER_LICENSE"},
    {"US_ITIN", "US_ITIN"},
    {"US_PASSPORT", "US_PASSPORT"},
    {"US_SSN", "US_SSN"},
    {"OTHER_NAME", "OTHER_NAME"},
    {"GOD", "GOD"},
    {"FACILITY", "FACILITY"},
    {"PRODUCT", "PRODUCT"},
    {"EVENT", "EVENT"},
    {"TIME", "TIME"},
    {"NUMBER", "NUMBER"},
    {"MEASUREMENT", "MEASUREMENT"},
};

// One class attribute of the constants class. `type` decides which field holds the value:
// `str_value` when it is "str", `number` otherwise. The unused field is nullptr or 0.
struct ProsaConstant {
    const char* name;
    const char* type;  // builtin name of the annotation
    const char* str_value;
    double number;
};

// Set on the class in table order. RESPONSE_TIMEOUT's 100 is cast to the int 100. DEFAULT_SCORE
// becomes the float 0.5.
constexpr ProsaConstant kProsaConstants[] = {
    {"HEADER_CONTENT_TYPE_KEY", "str", "Content-Type", 0},
    {"HEADER_CONTENT_TYPE_VAL", "str", "application/json", 0},
    {"HEADER_X_API_KEY_KEY", "str", "x-api-key", 0},
    {"HEADER_USER_AGENT", "str", "User-Agent", 0},
    {"HEADER_USER_AGENT_VAL", "str", "MIVO-Privacy", 0},
    {"ID_LANGUAGE", "str", "id", 0},
    {"VERSION_CUSTOM_NER", "str", "1.0", 0},
    {"PAYLOAD_VERSION_KEY", "str", "version", 0},
    {"PAYLOAD_VERSION_VAL", "str", "v2", 0},
    {"PAYLOAD_TEXT_KEY", "str", "text", 0},
    {"RESPONSE_TIMEOUT", "int", nullptr, 100},
    {"ENTITY_TYPE_KEY", "str", "entity_type", 0},
    {"START_KEY", "str", "start", 0},
    {"START_IDX_KEY", "str", "begin_offset", 0},
    {"END_KEY", "str", "end", 0},
    {"LENGTH_KEY", "str", "length", 0},
    {"SCORE_KEY", "str", "score", 0},
    {"DEFAULT_SCORE", "float", nullptr, 0.5},
    {"RECOGNITION_METADATA_KEY", "str", "recognition_metadata", 0},
    {"NAME_KEY", "str", "name", 0},
    {"ENTITY_KEY", "str", "type", 0},
};

// Maps a tag to an Entities member name, not to a value. "ORG" maps to member ORGANIZATION_NAME,
// whose value is "ORGANIZATION". A name that is not a member raises AttributeError when the module
// is imported.
constexpr std::pair<const char*, const char*> kProsaEntityMap[] = {
    {"OTN", "OTHER_NAME"}, {"PER", "PERSON"},    {"GOD", "GOD"},     {"ORG", "ORGANIZATION_NAME"},
    {"LOC", "LOCATION"},   {"FAC", "FACILITY"},  {"PRO", "PRODUCT"}, {"EVT", "EVENT"},
    {"TME", "TIME"},       {"DTE", "DATE_TIME"}, {"NUM", "NUMBER"},  {"MEA", "MEASUREMENT"},
};

// Member names, resolved to Entities members below in this order.
constexpr const char* kProsaDefaultEntities[] = {"PERSON", "ORGANIZATION_NAME", "LOCATION"};

// Docstring of the constants class. Each entry describes an attribute from kProsaConstants.
constexpr const char* kProsaDoc = R"(Defines constants used in the Prosa NER integration.

Attributes:
    HEADER_CONTENT_TYPE_KEY: Name of the content-type request header.
    HEADER_CONTENT_TYPE_VAL: Content type of the request body.
    HEADER_X_API_KEY_KEY: Request header that carries the caller's API key.
    HEADER_USER_AGENT: Name of the user-agent request header.
    HEADER_USER_AGENT_VAL: User agent sent with each request.
    ID_LANGUAGE: Language code of Indonesian.
    VERSION_CUSTOM_NER: Version identifier of the custom NER.
    PAYLOAD_VERSION_KEY: Payload key of the API version.
    PAYLOAD_VERSION_VAL: Payload value of the API version.
    PAYLOAD_TEXT_KEY: Payload key of the text to analyze.
    RESPONSE_TIMEOUT: Time-out of one request, in seconds.
    ENTITY_TYPE_KEY: Key of the entity type in an entity dictionary.
    START_KEY: Key of the start offset in an entity dictionary.
    START_IDX_KEY: Key of the start offset in a Prosa answer.
    END_KEY: Key of the end offset in an entity dictionary.
    LENGTH_KEY: Key of the entity length in a Prosa answer.
    SCORE_KEY: Key of the confidence score in an entity dictionary.
    DEFAULT_SCORE: Default score of a recognized entity.
    RECOGNITION_METADATA_KEY: Key of the recognition metadata.
    NAME_KEY: Key of the name inside the recognition metadata.
    ENTITY_KEY: Key of the entity's tag in a Prosa answer.
)";

}  // namespace

// The steps depend on each other's order: Entities must be finished before MIVO_PRIVACY_ENTITIES,
// the tag map and the defaults read its members.
void pii_detector_constants(rt::Module& m) {
    m.doc("Constants used in the pii_detector module.");
    m.from("enum", {"StrEnum"});
    // presidio's RecognizerResult is imported under an alias and then re-exported under its own
    // name. Other modules that import RecognizerResult from here get presidio's class itself.
    m.from_as("presidio_analyzer", "RecognizerResult", "PresidioRecognizerResult");
    m.set("RecognizerResult", m["PresidioRecognizerResult"]);

    auto entities = m.cls("Entities", {m["StrEnum"]});
    entities.doc("Supported entities for PII detection.");
    // Every value in kEntities is distinct, so each name becomes its own member. A repeated value
    // would make the later name an alias, which enum iteration skips.
    for (auto [name, value] : kEntities) entities.set(name, py::str(value));
    py::object Entities = entities.finish();

    py::list values;
    // Iterating a StrEnum yields its members in definition order. The tuple therefore starts
    // ("ID_KTP", "ID_NPWP", "PROJECT", "ORGANIZATION", ...), values rather than names.
    for (py::handle member : Entities) values.append(member.attr("value"));
    m.set("MIVO_PRIVACY_ENTITIES", py::tuple(values));

    auto prosa = m.cls("ProsaNERConstant", {});
    prosa.doc(kProsaDoc);
    for (const ProsaConstant& c : kProsaConstants) {
        std::string_view type = c.type;
        // Any type name other than "str" or "int" produces a float. "float" is the only such name
        // in the table.
        py::object value = type == "str"   ? py::object(py::str(c.str_value))
                           : type == "int" ? py::object(py::int_(static_cast<long>(c.number)))
                                           : py::object(py::float_(c.number));
        prosa.set(c.name, value);
        // Records an annotation for the attribute, so the class carries `NAME: type` alongside
        // each value.
        prosa.annotate(c.name, m[c.type]);
    }
    prosa.finish();

    py::dict entity_map;
    // The dict's values are Entities members, not plain strings. Being StrEnum members, they still
    // compare equal to their string values.
    for (auto [tag, member] : kProsaEntityMap) entity_map[tag] = Entities.attr(member);
    m.set("PROSA_ENTITY_MAP", entity_map);

    py::list defaults;
    for (const char* member : kProsaDefaultEntities) defaults.append(Entities.attr(member));
    // A list of three members, in the order of kProsaDefaultEntities.
    m.set("DEFAULT_PROSA_SUPPORTED_PII_ENTITIES", defaults);
}

}  // namespace mivo::modules
