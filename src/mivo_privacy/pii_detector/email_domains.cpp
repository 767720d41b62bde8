#include "mivo_privacy/pii_detector/email_domains.hpp"

namespace mivo::modules::email_domains {
namespace {

constexpr const char* kCheck = "_check_email_domain_offline";
constexpr const char* kExtractor = "_OFFLINE_DOMAIN_EXTRACTOR";

// presidio's own check, with an extractor of the module's in place of tldextract's global one.
py::object check_email_domain(const rt::Args& a) {
    py::handle pattern_text = a[0];
    py::dict globals = a.globals();
    py::object extractor = py::reinterpret_borrow<py::object>(
        PyDict_GetItemWithError(globals.ptr(), py::str(kExtractor).ptr()));
    if (PyErr_Occurred()) throw py::error_already_set();
    if (!extractor || extractor.is_none()) {
        extractor =
            py::module_::import("tldextract")
                .attr("TLDExtract")("cache_dir"_a = py::none(), "suffix_list_urls"_a = py::tuple());
        globals[kExtractor] = extractor;
    }
    py::object fqdn = extractor(pattern_text).attr("fqdn");
    return py::bool_(fqdn.not_equal(py::str("")));
}

}  // namespace

void define(rt::Module& m) {
    // Made on the first check: reading the bundled list costs a few milliseconds.
    m.set(kExtractor, py::none());
    // A module-level function, so that an analyzer whose recognizers hold it still pickles and
    // copies (functions go by module and name).
    m.def(kCheck, rt::Sig{"pattern_text"}, check_email_domain,
          "Whether the domain of `pattern_text` ends in a known public suffix, by tldextract's "
          "bundled list only.");
}

void keep_offline(py::handle registry, py::handle module) {
    py::object email_recognizer =
        py::module_::import("presidio_analyzer.predefined_recognizers.email_recognizer")
            .attr("EmailRecognizer");
    py::object presidio_check = email_recognizer.attr("validate_result");
    py::object offline_check = module.attr(kCheck);
    // A registry of another kind (a subclass's, a test double) may not list its recognizers.
    // Walked as a copy: the reads below can run Python code that changes the registry's list.
    py::list recognizers = py::module_::import("builtins")
                               .attr("list")(py::getattr(registry, "recognizers", py::list()));
    for (py::handle r : recognizers) {
        if (!py::isinstance(r, email_recognizer)) continue;
        // A subclass's own check, or one set on the instance, stays as it is.
        py::object own_check = py::type::of(r).attr("validate_result");
        if (!own_check.is(presidio_check)) continue;
        if (py::hasattr(r, "__dict__") && r.attr("__dict__").contains("validate_result")) continue;
        r.attr("validate_result") = offline_check;
    }
}

}  // namespace mivo::modules::email_domains
