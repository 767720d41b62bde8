// Post-processing of the spans a token-classification model predicts for one text: touching
// spans of one label merged, white space trimmed from span edges, spans that cut a word
// dropped, and exact duplicates folded.
//
// Labels, scores and words stay with the caller; spans arrive as offsets and a label id (equal
// ids for equal labels). Offsets are code points. Character classes come from the caller so
// that they agree with the host's `str.isspace` and `str.isalnum`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace mivo::core {

// Offsets are compared only for equality, so any numbering that gives equal offsets equal
// numbers serves.
struct LabelledSpan {
    int64_t start = 0;
    int64_t end = 0;
    size_t label = 0;
};

// A run of consecutive input spans [first, last] folded into one span.
struct MergedRun {
    size_t first = 0;
    size_t last = 0;
};

// One left-to-right pass: a span joins the run before it when it has the same label and starts
// exactly where the run ends. No sorting; a gap or an overlap keeps spans apart.
std::vector<MergedRun> merge_touching(const std::vector<LabelledSpan>& spans);

// Where the characters of `span` that are not white space begin and end, relative to `span`;
// nullopt when the span is blank.
std::optional<std::pair<size_t, size_t>> strip_edges(std::u32string_view span,
                                                     bool (*is_space)(char32_t));

// Whether a span covers whole words: neither of its neighbours (U+0000 standing for a text
// edge, which is no word character either) is a word character.
inline bool covers_whole_words(char32_t before, char32_t after, bool (*is_word)(char32_t)) {
    return !is_word(before) && !is_word(after);
}

// A span found in one of a group of overlapping windows (the windows a long unit is cut into).
struct WindowedSpan {
    int64_t start = 0;
    int64_t end = 0;
    size_t label = 0;
    size_t group = 0;
};

// For each span, the index of the first span (in input order) of the set it belongs to: spans of
// one group and one label that overlap or touch, directly or through others, are one set. Two
// windows may both see a name, one of them cut short at its edge; the set is that one name.
std::vector<size_t> join_overlapping(const std::vector<WindowedSpan>& spans);

// Indices of the first occurrence of each distinct item among `n` items, in order. `hash` must
// give equal values for equal items.
std::vector<size_t> first_occurrences(size_t n, const std::function<size_t(size_t)>& hash,
                                      const std::function<bool(size_t, size_t)>& equal);

}  // namespace mivo::core
