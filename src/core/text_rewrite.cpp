#include "core/text_rewrite.hpp"

#include <algorithm>
#include <deque>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>

namespace mivo::core {

// ---------------------------------------------------------------------------------------------
// Case folding

CaseFolding::CaseFolding(const CharRules& rules)
    : lower_(rules.lower), is_word_(rules.is_word), fold_table_(kTableSize),
      word_table_(kTableSize) {
    if (!lower_ || !is_word_) throw std::invalid_argument("CaseFolding needs both rules");
    for (const auto& letters : rules.equivalent_letters) {
        if (letters.empty()) continue;
        char32_t rep = *std::min_element(letters.begin(), letters.end());
        for (char32_t c : letters) representative_.emplace_back(c, rep);
    }
    std::sort(representative_.begin(), representative_.end());
    for (char32_t c = 0; c < kTableSize; ++c) {
        fold_table_[c] = fold_slow(c);
        word_table_[c] = is_word_(c) ? 1 : 0;
    }
}

char32_t CaseFolding::fold_slow(char32_t c) const {
    char32_t lower = lower_(c);
    auto it = std::lower_bound(representative_.begin(), representative_.end(),
                               std::make_pair(lower, char32_t{0}));
    if (it != representative_.end() && it->first == lower) return it->second;
    return lower;
}

std::u32string CaseFolding::fold(std::u32string_view s) const {
    std::u32string out(s.size(), U'\0');
    for (size_t i = 0; i < s.size(); ++i) out[i] = fold(s[i]);
    return out;
}

// ---------------------------------------------------------------------------------------------
// The automaton

namespace {

constexpr uint64_t edge_key(int32_t node, char32_t c) {
    return (static_cast<uint64_t>(node) << 21) | static_cast<uint64_t>(c);
}
constexpr uint64_t kNoKey = ~uint64_t{0};

size_t edge_slot(uint64_t key, size_t mask) {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 17) & mask;
}

}  // namespace

int32_t RewriteIndex::child(int32_t node, char32_t c) const {
    if (node == 0 && c < root_children_.size()) return root_children_[c];
    if (edge_keys_.empty()) return -1;
    const uint64_t key = edge_key(node, c);
    const size_t mask = edge_keys_.size() - 1;
    for (size_t slot = edge_slot(key, mask);; slot = (slot + 1) & mask) {
        if (edge_keys_[slot] == key) return edge_values_[slot];
        if (edge_keys_[slot] == kNoKey) return -1;
    }
}

void RewriteIndex::add_child(int32_t node, char32_t c, int32_t next) {
    if (node == 0 && c < root_children_.size()) {
        root_children_[c] = next;
        return;
    }
    if ((edge_count_ + 1) * 2 > edge_keys_.size()) {
        std::vector<uint64_t> old_keys(std::max<size_t>(64, edge_keys_.size() * 2), kNoKey);
        std::vector<int32_t> old_values(old_keys.size(), -1);
        old_keys.swap(edge_keys_);
        old_values.swap(edge_values_);
        const size_t mask = edge_keys_.size() - 1;
        for (size_t i = 0; i < old_keys.size(); ++i) {
            if (old_keys[i] == kNoKey) continue;
            size_t slot = edge_slot(old_keys[i], mask);
            while (edge_keys_[slot] != kNoKey) slot = (slot + 1) & mask;
            edge_keys_[slot] = old_keys[i];
            edge_values_[slot] = old_values[i];
        }
    }
    const uint64_t key = edge_key(node, c);
    const size_t mask = edge_keys_.size() - 1;
    size_t slot = edge_slot(key, mask);
    while (edge_keys_[slot] != kNoKey) slot = (slot + 1) & mask;
    edge_keys_[slot] = key;
    edge_values_[slot] = next;
    ++edge_count_;
}

