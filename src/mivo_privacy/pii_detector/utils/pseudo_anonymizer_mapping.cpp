// The pseudonym table: one fake-value generator per entity type, all drawing on one seeded
// Faker instance.
#include "mivo_privacy/modules.hpp"

namespace mivo::modules {
namespace {

enum class Draw {
    Call,     // a method without arguments, its result as it is
    Number,   // random_number(digits=..., fix_len=True), written in decimal
    Pattern,  // bothify(text=...)
    Upper,    // bothify(text=...), upper-cased
    Crypto,   // "bc1" and 26 characters of a to z and 0 to 9
};

struct Row {
    const char* entity_type;
    Draw draw;
    const char* method_or_pattern;
    int digits;
};

constexpr Row kRows[] = {
    {"PERSON", Draw::Call, "name", 0},
    {"EMAIL_ADDRESS", Draw::Call, "email", 0},
    {"PHONE_NUMBER", Draw::Call, "phone_number", 0},
    {"IBAN_CODE", Draw::Call, "iban", 0},
    {"CREDIT_CARD", Draw::Call, "credit_card_number", 0},
    {"CRYPTO", Draw::Crypto, nullptr, 26},
    {"IP_ADDRESS", Draw::Call, "ipv4_public", 0},
    {"LOCATION", Draw::Call, "city", 0},
    {"DATE_TIME", Draw::Call, "date", 0},
    {"NRP", Draw::Number, nullptr, 8},
    {"MEDICAL_LICENSE", Draw::Upper, "??######", 0},
    {"URL", Draw::Call, "url", 0},
    {"NIK", Draw::Number, nullptr, 16},
    {"ID_NPWP", Draw::Pattern, "##.###.###.#-###.###", 0},
    {"ORGANIZATION", Draw::Call, "custom_company", 0},
    {"ID_KTP", Draw::Call, "ktp", 0},
    {"EMPLOYEE_ID", Draw::Number, nullptr, 8},
    {"US_BANK_NUMBER", Draw::Call, "bban", 0},
    {"US_DRIVER_LICENSE", Draw::Number, nullptr, 9},
    {"US_ITIN", Draw::Pattern, "9##-7#-####", 0},
    {"US_PASSPORT", Draw::Upper, "#####??", 0},
    {"US_SSN", Draw::Call, "ssn", 0},
    {"UK_NHS", Draw::Number, nullptr, 10},
    {"ES_NIF", Draw::Upper, "########?", 0},
    {"IT_FISCAL_CODE", Draw::Upper, "??????##?##?###?", 0},
    {"IT_DRIVER_LICENSE", Draw::Upper, "?A#######?", 0},
    {"IT_VAT_CODE", Draw::Pattern, "IT???????????", 0},
    {"IT_PASSPORT", Draw::Number, nullptr, 9},
    {"IT_IDENTITY_CARD", Draw::Number, nullptr, 7},
    {"SG_NRIC_FIN", Draw::Upper, "????####?", 0},
    {"AU_ABN", Draw::Number, nullptr, 11},
    {"AU_ACN", Draw::Number, nullptr, 9},
    {"AU_TFN", Draw::Number, nullptr, 9},
    {"AU_MEDICARE", Draw::Number, nullptr, 10},
};

// One generator: its attached data is (the table's Faker instance, the row number). The
// argument (the finding's text) is never read.
py::object generate(const rt::Args& a) {
    py::handle data = a.data();
    py::object fake = data[py::int_(0)];
    const Row& row = kRows[data[py::int_(1)].cast<size_t>()];
    switch (row.draw) {
    case Draw::Call:
        return fake.attr(row.method_or_pattern)();
    case Draw::Number:
        return py::str(fake.attr("random_number")("digits"_a = row.digits, "fix_len"_a = true));
    case Draw::Pattern:
        return fake.attr("bothify")("text"_a = row.method_or_pattern);
    case Draw::Upper:
        return fake.attr("bothify")("text"_a = row.method_or_pattern).attr("upper")();
    case Draw::Crypto: {
        py::object string = a.global("string");
        py::object alphabet = string.attr("ascii_lowercase") + string.attr("digits");
        py::object drawn = fake.attr("random_choices")(alphabet, "length"_a = row.digits);
        return py::str("bc1") + py::str("").attr("join")(drawn);
    }
    }
    return py::none();
}

py::object get_pseudoanonymizer_mapping(const rt::Args& a) {
    py::handle seed = a[0];
    py::object fake;
    {
        // Faker imports its providers' modules when the first instance is made, and a fork
        // while another thread is inside one of those imports leaves it half done, its lock
        // held, for good: the child's first instance would wait for it.
        rt::NoForkDuring no_fork;
        fake = a.global("Faker")();
    }
    fake.attr("add_provider")(a.global("CompanyProvider"));
    fake.attr("add_provider")(a.global("KTPProvider"));
    fake.attr("seed_instance")(seed);

    py::handle module = PyImport_GetModule(a.global("__name__").ptr());
    if (!module) throw py::error_already_set();
    py::object owner = py::reinterpret_steal<py::object>(module);
    py::dict table;
    for (size_t i = 0; i < std::size(kRows); ++i) {
        rt::FunctionDef def{"<lambda>",
                            "get_pseudoanonymizer_mapping.<locals>.<lambda>",
                            rt::Sig{"_"},
                            generate,
                            nullptr,
                            nullptr,
                            owner,
                            py::object(),
                            py::make_tuple(fake, i)};
        table[py::str(kRows[i].entity_type)] = rt::make_function(std::move(def));
    }
    return table;
}

}  // namespace

void utils_pseudo_anonymizer_mapping(rt::Module& m) {
    m.doc("Pseudonym generators: realistic fake values per entity type.");
    m.import("string");
    m.from("typing", {"Callable"});
    m.from("faker", {"Faker"});
    m.from("mivo_privacy.pii_detector.utils.faker_provider", {"CompanyProvider", "KTPProvider"});

    m.def("get_pseudoanonymizer_mapping",
          rt::Sig{rt::Arg("seed", py::none()).ann(m.eval("int | None"))}.ret(
              m.eval("dict[str, Callable]")),
          get_pseudoanonymizer_mapping,
          "Get a mapping of entity types to pseudonym generators.\n\n"
          "All generators draw on one Faker instance seeded with `seed`.\n\n"
          "Args:\n    seed: The seed of the Faker instance.\n\nReturns:\n    A dictionary from "
          "entity type to a function that returns a fake value for it.");
}

}  // namespace mivo::modules
