#include "core/apart_index.hpp"

#include <algorithm>
#include <functional>
#include <unordered_set>

namespace mivo::core {

namespace {

constexpr size_t kCodePoints = 0x110000;
// Closes each stretch between words where they are spelled one after another: no character.
constexpr char32_t kClosed = 0xFFFFFFFF;
// How far the stretches' insides are sorted: a key without words that is longer is compared
// further at each place that begins as it does.
constexpr size_t kCompared = 32;
// A rarest word with more places than this makes a key of several words look for its runs.
constexpr ptrdiff_t kFewPlaces = 64;
// Runs of words are hashed as a polynomial of the hashes of their words and of what lies
// between them, so that a run's hash follows from the one before it.
constexpr uint64_t kBase = 0x9E3779B97F4A7C15ull;

uint64_t mixed(uint64_t h) {
    h = (h ^ (h >> 33)) * 0xFF51AFD7ED558CCDull;
    h = (h ^ (h >> 33)) * 0xC4CEB9FE1A85EC53ull;
    return (h ^ (h >> 33)) >> 32;
}

// A run's hash with those of the stretch's end before it and of the stretch's start after it
// (0 for none): the hash of the run alone where both are 0.
uint64_t framed(uint64_t run, uint64_t before, uint64_t after) {
    return before == 0 && after == 0 ? run : (run * kBase + before) * kBase + after;
}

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

bool ApartIndex::scanned(std::u32string_view folded_key, CaseFolding::Edges edges) const {
    compared_ += folded_.size();
    return scan(text_, folded_, folded_key, edges, folding_);
}

bool ApartIndex::stands_apart_at(size_t start, std::u32string_view folded_key,
                                 CaseFolding::Edges edges) const {
    const size_t length = folded_key.size();
    ++compared_;
    return start + length <= folded_.size() && folded_.substr(start, length) == folded_key &&
           folding_.stands_apart(text_, start, start + length, edges);
}

bool ApartIndex::stands_apart(std::u32string_view key, std::u32string_view folded_key,
                              CaseFolding::Edges edges) const {
    const size_t length = folded_key.size();
    if (length == 0 || length > folded_.size() || key.size() != length) return false;
    if (!indexed_) return scanned(folded_key, edges);
    // The text's words are the key's wherever the text's characters there have the kinds of the
    // key's, or a mark of the text goes on with a word of the kind the key has there, as a mark
    // of the key does with one of the text's. A mark of the text that does not, where the key has
    // a character that is no mark, is checked where it stands (one combining ypogegrammeni must
    // not cost every key with an iota the whole text); the rarer mixtures are scanned.
    std::vector<size_t> mixed_at;  // the key's places whose characters some marks fold as
    uint8_t current = 0;           // the kind of the key's word that goes on at i
    for (size_t i = 0; i < length; ++i) {
        const char32_t c = folded_key[i];
        const uint8_t kinds = c < kCodePoints ? kinds_of_folded_[c] : 0;
        if (kinds == 0) return false;  // the text holds no such character
        const uint8_t kind = folding_.char_kind(key[i]);
        if (kind != CaseFolding::kMark) current = kind;
        if (kinds == 1u << kind) continue;
        const unsigned others = kinds & 0xFu;  // the kinds that are no mark
        if (kind != CaseFolding::kMark) {
            if (others & ~(1u << kind)) return scanned(folded_key, edges);
            mixed_at.push_back(i);
        } else if (others != 0 && (i == 0 || others != 1u << current)) {
            return scanned(folded_key, edges);
        }
    }
    for (size_t i : mixed_at) {
        const uint64_t kind = folding_.char_kind(key[i]);
        const std::vector<uint64_t>& marks = this->marks();
        for (uint64_t joins = 0; joins < CaseFolding::kMark; ++joins) {
            if (joins == kind) continue;  // it goes on as the key's character would
            const uint64_t wanted = uint64_t{folded_key[i]} << 35 | joins << 32;
            for (auto it = std::lower_bound(marks.begin(), marks.end(), wanted);
                 it != marks.end() && *it >> 32 == wanted >> 32; ++it) {
                const size_t place = *it & 0xFFFFFFFFull;
                if (place >= i && stands_apart_at(place - i, folded_key, edges)) return true;
            }
        }
    }
    // The key's words, and the rarest of them and where it starts in the key.
    using Iter = decltype(words_)::const_iterator;
    auto places = [](const std::vector<uint64_t>& table, uint64_t h) {
        return std::make_pair(
            std::lower_bound(table.begin(), table.end(), h << 32),
            std::upper_bound(table.begin(), table.end(), h << 32 | 0xFFFFFFFFull));
    };
    std::vector<std::pair<size_t, size_t>> words;
    std::pair<Iter, Iter> rarest{words_.end(), words_.end()};
    size_t offset = 0;
    bool absent = false;
    stretches(
        length, [&](size_t i) { return folding_.char_kind(key[i]); },
        [&](size_t start, size_t end, uint8_t kind) {
            if (kind == 0 || absent) return;
            const auto found = places(words_, hash(folded_key.substr(start, end - start)));
            if (words.empty() || found.second - found.first < rarest.second - rarest.first) {
                rarest = found;
                offset = start;
            }
            words.emplace_back(start, end);
            absent = found.first == found.second;
        });
    if (absent) return false;
    if (words.empty()) return stands_apart_between_words(folded_key, edges);
    // The key's words and what lies between them, hashed, for the runs they make.
    std::vector<uint64_t> pieces;
    for (size_t w = 0; w < words.size() && rarest.second - rarest.first > kFewPlaces; ++w) {
        const auto [start, end] = words[w];
        if (w > 0) {
            const size_t after = words[w - 1].second;
            pieces.push_back(hash(folded_key.substr(after, start - after)));
        }
        pieces.push_back(hash(folded_key.substr(start, end - start)));
    }
    auto run_hash = [&](size_t w, size_t count) {
        uint64_t h = 0;
        for (size_t p = 2 * w; p < 2 * (w + count) - 1; ++p) h = h * kBase + pieces[p];
        return h;
    };
    if (words.size() > 1 && rarest.second - rarest.first > kFewPlaces) {
        // Each word is frequent: the rarest run of as many words as the key has (of kRunWords
        // words at most), with what lies between them.
        const size_t count = std::min(words.size(), kRunWords);
        const std::vector<uint64_t>& table = *runs(count);
        for (size_t w = 0; w + count <= words.size(); ++w) {
            const auto found = places(table, mixed(run_hash(w, count)));
            if (w == 0 || found.second - found.first < rarest.second - rarest.first) {
                rarest = found;
                offset = words[w].first;
            }
        }
    }
    // What the key has before its first word and after its last one lies in the stretches
    // around the run: where the run is frequent too ("Budi." where "Budi" is, but never before a
    // full stop), the runs are looked for with as much of those stretches.
    const size_t before = words.front().first, after = length - words.back().second;
    if (rarest.second - rarest.first > kFewPlaces && (before > 0 || after > 0) &&
        words.size() <= kRunWords) {
        if (const std::vector<uint64_t>* table = runs(words.size(), before, after)) {
            const uint64_t h =
                framed(run_hash(0, words.size()), before ? hash(folded_key.substr(0, before)) : 0,
                       after ? hash(folded_key.substr(length - after)) : 0);
            rarest = places(*table, mixed(h));
            offset = before;
        }
    }
    for (auto it = rarest.first; it != rarest.second; ++it) {
        const size_t place = *it & 0xFFFFFFFFull;
        if (place >= offset && stands_apart_at(place - offset, folded_key, edges)) return true;
    }
    return false;
}

const std::vector<uint64_t>* ApartIndex::runs(size_t count, size_t before, size_t after) const {
    const std::array<size_t, 3> shape{count, before, after};
    if (const auto it = runs_.find(shape); it != runs_.end()) return &it->second;
    const bool framing = before > 0 || after > 0;
    if (framing && framed_ >= kFramed) return nullptr;
    framed_ += framing;
    std::vector<uint64_t>& table = runs_[shape];
    table.reserve(words_.size());
    // The hash of the last `pieces` pieces (words and what lies between them), rolled on.
    const size_t pieces = 2 * count - 1;
    uint64_t dropped = 1;
    for (size_t p = 0; p < pieces; ++p) dropped *= kBase;
    std::vector<uint64_t> last(pieces, 0);
    // Of each of the last `count` words: where it starts, and the hash of the `before`
    // characters of the stretch before it (kNone where that stretch is shorter).
    constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
    std::vector<uint32_t> starts(count, 0);
    std::vector<uint64_t> befores(count, 0);
    uint64_t h = 0;
    size_t pushed = 0, words = 0;
    std::optional<std::u32string_view> stretch;  // the stretch between words just passed
    // A run that waits for the stretch after it: its hash, that of the end of the stretch
    // before it, and its start.
    std::optional<std::array<uint64_t, 3>> waiting;
    auto push = [&](std::u32string_view piece) {
        const uint64_t x = hash(piece);
        uint64_t& oldest = last[pushed++ % pieces];
        h = h * kBase + x - oldest * dropped;
        oldest = x;
    };
    stretches(
        text_.size(), [&](size_t i) { return folding_.char_kind(text_[i]); },
        [&](size_t start, size_t end, uint8_t kind) {
            const std::u32string_view piece = folded_.substr(start, end - start);
            if (kind == 0) {
                if (waiting && piece.size() >= after) {
                    const auto [run, ahead, first] = *waiting;
                    table.push_back(mixed(framed(run, ahead, hash(piece.substr(0, after)))) << 32 |
                                    first);
                }
                waiting.reset();
                if (words > 0) push(piece);
                stretch = piece;
                return;
            }
            waiting.reset();  // a word of another kind follows at once: no stretch after the run
            uint64_t ahead = 0;
            if (before > 0)
                ahead = stretch && stretch->size() >= before
                            ? hash(stretch->substr(stretch->size() - before))
                            : kNone;
            if (!stretch && words > 0)
                push(piece.substr(0, 0));  // words of two kinds, side by side
            stretch.reset();
            push(piece);
            starts[words % count] = static_cast<uint32_t>(start);
            befores[words++ % count] = ahead;
            if (words < count) return;
            const uint32_t first = starts[words % count];
            if (!framing) {
                table.push_back(mixed(h) << 32 | first);
            } else if (const uint64_t lead = befores[words % count]; lead != kNone) {
                if (after > 0)
                    waiting = std::array<uint64_t, 3>{h, lead, first};
                else
                    table.push_back(mixed(framed(h, lead, 0)) << 32 | first);
            }
        });
    std::sort(table.begin(), table.end());
    return &table;
}

const std::vector<uint64_t>& ApartIndex::marks() const {
    if (marks_) return *marks_;
    std::vector<uint64_t>& marks = marks_.emplace();
    stretches(
        text_.size(), [&](size_t i) { return folding_.char_kind(text_[i]); },
        [&](size_t start, size_t end, uint8_t kind) {
            for (size_t i = start; i < end; ++i)
                if (folded_[i] < kCodePoints && folding_.char_kind(text_[i]) == CaseFolding::kMark)
                    marks.push_back(uint64_t{folded_[i]} << 35 | uint64_t{kind} << 32 | i);
        });
    std::sort(marks.begin(), marks.end());
    return marks;
}

bool ApartIndex::stands_apart_between_words(std::u32string_view folded_key,
                                            CaseFolding::Edges edges) const {
    if (!between_) {
        Between& between = between_.emplace();
        std::unordered_set<std::u32string_view> seen;
        stretches(
            text_.size(), [&](size_t i) { return folding_.char_kind(text_[i]); },
            [&](size_t start, size_t end, uint8_t kind) {
                const std::u32string_view stretch = folded_.substr(start, end - start);
                if (kind != 0 || !seen.insert(stretch).second) return;
                between.spelled.append(stretch);
                between.spelled.push_back(kClosed);
            });
        const std::u32string_view spelled(between.spelled);
        if (spelled.size() <= std::numeric_limits<uint32_t>::max()) {
            for (size_t i = 0; i < spelled.size(); ++i)
                if (spelled[i] != kClosed) between.suffixes.push_back(static_cast<uint32_t>(i));
            std::sort(between.suffixes.begin(), between.suffixes.end(),
                      [&](uint32_t a, uint32_t b) {
                          return spelled.substr(a, kCompared) < spelled.substr(b, kCompared);
                      });
        }
    }
    const std::u32string_view spelled(between_->spelled);
    const std::vector<uint32_t>& suffixes = between_->suffixes;
    if (suffixes.empty() && !spelled.empty()) return scanned(folded_key, edges);
    // Inside a stretch between words, a key without words stands apart wherever it is: the
    // stretch begins with a character that is no mark, after a word, and what follows a key
    // without words never joins it.
    const std::u32string_view wanted = folded_key.substr(0, kCompared);
    const auto from = std::lower_bound(
        suffixes.begin(), suffixes.end(), wanted,
        [&](uint32_t at, std::u32string_view k) { return spelled.substr(at, k.size()) < k; });
    const auto to =
        std::upper_bound(from, suffixes.end(), wanted, [&](std::u32string_view k, uint32_t at) {
            return k < spelled.substr(at, k.size());
        });
    if (folded_key.size() <= kCompared) return from != to;
    for (auto it = from; it != to; ++it, ++compared_)
        if (spelled.substr(*it, folded_key.size()) == folded_key) return true;
    return false;
}

}  // namespace mivo::core
