// Rewriting a text from the pairs of a mapping store in one pass.
//
// The keys are found with a trie of case-folded keys, walked from every place where a match
// can start, and the matches are then settled in priority order, as if each key in turn had
// been replaced over the whole text, with two differences that keep the rewrite reversible:
// text that a substitution has inserted is never matched again, and spans that must be
// replaced whatever the word rule says (forced replacements) always are. Letter case and word
// characters follow rules supplied by the caller, so that they agree exactly with the host's
// regular-expression engine. The tries grow entry by entry, so a store that grows costs each
// call only what it adds.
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
#include <unordered_map>
#include <utility>
#include <vector>

namespace mivo::core {

// How the host's regular-expression engine compares letters ignoring case and what it counts
// as a word character.
struct CharRules {
    char32_t (*lower)(char32_t) = nullptr;  // simple (one to one) lower-case mapping
    bool (*is_word)(char32_t) = nullptr;
    bool (*is_alpha)(char32_t) = nullptr;
    // Sets of lower-case letters that match each other although their lower-case forms differ
    // (for instance "s" and the long s).
    std::vector<std::vector<char32_t>> equivalent_letters;
    // The combining marks (general categories Mn, Mc and Me) as ranges [first, last], sorted.
    std::vector<std::pair<char32_t, char32_t>> marks;
};

// Maps every code point to one representative of the letters it matches ignoring case: two
// code points match ignoring case exactly when their folds are equal. Also holds the word
// rule that both directions of a rewrite and the anonymizer's choice of values share: word
// characters of one kind side by side make one word, and a mark belongs to the word it sits
// in.
class CaseFolding {
public:
    // Kinds of characters: 0 no word character, 1 a letter, 2 a number, 3 the underscore, and
    // kMark for a mark, which takes the kind of the character before it: a combining mark (a
    // variation selector too), the soft hyphen, the zero-width non-joiner and joiner, and the
    // word joiner. Decomposed letters, hyphenation hints and the joiners of Indic and Persian
    // script and of emoji sit inside words; after a blank, or at the start, a mark joins
    // nothing and is no word character.
    static constexpr uint8_t kMark = 4;
    // The kinds at a key's two edges: of its first character (kMark for a mark) and of the word
    // its last character ends (0 for a key of marks only, which joins only what precedes it).
    struct Edges {
        uint8_t first = 0, last = 0;
    };

    explicit CaseFolding(const CharRules& rules);

    char32_t fold(char32_t c) const { return c < kTableSize ? fold_table_[c] : fold_slow(c); }
    uint8_t char_kind(char32_t c) const { return c < kTableSize ? word_table_[c] : kind_slow(c); }
    // The kind of a character taken alone: a mark alone is no word character.
    uint8_t word_kind(char32_t c) const { return char_kind(c) & 3; }
    bool is_word(char32_t c) const { return word_kind(c) != 0; }
    std::u32string fold(std::u32string_view s) const;

    // Whether a word of kind `left` (0: none) goes on through a character of kind `right`.
    static bool same_word(uint8_t left, uint8_t right) {
        return left != 0 && (right == kMark || right == left);
    }
    // The kind of the word that ends `text`: that of its last character, a run of marks taking
    // that of the character before it; kMark for a text of marks only or an empty one, whose
    // kind what stands before it decides.
    uint8_t end_kind(std::u32string_view text) const;
    // Whether the last character of `left` and the first of `right` belong to one word. `left`
    // is all there is before: marks at its start join nothing.
    bool joined(std::u32string_view left, std::u32string_view right) const;
    Edges edges(std::u32string_view key) const;
    // Whether a key with edges `key`, standing at [start, stop) of `text`, is a word of its own
    // as deanonymizing judges it: neither edge touches a word character of its own kind.
    bool stands_apart(std::u32string_view text, size_t start, size_t stop, Edges key) const;

private:
    static constexpr char32_t kTableSize = 0x10000;
    char32_t fold_slow(char32_t c) const;
    uint8_t kind_slow(char32_t c) const;

