// The context enhancer's search for supportive words around a finding.
//
// Texts are UTF-8, lone surrogates included as their three-byte forms, and already lower-cased
// by the caller (Python's str.lower is the reference, so lower-casing stays at the boundary).
// UTF-8 is self-synchronizing: equality and substring tests on its bytes are exactly those on
// code points. Positions are token positions and offsets are code-point offsets, as Python's
// str indices are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mivo::core {

using Text = std::string;

// Offsets and lengths of the tokens of a text, in text order.
class TokenSpans {
public:
    TokenSpans(std::vector<int64_t> starts, const std::vector<int64_t>& lengths);

    // The first token whose offset equals `start` or whose end lies after `start`.
    std::optional<size_t> find(int64_t start) const;

private:
    std::vector<int64_t> starts_;
    std::vector<int64_t> ends_;
    // Token ends that never decrease (every real tokenizer) allow a binary search; hand-made
    // spans that do not are scanned in order.
    bool ordered_ = true;
};

// A phrase: `length` consecutive lemmas starting at `first`.
struct Phrase {
    size_t first;
    size_t length;
};

// The lower-cased lemmas of a text and, for each, whether it is one of the text's keywords.
class KeywordLemmas {
public:
    KeywordLemmas(std::vector<Text> lowered_lemmas, const std::vector<Text>& keywords);

    size_t size() const { return lemmas_.size(); }
    const Text& lemma(size_t i) const { return lemmas_[i]; }

    // Keyword positions met walking from `index` (its own lemma first) towards the start or
    // the end of the text, until `n_words` + 1 keywords have been met.
    std::vector<size_t> walk(int64_t index, int64_t n_words, bool backward) const;

    // Phrases of 2 up to min(`max_phrase_words`, `n_words` + 1) keyword lemmas in a fixed
    // window of positions around `index`: backward, windows ending at index - n_words - 1 ..
    // index; forward, windows starting at index .. index + n_words.
    std::vector<Phrase> phrases(int64_t index, int64_t n_words, int64_t max_phrase_words,
                                bool backward) const;

    Text text(const Phrase& p) const;

    // The distinct words and phrases around `index`, in order of first occurrence among:
    // backward words, forward words, backward phrases, forward phrases.
    std::vector<Text> surrounding(int64_t index, int64_t prefix_count, int64_t suffix_count,
                                  int64_t max_phrase_words) const;

private:
    std::vector<Text> lemmas_;
    std::vector<char> keyword_;
};

// A context word or phrase of a recognizer, lower-cased, and its whitespace-separated words.
struct ContextEntry {
    Text text;
    std::vector<Text> words;
};

struct Support {
    enum class Kind { None, Exact, Partial };
    Kind kind = Kind::None;
    size_t entry = 0;  // index into the recognizer's entries
    size_t item = 0;   // for a partial match: the context item that holds the entry's words
};

// The first recognizer entry equal to one of `items`; failing that, the first entry whose
// every word occurs inside one single item. Entries that hold no word never support a finding.
Support find_supportive(const std::vector<Text>& items, const std::vector<ContextEntry>& entries);

}  // namespace mivo::core
