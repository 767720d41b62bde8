// Native stand-ins for presidio's clean-up steps, installed on presidio's own classes:
// `EntityRecognizer.remove_duplicates`, and the anonymizer engine's conflict removal and merge
// of neighbours separated by spaces. Each gives the original's result, and runs the original
// itself wherever a caller's change (a subclass, a method set on a finding or on presidio's
// class, an engine's own logger) could make the two differ; the original stays reachable as
// `__wrapped__`.
#pragma once

#include "mivo_privacy/modules.hpp"

namespace mivo::modules::findings {

// Each runs once per process; a module body that runs again finds its stand-in in place.
void install_remove_duplicates(rt::Module& m);
// The anonymizer engine's conflict removal and merge of neighbours.
void install_conflict_removal(rt::Module& m);
// The text builder the engine's replacement loop uses: linear in place of quadratic, and to a
// caller the same as presidio's in every attribute.
void install_text_builder(rt::Module& m);

}  // namespace mivo::modules::findings
