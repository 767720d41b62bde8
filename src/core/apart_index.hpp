// Whether a key stands in a long text as a word of its own, asked for many keys.
//
// Where a key stands apart, every word of its own (a run of letters, of digits or of underscores,
// marks going with the character before them) is a whole word of the text: inside the key a
// character of another kind closes it, and at the key's edges the word rule does. So the places
// where a key may stand apart are those of the rarest of its words among the text's words,
// which are filed once by their case-folded content. Where even its rarest word is frequent, a
// key of several words is looked for among the runs of as many words of the text (the words and
// what lies between them), filed at the first question that asks for runs of that many; where
// the run is frequent too, with as much of the stretches before and after it as the key has. A key
// without any word (punctuation, blanks) lies inside one stretch of the text between words: the
// insides of the distinct stretches are filed, at the first such question. The word rule is the
// text's own only where the text's characters are of the kinds of the key's that fold alike: a
// character of another kind (a combining mark that folds as a letter) is checked where it stands.
// Building costs one pass over the text and a sort of its words; a question costs the key's
// length and the places of its rarest word or run, and a key that is one word alone is answered
// by its first place.
// Offsets are code points. Nothing here touches the interpreter.
#pragma once

#include "core/text_rewrite.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <map>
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
    // How many places of the text the questions so far have compared their keys with, a scan
    // counting every place: what they cost beyond the keys' own lengths.
    size_t compared() const { return compared_; }

private:
    static uint64_t hash(std::u32string_view folded);
    // Calls `visit(start, end, kind)` for each stretch of a string of `n` characters whose kinds
    // are `kind_of(i)`, in order: a word (kind 1 to 3) or what lies between words (kind 0).
    template <class KindOf, class Visit>
    static void stretches(size_t n, KindOf&& kind_of, Visit&& visit);

    bool scanned(std::u32string_view folded_key, CaseFolding::Edges edges) const;
    bool stands_apart_between_words(std::u32string_view folded_key, CaseFolding::Edges edges) const;
    // Whether the key stands apart at `start`, checked in full.
    bool stands_apart_at(size_t start, std::u32string_view folded_key,
                         CaseFolding::Edges edges) const;
    // The runs of `count` words, each with the last `before` characters of the stretch before
    // it and the first `after` of the stretch after it (a run whose stretches are shorter is left
    // out), built at the first question that asks for them; null once kFramed tables with
    // stretches are kept.
    const std::vector<uint64_t>* runs(size_t count, size_t before = 0, size_t after = 0) const;
    // The text's marks, built at the first question that needs them.
    const std::vector<uint64_t>& marks() const;

    std::u32string_view text_, folded_;
    std::shared_ptr<const CaseFolding> rules_;
    const CaseFolding& folding_;
    bool indexed_ = false;
    mutable size_t compared_ = 0;
    // The text's words, each as (32 bits of the hash of the case-folded word) << 32 | start,
    // sorted. Words whose hashes collide share a range, and a place is always compared in full.
    std::vector<uint64_t> words_;
    // Per case-folded character, bit k when the text has a character of kind k that folds to it.
    std::vector<uint8_t> kinds_of_folded_;
    // Runs of up to kRunWords words (a key of more is looked for by its rarest run of that many),
    // filed as the words are, with the hash of the run from its first word to its last, by
    // (words, before, after) as runs() takes them. At most kRunWords - 1 tables of runs alone and
    // kFramed with stretches, each as long as the words.
    static constexpr size_t kRunWords = 8;
    static constexpr size_t kFramed = 8;
    mutable std::map<std::array<size_t, 3>, std::vector<uint64_t>> runs_;
    mutable size_t framed_ = 0;
    // Each mark of the text, as its case-folded character << 35 | the kind of the word it goes
    // on with (0: none) << 32 | its place, sorted.
    mutable std::optional<std::vector<uint64_t>> marks_;
    // The distinct stretches between words, case-folded, one after another, each closed by
    // kClosed; and the places in it where no stretch is closed, sorted by what follows them (up
    // to kCompared characters).
    struct Between {
        std::u32string spelled;
        std::vector<uint32_t> suffixes;
    };
    mutable std::optional<Between> between_;
};

}  // namespace mivo::core
