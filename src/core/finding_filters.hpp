// The two clean-ups that analysis and anonymization run over every finding: dropping findings
// that a stronger one of the same type already covers, and resolving overlaps before text is
// replaced. Both give the result of a pairwise comparison of all findings, in O(n log^2 n).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mivo::core {

struct Finding {
    std::int64_t start;
    std::int64_t end;  // exclusive
    double score;
    int type;  // equal types compare equal; any numbering will do
};

// Indices of `findings` in a stable order by score (highest first), then start (earliest
// first), then length (longest first). Scores must not be NaN.
std::vector<std::size_t> order_by_score(const std::vector<Finding>& findings);

// Walks `order` and keeps each finding unless it is skipped or lies within a finding of its
// type kept before it (start not before, end not after). Returns the kept entries of `order`,
// in walk order.
std::vector<std::size_t> keep_uncovered(const std::vector<Finding>& findings,
                                        const std::vector<std::size_t>& order,
                                        const std::vector<bool>& skip);

// What resolving overlaps did to a list of findings, in list positions.
struct Resolution {
    // Findings that survive, in the order they appear in the output.
    std::vector<std::size_t> kept;
    // Findings absorbed into an overlapping finding of their type, in the order absorbed.
    std::vector<std::size_t> merged_away;
    // Findings dropped for lying within another (or on the same span with a score no higher),
    // in the order dropped.
    std::vector<std::size_t> conflicted;
    // For each finding absorbing others: its final span and score, and the position whose
    // original score it now carries. Entries for other findings are unchanged.
    std::vector<bool> grown;
    std::vector<std::size_t> score_from;
};

// Two passes over the findings in list order. First, a finding that overlaps another of its
// type by at least one position is folded into the first such finding, in the order of the
// not yet visited findings followed by those kept so far: that finding grows to cover both and
// takes the higher score (its own on a tie). Second, each surviving finding is dropped when
// another still standing has the same span and a score at least as high, or strictly contains
// it, whatever the types. Spans must not be reversed and scores must not be NaN. `findings`
// is updated in place with the grown spans and scores.
Resolution resolve_overlaps(std::vector<Finding>& findings);

// Joins neighbours in list order: where `joinable[i]` holds, finding i takes the start of
// finding i - 1, and the first finding kept so far that equals finding i - 1 (same span, type
// and score) leaves the output. Returns the positions left, in order; `findings` gets the new
// starts and `moved` marks the findings whose start changed hands.
std::vector<std::size_t> join_neighbours(std::vector<Finding>& findings,
                                         const std::vector<bool>& joinable,
                                         std::vector<bool>& moved);

}  // namespace mivo::core
