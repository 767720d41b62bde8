#include "core/text_rewrite.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>

namespace mivo::core {

// ---------------------------------------------------------------------------------------------
// Case folding

CaseFolding::CaseFolding(const CharRules& rules)
    : lower_(rules.lower), is_word_(rules.is_word), is_alpha_(rules.is_alpha), marks_(rules.marks),
      fold_table_(kTableSize), word_table_(kTableSize) {
    if (!lower_ || !is_word_ || !is_alpha_)
        throw std::invalid_argument("CaseFolding needs every rule");
    for (const auto& letters : rules.equivalent_letters) {
        if (letters.empty()) continue;
        char32_t rep = *std::min_element(letters.begin(), letters.end());
        for (char32_t c : letters) representative_.emplace_back(c, rep);
    }
    std::sort(representative_.begin(), representative_.end());
    // Format characters that join or only hint at a break: the soft hyphen, the zero-width
    // non-joiner and joiner, the word joiner. Not every format character: a zero-width space
    // breaks a word.
    for (char32_t c : {U'\u00AD', U'\u200C', U'\u200D', U'\u2060'}) marks_.emplace_back(c, c);
    std::sort(marks_.begin(), marks_.end());
    for (char32_t c = 0; c < kTableSize; ++c) {
        fold_table_[c] = fold_slow(c);
        word_table_[c] = kind_slow(c);
    }
}

char32_t CaseFolding::fold_slow(char32_t c) const {
    char32_t lower = lower_(c);
    auto it = std::lower_bound(representative_.begin(), representative_.end(),
                               std::make_pair(lower, char32_t{0}));
    if (it != representative_.end() && it->first == lower) return it->second;
    return lower;
}

uint8_t CaseFolding::kind_slow(char32_t c) const {
    if (c == U'_') return 3;
    if (is_word_(c)) return is_alpha_(c) ? 1 : 2;
    auto it = std::upper_bound(marks_.begin(), marks_.end(), std::make_pair(c, char32_t{0x10FFFF}));
    return it != marks_.begin() && std::prev(it)->second >= c ? kMark : 0;
}

uint8_t CaseFolding::end_kind(std::u32string_view text) const {
    for (size_t i = text.size(); i > 0; --i) {
        const uint8_t kind = char_kind(text[i - 1]);
        if (kind != kMark) return kind;
    }
    return kMark;
}

bool CaseFolding::joined(std::u32string_view left, std::u32string_view right) const {
    if (right.empty()) return false;
    const uint8_t kind = end_kind(left);
    return kind != kMark && same_word(kind, char_kind(right[0]));
}

CaseFolding::Edges CaseFolding::edges(std::u32string_view key) const {
    if (key.empty()) return {};
    const uint8_t last = end_kind(key);
    return {char_kind(key[0]), last == kMark ? uint8_t{0} : last};
}

bool CaseFolding::stands_apart(std::u32string_view text, size_t start, size_t stop,
                               Edges key) const {
    const uint8_t before = end_kind(text.substr(0, start));
    if (before != kMark && same_word(before, key.first)) return false;
    return stop >= text.size() || !same_word(key.last, char_kind(text[stop]));
}

std::u32string CaseFolding::fold(std::u32string_view s) const {
    std::u32string out(s.size(), U'\0');
    for (size_t i = 0; i < s.size(); ++i) out[i] = fold(s[i]);
    return out;
}

// ---------------------------------------------------------------------------------------------
// The index

namespace {

void append_utf8(std::string& out, std::u32string_view text) {
    for (char32_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
}

// Lone surrogates, which str allows, go through as the three bytes of their code point.
std::u32string from_utf8(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        char32_t c;
        size_t n;
        if (b < 0x80)
            c = b, n = 1;
        else if (b < 0xE0)
            c = b & 0x1F, n = 2;
        else if (b < 0xF0)
            c = b & 0x0F, n = 3;
        else
            c = b & 0x07, n = 4;
        for (size_t k = 1; k < n; ++k)
            c = (c << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
        out.push_back(c);
        i += n;
    }
    return out;
}

std::string to_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    append_utf8(out, text);
    return out;
}

// Room for `more` further elements, growing by a quarter at a time: a large index grows in
// place of doubling, so that its memory stays close to what it holds.
template <class Container> void make_room(Container& c, size_t more) {
    const size_t needed = c.size() + more;
    if (needed <= c.capacity()) return;
    c.reserve(std::max(needed, c.capacity() + c.capacity() / 4 + 16));
}

}  // namespace

int32_t StoreIndex::Trie::child(int32_t node, char32_t c) const {
    if (node == 0) {
        auto it = root.find(c);
        return it == root.end() ? -1 : it->second;
    }
    for (int32_t n = nodes[node].child; n >= 0; n = nodes[n].sibling)
        if (nodes[n].c == c) return n;
    return -1;
}

int32_t StoreIndex::Trie::add_child(int32_t node, char32_t c) {
    const auto next = static_cast<int32_t>(nodes.size());
    Node added;
    added.c = c;
    if (node == 0) {
        root.emplace(c, next);
    } else {
        added.sibling = nodes[node].child;
        nodes[node].child = next;
    }
    make_room(nodes, 1);
    nodes.push_back(added);
    return next;
}

StoreIndex::StoreIndex(std::shared_ptr<const CaseFolding> folding) : folding_(std::move(folding)) {}

void StoreIndex::clear() {
    pool_.clear();
    pool_.shrink_to_fit();
    dead_bytes_ = 0;
    entries_.clear();
    entries_.shrink_to_fit();
    for (Trie& t : tries_) t = Trie{};
    longest_anonymized_ = 0;
    highest_numbers_.clear();
}

uint64_t StoreIndex::highest_number(std::u32string_view folded_stem) const {
    auto found = highest_numbers_.find(std::u32string(folded_stem));
    return found == highest_numbers_.end() ? 0 : found->second;
}

void StoreIndex::note_number(std::u32string_view anonymized) {
    if (anonymized.size() < 4 || anonymized.front() != U'<' || anonymized.back() != U'>') return;
    const size_t underscore = anonymized.rfind(U'_');
    if (underscore == std::u32string_view::npos || underscore == 0) return;
    const std::u32string_view digits =
        anonymized.substr(underscore + 1, anonymized.size() - underscore - 2);
    // Larger numbers are rare enough to be found by the look-ups that a free key makes.
    if (digits.empty() || digits.size() > 18) return;
    uint64_t number = 0;
    for (char32_t c : digits) {
        if (c < U'0' || c > U'9') return;
        number = number * 10 + static_cast<uint64_t>(c - U'0');
    }
    uint64_t& highest = highest_numbers_[folding_->fold(anonymized.substr(1, underscore - 1))];
    highest = std::max(highest, number);
}

void StoreIndex::compact() {
    pool_.shrink_to_fit();
    entries_.shrink_to_fit();
    for (Trie& t : tries_) t.nodes.shrink_to_fit();
}

size_t StoreIndex::memory() const {
    size_t bytes = sizeof(*this) + pool_.capacity() + entries_.capacity() * sizeof(Entry);
    for (const auto& [stem, number] : highest_numbers_)
        bytes += stem.capacity() * sizeof(char32_t) + sizeof(number) + 4 * sizeof(void*);
    for (const Trie& t : tries_) {
        bytes += t.nodes.capacity() * sizeof(Node);
        // Buckets and one allocation per element.
        bytes += t.root.bucket_count() * sizeof(void*) +
                 t.root.size() * (sizeof(std::pair<char32_t, int32_t>) + 2 * sizeof(void*));
    }
    return bytes;
}

std::u32string StoreIndex::key(Direction d, const Entry& e) const {
    const std::string_view pool(pool_);
    return d == Direction::Anonymize ? from_utf8(pool.substr(e.original_at, e.original_bytes))
                                     : from_utf8(pool.substr(e.anonymized_at, e.anonymized_bytes));
}

std::string_view StoreIndex::original_bytes(const Entry& e) const {
    return std::string_view(pool_).substr(e.original_at, e.original_bytes);
}

std::u32string StoreIndex::replacement(Direction d, const Entry& e) const {
    const std::string_view pool(pool_);
    if (d == Direction::Deanonymize) return from_utf8(pool.substr(e.original_at, e.original_bytes));
    const Entry& from = entries_[static_cast<size_t>(e.value_from)];
    return from_utf8(pool.substr(from.anonymized_at, from.anonymized_bytes));
}

bool StoreIndex::before(Direction d, int32_t a, int32_t b) const {
    const Entry& x = entries_[static_cast<size_t>(a)];
    const Entry& y = entries_[static_cast<size_t>(b)];
    // Longest key first, so that a key holding another (a fake company name that ends with
    // another one's " Tbk") is not broken by it; then the store's order.
    if (d == Direction::Anonymize && x.original_length != y.original_length)
        return x.original_length > y.original_length;
    if (d == Direction::Deanonymize && x.anonymized_length != y.anonymized_length)
        return x.anonymized_length > y.anonymized_length;
    if (x.type != y.type) return x.type < y.type;
    if (x.seq != y.seq) return x.seq < y.seq;
    return a < b;
}

int32_t StoreIndex::find(const Trie& trie, std::u32string_view text) const {
    if (text.empty()) return -1;
    int32_t node = 0;
    for (char32_t c : text) {
        node = trie.child(node, folding_->fold(c));
        if (node < 0) return -1;
    }
    return node;
}

void StoreIndex::link(Direction d, int32_t id) {
    Trie& trie = tries_[static_cast<int>(d)];
    const std::u32string k = key(d, entries_[static_cast<size_t>(id)]);
    int32_t node = 0;
    for (char32_t c : k) {
        const char32_t folded = folding_->fold(c);
        int32_t next = trie.child(node, folded);
        node = next >= 0 ? next : trie.add_child(node, folded);
    }
    const int di = static_cast<int>(d);
    int32_t* at = &trie.nodes[static_cast<size_t>(node)].head;
    while (*at >= 0 && before(d, *at, id)) at = &entries_[static_cast<size_t>(*at)].next[di];
    entries_[static_cast<size_t>(id)].next[di] = *at;
    *at = id;
}

void StoreIndex::add(uint32_t type, uint32_t seq, std::u32string_view anonymized,
                     std::u32string_view original) {
    add_entry(type, seq, anonymized, original, true);
}

void StoreIndex::add_for_anonymizing(uint32_t type, uint32_t seq, std::u32string_view anonymized,
                                     std::u32string_view original) {
    add_entry(type, seq, anonymized, original, false);
}

void StoreIndex::add_entry(uint32_t type, uint32_t seq, std::u32string_view anonymized,
                           std::u32string_view original, bool deanonymizing) {
    const auto id = static_cast<int32_t>(entries_.size());
    Entry e{};
    e.type = type;
    e.seq = seq;
    const std::string anonymized_utf8 = to_utf8(anonymized), original_utf8 = to_utf8(original);
    make_room(pool_, anonymized_utf8.size() + original_utf8.size());
    e.anonymized_at = static_cast<uint32_t>(pool_.size());
    e.anonymized_bytes = static_cast<uint32_t>(anonymized_utf8.size());
    e.anonymized_length = static_cast<uint32_t>(anonymized.size());
    longest_anonymized_ = std::max(longest_anonymized_, anonymized.size());
    note_number(anonymized);
    pool_.append(anonymized_utf8);
    e.original_at = static_cast<uint32_t>(pool_.size());
    e.original_bytes = static_cast<uint32_t>(original_utf8.size());
    e.original_length = static_cast<uint32_t>(original.size());
    pool_.append(original_utf8);
    e.value_from = id;
    for (auto d : {Direction::Anonymize, Direction::Deanonymize}) {
        const std::u32string_view k = d == Direction::Anonymize ? original : anonymized;
        e.edges[static_cast<int>(d)] = folding_->edges(k);
    }
    make_room(entries_, 1);
    entries_.push_back(e);
    if (deanonymizing && !anonymized.empty()) link(Direction::Deanonymize, id);
    if (original.empty()) return;
    // One original of a type stands, for anonymizing, at the place of its first entry with the
    // anonymized value of its last, as the inverted view reads.
    const int32_t node = find(tries_[0], original);
    if (node >= 0) {
        for (int32_t n = tries_[0].nodes[static_cast<size_t>(node)].head; n >= 0;
             n = entries_[static_cast<size_t>(n)].next[0]) {
            Entry& other = entries_[static_cast<size_t>(n)];
            if (other.type == type && original_bytes(other) == original_utf8) {
                other.value_from = id;
                return;
            }
        }
    }
    link(Direction::Anonymize, id);
}

int32_t* StoreIndex::first_holding(int32_t node, uint32_t type, std::string_view original) {
    int32_t* at = &tries_[0].nodes[static_cast<size_t>(node)].head;
    while (*at >= 0) {
        const Entry& e = entries_[static_cast<size_t>(*at)];
        if (e.type == type && original_bytes(e) == original) break;
        at = &entries_[static_cast<size_t>(*at)].next[0];
    }
    return at;
}

void StoreIndex::set_original(Entry& e, std::u32string_view original) {
    const std::string utf8 = to_utf8(original);
    dead_bytes_ += e.original_bytes;
    make_room(pool_, utf8.size());
    e.original_at = static_cast<uint32_t>(pool_.size());
    e.original_bytes = static_cast<uint32_t>(utf8.size());
    e.original_length = static_cast<uint32_t>(original.size());
    pool_.append(utf8);
    e.edges[0] = folding_->edges(original);
}

// Keys written over leave their old originals behind in the pool: once they make up half of it,
// a copy of the live texts takes its place, so that a session that keeps writing over one key
// holds what the store holds.
void StoreIndex::compact_pool() {
    std::string live;
    live.reserve(pool_.size() - dead_bytes_);
    for (Entry& e : entries_) {
        const auto anonymized_at = static_cast<uint32_t>(live.size());
        live.append(pool_, e.anonymized_at, e.anonymized_bytes);
        e.anonymized_at = anonymized_at;
        const auto original_at = static_cast<uint32_t>(live.size());
        live.append(pool_, e.original_at, e.original_bytes);
        e.original_at = original_at;
    }
    pool_.swap(live);
    dead_bytes_ = 0;
}

bool StoreIndex::replace_original(uint32_t type, std::u32string_view anonymized,
                                  std::u32string_view old_original, std::u32string_view original) {
    const int32_t old_node = find(tries_[0], old_original);
    if (old_node < 0) return false;
    int32_t* slot = first_holding(old_node, type, to_utf8(old_original));
    const int32_t id = *slot;
    if (id < 0) return false;
    Entry& e = entries_[static_cast<size_t>(id)];
    // Only the type's one entry for the old original (first and last at once), under this very
    // key, and a new original that no other entry of the type holds: the usual case, where
    // nothing but this entry changes.
    const std::string_view pool(pool_);
    if (e.value_from != id ||
        pool.substr(e.anonymized_at, e.anonymized_bytes) != to_utf8(anonymized))
        return false;
    const int32_t node = find(tries_[0], original);
    if (node >= 0 && *first_holding(node, type, to_utf8(original)) >= 0) return false;
    *slot = e.next[0];
    e.next[0] = -1;
    set_original(e, original);
    if (!original.empty()) link(Direction::Anonymize, id);
    if (dead_bytes_ > 4096 && 2 * dead_bytes_ > pool_.size()) compact_pool();
    return true;
}

bool StoreIndex::holds_original(uint32_t type, std::u32string_view original) const {
    const int32_t node = find(tries_[0], original);
    if (node < 0) return false;
    const std::string wanted = to_utf8(original);
    for (int32_t n = tries_[0].nodes[static_cast<size_t>(node)].head; n >= 0;
         n = entries_[static_cast<size_t>(n)].next[0]) {
        const Entry& e = entries_[static_cast<size_t>(n)];
        if (e.type == type && original_bytes(e) == wanted) return true;
    }
    return false;
}

bool StoreIndex::anonymized_in_use(std::u32string_view anonymized) const {
    const int32_t node = find(tries_[1], anonymized);
    return node >= 0 && tries_[1].nodes[static_cast<size_t>(node)].head >= 0;
}

std::optional<std::u32string> StoreIndex::value_for(std::u32string_view original) const {
    const int32_t node = find(tries_[0], original);
    if (node < 0) return std::nullopt;
    const int32_t head = tries_[0].nodes[static_cast<size_t>(node)].head;
    if (head < 0) return std::nullopt;
    return replacement(Direction::Anonymize, entries_[static_cast<size_t>(head)]);
}

// ---------------------------------------------------------------------------------------------
// Settling the matches

namespace {

// The replaced spans of the text, keyed by start: a table entry's (`table` 0 for the index, 1
// for the overlay) or a forced replacement's (`table` -1, `source` its index).
struct Region {
    size_t end;
    int8_t table;
    int32_t source;
};
using Regions = std::map<size_t, Region>;

// The region holding position `pos`, if any.
Regions::const_iterator region_at(const Regions& regions, size_t pos) {
    auto it = regions.upper_bound(pos);
    if (it == regions.begin()) return regions.end();
    --it;
    return it->second.end > pos ? it : regions.end();
}

bool is_free(const Regions& regions, size_t start, size_t end) {
    auto it = regions.upper_bound(start);
    if (it != regions.end() && it->first < end) return false;
    if (it == regions.begin()) return true;
    return std::prev(it)->second.end <= start;
}

bool is_covered(const Regions& regions, size_t start, size_t end) {
    for (size_t pos = start; pos < end;) {
        auto it = region_at(regions, pos);
        if (it == regions.end()) return false;
        pos = it->second.end;
    }
    return true;
}

int64_t value_key(int8_t table, int32_t entry) {
    return (static_cast<int64_t>(table) << 32) | static_cast<uint32_t>(entry);
}

}  // namespace

std::vector<PlannedRegion> StoreIndex::plan(Direction direction, std::u32string_view text,
                                            std::vector<ForcedReplacement>& forced,
                                            const StoreIndex* overlay) const {
    const CaseFolding& f = *folding_;
    const int di = static_cast<int>(direction);
    const StoreIndex* tables[2] = {this, overlay};
    const int8_t table_count = overlay ? 2 : 1;

    // Forced spans, inside the text and not overlapping each other; a span inside another
    // (a finding the engine merged into a longer one) gives way to it. Pinned spans are laid
    // first, and the others are cut around them: to their part before a pinned span, else
    // their part after it.
    std::stable_sort(forced.begin(), forced.end(),
                     [](const ForcedReplacement& a, const ForcedReplacement& b) {
                         return a.start != b.start ? a.start < b.start : a.end > b.end;
                     });
    {
        std::vector<ForcedReplacement> pinned_spans, kept;
        size_t reach = 0;
        for (auto& r : forced) {
            if (!r.pinned) continue;
            r.end = std::min(r.end, text.size());
            r.start = std::max(r.start, reach);
            if (r.start >= r.end) continue;
            reach = r.end;
            pinned_spans.push_back(std::move(r));
        }
        reach = 0;
        for (auto& r : forced) {
            if (r.pinned) continue;
            r.end = std::min(r.end, text.size());
            r.start = std::max(r.start, reach);
            for (const auto& p : pinned_spans) {
                if (p.end <= r.start) continue;
                if (p.start >= r.end) break;
                if (p.start > r.start) {
                    r.end = p.start;
                    break;
                }
                r.start = p.end;
            }
            if (r.start >= r.end) continue;
            reach = r.end;
            kept.push_back(std::move(r));
        }
        forced.clear();
        std::merge(std::make_move_iterator(pinned_spans.begin()),
                   std::make_move_iterator(pinned_spans.end()),
                   std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()),
                   std::back_inserter(forced),
                   [](const ForcedReplacement& a, const ForcedReplacement& b) {
                       return a.start < b.start;
                   });
    }

