// Rewriting a text from a table of substitutions in one pass.
//
// Every key of the table is found at once (Aho-Corasick over case-folded text) and the matches
// are then settled in priority order, as if each key in turn had been replaced over the whole
// text, with two differences that keep the rewrite reversible: text that a substitution has
// inserted is never matched again, and spans that must be replaced whatever the word rule says
// (forced replacements) always are. Letter case and word characters follow rules supplied by
// the caller, so that they agree exactly with the host's regular-expression engine.
//
// Offsets are code points. Nothing here touches the interpreter, so the caller may run a
// rewrite without holding the interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mivo::core {

// How the host's regular-expression engine compares letters ignoring case and what it counts
// as a word character.
struct CharRules {
    char32_t (*lower)(char32_t) = nullptr;  // simple (one to one) lower-case mapping
    bool (*is_word)(char32_t) = nullptr;
    // Sets of lower-case letters that match each other although their lower-case forms differ
    // (for instance "s" and the long s).
    std::vector<std::vector<char32_t>> equivalent_letters;
};

// Maps every code point to one representative of the letters it matches ignoring case: two
// code points match ignoring case exactly when their folds are equal.
class CaseFolding {
public:
    explicit CaseFolding(const CharRules& rules);

    char32_t fold(char32_t c) const { return c < kTableSize ? fold_table_[c] : fold_slow(c); }
    bool is_word(char32_t c) const { return c < kTableSize ? word_table_[c] != 0 : is_word_(c); }
    std::u32string fold(std::u32string_view s) const;

private:
    static constexpr char32_t kTableSize = 0x10000;
    char32_t fold_slow(char32_t c) const;

    char32_t (*lower_)(char32_t);
    bool (*is_word_)(char32_t);
    std::vector<std::pair<char32_t, char32_t>> representative_;  // sorted by the first
    std::vector<char32_t> fold_table_;
    std::vector<uint8_t> word_table_;
};

// Which edges of a match the word rule looks at.
enum class WordRule {
    // Neither neighbour of a match may be a word character.
    BothEdges,
    // Only the neighbours of the key's own word-character edges are checked: a key that begins
    // (ends) with a non-word character may touch a word character on that side.
    WordEdgesOnly,
};

struct Substitution {
    std::u32string key;
    std::u32string replacement;
};

// A span of the input that is replaced by `replacement` unless the table's matches already
// replace every character of it.
struct ForcedReplacement {
    size_t start = 0;
    size_t end = 0;
    std::u32string replacement;
};

class RewriteIndex {
public:
    // `table` in priority order: where the keys of several entries match at one place, the
    // earlier entry wins. Entries with an empty key never match.
    RewriteIndex(std::shared_ptr<const CaseFolding> folding, std::vector<Substitution> table,
                 WordRule rule);

    size_t size() const { return table_.size(); }
    const Substitution& entry(size_t i) const { return table_[i]; }

    // The first entry whose key equals `text` ignoring case.
    std::optional<size_t> find_equal(std::u32string_view text) const;

    std::u32string rewrite(std::u32string_view text,
                           std::vector<ForcedReplacement> forced = {}) const;

private:
    struct Node {
        int32_t fail = 0;
        int32_t group = -1;      // the distinct folded key ending here
        int32_t dict_link = -1;  // nearest node on the fail chain that ends a key
        uint32_t depth = 0;
    };
    struct Occurrence {
        int32_t group;
        size_t start;
    };

    int32_t child(int32_t node, char32_t c) const;
    void add_child(int32_t node, char32_t c, int32_t next);
    std::vector<Occurrence> scan(std::u32string_view text) const;

    std::shared_ptr<const CaseFolding> folding_;
    std::vector<Substitution> table_;
    WordRule rule_;
    std::vector<uint8_t> word_edges_;  // per entry: bit 0 first character, bit 1 last

    std::vector<Node> nodes_;
    std::vector<std::vector<size_t>> group_entries_;  // entries by folded key, priority order
    std::vector<int32_t> root_children_;              // dense for the basic plane
    // Open addressing: (node << 21 | code point) -> child.
    std::vector<uint64_t> edge_keys_;
    std::vector<int32_t> edge_values_;
    size_t edge_count_ = 0;
    std::vector<std::pair<std::u32string, size_t>> by_fold_;  // sorted, first entry per fold
};

// One replacement an anonymizing engine made: where it lies in the engine's output, and the
// spans of the findings (of its entity type) that it may have replaced.
struct PlacedReplacement {
    size_t start = 0;
    size_t length = 0;
    std::vector<std::pair<size_t, size_t>> findings;
};

// Given an original text, the text an anonymizing engine made of it, and the engine's
// replacements in output order, finds the span of the original that each replacement took the
// place of: a span that findings cover but for white space between them (an engine merges
// those). Empty when no choice of spans reproduces the engine's output.
std::optional<std::vector<std::pair<size_t, size_t>>>
locate_replaced_spans(std::u32string_view original, std::u32string_view rewritten,
                      std::vector<PlacedReplacement> replacements);

}  // namespace mivo::core
