// Whether a key stands in a long text as a word of its own, asked for many keys.
//
// Where a key stands apart, every word of its own (a run of letters, of digits or of underscores,
// marks going with the character before them) is a whole word of the text: inside the key a
// character of another kind closes it, and at the key's edges the word rule does. So the places
// where a key may stand apart are those of the rarest of its words among the text's words,
// which are filed once by their case-folded content. A key without any word (punctuation,
// blanks) lies inside one stretch of the text between words, and only the distinct stretches
// are searched. Building costs one pass over the text and a sort of its words; a question
// costs the key's length and the places of its rarest word, and a key that is one word alone
// is answered by its first place.
// Offsets are code points. Nothing here touches the interpreter.
#pragma once

#include "core/text_rewrite.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mivo::core {

class ApartIndex {
public:
    // Texts longer than this are not indexed (places are kept in 32 bits): they are scanned.
    static constexpr size_t kLongest = std::numeric_limits<uint32_t>::max() - 1;

    // `text` and `folded` (the text case-folded, as long) must outlive the index. `longest`
    // lowers the length past which the text is scanned instead, for tests. Questions are asked
    // by one thread at a time.
    ApartIndex(std::u32string_view text, std::u32string_view folded,
               std::shared_ptr<const CaseFolding> folding, size_t longest = kLongest);

    // Whether `key`, case-folded as `folded_key`, with the edges `edges` of the key itself,
    // occurs in the text where CaseFolding::stands_apart holds.
    bool stands_apart(std::u32string_view key, std::u32string_view folded_key,
                      CaseFolding::Edges edges) const;

    // The same question answered by a scan of the whole text.
    static bool scan(std::u32string_view text, std::u32string_view folded,
                     std::u32string_view folded_key, CaseFolding::Edges edges,
                     const CaseFolding& folding);

    bool indexed() const { return indexed_; }

private:
    static uint64_t hash(std::u32string_view folded);
    // Calls `visit(start, end, kind)` for each stretch of a string of `n` characters whose kinds
    // are `kind_of(i)`, in order: a word (kind 1 to 3) or what lies between words (kind 0).
    template <class KindOf, class Visit>
    static void stretches(size_t n, KindOf&& kind_of, Visit&& visit);

    bool stands_apart_between_words(std::u32string_view folded_key, CaseFolding::Edges edges) const;

    std::u32string_view text_, folded_;
    std::shared_ptr<const CaseFolding> rules_;
    const CaseFolding& folding_;
    bool indexed_ = false;
    // The text's words, each as (32 bits of the hash of the case-folded word) << 32 | start,
    // sorted. Words whose hashes collide share a range, and a place is always compared in full.
    std::vector<uint64_t> words_;
    // Per case-folded character, bit k when the text has a character of kind k that folds to it.
    std::vector<uint8_t> kinds_of_folded_;
    // Each distinct stretch between words, as the text spells it, and one start of it; the
    // stretch at the start of the text, if any, is kept apart, as only there may a mark begin
    // one. Gathered at the first question about a key without words, which few texts are asked.
    struct Between {
        // Declared, so that Clang takes it as constructible inside the class that holds it.
        Between() {}
        std::unordered_map<std::u32string_view, uint32_t> distinct;
        size_t first = 0;   // the length of the stretch at the start of the text
        bool scan = false;  // the stretches are too diverse: scan the text instead
    };
    mutable std::optional<Between> between_;
};

}  // namespace mivo::core
