// Where an anonymizing engine put its replacements: the span of the original text that each
// of them took the place of, recovered from the engine's output.
//
// Offsets are code points. Nothing here touches the interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace mivo::core {

// One replacement an anonymizing engine made: where it lies in the engine's output, and the
// group of findings (those of its entity type) whose spans it may have replaced, or -1.
struct PlacedReplacement {
    size_t start = 0;
    size_t length = 0;
    int32_t group = -1;
};

// Given an original text, the text an anonymizing engine made of it, the engine's replacements
// in output order and the groups of findings they refer to (spans of the original), finds the
// span of the original that each replacement took the place of: a span that findings of its
// group cover but for white space between them (an engine merges those). Empty when no choice
// of spans reproduces the engine's output. Groups are shared, not copied per replacement, so
// the cost follows the findings and the replacements, not their product.
std::optional<std::vector<std::pair<size_t, size_t>>>
locate_replaced_spans(std::u32string_view original, std::u32string_view rewritten,
                      const std::vector<PlacedReplacement>& replacements,
                      const std::vector<std::vector<std::pair<size_t, size_t>>>& groups);

}  // namespace mivo::core
