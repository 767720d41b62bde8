// The recognizer package: the one import point for every recognizer class. The model
// recognizers need optional libraries; when one is missing the package still imports, leaves
// the class out and says so once at info level.
#include "mivo_privacy/logger_manager.hpp"

namespace mivo::modules {
namespace {

constexpr const char* kPackage = "mivo_privacy.pii_detector.recognizer";

// Imported without a guard, in this order.
struct Import {
    const char* module;
    std::initializer_list<const char*> names;
};
const Import kImports[] = {
    {"bank_account_number_recognizer", {"BankAccountNumberRecognizer"}},
    {"bpjs_number_recognizer", {"BPJSNumberRecognizer"}},
    {"credit_card_recognizer", {"CreditCardRecognizer"}},
    {"facebook_account_recognizer", {"FacebookAccountRecognizer"}},
    {"family_card_number_recognizer", {"FamilyCardNumberRecognizer"}},
    {"corvane_employee_id_recognizer", {"CorvaneEmployeeIdRecognizer"}},
    {"corvane_ner_api_remote_recognizer",
     {"CorvaneNerApiRemoteRecognizer", "CorvaneNerApiRemoteRecognizerAsync"}},
    {"indonesian_phone_number_recognizer", {"IndonesianPhoneNumberRecognizer"}},
    {"ktp_recognizer", {"KTPRecognizer"}},
    {"linkedin_account_recognizer", {"LinkedinAccountRecognizer"}},
    {"money_recognizer", {"MoneyRecognizer"}},
    {"npwp_recognizer", {"NPWPRecognizer"}},
    {"organization_name_recognizer", {"OrganizationNameRecognizer"}},
    {"project_name_recognizer", {"ProjectNameRecognizer"}},
    {"prosa_remote_recognizer", {"ProsaRemoteRecognizer"}},
};

// The exported names, in the order callers see them.
constexpr const char* kAll[] = {
    "CorvaneEmployeeIdRecognizer",
    "KTPRecognizer",
    "NPWPRecognizer",
    "OrganizationNameRecognizer",
    "ProjectNameRecognizer",
    "MoneyRecognizer",
    "FamilyCardNumberRecognizer",
    "IndonesianPhoneNumberRecognizer",
    "FacebookAccountRecognizer",
    "LinkedinAccountRecognizer",
    "BankAccountNumberRecognizer",
    "BPJSNumberRecognizer",
    "CorvaneNerApiRemoteRecognizer",
    "CorvaneNerApiRemoteRecognizerAsync",
    "ProsaRemoteRecognizer",
    "CreditCardRecognizer",
};

std::string submodule(const char* name) {
    std::string dotted(kPackage);
    dotted.append(".").append(name);
    return dotted;
}

// An import that a Ctrl-C cut is not a missing library: the interruption goes on.
bool is_import_error(const py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) return false;
    rt::rethrow_interruption(e);
    return true;
}

}  // namespace

void recognizer(rt::Module& m) {
    m.doc("A package for PII recognizer.");
    import_logger_manager(m);
    for (const Import& i : kImports) m.from(submodule(i.module).c_str(), i.names);

    py::object logger = m["LoggerManager"]().attr("get_logger")(m["__name__"]);
    m.set("logger", logger);
    // The analyzer and every model recognizer import this package: a fork that stops waiting
    // for their calls says so here.
    rt::fork_gate_warns_with(logger.attr("warning"));
    py::list all;
    for (const char* name : kAll) all.append(py::str(name));
    m.set("__all__", all);

    try {
        std::string module = submodule("transformers_recognizer");
        m.from(module.c_str(), {"TRANSFORMERS_AVAILABLE"});
        if (rt::truthy(m["TRANSFORMERS_AVAILABLE"])) {
            m.from(module.c_str(), {"TransformersRecognizer"});
            m["__all__"].attr("append")("TransformersRecognizer");
        }
    } catch (py::error_already_set& e) {
        if (!is_import_error(e)) throw;
        m["logger"].attr("info")("Transformers is not installed, make sure to add extra "
                                 "dependencies for 'transformers'");
    }

    try {
        m.from(submodule("flair_recognizer").c_str(), {"FlairRecognizer"});
        m["__all__"].attr("append")("FlairRecognizer");
    } catch (py::error_already_set& e) {
        if (!is_import_error(e)) throw;
        m["logger"].attr("info")(
            "Flair is not installed, make sure to add extra dependencies for 'flair'");
    }
}

}  // namespace mivo::modules
