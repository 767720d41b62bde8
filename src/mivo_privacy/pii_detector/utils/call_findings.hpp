// The findings of one anonymization call as the rewrite of its text takes them.
#pragma once

#include "mivo_privacy/pii_detector/utils/call_values.hpp"

#include <utility>
#include <vector>

namespace mivo::modules::rewrite {

// Where the rewrite of the call's text writes each finding's value: the value its text gets
// from the store (`index`, after the call's merge), else the value the call's places were
// judged with there (the store's merge may have written over its key: a redaction's empty one,
// a value the caller shares), else the engine's replacement for it. The places of the runs and
// of originals the analysis missed are written as their values were judged there.
std::vector<core::ForcedReplacement> findings_to_replace(py::handle text, py::handle findings,
                                                         py::handle engine_result,
                                                         const core::StoreIndex& index,
                                                         const CallValues& values);

// The findings with no two of different entity types overlapping (see the definition); a list
// without overlaps comes back as it is.
py::object without_overlaps(py::handle findings);

}  // namespace mivo::modules::rewrite
