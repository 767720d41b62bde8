// Overlap queries against the spans of a left-to-right scan.
#pragma once

#include <cstddef>
#include <vector>

namespace mivo::core {

struct Span {
    std::ptrdiff_t start;
    std::ptrdiff_t end;  // exclusive
};

// The spans of one scan, in the order it found them. Queries need starts and ends that never
// decrease, as successive non-overlapping matches have; `add` reports whether that still holds.
class SpanIndex {
public:
    bool add(Span s);
    // True when some span overlaps [start, end): s.start < end and start < s.end.
    bool overlaps(std::ptrdiff_t start, std::ptrdiff_t end) const;

private:
    std::vector<Span> spans_;
};

}  // namespace mivo::core
