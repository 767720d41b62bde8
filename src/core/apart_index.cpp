#include "core/apart_index.hpp"

#include <algorithm>
#include <functional>

namespace mivo::core {

namespace {

constexpr size_t kCodePoints = 0x110000;

}  // namespace

uint64_t ApartIndex::hash(std::u32string_view folded) {
    uint64_t h = 0xCBF29CE484222325ull ^ folded.size();
    for (char32_t c : folded) h = (h ^ c) * 0x100000001B3ull;
    return (h ^ (h >> 29)) >> 32;
}

template <class KindOf, class Visit>
void ApartIndex::stretches(size_t n, KindOf&& kind_of, Visit&& visit) {
    // After a blank, or at the start, a mark joins nothing: it belongs to the stretch between
    // words.
    uint8_t current = 0;
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t kind = kind_of(i);
        const uint8_t effective = kind == CaseFolding::kMark ? current : kind;
        if (i > 0 && effective != current) {
            visit(start, i, current);
            start = i;
        }
        current = effective;
    }
    if (n > 0) visit(start, n, current);
}

ApartIndex::ApartIndex(std::u32string_view text, std::u32string_view folded,
                       std::shared_ptr<const CaseFolding> folding_rules, size_t longest)
    : text_(text), folded_(folded), rules_(std::move(folding_rules)), folding_(*rules_) {
    const size_t n = text.size();
    if (n == 0 || n != folded.size() || n > longest || n > kLongest) return;
    kinds_of_folded_.assign(kCodePoints, 0);
    auto kind_of = [&](size_t i) { return folding_.char_kind(text[i]); };
    // The words are counted first, so that they take their room once.
    auto kind_noted = [&](size_t i) {
        const uint8_t kind = kind_of(i);
        if (folded[i] < kCodePoints) kinds_of_folded_[folded[i]] |= uint8_t(1u << kind);
        return kind;
    };
    size_t count = 0;
    stretches(n, kind_noted, [&](size_t, size_t, uint8_t kind) { count += kind != 0; });
    words_.reserve(count);
    stretches(n, kind_of, [&](size_t start, size_t end, uint8_t kind) {
        if (kind != 0) words_.push_back(hash(folded.substr(start, end - start)) << 32 | start);
    });
    std::sort(words_.begin(), words_.end());
    indexed_ = true;
}

bool ApartIndex::scan(std::u32string_view text, std::u32string_view folded,
                      std::u32string_view folded_key, CaseFolding::Edges edges,
                      const CaseFolding& folding) {
    if (folded_key.empty() || folded_key.size() > folded.size()) return false;
    const std::boyer_moore_horspool_searcher search(folded_key.begin(), folded_key.end());
    for (auto from = folded.begin();;) {
        const auto at = search(from, folded.end()).first;
        if (at == folded.end()) return false;
        const auto start = static_cast<size_t>(at - folded.begin());
        if (folding.stands_apart(text, start, start + folded_key.size(), edges)) return true;
        from = at + 1;
    }
}

bool ApartIndex::stands_apart(std::u32string_view key, std::u32string_view folded_key,
                              CaseFolding::Edges edges) const {
    const size_t length = folded_key.size();
    if (length == 0 || length > folded_.size() || key.size() != length) return false;
    if (!indexed_) return scan(text_, folded_, folded_key, edges, folding_);
    // Where the text has characters of another kind that fold as one of the key's (a combining
    // mark that folds as a letter), its words need not be the key's: scan.
    for (size_t i = 0; i < length; ++i) {
        const char32_t c = folded_key[i];
        const uint8_t kinds = c < kCodePoints ? kinds_of_folded_[c] : 0;
        if (kinds == 0) return false;  // the text holds no such character
        if (kinds != 1u << folding_.char_kind(key[i]))
            return scan(text_, folded_, folded_key, edges, folding_);
    }
    // The key's rarest word, and where it starts in the key.
    using Iter = decltype(words_)::const_iterator;
    std::pair<Iter, Iter> rarest{words_.end(), words_.end()};
    size_t offset = 0;
    bool any_word = false, absent = false;
    stretches(
        length, [&](size_t i) { return folding_.char_kind(key[i]); },
        [&](size_t start, size_t end, uint8_t kind) {
            if (kind == 0 || absent) return;
            const uint64_t h = hash(folded_key.substr(start, end - start)) << 32;
            const auto found =
                std::make_pair(std::lower_bound(words_.begin(), words_.end(), h),
                               std::upper_bound(words_.begin(), words_.end(), h | 0xFFFFFFFFull));
            if (!any_word || found.second - found.first < rarest.second - rarest.first) {
                rarest = found;
                offset = start;
            }
            any_word = true;
            absent = found.first == found.second;
        });
    if (absent) return false;
    if (!any_word) return stands_apart_between_words(folded_key, edges);
    for (auto it = rarest.first; it != rarest.second; ++it) {
        const size_t place = *it & 0xFFFFFFFFull;
        if (place < offset) continue;
        const size_t start = place - offset;
        if (start + length <= folded_.size() && folded_.substr(start, length) == folded_key &&
            folding_.stands_apart(text_, start, start + length, edges))
            return true;
    }
    return false;
}

bool ApartIndex::stands_apart_between_words(std::u32string_view folded_key,
                                            CaseFolding::Edges edges) const {
    if (!between_) {
        Between& between = between_.emplace();
        // Stretches that differ almost everywhere are searched faster in the text itself, where
        // the search stops at the first place.
        const size_t most = text_.size() / 8;
        size_t spelled = 0;  // the length of the distinct stretches
        stretches(
            text_.size(), [&](size_t i) { return folding_.char_kind(text_[i]); },
            [&](size_t start, size_t end, uint8_t kind) {
                if (kind != 0 || spelled > most) return;
                if (start == 0)
                    between.first = end;
                else if (between.distinct
                             .try_emplace(text_.substr(start, end - start),
                                          static_cast<uint32_t>(start))
                             .second)
                    spelled += end - start;
            });
        between.scan = spelled > most;
        if (between.scan) between.distinct = {};
    }
    if (between_->scan) return scan(text_, folded_, folded_key, edges, folding_);
    // Each stretch stands apart alike wherever the text has it: it begins with a character
    // that is no mark, after a word, and what follows a key without words never joins it.
    auto within = [&](size_t start, size_t end) {
        const std::u32string_view stretch = folded_.substr(start, end - start);
        for (size_t at = stretch.find(folded_key); at != std::u32string_view::npos;
             at = stretch.find(folded_key, at + 1))
            if (folding_.stands_apart(text_, start + at, start + at + folded_key.size(), edges))
                return true;
        return false;
    };
    if (between_->first >= folded_key.size() && within(0, between_->first)) return true;
    for (const auto& [stretch, start] : between_->distinct)
        if (stretch.size() >= folded_key.size() && within(start, start + stretch.size()))
            return true;
    return false;
}

}  // namespace mivo::core