    char32_t (*lower_)(char32_t);
    bool (*is_word_)(char32_t);
    bool (*is_alpha_)(char32_t);
    std::vector<std::pair<char32_t, char32_t>> representative_;  // sorted by the first
    std::vector<std::pair<char32_t, char32_t>> marks_;
    std::vector<char32_t> fold_table_;
    std::vector<uint8_t> word_table_;
};

// The two directions of a rewrite. Anonymizing replaces originals by their anonymized values,
// longest original first, and a match must stand apart from word characters on both sides.
// Deanonymizing replaces anonymized values by their originals, longest value first, then in
// the table's order (a value that holds another is never broken by it); only the
// key's own word-character edges are checked, only against a neighbour of the same kind
// (letter, number or underscore, or a mark that goes on with the key's word; see
// CaseFolding) and only as the input has it, so that a value glued to a word
// of another kind (a fake name before "__", a fake number after "NIK") still comes back, also
// when a value restored beside it begins with a letter. Two keys glued to each other by
// characters of one kind are one word of the caller's and stay; the anonymizer never writes two
// of its values so.
enum class Direction : uint8_t { Anonymize = 0, Deanonymize = 1 };

// A span of the input that is replaced by `replacement` unless the table's matches already
// replace every character of it. A `pinned` one is replaced whatever the table's matches do,
// and no other forced span overlapping it is cut before it is.
struct ForcedReplacement {
    size_t start = 0;
    size_t end = 0;
    std::u32string replacement;
    bool pinned = false;
};

// A span of a planned rewrite and the value put there: an entry's of the index (`table` 0) or
// of the overlay (1), `source` its number, or a forced replacement's (-1, `source` its index).
struct PlannedRegion {
    size_t start = 0, end = 0;
    int8_t table = -1;
    int32_t source = -1;
    std::u32string value;
};

// The pairs (anonymized value, original) of a mapping store, grown entry by entry, with one
// trie of case-folded keys per direction. An entry is the `seq`-th of its entity type `type`;
// types are numbered in the store's order. Adding an entry costs its length; a rewrite costs
// the text and its matches, whatever the size of the table.
class StoreIndex {
public:
    explicit StoreIndex(std::shared_ptr<const CaseFolding> folding);

    void add(uint32_t type, uint32_t seq, std::u32string_view anonymized,
             std::u32string_view original);
    // An entry that only anonymizing finds, as an overlay of a plan holds them: many originals
    // that share one anonymized value cost nothing more.
    void add_for_anonymizing(uint32_t type, uint32_t seq, std::u32string_view anonymized,
                             std::u32string_view original);
    // Follows a key of entity type `type` written over: its original `old_original` becomes
    // `original`, in place. False, with the index unchanged, where the type holds either
    // original under another key too (rebuild the index then).
    bool replace_original(uint32_t type, std::u32string_view anonymized,
                          std::u32string_view old_original, std::u32string_view original);
    void clear();
    // Gives back the room that growing left over; after a bulk of additions.
    void compact();
    size_t size() const { return entries_.size(); }
    // Bytes held by the index.
    size_t memory() const;

    // Whether entity type `type` holds exactly this original.
    bool holds_original(uint32_t type, std::u32string_view original) const;
    // Whether some entry's anonymized value equals `anonymized` ignoring case.
    bool anonymized_in_use(std::u32string_view anonymized) const;
    // Whether some anonymized value occurs in `text` (ignoring case) across a border of the
    // span [from, to): overlapping it without being the span itself or lying inside it, as
    // when two values side by side spell a third across their border.
    bool crosses(std::u32string_view text, size_t from, size_t to) const;
    // Of the spans `regions` of `text` (sorted, not overlapping), `crossed` holds those that
    // some anonymized value's occurrence (ignoring case) crosses: overlapping the span without
    // being it or lying inside it. `words` holds the spans of those crossing occurrences that
    // deanonymizing would take for whole words there, `by_value` each crossed span with the
    // `seq` of the value that crosses it (of its first entry), and `apart` the `seq` of each
    // value that stands, as such a word, wholly in the text between the spans, with the span of
    // that occurrence in `apart_words`. One walk of the text: it costs the text and its
    // occurrences.
    struct Crossings {
        std::vector<size_t> crossed;
        std::vector<std::pair<size_t, size_t>> words;
        std::vector<std::pair<size_t, uint32_t>> by_value;
        std::vector<uint32_t> apart;
        std::vector<std::pair<size_t, size_t>> apart_words;
    };
    Crossings crossings(std::u32string_view text,
                        const std::vector<std::pair<size_t, size_t>>& regions) const;
    // Whether `text` is made of anonymized values, each standing in it as deanonymizing would
    // take it for a whole word, and of characters that belong to no word (neither word
    // characters nor marks that go on with one) around and between them; at least one value. As a
    // new value, such a text would be restored wherever the anonymizer wrote those values side by
    // side. Costs the text times the longest value met in it, whatever the size of the table.
    bool made_of_values(std::u32string_view text) const;
    // The length of the longest anonymized value, in code points.
    size_t longest_anonymized() const { return longest_anonymized_; }
    // The highest number N of the anonymized values "<stem_N>" (ASCII digits, at most 18)
    // whose stem, case-folded, is `folded_stem`; 0 when there is none. Kept as entries are
    // added, so asking costs nothing of the size of the index.
    uint64_t highest_number(std::u32string_view folded_stem) const;
    // The anonymized value that anonymizing gives a text equal to `original` ignoring case.
    std::optional<std::u32string> value_for(std::u32string_view original) const;

