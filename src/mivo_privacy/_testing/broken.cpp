// A module whose body fails until the tests provide the module it needs.
#include "mivo_privacy/modules.hpp"

namespace mivo::modules {

void testing_broken(rt::Module& m) {
    // Counts the attempts in the parent, then needs a module that the tests provide or not.
    py::object parent = py::module_::import("mivo_privacy._testing");
    py::object attempts = parent.attr("broken_attempts");
    parent.attr("broken_attempts") = attempts + py::int_(1);
    m.from("_mivo_privacy_probe_dependency", {"VALUE"});
}

}  // namespace mivo::modules
