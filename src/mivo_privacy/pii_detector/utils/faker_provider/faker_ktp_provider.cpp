// KTPProvider: 16-digit Indonesian national identity (KTP) numbers.
#include "mivo_privacy/modules.hpp"

namespace mivo::modules {
namespace {

// Joins five fields into 16 digits. For example, province 350123, a female day 15 written as 55,
// month 03, year 90 and sequence 42 give "3501235503900042".
py::object ktp(const rt::Args& a) {
    py::handle gender = a[1];
    // Every digit comes from the process-wide generator, not from the Faker seed.
    py::object randint = a.global("random").attr("randint");
    // Drawing from 100000 to 999999 always gives exactly six digits, so the empty format spec
    // needs no padding.
    py::object province_code = randint(100000, 999999);
    // Women's day of birth is written 40 higher.
    const bool male = py::reinterpret_borrow<py::object>(gender).equal(py::str("male"));
    // The day is not checked against the month, so 31 can come out together with month 02.
    py::str day_of_birth = rt::format(male ? randint(1, 31) : randint(41, 71), "02d");
    py::str month_of_birth = rt::format(randint(1, 12), "02d");
    py::str year_of_birth = rt::format(randint(0, 99), "02d");
    // Sequence numbers run from 0001 to 9999, so they are never 0000.
    py::str sequence_number = rt::format(randint(1, 9999), "04d");
    return rt::format(province_code, "") + day_of_birth + month_of_birth + year_of_birth +
           sequence_number;
}

}  // namespace

void faker_ktp_provider(rt::Module& m) {
    m.doc("Faker provider for Indonesian KTP numbers.");
    m.import("random");
    m.from("faker.providers", {"BaseProvider"});

    auto cls = m.cls("KTPProvider", {m["BaseProvider"]});
    cls.doc("Provider of 16-digit Indonesian national identity (KTP) numbers.");
    cls.def("ktp", rt::Sig{"self", rt::Arg("gender", "male").ann(m.eval("str"))}.ret(m.eval("str")),
            ktp,
            "Generate a KTP number.\n\nArgs:\n    gender: \"male\" for a day of birth of 01 to 31; "
            "any other value adds 40 to it.\n\nReturns:\n    Province code (6 digits), day, "
            "month and year of birth (2 digits each) and a sequence number (4 digits).");
    cls.finish();
}

}  // namespace mivo::modules
