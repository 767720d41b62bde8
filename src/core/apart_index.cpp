#include "core/apart_index.hpp"

#include <algorithm>

namespace mivo::core {

namespace {

// The suffixes of `s` in increasing order, and each suffix's place in that order (`rank`).
// Prefix doubling with counting sorts: the order by the first 2h characters follows from the
// order by the first h, so a text costs its length times the logarithm of its longest repeat.
void sort_suffixes(std::u32string_view s, std::vector<uint32_t>& order,
                   std::vector<uint32_t>& rank) {
    const auto n = static_cast<uint32_t>(s.size());
    order.resize(n);
    rank.resize(n);
    std::vector<char32_t> alphabet(s.begin(), s.end());
    std::sort(alphabet.begin(), alphabet.end());
    alphabet.erase(std::unique(alphabet.begin(), alphabet.end()), alphabet.end());
    for (uint32_t i = 0; i < n; ++i)
        rank[i] = static_cast<uint32_t>(std::lower_bound(alphabet.begin(), alphabet.end(), s[i]) -
                                        alphabet.begin());
    auto classes = static_cast<uint32_t>(alphabet.size());
    std::vector<uint32_t> count(std::max(classes, n) + 1, 0), by_second(n), next_rank(n);
    for (uint32_t i = 0; i < n; ++i) ++count[rank[i]];
    for (uint32_t c = 1; c < classes; ++c) count[c] += count[c - 1];
    for (uint32_t i = n; i-- > 0;) order[--count[rank[i]]] = i;
    for (uint32_t h = 1; classes < n; h *= 2) {
        // By the second half: suffixes too short to have one first (the end of the text is
        // less than any character), then the others in the order of their second half.
        uint32_t k = 0;
        for (uint32_t i = n - std::min(h, n); i < n; ++i) by_second[k++] = i;
        for (uint32_t j = 0; j < n; ++j)
            if (order[j] >= h) by_second[k++] = order[j] - h;
        // Then, stably, by the first half.
        std::fill(count.begin(), count.begin() + classes, 0);
        for (uint32_t i = 0; i < n; ++i) ++count[rank[i]];
        for (uint32_t c = 1; c < classes; ++c) count[c] += count[c - 1];
        for (uint32_t j = n; j-- > 0;) order[--count[rank[by_second[j]]]] = by_second[j];
        auto second = [&](uint32_t i) { return i + h < n ? int64_t{rank[i + h]} : int64_t{-1}; };
        next_rank[order[0]] = 0;
        classes = 1;
        for (uint32_t j = 1; j < n; ++j) {
            const uint32_t a = order[j - 1], b = order[j];
            if (rank[a] != rank[b] || second(a) != second(b)) ++classes;
            next_rank[b] = classes - 1;
        }
        rank.swap(next_rank);
    }
}

// lcp[j]: the length of the prefix that the suffixes order[j - 1] and order[j] share (Kasai's
// walk in the order of the text); lcp[0] = 0.
std::vector<uint32_t> shared_prefixes(std::u32string_view s, const std::vector<uint32_t>& order,
                                      const std::vector<uint32_t>& rank) {
    const size_t n = s.size();
    std::vector<uint32_t> lcp(n, 0);
    size_t h = 0;
    for (size_t i = 0; i < n; ++i) {
        if (rank[i] == 0) {
            h = 0;
            continue;
        }
        const size_t j = order[rank[i] - 1];
        while (i + h < n && j + h < n && s[i + h] == s[j + h]) ++h;
        lcp[rank[i]] = static_cast<uint32_t>(h);
        if (h > 0) --h;
    }
    return lcp;
}

// The pairs of bits (left bit f, right bit l) as bit 4 * f + l.
uint32_t pair_bits(uint8_t left, uint8_t right) {
    uint32_t out = 0;
    for (uint32_t f = 0; f < 5; ++f)
        if (left >> f & 1) out |= uint32_t{right} << (4 * f);
    return out;
}

}  // namespace

uint8_t ApartIndex::right_bits(uint8_t kind) {
    uint8_t bits = 0;
    for (uint8_t l = 0; l < 4; ++l)
        if (!CaseFolding::same_word(l, kind)) bits |= uint8_t(1u << l);
    return bits;
}

uint8_t ApartIndex::right_bits_at(size_t end) const {
    return end >= text_.size() ? uint8_t{0xF} : right_bits(folding_.char_kind(text_[end]));
}

ApartIndex::ApartIndex(std::u32string_view text, std::u32string_view folded,
                       std::shared_ptr<const CaseFolding> folding_rules)
    : text_(text), folded_(folded), rules_(std::move(folding_rules)), folding_(*rules_) {
    const CaseFolding& folding = folding_;
    const size_t n = folded.size();
    if (n == 0 || n != text.size()) return;
    std::vector<uint32_t> lcp;
    {
        std::vector<uint32_t> rank;
        sort_suffixes(folded, order_, rank);
        lcp = shared_prefixes(folded, order_, rank);
    }
    // Bits per place: bit f when a key of first kind f stands apart there on its left.
    std::vector<uint8_t> left(n);
    uint8_t before = CaseFolding::kMark;  // the kind of the word that ends before the place
    for (size_t s = 0; s < n; ++s) {
        if (s > 0 && folding.char_kind(text[s - 1]) != CaseFolding::kMark)
            before = folding.char_kind(text[s - 1]);
        uint8_t bits = 0;
        for (uint8_t f = 0; f < 5; ++f)
            if (before == CaseFolding::kMark || !CaseFolding::same_word(before, f))
                bits |= uint8_t(1u << f);
        left[s] = bits;
        right_of_folded_[folded[s]] |= right_bits(folding.char_kind(text[s]));
    }

    // The nodes, bottom up: a stack of the ranges still open, each gathering its leaves (single
    // suffixes) and the ranges nested in it as they close.
    struct Open {
        uint32_t depth, lo, pairs;
        uint8_t left;
    };
    auto add_leaf = [&](Open& open, uint32_t j) {
        const uint32_t s = order_[j];
        open.left |= left[s];
        open.pairs |= pair_bits(left[s], right_bits_at(s + open.depth));
    };
    auto add_node = [&](Open& open, const Node& node) {
        open.left |= node.left;
        // Every suffix of the nested range goes on with the same character after the prefix.
        const char32_t after = folded_[order_[node.lo] + open.depth];
        open.pairs |= pair_bits(node.left, right_of_folded_[after]);
    };
    std::vector<Open> stack{{0, 0, 0, 0}};
    for (size_t i = 1; i <= n; ++i) {
        const int64_t h = i < n ? int64_t{lcp[i]} : -1;
        const auto leaf = static_cast<uint32_t>(i - 1);
        if (h > int64_t{stack.back().depth}) {
            stack.push_back({static_cast<uint32_t>(h), leaf, 0, 0});
            add_leaf(stack.back(), leaf);
            continue;
        }
        add_leaf(stack.back(), leaf);
        while (!stack.empty() && h < int64_t{stack.back().depth}) {
            const Open done = stack.back();
            stack.pop_back();
            const Node node{done.lo, static_cast<uint32_t>(i), done.depth, done.pairs, done.left};
            if (stack.empty()) break;  // the root: no key is empty
            nodes_.push_back(node);
            if (h > int64_t{stack.back().depth})
                stack.push_back({static_cast<uint32_t>(h), done.lo, 0, 0});
            add_node(stack.back(), node);
        }
    }
    std::sort(nodes_.begin(), nodes_.end(), [](const Node& a, const Node& b) {
        return a.lo != b.lo ? a.lo < b.lo : a.hi < b.hi;
    });
    nodes_.shrink_to_fit();
}

bool ApartIndex::stands_apart(std::u32string_view key, CaseFolding::Edges edges) const {
    const size_t length = key.size();
    if (length == 0 || length > folded_.size() || order_.empty()) return false;
    const auto lo = static_cast<uint32_t>(
        std::partition_point(order_.begin(), order_.end(),
                             [&](uint32_t s) { return folded_.substr(s, length) < key; }) -
        order_.begin());
    const auto hi = static_cast<uint32_t>(
        std::partition_point(order_.begin() + lo, order_.end(),
                             [&](uint32_t s) { return folded_.substr(s, length) == key; }) -
        order_.begin());
    if (lo == hi) return false;
    if (hi - lo == 1) return folding_.stands_apart(text_, order_[lo], order_[lo] + length, edges);
    auto node = std::lower_bound(nodes_.begin(), nodes_.end(), std::make_pair(lo, hi),
                                 [](const Node& n, const std::pair<uint32_t, uint32_t>& at) {
                                     return n.lo != at.first ? n.lo < at.first : n.hi < at.second;
                                 });
    // Every range of two or more suffixes that share the key is a node.
    if (node == nodes_.end() || node->lo != lo || node->hi != hi) return true;
    const uint32_t first = edges.first, last = edges.last;
    if (node->depth == length) return node->pairs >> (4 * first + last) & 1;
    // The suffixes share more than the key: one character follows it at every place.
    auto after = right_of_folded_.find(folded_[order_[lo] + length]);
    const uint8_t right = after == right_of_folded_.end() ? 0xF : after->second;
    return (node->left >> first & 1) && (right >> last & 1);
}

size_t ApartIndex::memory() const {
    return sizeof(*this) + order_.capacity() * sizeof(uint32_t) + nodes_.capacity() * sizeof(Node) +
           right_of_folded_.size() * (sizeof(std::pair<char32_t, uint8_t>) + 2 * sizeof(void*));
}

}  // namespace mivo::core
