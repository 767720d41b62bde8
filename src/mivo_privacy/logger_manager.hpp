// How modules that log reach the platform's logging manager.
#pragma once

#include "mivo_privacy/modules.hpp"

namespace mivo::modules {

// `from mivo_core.logging import LoggerManager`, falling back to `mivo_core.utils`, where
// releases of the platform library before the logging module kept it.
inline void import_logger_manager(rt::Module& m) {
    try {
        m.from("mivo_core.logging", {"LoggerManager"});
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        m.from("mivo_core.utils", {"LoggerManager"});
    }
}

}  // namespace mivo::modules
