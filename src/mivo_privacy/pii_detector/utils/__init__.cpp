// mivo_privacy.pii_detector.utils: a plain namespace; each utility module is imported by its
// full path, so the package itself imports and defines nothing.
#include "mivo_privacy/modules.hpp"

namespace mivo::modules {

void utils(rt::Module& m) {
    m.doc("Utilities of the PII detector.");
}

}  // namespace mivo::modules
