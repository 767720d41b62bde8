// What the remote recognizers share in accepting the offsets a service sends back.
#pragma once

#include "mivo_privacy/modules.hpp"

namespace mivo::modules::remote {

// Offsets come from another process; a span outside the posted text would make the anonymizer
// rewrite characters that were never found, so such spans never leave the recognizer. Each one
// dropped is logged at error level with `message` (a %-format of start, end, entity type and
// text length) on the module's `logger`, read at call time.
inline py::list keep_spans_inside_text(const rt::Args& a, py::handle text, py::handle results,
                                       const char* message) {
    Py_ssize_t n = PyObject_Length(text.ptr());
    if (n < 0) throw py::error_already_set();
    py::int_ length(n);
    py::int_ zero(0);
    py::list kept;
    for (py::handle r : results) {
        py::object start = r.attr("start");
        py::object end = r.attr("end");
        if (start < zero || end > length || start > end) {
            a.global("logger").attr("error")(message, start, end, r.attr("entity_type"), length);
            continue;
        }
        kept.append(r);
    }
    return kept;
}

}  // namespace mivo::modules::remote