    // The entity type (its number) of entry `entry` (see PlannedRegion).
    uint32_t entry_type(int32_t entry) const { return entries_[static_cast<size_t>(entry)].type; }

    // Where a rewrite in `direction` puts which value: the replaced spans of `text`, in order.
    // `forced` comes back clipped and sorted as the plan used it. `overlay`, for anonymizing,
    // holds further pairs (those an anonymization is about to store) that take part as if the
    // index held them: their types and places in them number on from the index's.
    std::vector<PlannedRegion> plan(Direction direction, std::u32string_view text,
                                    std::vector<ForcedReplacement>& forced,
                                    const StoreIndex* overlay = nullptr) const;
    std::u32string rewrite(Direction direction, std::u32string_view text,
                           std::vector<ForcedReplacement> forced = {}) const;

private:
    struct Node {
        char32_t c = 0;
        int32_t child = -1;
        int32_t sibling = -1;
        int32_t head = -1;  // first entry whose key ends here, in priority order
    };
    struct Trie {
        std::vector<Node> nodes{Node{}};
        std::unordered_map<char32_t, int32_t> root;
        int32_t child(int32_t node, char32_t c) const;
        int32_t add_child(int32_t node, char32_t c);
    };
    struct Entry {
        uint32_t type, seq;
        // Where the two texts lie in the pool (UTF-8 bytes), and their lengths in code points.
        uint32_t anonymized_at, anonymized_bytes, anonymized_length;
        uint32_t original_at, original_bytes, original_length;
        int32_t value_from;  // the entry whose anonymized value the original takes
        int32_t next[2] = {-1, -1};
        CaseFolding::Edges edges[2];  // of the key in each direction
    };

    std::u32string key(Direction d, const Entry& e) const;
    std::u32string replacement(Direction d, const Entry& e) const;
    std::string_view original_bytes(const Entry& e) const;
    bool before(Direction d, int32_t a, int32_t b) const;  // priority
    int32_t find(const Trie& trie, std::u32string_view text) const;
    // Calls visit(start, end, node) for every occurrence of an anonymized value in `text`,
    // ignoring case; `node` is where the value ends in the deanonymizing trie.
    template <class Visit> void each_occurrence(std::u32string_view text, Visit visit) const;
    // Whether entry `entry`'s anonymized value, found at [start, end) of `text`, stands apart
    // as deanonymizing judges it (see CaseFolding::stands_apart).
    bool stands_apart(std::u32string_view text, size_t start, size_t end, int32_t entry) const;
    // The slot that points at the type's first entry for exactly `original` (UTF-8), in the
    // chain of the anonymizing trie's node `node`; at -1 when there is none.
    int32_t* first_holding(int32_t node, uint32_t type, std::string_view original);
    void add_entry(uint32_t type, uint32_t seq, std::u32string_view anonymized,
                   std::u32string_view original, bool deanonymizing);
    void link(Direction d, int32_t id);
    void set_original(Entry& e, std::u32string_view original);
    void note_number(std::u32string_view anonymized);
    void compact_pool();

    std::shared_ptr<const CaseFolding> folding_;
    std::string pool_;       // UTF-8: a third of the room of code points, for the usual texts
    size_t dead_bytes_ = 0;  // of originals written over
    std::vector<Entry> entries_;
    Trie tries_[2];
    size_t longest_anonymized_ = 0;
    std::unordered_map<std::u32string, uint64_t> highest_numbers_;  // see highest_number()
};

}  // namespace mivo::core
