// E-mail validation without the network, for the analyzer's own e-mail recognizers.
#pragma once

#include "mivo_privacy/modules.hpp"

namespace mivo::modules::email_domains {

// presidio's e-mail recognizer checks the domain with tldextract's process-wide extractor,
// which fetches the public suffix list from the internet on its first use (and, offline, logs
// every failed fetch with a traceback before it falls back to its bundled copy). Gives every
// e-mail recognizer in `registry` that keeps presidio's own check an extractor of its own that
// reads the bundled list only: same answers, nothing sent, no file written. tldextract's
// process-wide extractor, and so every other user of tldextract, is left as it is.
void keep_offline(py::handle registry, py::handle module);

// Defines the offline check in the analyzer's module, where `keep_offline` finds it.
void define(rt::Module& m);

}  // namespace mivo::modules::email_domains
