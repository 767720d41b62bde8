#include "mivo_privacy/pii_detector/email_domains.hpp"

namespace mivo::modules::email_domains {
namespace {

// presidio's own check, with the extractor attached to the function in place of the global one.
py::object validate_result(const rt::Args& a) {
    py::handle pattern_text = a[0];
    py::object extractor = py::reinterpret_borrow<py::object>(a.data());
    py::object fqdn = extractor(pattern_text).attr("fqdn");
    return py::bool_(fqdn.not_equal(py::str("")));
}

}  // namespace

void keep_offline(py::handle registry, py::handle module) {
    py::object email_recognizer =
        py::module_::import("presidio_analyzer.predefined_recognizers.email_recognizer")
            .attr("EmailRecognizer");
    py::object presidio_check = email_recognizer.attr("validate_result");
    py::object extractor;  // made on the first recognizer that needs it
    // A registry of another kind (a subclass's, a test double) may not list its recognizers.
    py::list recognizers(py::getattr(registry, "recognizers", py::list()));
    for (py::handle r : recognizers) {
        if (!py::isinstance(r, email_recognizer)) continue;
        // A subclass's own check, or one set on the instance, stays as it is.
        py::object own_check = py::type::of(r).attr("validate_result");
        if (!own_check.is(presidio_check)) continue;
        if (py::hasattr(r, "__dict__") && r.attr("__dict__").contains("validate_result")) continue;
        if (!extractor)
            extractor = py::module_::import("tldextract")
                            .attr("TLDExtract")("cache_dir"_a = py::none(),
                                                "suffix_list_urls"_a = py::tuple());
        rt::FunctionDef def{"validate_result",
                            "EmailRecognizer.validate_result",
                            rt::Sig{"pattern_text"},
                            validate_result,
                            nullptr,
                            "Whether the domain of `pattern_text` ends in a known public suffix.",
                            module,
                            py::object(),
                            extractor};
        r.attr("validate_result") = rt::make_function(std::move(def));
    }
}

}  // namespace mivo::modules::email_domains