RewriteIndex::RewriteIndex(std::shared_ptr<const CaseFolding> folding,
                           std::vector<Substitution> table, WordRule rule)
    : folding_(std::move(folding)), table_(std::move(table)), rule_(rule),
      word_edges_(table_.size(), 0), nodes_(1), root_children_(0x10000, -1) {
    const CaseFolding& f = *folding_;
    std::vector<std::vector<std::pair<char32_t, int32_t>>> children(1);

    for (size_t i = 0; i < table_.size(); ++i) {
        const std::u32string& key = table_[i].key;
        if (key.empty()) continue;
        word_edges_[i] = (f.is_word(key.front()) ? 1 : 0) | (f.is_word(key.back()) ? 2 : 0);
        int32_t node = 0;
        for (char32_t c : key) {
            const char32_t folded = f.fold(c);
            int32_t next = child(node, folded);
            if (next < 0) {
                next = static_cast<int32_t>(nodes_.size());
                nodes_.push_back(Node{0, -1, -1, nodes_[node].depth + 1});
                children.emplace_back();
                add_child(node, folded, next);
                children[node].emplace_back(folded, next);
            }
            node = next;
        }
        if (nodes_[node].group < 0) {
            nodes_[node].group = static_cast<int32_t>(group_entries_.size());
            group_entries_.emplace_back();
            by_fold_.emplace_back(f.fold(key), i);
        }
        group_entries_[nodes_[node].group].push_back(i);
    }
    std::sort(by_fold_.begin(), by_fold_.end());

    // Fail and output links, breadth first.
    std::deque<int32_t> queue;
    for (auto [c, next] : children[0]) {
        nodes_[next].fail = 0;
        queue.push_back(next);
    }
    while (!queue.empty()) {
        const int32_t node = queue.front();
        queue.pop_front();
        for (auto [c, next] : children[node]) {
            int32_t fail = nodes_[node].fail;
            int32_t target = child(fail, c);
            while (target < 0 && fail != 0) {
                fail = nodes_[fail].fail;
                target = child(fail, c);
            }
            nodes_[next].fail = target < 0 ? 0 : target;
            const Node& via = nodes_[nodes_[next].fail];
            nodes_[next].dict_link = via.group >= 0 ? nodes_[next].fail : via.dict_link;
            queue.push_back(next);
        }
    }
}

std::optional<size_t> RewriteIndex::find_equal(std::u32string_view text) const {
    if (text.empty()) return std::nullopt;
    std::u32string folded = folding_->fold(text);
    auto it = std::lower_bound(by_fold_.begin(), by_fold_.end(), std::make_pair(folded, size_t{0}));
    if (it != by_fold_.end() && it->first == folded) return it->second;
    return std::nullopt;
}

std::vector<RewriteIndex::Occurrence> RewriteIndex::scan(std::u32string_view text) const {
    std::vector<Occurrence> found;
    const CaseFolding& f = *folding_;
    int32_t state = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char32_t c = f.fold(text[i]);
        for (;;) {
            const int32_t next = child(state, c);
            if (next >= 0) {
                state = next;
                break;
            }
            if (state == 0) break;
            state = nodes_[state].fail;
        }
        for (int32_t v = nodes_[state].group >= 0 ? state : nodes_[state].dict_link; v >= 0;
             v = nodes_[v].dict_link)
            found.push_back(Occurrence{nodes_[v].group, i + 1 - nodes_[v].depth});
    }
    // By key, then left to right; one key's occurrences come out in that order already.
    std::stable_sort(found.begin(), found.end(),
                     [](const Occurrence& a, const Occurrence& b) { return a.group < b.group; });
    return found;
}

// ---------------------------------------------------------------------------------------------
// Settling the matches

namespace {

// The replaced spans of the text, keyed by start. `source` >= 0 is a table entry, otherwise
// -1 - the index of a forced replacement.
struct Region {
    size_t end;
    int64_t source;
};
using Regions = std::map<size_t, Region>;

// The region holding position `pos`, if any.
Regions::const_iterator region_at(const Regions& regions, size_t pos) {
    auto it = regions.upper_bound(pos);
    if (it == regions.begin()) return regions.end();
    --it;
    return it->second.end > pos ? it : regions.end();
}

bool is_free(const Regions& regions, size_t start, size_t end) {
    auto it = regions.upper_bound(start);
    if (it != regions.end() && it->first < end) return false;
    if (it == regions.begin()) return true;
    return std::prev(it)->second.end <= start;
}

bool is_covered(const Regions& regions, size_t start, size_t end) {
    for (size_t pos = start; pos < end;) {
        auto it = region_at(regions, pos);
        if (it == regions.end()) return false;
        pos = it->second.end;
    }
    return true;
}

}  // namespace

