// Cutting a long text into windows that a token-classification model can read whole.
//
// Units (sentences or words) are packed greedily into windows whose text stays within a token
// limit. Every window starts and ends at real positions of its units in the text, so whatever
// white space lies between units (double blanks, paragraph breaks, indentation) consecutive
// windows cover the text with only white space between them. A unit over the limit by itself
// is cut into overlapping windows of its own (`cut_unit`), so that the model reads all of it.
//
// Token counts come from the caller (the model's own tokenizer), asked once per candidate
// window in text order; the number and order of those questions are part of the contract.
// Offsets are code points. Nothing here touches the interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace mivo::core {

// [start, end) in code points.
struct Window {
    size_t start = 0;
    size_t end = 0;
    bool operator==(const Window&) const = default;
};

// Token count of the text from `start` up to `end`.
using TokenCounter = std::function<int64_t(size_t start, size_t end)>;

// The maximal runs of characters that are not white space, as `str.split()` finds them.
std::vector<Window> split_words(std::u32string_view text, bool (*is_space)(char32_t));

// Packs whole sentences. `sentences` cover the text in order (white space between them belongs
// to none); the first starts at 0. A candidate is the current window extended to the end of the
// next sentence; when it is over `limit`, the current window is emitted and the sentence alone
// is counted: a sentence over the limit by itself makes the whole strategy fail (empty result).
std::vector<Window> pack_sentences(const std::vector<Window>& sentences, int64_t limit,
                                   const TokenCounter& count);

// Packs whole words. The first window starts at 0 and the last ends at `text_length`; a word
// over the limit by itself becomes a window of its own.
std::vector<Window> pack_words(const std::vector<Window>& words, size_t text_length, int64_t limit,
                               const TokenCounter& count);

// Cuts one unit that is over `limit` by itself (a run without white space: minified JSON, a
// comma list, a long URL) into windows that each fit. A window may start and end only at
// `bounds`, ascending from the unit's start to its end: token boundaries, or every position when
// the tokens are not known. `guess` is how many bound steps the first window may hold; later
// windows start from the size of the one before. Each window ends at the widest fit, or, where
// one lies in that window's last quarter, at a position `clean` accepts (one that splits no
// word). Each window after the first starts an eighth of the window before its predecessor's
// end, or further back at a clean position where one is within half the window, so a name
// that the cut splits lies whole in the next window. Windows therefore overlap, and together
// they cover the unit. Every window is counted before it is taken; a unit the limit cannot hold
// one bound step of stays whole.
std::vector<Window> cut_unit(const std::vector<size_t>& bounds, size_t guess, int64_t limit,
                             const std::function<bool(size_t)>& clean, const TokenCounter& count);

// Cuts a text by characters at blanks (" " only): each window is shorter than `max_length`
// characters, except the last, which may be exactly `max_length` long, and a window without a
// blank within `max_length` characters of its start, which runs on to the next blank or to the
// end. Blanks at a cut belong to no window. Offsets are into `text`: the caller shifts them to
// wherever the text lies, in its own arithmetic, so that no position can overflow here.
std::vector<Window> split_at_blanks(std::u32string_view text, int64_t max_length);

}  // namespace mivo::core
