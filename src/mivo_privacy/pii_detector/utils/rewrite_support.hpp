// What the mapping construction and the text anonymizer share: conversions between Python
// text and the code points the rewrite works on, the interpreter's own letter-case rules, and
// the pairing of findings with the engine's replacements.
#pragma once

#include "core/text_rewrite.hpp"
#include "mivo_privacy/modules.hpp"

#include <memory>
#include <optional>

namespace mivo::modules::rewrite {

// The code points of a str (TypeError for anything else).
std::u32string code_points(py::handle text);
py::str to_str(std::u32string_view text);

// The letter-case and word rules of `re` with IGNORECASE on str patterns, read once from the
// interpreter. Call with the GIL held.
std::shared_ptr<const core::CaseFolding> regex_case_folding();

// For each of the engine's items (in the order of `items`), the span of `original_text` that
// it replaced. The findings are the ones handed to the engine and the items those of its
// result, both sorted by start. Empty when the engine's output cannot be accounted for, for
// instance when the result carries no text.
std::optional<std::vector<std::pair<Py_ssize_t, Py_ssize_t>>>
replaced_spans(py::handle original_text, py::handle findings, py::handle items,
               py::handle engine_text);

}  // namespace mivo::modules::rewrite