    // Every place where a key matches, ignoring case: a walk down each trie from each position
    // that can start one. Anonymizing needs a non-word character before a match: a key that
    // begins with a word character can only have one from the original text or from the end of
    // a forced span, since any other match that ends there must itself be followed by a
    // non-word character.
    std::vector<std::pair<int32_t, size_t>> found[2];  // per table, (node, start)
    {
        std::vector<size_t> forced_ends;
        for (const auto& r : forced) forced_ends.push_back(r.end);
        size_t next_end = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            if (direction == Direction::Anonymize && i > 0 && f.is_word(text[i - 1]) &&
                f.is_word(text[i])) {
                while (next_end < forced_ends.size() && forced_ends[next_end] < i) ++next_end;
                if (next_end == forced_ends.size() || forced_ends[next_end] != i) continue;
            }
            for (int8_t t = 0; t < table_count; ++t) {
                const Trie& trie = tables[t]->tries_[di];
                int32_t node = 0;
                for (size_t j = i; j < text.size(); ++j) {
                    node = trie.child(node, f.fold(text[j]));
                    if (node < 0) break;
                    if (trie.nodes[static_cast<size_t>(node)].head >= 0)
                        found[t].emplace_back(node, i);
                }
            }
        }
    }

    // Entries with occurrences, in priority order over both tables (the overlay's entries
    // number their types and places as the index would hold them), each with its occurrences.
    struct Pass {
        int8_t table;
        int32_t entry;
        size_t from, to;
    };
    std::vector<Pass> passes;
    for (int8_t t = 0; t < table_count; ++t) {
        auto& hits = found[t];
        std::sort(hits.begin(), hits.end());
        const StoreIndex& index = *tables[t];
        for (size_t i = 0; i < hits.size();) {
            size_t j = i;
            while (j < hits.size() && hits[j].first == hits[i].first) ++j;
            for (int32_t e = index.tries_[di].nodes[static_cast<size_t>(hits[i].first)].head;
                 e >= 0; e = index.entries_[static_cast<size_t>(e)].next[di])
                passes.push_back({t, e, i, j});
            i = j;
        }
    }
    auto entry_of = [&](int8_t t, int32_t e) -> const Entry& {
        return tables[t]->entries_[static_cast<size_t>(e)];
    };
    auto length_of = [&](const Entry& e) {
        return direction == Direction::Anonymize ? e.original_length : e.anonymized_length;
    };
    std::sort(passes.begin(), passes.end(), [&](const Pass& a, const Pass& b) {
        if (a.table == b.table) return tables[a.table]->before(direction, a.entry, b.entry);
        const Entry& x = entry_of(a.table, a.entry);
        const Entry& y = entry_of(b.table, b.entry);
        if (length_of(x) != length_of(y)) return length_of(x) > length_of(y);
        if (x.type != y.type) return x.type < y.type;
        if (x.seq != y.seq) return x.seq < y.seq;
        return a.table < b.table;
    });

    // The replacements of the entries that may match, decoded once.
    std::unordered_map<int64_t, std::u32string> values;
    for (const Pass& pass : passes)
        values.try_emplace(
            value_key(pass.table, pass.entry),
            tables[pass.table]->replacement(direction, entry_of(pass.table, pass.entry)));
    auto value_of = [&](const Region& r) -> std::u32string_view {
        return r.table >= 0
                   ? std::u32string_view(values.at(value_key(r.table, r.source)))
                   : std::u32string_view(forced[static_cast<size_t>(r.source)].replacement);
    };
    // What stands beside a span once the claimed regions are replaced: the kind of the word
    // that ends before it (0: none), and the character after it.
    auto kind_before = [&](const Regions& regions, size_t pos) -> uint8_t {
        while (pos > 0) {
            auto it = region_at(regions, pos - 1);
            uint8_t kind;
            if (it == regions.end()) {
                kind = f.char_kind(text[--pos]);
            } else {
                kind = f.end_kind(value_of(it->second));
                pos = it->first;
            }
            if (kind != CaseFolding::kMark) return kind;
        }
        return 0;
    };
    auto char_after = [&](const Regions& regions, size_t pos) -> std::optional<char32_t> {
        while (pos < text.size()) {
            auto it = region_at(regions, pos);
            if (it == regions.end()) return text[pos];
            const std::u32string_view v = value_of(it->second);
            if (!v.empty()) return v.front();
            pos = it->second.end;
        }
        return std::nullopt;
    };
    // Whether a match stands apart from the words beside it. Anonymizing wants a whole word:
    // no word character on either side. Deanonymizing judges a match by the characters of its
    // input, where the anonymizer put the values: a value restored beside another must not
    // hide it, and two keys that touch each other are one word of the caller's ("maxed" is not
    // "Max" and "Ed"), which the anonymizer never writes with two of its values.
    auto stands_apart = [&](const Regions& regions, size_t start, size_t end,
                            CaseFolding::Edges key) {
        if (direction == Direction::Deanonymize) return f.stands_apart(text, start, end, key);
        if (kind_before(regions, start) != 0) return false;
        const std::optional<char32_t> next = char_after(regions, end);
        if (!next) return true;
        const uint8_t kind = f.char_kind(*next);
        return kind == CaseFolding::kMark ? key.last == 0 : kind == 0;
    };

    Regions regions;
    std::vector<bool> pinned(forced.size(), false);
    for (size_t k = 0; k < forced.size(); ++k) pinned[k] = forced[k].pinned;
    std::vector<size_t> accepted;
    for (;;) {
        regions.clear();
        for (size_t k = 0; k < forced.size(); ++k)
            if (pinned[k])
                regions.emplace(forced[k].start,
                                Region{forced[k].end, -1, static_cast<int32_t>(k)});

        for (const Pass& pass : passes) {
            const Entry& e = entry_of(pass.table, pass.entry);
            const size_t length = length_of(e);
            // One entry's matches are judged on the text as the entries before it left it,
            // so they are all chosen before any of them is applied.
            accepted.clear();
            size_t reach = 0;
            for (size_t o = pass.from; o < pass.to; ++o) {
                const size_t start = found[pass.table][o].second;
                const size_t end = start + length;
                if (start < reach || !is_free(regions, start, end)) continue;
                if (!stands_apart(regions, start, end, e.edges[di])) continue;
                accepted.push_back(start);
                reach = end;
            }
            for (size_t start : accepted)
                regions.emplace(start, Region{start + length, pass.table, pass.entry});
        }

        bool pinned_more = false;
        for (size_t k = 0; k < forced.size(); ++k) {
            if (pinned[k] || is_covered(regions, forced[k].start, forced[k].end)) continue;
            pinned[k] = true;
            pinned_more = true;
        }
        if (!pinned_more) break;
    }

    std::vector<PlannedRegion> planned;
    planned.reserve(regions.size());
    for (const auto& [start, region] : regions)
        planned.push_back(
            {start, region.end, region.table, region.source, std::u32string(value_of(region))});
    return planned;
}

std::u32string StoreIndex::rewrite(Direction direction, std::u32string_view text,
                                   std::vector<ForcedReplacement> forced) const {
    std::u32string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (const PlannedRegion& region : plan(direction, text, forced)) {
        out.append(text.substr(pos, region.start - pos));
        out.append(region.value);
        pos = region.end;
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace mivo::core
