// The recognizer package: the one import point for every recognizer class.
#include "mivo_privacy/modules.hpp"

namespace mivo::modules {

void recognizer(rt::Module& m) { m.doc("A package for PII recognizer."); }

}  // namespace mivo::modules
