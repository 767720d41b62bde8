// Where a string may occur in a long text, without scanning the text for each string.
//
// Every run of four code points of the text is filed under a hash of those code points, so the
// places where a string of four or more code points can start follow from the positions filed
// under the hash of any run of four of its own. Building costs O(n log n) once per text; a
// question costs a binary search per run of the string plus the candidates of its rarest run,
// which the caller compares in full (hashes collide).
// Offsets are code points. Nothing here touches the interpreter.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace mivo::core {

class GramIndex {
public:
    static constexpr size_t kGram = 4;

    explicit GramIndex(std::u32string_view text);

    // Calls `visit(position)` for every position where `key` (key.size() >= kGram) may start,
    // in increasing order, until `visit` returns true. Returns whether it did. The candidates
    // are the places of the key's rarest run of kGram code points: a text full of one common
    // prefix (a name that most findings begin with) does not make every question visit it.
    template <class Visit> bool any(std::u32string_view key, Visit&& visit) const {
        using Iter = std::vector<std::pair<uint64_t, uint32_t>>::const_iterator;
        std::pair<Iter, Iter> best{grams_.end(), grams_.end()};
        size_t offset = 0;
        for (size_t at = 0; at + kGram <= key.size(); ++at) {
            const uint64_t h = hash(key.data() + at);
            auto found =
                std::equal_range(grams_.begin(), grams_.end(), std::pair<uint64_t, uint32_t>{h, 0},
                                 [](const auto& x, const auto& y) { return x.first < y.first; });
            if (at == 0 || found.second - found.first < best.second - best.first) {
                best = found;
                offset = at;
            }
            if (best.first == best.second) return false;
        }
        for (auto it = best.first; it != best.second; ++it)
            if (it->second >= offset && visit(static_cast<size_t>(it->second - offset)))
                return true;
        return false;
    }

private:
    static uint64_t hash(const char32_t* p);

    std::vector<std::pair<uint64_t, uint32_t>> grams_;  // (hash, position), sorted
};

}  // namespace mivo::core
