#include "core/finding_filters.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <tuple>
#include <utility>

namespace mivo::core {
namespace {

constexpr std::int64_t kNoEnd = std::numeric_limits<std::int64_t>::min();

// Prefix maxima over positions 0..n-1 that only ever grow.
class PrefixMax {
public:
    explicit PrefixMax(std::size_t n) : tree_(n + 1, kNoEnd) {}
    void raise(std::size_t i, std::int64_t v) {
        for (++i; i < tree_.size(); i += i & (~i + 1)) tree_[i] = std::max(tree_[i], v);
    }
    // Maximum over positions 0..i.
    std::int64_t upto(std::size_t i) const {
        std::int64_t m = kNoEnd;
        for (++i; i > 0; i -= i & (~i + 1)) m = std::max(m, tree_[i]);
        return m;
    }

private:
    std::vector<std::int64_t> tree_;
};

// Range maxima over positions that can be switched off and on again.
class RangeMax {
public:
    explicit RangeMax(std::size_t n)
        : size_(std::max<std::size_t>(1, n)), tree_(2 * size_, kNoEnd) {}
    void set(std::size_t i, std::int64_t v) {
        i += size_;
        tree_[i] = v;
        for (i /= 2; i >= 1; i /= 2) tree_[i] = std::max(tree_[2 * i], tree_[2 * i + 1]);
    }
    // Maximum over [lo, hi).
    std::int64_t over(std::size_t lo, std::size_t hi) const {
        std::int64_t m = kNoEnd;
        for (lo += size_, hi += size_; lo < hi; lo /= 2, hi /= 2) {
            if (lo & 1) m = std::max(m, tree_[lo++]);
            if (hi & 1) m = std::max(m, tree_[--hi]);
        }
        return m;
    }

private:
    std::size_t size_;
    std::vector<std::int64_t> tree_;
};

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// Minimum key over positions, each position holding a set of keys.
class PointMin {
public:
    explicit PointMin(std::size_t n)
        : size_(std::max<std::size_t>(1, n)), keys_(size_), tree_(2 * size_, kNone) {}
    void add(std::size_t i, std::size_t key) {
        keys_[i].insert(key);
        refresh(i);
    }
    void remove(std::size_t i, std::size_t key) {
        keys_[i].erase(key);
        refresh(i);
    }
    // Minimum over [lo, hi); kNone when empty.
    std::size_t over(std::size_t lo, std::size_t hi) const {
        std::size_t m = kNone;
        for (lo += size_, hi += size_; lo < hi; lo /= 2, hi /= 2) {
            if (lo & 1) m = std::min(m, tree_[lo++]);
            if (hi & 1) m = std::min(m, tree_[--hi]);
        }
        return m;
    }

private:
    void refresh(std::size_t i) {
        std::size_t at = i + size_;
        tree_[at] = keys_[i].empty() ? kNone : *keys_[i].begin();
        for (at /= 2; at >= 1; at /= 2) tree_[at] = std::min(tree_[2 * at], tree_[2 * at + 1]);
    }

    std::size_t size_;
    std::vector<std::set<std::size_t>> keys_;
    std::vector<std::size_t> tree_;
};

// Minimum key among the ranges of positions that contain a given position.
class StabMin {
public:
    explicit StabMin(std::size_t n) : size_(std::max<std::size_t>(1, n)), keys_(2 * size_) {}
    // The range [lo, hi) of positions, under `key`.
    void add(std::size_t lo, std::size_t hi, std::size_t key) {
        for (lo += size_, hi += size_; lo < hi; lo /= 2, hi /= 2) {
            if (lo & 1) keys_[lo++].insert(key);
            if (hi & 1) keys_[--hi].insert(key);
        }
    }
    void remove(std::size_t lo, std::size_t hi, std::size_t key) {
        for (lo += size_, hi += size_; lo < hi; lo /= 2, hi /= 2) {
            if (lo & 1) keys_[lo++].erase(key);
            if (hi & 1) keys_[--hi].erase(key);
        }
    }
    std::size_t at(std::size_t i) const {
        std::size_t m = kNone;
        for (i += size_; i >= 1; i /= 2)
            if (!keys_[i].empty()) m = std::min(m, *keys_[i].begin());
        return m;
    }

private:
    std::size_t size_;
    std::vector<std::set<std::size_t>> keys_;
};

// The candidates for absorbing a finding: findings of one type whose span holds at least one
// position, each under a key that orders them as the pairwise scan meets them.
class Absorbers {
public:
    explicit Absorbers(const std::vector<Finding>& findings) {
        for (const Finding& f : findings) {
            points_.emplace_back(f.type, f.start);
            points_.emplace_back(f.type, f.end);
        }
        std::sort(points_.begin(), points_.end());
        points_.erase(std::unique(points_.begin(), points_.end()), points_.end());
        starts_ = PointMin(points_.size());
        covers_ = StabMin(points_.size());
    }

