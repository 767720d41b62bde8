/*
 * Recovers, for each replacement placed in the rewritten text, the span of the original text it
 * replaced. FindingGroup sorts one group's findings and precomputes where spans may start and end
 * and how far a run of findings reaches. locate_replaced_spans then matches the unchanged text
 * before, between and after replacements against the original, trying candidate ends depth first.
 * Any inconsistency yields nullopt, never a partial answer.
 */
#include "core/replaced_spans.hpp"

#include <algorithm>
#include <set>

namespace mivo::core {

namespace {

constexpr std::u32string_view kSpace = U" \t\n\r\f\v";

// One group of findings, ready for the questions the search asks of it.
struct FindingGroup {
    std::vector<std::pair<size_t, size_t>> findings;  // sorted
    std::vector<size_t> starts, ends;                 // sorted, unique
    // For each of `starts`, how far a span that starts there can reach: the end of the run of
    // findings that overlap or that only white space separates.
    std::vector<size_t> reach;

    FindingGroup(const std::vector<std::pair<size_t, size_t>>& spans, size_t text_size,
                 std::u32string_view original) {
        // Empty findings and those past the end of the text are dropped, which keeps every later
        // index into `original` in range.
        for (const auto& [s, e] : spans)
            if (s < e && e <= text_size) findings.emplace_back(s, e);
        std::sort(findings.begin(), findings.end());
        std::vector<size_t> run_end(findings.size());
        // A finding joins the run when it starts at or before the furthest end so far, or when
        // only kSpace characters fill the gap; (0,4) and (5,9) with a space at 4 both get run end
        // 9.
        for (size_t i = 0; i < findings.size();) {
            size_t j = i, far = findings[i].second;
            while (j + 1 < findings.size()) {
                const size_t s = findings[j + 1].first;
                bool joins = s <= far;
                if (!joins) {
                    joins = true;
                    for (size_t p = far; p < s && joins; ++p)
                        joins = kSpace.find(original[p]) != std::u32string_view::npos;
                }
                if (!joins) break;
                far = std::max(far, findings[++j].second);
            }
            for (size_t k = i; k <= j; ++k) run_end[k] = far;
            i = j + 1;
        }
        for (size_t i = 0; i < findings.size(); ++i) {
            // Findings that share a start also share a run, so the first one's run end serves for
            // all of them.
            if (starts.empty() || starts.back() != findings[i].first) {
                starts.push_back(findings[i].first);
                reach.push_back(run_end[i]);
            }
            ends.push_back(findings[i].second);
        }
        std::sort(ends.begin(), ends.end());
        ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    }

    bool may_start(size_t p) const { return std::binary_search(starts.begin(), starts.end(), p); }
    bool may_end(size_t p) const { return std::binary_search(ends.begin(), ends.end(), p); }
    size_t reach_from(size_t start) const {
        auto it = std::lower_bound(starts.begin(), starts.end(), start);
        // A position that starts no finding reaches only itself, so every candidate end fails the
        // search's reach test.
        return it != starts.end() && *it == start ? reach[static_cast<size_t>(it - starts.begin())]
                                                  : start;
    }

