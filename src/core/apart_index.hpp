// Whether a key stands in a long text as a word of its own, asked for many keys.
//
// The suffixes of the case-folded text are sorted once (a suffix array with the lengths of the
// prefixes that neighbours share). All places where a key occurs are then one range of that
// order, found by a binary search, and whether one of them stands apart depends on two things
// only: the kind of word that ends just before each place, and the kind of the character just
// after it. Both are gathered once per range of suffixes that share a prefix (a node of the
// suffix tree), so that a question costs the key's length times the logarithm of the text,
// whatever the key's length and however often its pieces occur in the text.
// Offsets are code points. Nothing here touches the interpreter.
#pragma once

#include "core/text_rewrite.hpp"

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mivo::core {

class ApartIndex {
public:
    // `text` and `folded` (the text case-folded, as long) must outlive the index.
    ApartIndex(std::u32string_view text, std::u32string_view folded,
               std::shared_ptr<const CaseFolding> folding);

    // Whether a key, case-folded as `folded_key`, with the edges `edges` of the key itself,
    // occurs in the text where CaseFolding::stands_apart holds. Where letters that fold alike
    // differ in their kind (a combining mark that folds to a letter), the answer may be yes for
    // a key that stands apart nowhere; never the other way round.
    bool stands_apart(std::u32string_view folded_key, CaseFolding::Edges edges) const;

    size_t memory() const;

private:
    // A range [lo, hi) of the suffix order (hi - lo >= 2) whose suffixes share exactly their
    // first `depth` characters. `left` has bit f set when some suffix of the range starts where
    // a key of first kind f stands apart on its left; `pairs` has bit 4 * f + l set when one of
    // them does so and a key of `depth` characters, of last kind l, also stands apart on its
    // right there.
    struct Node {
        uint32_t lo, hi, depth, pairs;
        uint8_t left;
    };

    // Bits per kind of the character after a place: bit l when a key of last kind l stands
    // apart before it.
    static uint8_t right_bits(uint8_t kind);
    uint8_t right_bits_at(size_t end) const;

    std::u32string_view text_, folded_;
    std::shared_ptr<const CaseFolding> rules_;
    const CaseFolding& folding_;
    std::vector<uint32_t> order_;  // the suffix array
    std::vector<Node> nodes_;      // sorted by (lo, hi)
    // Per case-folded character of the text, the right bits of every kind it stands for there.
    std::unordered_map<char32_t, uint8_t> right_of_folded_;
};

}  // namespace mivo::core