    void add(const Finding& f, std::size_t key) {
        if (f.start >= f.end) return;  // an empty span overlaps nothing
        starts_.add(point(f.type, f.start), key);
        covers_.add(point(f.type, f.start), point(f.type, f.end), key);
    }
    void remove(const Finding& f, std::size_t key) {
        if (f.start >= f.end) return;
        starts_.remove(point(f.type, f.start), key);
        covers_.remove(point(f.type, f.start), point(f.type, f.end), key);
    }

    // The smallest key of a finding of f's type sharing a position with f: one that starts
    // strictly inside f, or one that starts at or before f and runs past f's start.
    std::size_t first_overlapping(const Finding& f) const {
        if (f.start >= f.end) return kNone;
        std::size_t s = point(f.type, f.start), e = point(f.type, f.end);
        return std::min(starts_.over(s + 1, e), covers_.at(s));
    }

private:
    std::size_t point(int type, std::int64_t at) const {
        return static_cast<std::size_t>(
            std::lower_bound(points_.begin(), points_.end(), std::make_pair(type, at)) -
            points_.begin());
    }

    std::vector<std::pair<int, std::int64_t>> points_;
    PointMin starts_{0};
    StabMin covers_{0};
};

}  // namespace

std::vector<std::size_t> order_by_score(const std::vector<Finding>& findings) {
    std::vector<std::size_t> order(findings.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const Finding& x = findings[a];
        const Finding& y = findings[b];
        if (x.score != y.score) return x.score > y.score;
        if (x.start != y.start) return x.start < y.start;
        return x.end - x.start > y.end - y.start;
    });
    return order;
}

std::vector<std::size_t> keep_uncovered(const std::vector<Finding>& findings,
                                        const std::vector<std::size_t>& order,
                                        const std::vector<bool>& skip) {
    // Kept findings as points (type, start) carrying their end: a finding is covered when a
    // point of its type at or before its start carries an end at or after its own.
    std::vector<std::pair<int, std::int64_t>> points;
    for (std::size_t i : order)
        if (!skip[i]) points.emplace_back(findings[i].type, findings[i].start);
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());

    // One prefix-maximum tree per type, over that type's block of points.
    std::vector<std::size_t> block_start(points.size());
    for (std::size_t i = 0; i < points.size(); ++i)
        block_start[i] = (i > 0 && points[i - 1].first == points[i].first) ? block_start[i - 1] : i;
    std::vector<PrefixMax> trees;
    std::vector<std::size_t> tree_of(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (block_start[i] == i) {
            std::size_t j = i;
            while (j < points.size() && points[j].first == points[i].first) ++j;
            trees.emplace_back(j - i);
        }
        tree_of[i] = trees.size() - 1;
    }

    std::vector<std::size_t> kept;
    for (std::size_t i : order) {
        if (skip[i]) continue;
        const Finding& f = findings[i];
        auto at = static_cast<std::size_t>(
            std::lower_bound(points.begin(), points.end(), std::make_pair(f.type, f.start)) -
            points.begin());
        PrefixMax& tree = trees[tree_of[at]];
        std::size_t local = at - block_start[at];
        if (tree.upto(local) >= f.end) continue;
        tree.raise(local, f.end);
        kept.push_back(i);
    }
    return kept;
}

