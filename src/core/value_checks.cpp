// The questions the anonymizer asks of the store's values before it takes a value: whether
// one is spelled across the borders of values side by side, and whether a value is made of them.
#include "core/text_rewrite.hpp"

#include <algorithm>

namespace mivo::core {

bool StoreIndex::crosses(std::u32string_view text, size_t from, size_t to) const {
    const Trie& trie = tries_[static_cast<int>(Direction::Deanonymize)];
    to = std::min(to, text.size());
    for (size_t p = 0; p < to; ++p) {
        int32_t node = 0;
        for (size_t q = p; q < text.size(); ++q) {
            node = trie.child(node, folding_->fold(text[q]));
            if (node < 0) break;
            if (trie.nodes[static_cast<size_t>(node)].head < 0) continue;
            const size_t end = q + 1;
            if (end > from && !(p >= from && end <= to)) return true;
        }
    }
    return false;
}

template <class Visit>
void StoreIndex::each_occurrence(std::u32string_view text, Visit visit) const {
    const Trie& trie = tries_[static_cast<int>(Direction::Deanonymize)];
    for (size_t p = 0; p < text.size(); ++p) {
        int32_t node = 0;
        for (size_t q = p; q < text.size(); ++q) {
            node = trie.child(node, folding_->fold(text[q]));
            if (node < 0) break;
            if (trie.nodes[static_cast<size_t>(node)].head >= 0) visit(p, q + 1, node);
        }
    }
}

namespace {

// Calls hit(r) for each of `regions` (sorted, not overlapping) that the span [start, end)
// crosses: overlapping the region without being it or lying inside it. False when the span
// overlaps no region at all.
template <class Hit>
bool crossed_regions(const std::vector<std::pair<size_t, size_t>>& regions, size_t start,
                     size_t end, Hit hit) {
    // From the last region that starts at or before `start` (it may reach into the span) on.
    auto it = std::upper_bound(regions.begin(), regions.end(), std::make_pair(start, SIZE_MAX));
    if (it != regions.begin()) --it;
    bool overlaps = false;
    for (; it != regions.end() && it->first < end; ++it) {
        const auto [from, to] = *it;
        if (to <= start) continue;
        overlaps = true;
        if (!(start >= from && end <= to)) hit(static_cast<size_t>(it - regions.begin()));
    }
    return overlaps;
}

}  // namespace

StoreIndex::Crossings
StoreIndex::crossings(std::u32string_view text,
                      const std::vector<std::pair<size_t, size_t>>& regions) const {
    const Trie& trie = tries_[static_cast<int>(Direction::Deanonymize)];
    std::vector<bool> hit(regions.size(), false);
    Crossings out;
    each_occurrence(text, [&](size_t start, size_t end, int32_t node) {
        const int32_t head = trie.nodes[static_cast<size_t>(node)].head;
        const uint32_t seq = entries_[static_cast<size_t>(head)].seq;
        bool crosses = false;
        const bool overlaps = crossed_regions(regions, start, end, [&](size_t r) {
            hit[r] = crosses = true;
            out.by_value.emplace_back(r, seq);
        });
        if (!overlaps) {
            if (stands_apart(text, start, end, head)) {
                out.apart.push_back(seq);
                out.apart_words.emplace_back(start, end);
            }
        } else if (crosses && stands_apart(text, start, end, head)) {
            out.words.emplace_back(start, end);
        }
    });
    for (size_t r = 0; r < hit.size(); ++r)
        if (hit[r]) out.crossed.push_back(r);
    return out;
}

bool StoreIndex::stands_apart(std::u32string_view text, size_t start, size_t end,
                              int32_t entry) const {
    return folding_->stands_apart(text, start, end, entries_[static_cast<size_t>(entry)].edges[1]);
}

bool StoreIndex::made_of_values(std::u32string_view text) const {
    const Trie& trie = tries_[static_cast<int>(Direction::Deanonymize)];
    // How far the text can be read as values and non-word characters: 0 not reached, 1 by
    // non-word characters alone, 2 with a value among them.
    std::vector<uint8_t> reached(text.size() + 1, 0);
    reached[0] = 1;
    for (size_t p = 0; p < text.size(); ++p) {
        if (!reached[p]) continue;
        // A character of no word: no word character, nor a mark that goes on with one.
        const uint8_t word = folding_->end_kind(text.substr(0, p + 1));
        if (word == 0 || word == CaseFolding::kMark)
            reached[p + 1] = std::max(reached[p + 1], reached[p]);
        int32_t node = 0;
        for (size_t q = p; q < text.size(); ++q) {
            node = trie.child(node, folding_->fold(text[q]));
            if (node < 0) break;
            const int32_t head = trie.nodes[static_cast<size_t>(node)].head;
            if (head >= 0 && stands_apart(text, p, q + 1, head)) reached[q + 1] = 2;
        }
    }
    return reached[text.size()] == 2;
}

}  // namespace mivo::core
