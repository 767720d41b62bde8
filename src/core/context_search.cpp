#include "core/context_search.hpp"

#include <algorithm>
#include <unordered_set>

namespace mivo::core {

TokenSpans::TokenSpans(std::vector<int64_t> starts, const std::vector<int64_t>& lengths)
    : starts_(std::move(starts)) {
    ends_.reserve(starts_.size());
    for (size_t i = 0; i < starts_.size(); ++i) {
        ends_.push_back(starts_[i] + lengths[i]);
        if (i > 0 && ends_[i] < ends_[i - 1]) ordered_ = false;
    }
}

std::optional<size_t> TokenSpans::find(int64_t start) const {
    if (!ordered_) {
        for (size_t i = 0; i < starts_.size(); ++i)
            if (starts_[i] == start || start < ends_[i]) return i;
        return std::nullopt;
    }
    // The first token ending after `start` matches; only an empty token that ends exactly at
    // `start`, and so begins there, can match before it.
    auto first_after = std::upper_bound(ends_.begin(), ends_.end(), start);
    auto first_at = std::lower_bound(ends_.begin(), first_after, start);
    for (auto it = first_at; it != first_after; ++it) {
        size_t i = static_cast<size_t>(it - ends_.begin());
        if (starts_[i] == start) return i;
    }
    if (first_after == ends_.end()) return std::nullopt;
    return static_cast<size_t>(first_after - ends_.begin());
}

KeywordLemmas::KeywordLemmas(std::vector<Text> lowered_lemmas, const std::vector<Text>& keywords)
    : lemmas_(std::move(lowered_lemmas)) {
    std::unordered_set<Text> set(keywords.begin(), keywords.end());
    keyword_.reserve(lemmas_.size());
    for (const Text& l : lemmas_) keyword_.push_back(set.count(l) ? 1 : 0);
}

std::vector<size_t> KeywordLemmas::walk(int64_t index, int64_t n_words, bool backward) const {
    std::vector<size_t> hits;
    const int64_t size = static_cast<int64_t>(lemmas_.size());
    int64_t remaining = n_words + 1;
    for (int64_t i = index; i >= 0 && i < size && remaining > 0; i += backward ? -1 : 1) {
        if (keyword_[static_cast<size_t>(i)]) {
            hits.push_back(static_cast<size_t>(i));
            --remaining;
        }
    }
    return hits;
}

std::vector<Phrase> KeywordLemmas::phrases(int64_t index, int64_t n_words, int64_t max_phrase_words,
                                           bool backward) const {
    std::vector<Phrase> out;
    const int64_t size = static_cast<int64_t>(lemmas_.size());
    const int64_t remaining = n_words + 1;
    // Lengths beyond the text never fit, so capping them changes nothing.
    const int64_t longest = std::min({max_phrase_words, remaining, size});
    if (longest < 2) return out;

    auto all_keywords = [&](int64_t first, int64_t length) {
        for (int64_t i = first; i < first + length; ++i)
            if (!keyword_[static_cast<size_t>(i)]) return false;
        return true;
    };
    if (backward) {
        // Each position is the last lemma of its phrases; spans reaching before the start of
        // the text or past its end are skipped, never shortened.
        for (int64_t pos = std::max<int64_t>(0, index - remaining);
             pos <= std::min(index, size - 1); ++pos)
            for (int64_t len = 2; len <= longest; ++len)
                if (pos - len + 1 >= 0 && all_keywords(pos - len + 1, len))
                    out.push_back({static_cast<size_t>(pos - len + 1), static_cast<size_t>(len)});
    } else {
        const int64_t stop = std::min(size, index + remaining);
        for (int64_t pos = std::max<int64_t>(0, index); pos < stop; ++pos)
            for (int64_t len = 2; len <= longest; ++len)
                if (pos + len <= size && all_keywords(pos, len))
                    out.push_back({static_cast<size_t>(pos), static_cast<size_t>(len)});
    }
    return out;
}

Text KeywordLemmas::text(const Phrase& p) const {
    Text s = lemmas_[p.first];
    for (size_t i = p.first + 1; i < p.first + p.length; ++i) {
        s.push_back(' ');
        s += lemmas_[i];
    }
    return s;
}

std::vector<Text> KeywordLemmas::surrounding(int64_t index, int64_t prefix_count,
                                             int64_t suffix_count, int64_t max_phrase_words) const {
    std::vector<Text> out;
    // A few items are deduplicated fastest by comparing; a hash set takes over for many.
    constexpr size_t kFew = 32;
    std::unordered_set<Text> seen;
    auto add = [&](Text s) {
        if (out.size() < kFew) {
            if (std::find(out.begin(), out.end(), s) != out.end()) return;
        } else {
            if (seen.empty()) seen.insert(out.begin(), out.end());
            if (!seen.insert(s).second) return;
        }
        out.push_back(std::move(s));
    };
    for (size_t i : walk(index, prefix_count, true)) add(lemmas_[i]);
    for (size_t i : walk(index, suffix_count, false)) add(lemmas_[i]);
    for (const Phrase& p : phrases(index, prefix_count, max_phrase_words, true)) add(text(p));
    for (const Phrase& p : phrases(index, suffix_count, max_phrase_words, false)) add(text(p));
    return out;
}

Support find_supportive(const std::vector<Text>& items, const std::vector<ContextEntry>& entries) {
    // An entry without words would match every item in the substring pass; it is no context
    // word at all, and must not hide the entries after it.
    for (size_t e = 0; e < entries.size(); ++e) {
        if (entries[e].words.empty()) continue;
        for (const Text& item : items)
            if (item == entries[e].text) return {Support::Kind::Exact, e, 0};
    }
    for (size_t e = 0; e < entries.size(); ++e) {
        const auto& words = entries[e].words;
        if (words.empty()) continue;
        for (size_t j = 0; j < items.size(); ++j) {
            const Text& item = items[j];
            bool all = std::all_of(words.begin(), words.end(),
                                   [&](const Text& w) { return item.find(w) != Text::npos; });
            if (all) return {Support::Kind::Partial, e, j};
        }
    }
    return {};
}

}  // namespace mivo::core