Resolution resolve_overlaps(std::vector<Finding>& findings) {
    const std::size_t n = findings.size();
    Resolution out;
    out.grown.assign(n, false);
    out.score_from.resize(n);
    std::iota(out.score_from.begin(), out.score_from.end(), std::size_t{0});

    // First pass. The scan looks at the findings not yet visited, in list order, and then at
    // those kept so far, in the order kept: key i for unvisited finding i, n + k for the k-th
    // kept one.
    Absorbers absorbers(findings);
    std::vector<std::size_t> by_key(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        by_key[i] = i;
        absorbers.add(findings[i], i);
    }
    std::vector<std::size_t> survivors;
    for (std::size_t i = 0; i < n; ++i) {
        Finding& f = findings[i];
        absorbers.remove(f, i);
        std::size_t key = absorbers.first_overlapping(f);
        if (key == kNone) {
            std::size_t new_key = n + survivors.size();
            by_key[new_key] = i;
            survivors.push_back(i);
            absorbers.add(f, new_key);
            continue;
        }
        std::size_t t = by_key[key];
        Finding& g = findings[t];
        absorbers.remove(g, key);
        g.start = std::min(f.start, g.start);
        g.end = std::max(f.end, g.end);
        if (!(g.score > f.score)) {
            g.score = f.score;
            out.score_from[t] = out.score_from[i];
        }
        out.grown[t] = true;
        absorbers.add(g, key);
        out.merged_away.push_back(i);
    }

    // Second pass, over the survivors in their order: a finding is checked against every
    // other survivor not dropped before it.
    const std::size_t m = survivors.size();
    std::vector<std::size_t> by_span(m);
    std::iota(by_span.begin(), by_span.end(), std::size_t{0});
    auto span_of = [&](std::size_t k) {
        return std::make_pair(findings[survivors[k]].start, findings[survivors[k]].end);
    };
    std::sort(by_span.begin(), by_span.end(),
              [&](std::size_t a, std::size_t b) { return span_of(a) < span_of(b); });
    std::vector<std::pair<std::int64_t, std::int64_t>> spans(m);
    std::vector<std::size_t> rank(m);
    for (std::size_t r = 0; r < m; ++r) {
        spans[r] = span_of(by_span[r]);
        rank[by_span[r]] = r;
    }
    RangeMax ends(m);
    // Scores still standing on each span, under the span's first rank.
    std::vector<std::multiset<double>> same_span(m);
    auto group_of = [&](std::size_t r) {
        return static_cast<std::size_t>(std::lower_bound(spans.begin(), spans.end(), spans[r]) -
                                        spans.begin());
    };
    auto stand = [&](std::size_t k) {
        ends.set(rank[k], spans[rank[k]].second);
        same_span[group_of(rank[k])].insert(findings[survivors[k]].score);
    };
    auto sit = [&](std::size_t k) {
        ends.set(rank[k], kNoEnd);
        auto& scores = same_span[group_of(rank[k])];
        scores.erase(scores.find(findings[survivors[k]].score));
    };
    for (std::size_t k = 0; k < m; ++k) stand(k);
    for (std::size_t k = 0; k < m; ++k) {
        const Finding& f = findings[survivors[k]];
        sit(k);
        auto first_at_start = static_cast<std::size_t>(
            std::lower_bound(spans.begin(), spans.end(), std::make_pair(f.start, kNoEnd)) -
            spans.begin());
        auto past_span = static_cast<std::size_t>(
            std::upper_bound(spans.begin(), spans.end(), std::make_pair(f.start, f.end)) -
            spans.begin());
        auto past_start = static_cast<std::size_t>(
            std::upper_bound(spans.begin(), spans.end(),
                             std::make_pair(f.start, std::numeric_limits<std::int64_t>::max())) -
            spans.begin());
        // Contained: begins earlier and ends no sooner, or begins here and ends later.
        bool conflicted = (first_at_start > 0 && ends.over(0, first_at_start) >= f.end) ||
                          ends.over(past_span, past_start) != kNoEnd;
        if (!conflicted) {
            const auto& scores = same_span[group_of(rank[k])];
            conflicted = !scores.empty() && f.score <= *scores.rbegin();
        }
        if (conflicted) {
            out.conflicted.push_back(survivors[k]);
        } else {
            stand(k);
            out.kept.push_back(survivors[k]);
        }
    }
    return out;
}

std::vector<std::size_t> join_neighbours(std::vector<Finding>& findings,
                                         const std::vector<bool>& joinable,
                                         std::vector<bool>& moved) {
    const std::size_t n = findings.size();
    moved.assign(n, false);
    using Key = std::tuple<std::int64_t, std::int64_t, int, double>;
    auto key = [&](std::size_t i) {
        const Finding& f = findings[i];
        return Key{f.start, f.end, f.type, f.score};
    };
    // The output so far, by list position, and the positions of equal findings in it.
    std::vector<bool> in_output(n, false);
    std::map<Key, std::set<std::size_t>> equal;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0 && joinable[i]) {
            auto bucket = equal.find(key(i - 1));
            std::size_t first = *bucket->second.begin();
            bucket->second.erase(bucket->second.begin());
            if (bucket->second.empty()) equal.erase(bucket);
            in_output[first] = false;
            findings[i].start = findings[i - 1].start;
            moved[i] = true;
        }
        in_output[i] = true;
        equal[key(i)].insert(i);
    }
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < n; ++i)
        if (in_output[i]) out.push_back(i);
    return out;
}

}  // namespace mivo::core
