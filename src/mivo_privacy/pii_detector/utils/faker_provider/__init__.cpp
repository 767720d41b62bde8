// The Faker providers of Indonesian fake values.
#include "mivo_privacy/modules.hpp"

namespace mivo::modules {

// Registers the package module: it re-exports the two provider classes from their submodules and
// limits `__all__` to those two names.
void faker_provider(rt::Module& m) {
    m.doc("Faker providers for Indonesian company names and KTP numbers.");
    m.from("mivo_privacy.pii_detector.utils.faker_provider.faker_company_provider",
           {"CompanyProvider"});
    m.from("mivo_privacy.pii_detector.utils.faker_provider.faker_ktp_provider", {"KTPProvider"});
    m.set("__all__", py::list(py::make_tuple("CompanyProvider", "KTPProvider")));
}

}  // namespace mivo::modules
