#include "core/gram_index.hpp"

#include <algorithm>

namespace mivo::core {

uint64_t GramIndex::hash(const char32_t* p) {
    // Code points take 21 bits: three fit exactly, the fourth is mixed in.
    uint64_t h = (uint64_t(p[0]) << 42) | (uint64_t(p[1]) << 21) | uint64_t(p[2]);
    return h ^ (uint64_t(p[3]) * 0x9E3779B97F4A7C15ull);
}

GramIndex::GramIndex(std::u32string_view text) {
    if (text.size() < kGram) return;
    grams_.reserve(text.size() - kGram + 1);
    for (size_t i = 0; i + kGram <= text.size(); ++i)
        grams_.emplace_back(hash(text.data() + i), static_cast<uint32_t>(i));
    std::sort(grams_.begin(), grams_.end());
}

}  // namespace mivo::core
