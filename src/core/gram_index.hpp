// Where a string may occur in a long text, without scanning the text for each string.
//
// Every run of four code points of the text is filed under a hash of those code points, so the
// places where a string of four or more code points can start are the few positions filed
// under the hash of its first four. Building costs O(n log n) once per text; a question costs
// a binary search plus the candidates, which the caller compares in full (hashes collide).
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

    // Calls `visit(position)` for every position whose first kGram code points may equal
    // those of `key` (key.size() >= kGram), in increasing order, until `visit` returns true.
    // Returns whether it did.
    template <class Visit> bool any(std::u32string_view key, Visit&& visit) const {
        const uint64_t h = hash(key.data());
        auto it =
            std::lower_bound(grams_.begin(), grams_.end(), std::pair<uint64_t, uint32_t>{h, 0});
        for (; it != grams_.end() && it->first == h; ++it)
            if (visit(static_cast<size_t>(it->second))) return true;
        return false;
    }

private:
    static uint64_t hash(const char32_t* p);

    std::vector<std::pair<uint64_t, uint32_t>> grams_;  // (hash, position), sorted
};

}  // namespace mivo::core
