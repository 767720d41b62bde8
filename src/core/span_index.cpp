#include "core/span_index.hpp"

#include <algorithm>

namespace mivo::core {

bool SpanIndex::add(Span s) {
    if (!spans_.empty() && (s.start < spans_.back().start || s.end < spans_.back().end))
        return false;
    spans_.push_back(s);
    return true;
}

bool SpanIndex::overlaps(std::ptrdiff_t start, std::ptrdiff_t end) const {
    // Ends never decrease, so the spans that end after `start` form a suffix; starts never
    // decrease either, so its first span has the smallest start of them.
    auto it = std::partition_point(spans_.begin(), spans_.end(),
                                   [start](const Span& s) { return s.end <= start; });
    return it != spans_.end() && it->start < end;
}

}  // namespace mivo::core