std::u32string RewriteIndex::rewrite(std::u32string_view text,
                                     std::vector<ForcedReplacement> forced) const {
    const CaseFolding& f = *folding_;
    const std::vector<Occurrence> found = scan(text);

    // Forced spans, inside the text and not overlapping each other; a span inside another
    // (a finding the engine merged into a longer one) gives way to it.
    std::stable_sort(forced.begin(), forced.end(),
                     [](const ForcedReplacement& a, const ForcedReplacement& b) {
                         return a.start != b.start ? a.start < b.start : a.end > b.end;
                     });
    {
        size_t reach = 0;
        std::vector<ForcedReplacement> kept;
        for (auto& r : forced) {
            r.end = std::min(r.end, text.size());
            r.start = std::max(r.start, reach);
            if (r.start >= r.end) continue;
            reach = r.end;
            kept.push_back(std::move(r));
        }
        forced.swap(kept);
    }

    // Entries with occurrences, in priority order, each with its occurrences.
    std::vector<std::pair<size_t, std::pair<size_t, size_t>>> passes;
    for (size_t i = 0; i < found.size();) {
        size_t j = i;
        while (j < found.size() && found[j].group == found[i].group) ++j;
        for (size_t entry : group_entries_[found[i].group]) passes.push_back({entry, {i, j}});
        i = j;
    }
    std::sort(passes.begin(), passes.end());

    auto value_of = [&](const Region& r) -> const std::u32string& {
        return r.source >= 0 ? table_[static_cast<size_t>(r.source)].replacement
                             : forced[static_cast<size_t>(-1 - r.source)].replacement;
    };
    // The characters beside a span as they stand once the claimed regions are replaced.
    auto before = [&](const Regions& regions, size_t pos) -> std::optional<char32_t> {
        while (pos > 0) {
            auto it = region_at(regions, pos - 1);
            if (it == regions.end()) return text[pos - 1];
            const std::u32string& v = value_of(it->second);
            if (!v.empty()) return v.back();
            pos = it->first;
        }
        return std::nullopt;
    };
    auto after = [&](const Regions& regions, size_t pos) -> std::optional<char32_t> {
        while (pos < text.size()) {
            auto it = region_at(regions, pos);
            if (it == regions.end()) return text[pos];
            const std::u32string& v = value_of(it->second);
            if (!v.empty()) return v.front();
            pos = it->second.end;
        }
        return std::nullopt;
    };
    auto word = [&](std::optional<char32_t> c) { return c && f.is_word(*c); };

    Regions regions;
    std::vector<bool> pinned(forced.size(), false);
    for (;;) {
        regions.clear();
        for (size_t k = 0; k < forced.size(); ++k)
            if (pinned[k])
                regions.emplace(forced[k].start,
                                Region{forced[k].end, -1 - static_cast<int64_t>(k)});

        std::vector<size_t> accepted;
        for (const auto& [entry, range] : passes) {
            const size_t length = table_[entry].key.size();
            const bool check_start = rule_ == WordRule::BothEdges || (word_edges_[entry] & 1);
            const bool check_end = rule_ == WordRule::BothEdges || (word_edges_[entry] & 2);
            // One entry's matches are judged on the text as the entries before it left it,
            // so they are all chosen before any of them is applied.
            accepted.clear();
            size_t reach = 0;
            for (size_t o = range.first; o < range.second; ++o) {
                const size_t start = found[o].start;
                const size_t end = start + length;
                if (start < reach || !is_free(regions, start, end)) continue;
                if (check_start && word(before(regions, start))) continue;
                if (check_end && word(after(regions, end))) continue;
                accepted.push_back(start);
                reach = end;
            }
            for (size_t start : accepted)
                regions.emplace(start, Region{start + length, static_cast<int64_t>(entry)});
        }

        bool pinned_more = false;
        for (size_t k = 0; k < forced.size(); ++k) {
            if (pinned[k] || is_covered(regions, forced[k].start, forced[k].end)) continue;
            pinned[k] = true;
            pinned_more = true;
        }
        if (!pinned_more) break;
    }

    std::u32string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (const auto& [start, region] : regions) {
        out.append(text.substr(pos, start - pos));
        out.append(value_of(region));
        pos = region.end;
    }
    out.append(text.substr(pos));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Locating an engine's replacements

namespace {

// Whether the findings inside [start, end) cover it, but for white space between them.
bool covered_by_findings(std::u32string_view original,
                         const std::vector<std::pair<size_t, size_t>>& findings, size_t start,
                         size_t end) {
    constexpr std::u32string_view kSpace = U" \t\n\r\f\v";
    size_t reach = start;
    for (const auto& [s, e] : findings) {  // sorted by start
        if (s < start || e > end || s >= e) continue;
        for (size_t p = reach; p < s; ++p)
            if (kSpace.find(original[p]) == std::u32string_view::npos) return false;
        reach = std::max(reach, e);
    }
    return reach == end;
}

}  // namespace

std::optional<std::vector<std::pair<size_t, size_t>>>
locate_replaced_spans(std::u32string_view original, std::u32string_view rewritten,
                      std::vector<PlacedReplacement> replacements) {
    using Spans = std::vector<std::pair<size_t, size_t>>;
    const size_t n = replacements.size();
    if (n == 0) {
        if (original == rewritten) return Spans{};
        return std::nullopt;
    }
    std::vector<std::vector<size_t>> may_start(n), may_end(n);
    for (size_t k = 0; k < n; ++k) {
        auto& r = replacements[k];
        if (r.start + r.length > rewritten.size()) return std::nullopt;
        if (k + 1 < n && r.start + r.length > replacements[k + 1].start) return std::nullopt;
        std::sort(r.findings.begin(), r.findings.end());
        for (const auto& [s, e] : r.findings) {
            if (s >= e || e > original.size()) continue;
            may_start[k].push_back(s);
            may_end[k].push_back(e);
        }
        for (auto* v : {&may_start[k], &may_end[k]}) {
            std::sort(v->begin(), v->end());
            v->erase(std::unique(v->begin(), v->end()), v->end());
        }
    }
    auto allowed = [](const std::vector<size_t>& v, size_t p) {
        return std::binary_search(v.begin(), v.end(), p);
    };
    // A replacement stands for a non-empty span made up of its findings.
    auto fits = [&](size_t k, size_t start, size_t end) {
        return end > start && covered_by_findings(original, replacements[k].findings, start, end);
    };

    // Text before the first replacement is untouched.
    const size_t first = replacements[0].start;
    if (first > original.size() || original.substr(0, first) != rewritten.substr(0, first) ||
        !allowed(may_start[0], first))
        return std::nullopt;

    Spans spans(n);
    std::set<std::pair<size_t, size_t>> dead;  // (replacement, start) known to lead nowhere
    // Depth first over the choice of each replacement's end, shortest first; the text between
    // two replacements must be the same in both texts.
    auto solve = [&](auto&& self, size_t k, size_t start) -> bool {
        const PlacedReplacement& r = replacements[k];
        const size_t out_end = r.start + r.length;
        if (k + 1 == n) {
            const size_t tail = rewritten.size() - out_end;
            if (tail > original.size() || original.size() - tail < start) return false;
            const size_t end = original.size() - tail;
            if (!allowed(may_end[k], end) || original.substr(end) != rewritten.substr(out_end) ||
                !fits(k, start, end))
                return false;
            spans[k] = {start, end};
            return true;
        }
        const size_t gap = replacements[k + 1].start - out_end;
        const std::u32string_view between = rewritten.substr(out_end, gap);
        for (auto it = std::upper_bound(may_end[k].begin(), may_end[k].end(), start);
             it != may_end[k].end(); ++it) {
            const size_t end = *it;
            if (end + gap > original.size()) break;
            const size_t next = end + gap;
            if (!allowed(may_start[k + 1], next) || dead.count({k + 1, next})) continue;
            if (original.substr(end, gap) != between || !fits(k, start, end)) continue;
            spans[k] = {start, end};
            if (self(self, k + 1, next)) return true;
            dead.insert({k + 1, next});
        }
        return false;
    };
    if (!solve(solve, 0, first)) return std::nullopt;
    return spans;
}

}  // namespace mivo::core
