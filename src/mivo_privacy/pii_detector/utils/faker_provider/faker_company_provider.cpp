// CompanyProvider: company names with an Indonesian company-form marker.
#include "mivo_privacy/modules.hpp"

namespace mivo::modules {
namespace {

// Picks one of three markers with equal odds, then wraps the generator's company name in it. For
// example, "PT_Tbk" with the name "Maju" gives "PT Maju Tbk".
py::object custom_company(const rt::Args& a) {
    py::handle self = a.self();
    // The marker comes from the process-wide generator, not from the Faker seed.
    py::object company_type =
        a.global("random").attr("choice")(py::list(py::make_tuple("PT", "CV", "PT_Tbk")));
    py::str company_name = rt::format(self.attr("generator").attr("company")());
    if (company_type.equal(py::str("PT"))) return py::str("PT ") + company_name;
    if (company_type.equal(py::str("CV"))) return py::str("CV ") + company_name;
    if (company_type.equal(py::str("PT_Tbk")))
        return py::str("PT ") + company_name + py::str(" Tbk");
    // Reached only if `random.choice` returns a value outside the three-item list.
    return py::none();
}

}  // namespace

void faker_company_provider(rt::Module& m) {
    m.doc("Faker provider for Indonesian company names.");
    // Puts `random` into this module's globals, where `custom_company` looks it up on each call
    // through `a.global("random")`.
    m.import("random");
    m.from("faker.providers", {"BaseProvider"});

    // Subclassing Faker's BaseProvider lets a Faker instance take this provider, and
    // `self.generator` is then the Faker whose `company()` supplies the name.
    auto cls = m.cls("CompanyProvider", {m["BaseProvider"]});
    cls.doc("Provider of company names that carry an Indonesian company form (PT, CV, Tbk).");
    cls.def("custom_company", rt::Sig{"self"}.ret(m.eval("str")), custom_company,
            "Generate a company name with an Indonesian company form.\n\n"
            "Returns:\n    \"PT <name>\", \"CV <name>\" or \"PT <name> Tbk\".");
    cls.finish();
}

}  // namespace mivo::modules