    // Whether the findings inside [start, end) cover it, but for white space between them;
    // visits only the findings that start inside.
    bool covers(std::u32string_view original, size_t start, size_t end) const {
        size_t reached = start;
        for (auto it = std::lower_bound(findings.begin(), findings.end(),
                                        std::pair<size_t, size_t>{start, 0});
             it != findings.end() && it->first < end; ++it) {
            // Findings running past `end` are skipped here, and findings that start before `start`
            // are never visited.
            if (it->second > end) continue;
            for (size_t p = reached; p < it->first; ++p)
                if (kSpace.find(original[p]) == std::u32string_view::npos) return false;
            reached = std::max(reached, it->second);
        }
        return reached == end;
    }
};

}  // namespace

std::optional<std::vector<std::pair<size_t, size_t>>>
locate_replaced_spans(std::u32string_view original, std::u32string_view rewritten,
                      const std::vector<PlacedReplacement>& replacements,
                      const std::vector<std::vector<std::pair<size_t, size_t>>>& groups) {
    using Spans = std::vector<std::pair<size_t, size_t>>;
    const size_t n = replacements.size();
    if (n == 0) {
        if (original == rewritten) return Spans{};
        return std::nullopt;
    }
    std::vector<FindingGroup> prepared;
    prepared.reserve(groups.size());
    for (const auto& g : groups) prepared.emplace_back(g, original.size(), original);
    // A group index that is negative or out of range maps to this empty group, which offers no
    // start or end, so the search fails.
    const FindingGroup none({}, 0, original);
    auto group_of = [&](size_t k) -> const FindingGroup& {
        const int32_t g = replacements[k].group;
        return g >= 0 && static_cast<size_t>(g) < prepared.size() ? prepared[static_cast<size_t>(g)]
                                                                  : none;
    };
    // Requiring sorted, non-overlapping replacements keeps the gaps computed below from wrapping
    // around.
    for (size_t k = 0; k < n; ++k) {
        const auto& r = replacements[k];
        if (r.start + r.length > rewritten.size()) return std::nullopt;
        if (k + 1 < n && r.start + r.length > replacements[k + 1].start) return std::nullopt;
    }

    // Text before the first replacement is untouched.
    const size_t first = replacements[0].start;
    // Offsets agree in both texts before the first replacement, so it starts at the same original
    // offset, which must begin a finding.
    if (first > original.size() || original.substr(0, first) != rewritten.substr(0, first) ||
        !group_of(0).may_start(first))
        return std::nullopt;

    // Depth first over the choice of each replacement's end, shortest first, with an explicit
    // stack (one frame per replacement); the text between two replacements must be the same in
    // both texts, and a replacement's span stays within one run of its group's findings.
    struct Frame {
        size_t start;
        size_t next_end;  // the next candidate among the group's ends
    };
    Spans spans(n);
    // The outcome from (k, start) depends only on k and start, not on earlier choices, so one
    // recorded failure prunes every later path that reaches the same state.
    std::set<std::pair<size_t, size_t>> dead;  // (replacement, start) known to lead nowhere
    std::vector<Frame> frames;
    auto enter = [&](size_t k, size_t start) {
        const auto& ends = group_of(k).ends;
        frames.push_back(
            {start, static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), start) -
                                        ends.begin())});
    };
    enter(0, first);
    while (!frames.empty()) {
        const size_t k = frames.size() - 1;
        Frame& frame = frames.back();
        const FindingGroup& group = group_of(k);
        const PlacedReplacement& r = replacements[k];
        const size_t out_end = r.start + r.length;
        bool descended = false;
        if (k + 1 == n) {
            // The last replacement has only one possible end, the one that leaves the original's
            // tail equal to the rewritten tail: for "Hi Ann!", "Hi [P]!" and a replacement at 3 of
            // length 3, a tail of 1 gives end 6.
            const size_t tail = rewritten.size() - out_end;
            if (tail <= original.size() && original.size() - tail >= frame.start) {
                const size_t end = original.size() - tail;
                if (group.may_end(end) && original.substr(end) == rewritten.substr(out_end) &&
                    end > frame.start && group.covers(original, frame.start, end)) {
                    spans[k] = {frame.start, end};
                    return spans;
                }
            }
        } else {
            // The rewritten text between two replacements must follow the chosen end unchanged, so
            // each candidate end fixes where the next replacement starts in the original.
            const size_t gap = replacements[k + 1].start - out_end;
            const std::u32string_view between = rewritten.substr(out_end, gap);
            const size_t reach = group.reach_from(frame.start);
            const FindingGroup& following = group_of(k + 1);
            while (frame.next_end < group.ends.size()) {
                const size_t end = group.ends[frame.next_end++];
                // Ends ascend, so once one passes the run's reach or leaves no room for the gap,
                // every later one does too; shorter spans are therefore tried first.
                if (end > reach || end + gap > original.size()) break;
                const size_t next = end + gap;
                if (!following.may_start(next) || dead.count({k + 1, next})) continue;
                if (original.substr(end, gap) != between ||
                    !group.covers(original, frame.start, end))
                    continue;
                // next_end has already been advanced, so backtracking to this frame resumes with
                // the next longer end.
                spans[k] = {frame.start, end};
                enter(k + 1, next);
                descended = true;
                break;
            }
        }
        if (descended) continue;
        // No end worked from this start; popping the frame lets the parent frame go on to its own
        // next end.
        dead.insert({k, frame.start});
        frames.pop_back();
    }
    return std::nullopt;
}

}  // namespace mivo::core
