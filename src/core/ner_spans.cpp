/*
 * Implements the span clean-ups declared in the header as single passes over index vectors. Runs
 * come back as index ranges into the input, sets as the smallest input index they hold, and
 * duplicates as kept indices. Only join_overlapping sorts, and it sorts a separate index vector
 * rather than the input.
 */
#include "core/ner_spans.hpp"

#include <algorithm>
#include <numeric>
#include <tuple>
#include <unordered_map>

namespace mivo::core {

// Labels are compared with the run's first span, which every span in the run shares; [0,3) and
// [3,5) of one label give run {0,1}, and a later [6,8) starts run {2,2}.
std::vector<MergedRun> merge_touching(const std::vector<LabelledSpan>& spans) {
    std::vector<MergedRun> runs;
    if (spans.empty()) return runs;
    MergedRun current{0, 0};
    int64_t current_end = spans[0].end;
    for (size_t i = 1; i < spans.size(); ++i) {
        const LabelledSpan& span = spans[i];
        if (current_end == span.start && spans[current.first].label == span.label) {
            current.last = i;
            current_end = span.end;
            continue;
        }
        runs.push_back(current);
        current = {i, i};
        current_end = span.end;
    }
    runs.push_back(current);
    return runs;
}

std::optional<std::pair<size_t, size_t>> strip_edges(std::u32string_view span,
                                                     bool (*is_space)(char32_t)) {
    size_t first = 0;
    while (first < span.size() && is_space(span[first])) ++first;
    if (first == span.size()) return std::nullopt;
    // The character at `first` is not white space, so the backward scan needs no bound; "  ab "
    // gives (2, 4), a half-open range.
    size_t last = span.size();
    while (is_space(span[last - 1])) --last;
    return std::make_pair(first, last);
}

std::vector<size_t> join_overlapping(const std::vector<WindowedSpan>& spans) {
    std::vector<size_t> order(spans.size());
    std::iota(order.begin(), order.end(), size_t{0});
    auto key = [&](size_t i) {
        const WindowedSpan& s = spans[i];
        return std::tie(s.group, s.label, s.start, s.end);
    };
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key(a) < key(b); });
    std::vector<size_t> first(spans.size());
    for (size_t from = 0; from < order.size();) {
        const WindowedSpan& head = spans[order[from]];
        int64_t reach = head.end;
        size_t to = from + 1;
        while (to < order.size()) {
            const WindowedSpan& next = spans[order[to]];
            // A start equal to `reach` still joins, so touching spans form one set; `reach` keeps
            // the furthest end seen, since a span may sit inside an earlier, longer one.
            if (next.group != head.group || next.label != head.label || next.start > reach) break;
            reach = std::max(reach, next.end);
            ++to;
        }
        // This is the smallest input index in the set, not the head of the sorted order: [5,9) at
        // index 0 and [2,6) at index 1 both map to 0.
        const size_t earliest = *std::min_element(order.begin() + from, order.begin() + to);
        for (size_t k = from; k < to; ++k) first[order[k]] = earliest;
        from = to;
    }
    return first;
}

std::vector<size_t> first_occurrences(size_t n, const std::function<size_t(size_t)>& hash,
                                      const std::function<bool(size_t, size_t)>& equal) {
    std::vector<size_t> kept;
    kept.reserve(n);
    std::unordered_multimap<size_t, size_t> seen;
    seen.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const size_t h = hash(i);
        bool duplicate = false;
        auto [lo, hi] = seen.equal_range(h);
        // `equal` is only asked about earlier kept items that share the same hash.
        for (auto it = lo; it != hi && !duplicate; ++it) duplicate = equal(it->second, i);
        if (duplicate) continue;
        seen.emplace(h, i);
        kept.push_back(i);
    }
    return kept;
}

}  // namespace mivo::core
