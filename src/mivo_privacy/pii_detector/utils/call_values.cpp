#include "mivo_privacy/pii_detector/utils/call_values.hpp"

#include <algorithm>

namespace mivo::modules::rewrite {

using core::StoreIndex;

namespace {

// After items got new values, the engine's output and the items' places in it, as the engine
// would have made them with those values, so that the output still accounts for every item
// (else the pairing of findings with items falls back to a search). `items` are in output
// order, `before` their values as the engine made them. A result that did not account for its
// items to begin with is left as it is.
void restate_engine_output(py::handle engine_result, const py::list& items,
                           const std::vector<py::object>& before) {
    py::object output = py::getattr(engine_result, "text", py::none());
    if (!PyUnicode_Check(output.ptr())) return;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(output.ptr());
    py::list pieces;
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> places;
    Py_ssize_t pos = 0, shift = 0;
    for (size_t k = 0; k < before.size(); ++k) {
        py::object item = items[k];
        py::object start_value = py::getattr(item, "start", py::none()),
                   end_value = py::getattr(item, "end", py::none()),
                   value = py::getattr(item, "text", py::none());
        if (!PyLong_Check(start_value.ptr()) || !PyLong_Check(end_value.ptr()) ||
            !PyUnicode_Check(value.ptr()) || !PyUnicode_Check(before[k].ptr()))
            return;
        const auto start = start_value.cast<Py_ssize_t>(), end = end_value.cast<Py_ssize_t>();
        if (start < pos || end < start || end > length) return;
        py::object was =
            py::reinterpret_steal<py::object>(PyUnicode_Substring(output.ptr(), start, end));
        if (!was) throw py::error_already_set();
        if (!was.equal(before[k])) return;
        pieces.append(
            py::reinterpret_steal<py::object>(PyUnicode_Substring(output.ptr(), pos, start)));
        pieces.append(value);
        const Py_ssize_t placed = start + shift, size = PyUnicode_GET_LENGTH(value.ptr());
        places.emplace_back(placed, placed + size);
        shift += size - (end - start);
        pos = end;
    }
    pieces.append(
        py::reinterpret_steal<py::object>(PyUnicode_Substring(output.ptr(), pos, length)));
    for (size_t k = 0; k < places.size(); ++k) {
        items[k].attr("start") = py::int_(places[k].first);
        items[k].attr("end") = py::int_(places[k].second);
    }
    engine_result.attr("text") = py::str("").attr("join")(pieces);
}

}  // namespace

void CallValues::settle(py::handle merged, py::handle engine_result) {
    if (!pair_items(merged, engine_result)) return;
    try {
        owner_ = owners();
        repeats_.assign(pairs_, {});
        for (size_t k = 0; k < pairs_; ++k)
            if (owner_[k] >= 0 && owner_[k] != static_cast<Py_ssize_t>(k))
                repeats_[static_cast<size_t>(owner_[k])].push_back(k);
        bool changed = false;
        for (size_t k = 0; k < pairs_; ++k) changed |= settle_item(k);
        changed |= settle_crossings();
        if (changed) restate_engine_output(engine_result, replaced_, before_);
    } catch (...) {
        for (size_t k = 0; k < before_.size(); ++k) replaced_[k].attr("text") = before_[k];
        throw;
    }
}

std::vector<GluedRun> CallValues::glued_held_runs() const {
    // Pieces merge into runs where they share text or pairs.
    std::vector<Piece> pieces;
    for (size_t k = 0; k < pairs_; ++k) {
        // Marks right after a held value go on with its word: they join its run, also a run
        // of that place alone.
        const Py_ssize_t end = held_marks_end(k);
        if (end > at_span_[k].second) pieces.push_back({at_span_[k].first, end, k, k});
        if (k + 1 < pairs_ && held_touch(k, k + 1, end))
            pieces.push_back({at_span_[k].first, at_span_[k + 1].second, k, k + 1});
    }
    held_crossings(pieces);
    std::sort(pieces.begin(), pieces.end(),
              [](const Piece& a, const Piece& b) { return a.start < b.start; });
    std::vector<GluedRun> runs;
    std::unordered_set<std::u32string> used;
    for (size_t i = 0; i < pieces.size();) {
        Piece run = pieces[i];
        for (++i; i < pieces.size() && (pieces[i].start < run.end || pieces[i].first <= run.last);
             ++i) {
            run.end = std::max(run.end, pieces[i].end);
            run.last = std::max(run.last, pieces[i].last);
        }
        py::object entity_type = py::getattr(replaced_[run.first], "entity_type", py::none());
        // A run an earlier call stored keeps its value: looking for a free key again would
        // cost the size of the store at every call.
        const std::u32string_view original(input_.data() + run.start,
                                           static_cast<size_t>(run.end - run.start));
        auto held = held_ ? held_->value_for(original) : std::nullopt;
        if (!held && used.empty())
            for (const std::u32string& value : current_) used.insert(folding_.fold(value));
        runs.push_back({run.start, run.end, entity_type,
                        held ? py::object(to_str(*held)) : free_key(entity_type, used)});
    }
    return runs;
}

void CallValues::held_crossings(std::vector<Piece>& pieces) const {
    if (!held_ || held_->size() == 0) return;
    std::u32string out;
    std::vector<std::pair<size_t, size_t>> regions;
    if (!standing_output(out, regions) || regions.empty()) return;
    // The place in the text of a character of the output that lies between the values.
    auto input_at = [&](size_t x) {
        auto after = std::upper_bound(regions.begin(), regions.end(), x,
                                      [](size_t at, const auto& r) { return at < r.second; });
        if (after == regions.begin()) return static_cast<Py_ssize_t>(x);
        const auto r = static_cast<size_t>(after - regions.begin()) - 1;
        return at_span_[r].second + static_cast<Py_ssize_t>(x - regions[r].second);
    };
    for (const auto& [start, end] : held_->crossing_words(out, regions)) {
        // The values the occurrence overlaps, and those it holds.
        auto it = std::upper_bound(regions.begin(), regions.end(), std::make_pair(start, SIZE_MAX));
        if (it != regions.begin()) --it;
        std::optional<size_t> first, last;
        for (; it != regions.end() && it->first < end; ++it) {
            const bool overlaps = it->first == it->second ? it->first > start : it->second > start;
            if (!overlaps) continue;
            const auto r = static_cast<size_t>(it - regions.begin());
            if (!first) first = r;
            last = r;
        }
        if (!first) continue;
        const Py_ssize_t from =
            start >= regions[*first].first ? at_span_[*first].first : input_at(start);
        const Py_ssize_t to =
            end <= regions[*last].second ? at_span_[*last].second : input_at(end - 1) + 1;
        pieces.push_back({from, to, *first, *last});
    }
}

py::object CallValues::free_key(py::handle entity_type,
                                std::unordered_set<std::u32string>& used) const {
    py::str stem(entity_type);
    for (size_t n = 1;; ++n) {
        py::str key = py::str("<{}_{}>").format(stem, n);
        const std::u32string k = code_points(key);
        if (used.count(folding_.fold(k)) || (held_ && held_->anonymized_in_use(k)) ||
            occurs_in(rules_, k))
            continue;
        used.insert(folding_.fold(k));
        return std::move(key);
    }
}

bool CallValues::held_touch(size_t k, size_t next, Py_ssize_t end) const {
    if (owner_[k] >= 0 || owner_[next] >= 0 || end != at_span_[next].first) return false;
    return folding_.joined(held_values_[k], held_values_[next]);
}

Py_ssize_t CallValues::held_marks_end(size_t k) const {
    const Py_ssize_t end = at_span_[k].second;
    const auto stop = std::min(k + 1 < pairs_ ? at_span_[k + 1].first : Py_ssize_t{PY_SSIZE_T_MAX},
                               static_cast<Py_ssize_t>(input_.size()));
    if (owner_[k] >= 0 || end < 0 || end >= stop ||
        !folding_.joined(held_values_[k], input_.substr(static_cast<size_t>(end), 1)))
        return end;
    Py_ssize_t e = end;
    while (e < stop &&
           folding_.char_kind(input_[static_cast<size_t>(e)]) == core::CaseFolding::kMark)
        ++e;
    return e;
}

bool CallValues::pair_items(py::handle merged, py::handle engine_result) {
    py::object items = py::getattr(engine_result, "items", py::none());
    if (!PyList_Check(merged.ptr()) || !PyList_Check(items.ptr())) return false;
    py::object by_start = py::module_::import("operator").attr("attrgetter")("start");
    merged.attr("sort")("key"_a = by_start);
    items.attr("sort")("key"_a = by_start);
    auto spans =
        replaced_spans(text_, merged, items, py::getattr(engine_result, "text", py::none()));
    py::list findings = snapshot(merged);
    replaced_ = snapshot(items);
    for (py::handle item : replaced_) before_.push_back(py::getattr(item, "text", py::none()));
    pairs_ = spans ? spans->size() : std::min(py::len(findings), py::len(replaced_));
    for (size_t k = 0; k < pairs_; ++k)
        current_.push_back(PyUnicode_Check(before_[k].ptr()) ? code_points(before_[k])
                                                             : std::u32string());
    at_span_.resize(pairs_);
    for (size_t k = 0; k < pairs_; ++k) {
        at_span_[k] = spans ? (*spans)[k]
                            : std::make_pair(findings[k].attr("start").cast<Py_ssize_t>(),
                                             findings[k].attr("end").cast<Py_ssize_t>());
        py::object start = py::int_(at_span_[k].first), end = py::int_(at_span_[k].second);
        py::object slice =
            py::reinterpret_steal<py::object>(PySlice_New(start.ptr(), end.ptr(), nullptr));
        originals_.push_back(py::reinterpret_borrow<py::object>(text_)[slice]);
        lowers_.push_back(folded(originals_.back()));
        // An original the store holds keeps its value whatever is drawn here.
        auto held = held_ ? held_->value_for(code_points(originals_.back())) : std::nullopt;
        held_original_.push_back(held.has_value());
        held_values_.push_back(held ? std::move(*held) : std::u32string());
    }
    return true;
}

py::object CallValues::placeholder(size_t k) const {
    return placeholder_of(py::getattr(replaced_[k], "entity_type", py::none()));
}

bool CallValues::settle_item(size_t k) {
    py::object item = replaced_[k];
    py::object value = py::getattr(item, "text", py::none());
    if (!PyUnicode_Check(value.ptr()) || PyUnicode_GET_LENGTH(value.ptr()) == 0) return false;
    if (is_bracketed(value)) return false;  // numbered by the mapping, and never glued
    py::object entity_type = py::getattr(item, "entity_type", py::none());
    py::tuple at = py::make_tuple(entity_type, value);
    const bool shared = distinct_ && first_original_.contains(at) &&
                        !py::object(first_original_[at]).equal(lowers_[k]);
    if (!shared && usable(value, k)) {
        if (!first_original_.contains(at)) first_original_[at] = lowers_[k];
        choose(value, k);
        return false;
    }
    draw_again(k);
    return true;
}

bool CallValues::usable(py::handle value, size_t k) const {
    if (held_original_[k]) return !glued(value, k);
    // The value also stands wherever the original comes back in the call, also beside
    // itself (one original found twice side by side, under two entity types).
    const std::u32string v = code_points(value);
    for (size_t m : repeats_[k])
        if (glued(value, m, &v)) return false;
    return !glued(value, k, &v) && !crossing(value, k) && !(held_ && held_->made_of_values(v)) &&
           !(distinct_ && taken(value, k));
}

bool CallValues::taken(py::handle value, size_t k) const {
    const std::u32string v = code_points(value);
    if (held_ && held_->anonymized_in_use(v)) return true;
    auto other = chosen_.find(folding_.fold(v));
    if (other != chosen_.end() && !other->second.equal(lowers_[k])) return true;
    return occurs_in(rules_, v);
}

void CallValues::choose(py::handle value, size_t k) {
    if (!held_original_[k]) chosen_.emplace(folding_.fold(code_points(value)), lowers_[k]);
}

void CallValues::draw_again(size_t k) {
    py::object item = replaced_[k];
    py::object entity_type = py::getattr(item, "entity_type", py::none());
    py::object current = py::getattr(item, "text", py::none());
    py::object fresh = py::none();
    for (int tries = 0; tries < 8 && fresh.is_none(); ++tries) {
        py::object drawn = draw_(entity_type, originals_[k]);
        if (!PyUnicode_Check(drawn.ptr()) || PyUnicode_GET_LENGTH(drawn.ptr()) == 0) break;
        if (drawn.equal(current)) continue;
        if (!(distinct_ && first_original_.contains(py::make_tuple(entity_type, drawn))) &&
            usable(drawn, k))
            fresh = drawn;
    }
    if (fresh.is_none()) fresh = placeholder(k);
    set_value(k, fresh);
    py::tuple again = py::make_tuple(entity_type, fresh);
    if (!first_original_.contains(again)) first_original_[again] = lowers_[k];
    if (!is_bracketed(fresh)) choose(fresh, k);
}

std::vector<Py_ssize_t> CallValues::owners() const {
    std::vector<Py_ssize_t> owner(pairs_, -1);
    py::dict first;  // case-folded original -> its first pair
    for (size_t k = 0; k < pairs_; ++k) {
        if (held_original_[k]) continue;
        if (!first.contains(lowers_[k])) first[lowers_[k]] = py::int_(k);
        owner[k] = py::object(first[lowers_[k]]).cast<Py_ssize_t>();
    }
    return owner;
}

bool CallValues::settle_crossings() {
    bool changed = false;
    const std::vector<Py_ssize_t>& owner = owner_;
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        std::u32string out;
        std::vector<std::pair<size_t, size_t>> regions;
        if (!standing_output(out, regions)) return changed;
        StoreIndex own(regex_case_folding());
        std::unordered_set<std::u32string> in_own;
        for (size_t k = 0; k < pairs_; ++k) {
            const std::u32string& value = standing(k);
            // Placeholders are numbered by the mapping and cannot be spelled across a
            // border; each value enters the index once.
            const bool bracketed =
                value.size() >= 2 && value.front() == U'<' && value.back() == U'>';
            if (owner[k] == static_cast<Py_ssize_t>(k) && !value.empty() && !bracketed &&
                in_own.insert(folding_.fold(value)).second)
                own.add(0, static_cast<uint32_t>(k), value, U"");
        }
        std::vector<size_t> hits;
        if (own.size()) hits = own.crossed(out, regions);
        if (held_ && held_->size()) {
            auto more = held_->crossed(out, regions);
            hits.insert(hits.end(), more.begin(), more.end());
        }
        std::vector<bool> drawn(pairs_, false);
        bool again = false;
        for (size_t r : hits) {
            const Py_ssize_t o = owner[r];
            if (o < 0 || drawn[static_cast<size_t>(o)]) continue;
            py::object value = py::getattr(replaced_[static_cast<size_t>(o)], "text", py::none());
            if (!PyUnicode_Check(value.ptr()) || PyUnicode_GET_LENGTH(value.ptr()) == 0 ||
                is_bracketed(value))
                continue;
            drawn[static_cast<size_t>(o)] = true;
            if (round + 1 < kRounds) {
                draw_again(static_cast<size_t>(o));
            } else {
                // Out of rounds: the placeholder, which no border can spell.
                set_value(static_cast<size_t>(o), placeholder(static_cast<size_t>(o)));
            }
            again = changed = true;
        }
        if (!again) break;
    }
    return changed;
}

bool CallValues::standing_output(std::u32string& out,
                                 std::vector<std::pair<size_t, size_t>>& regions) const {
    Py_ssize_t pos = 0;
    const auto size = static_cast<Py_ssize_t>(input_.size());
    for (size_t k = 0; k < pairs_; ++k) {
        const auto [start, end] = at_span_[k];
        if (start < pos || end < start || end > size) return false;
        const std::u32string& value = standing(k);
        out.append(input_, static_cast<size_t>(pos), static_cast<size_t>(start - pos));
        regions.emplace_back(out.size(), out.size() + value.size());
        out.append(value);
        pos = end;
    }
    out.append(input_, static_cast<size_t>(pos), std::u32string::npos);
    return true;
}

void CallValues::set_value(size_t k, py::handle value) {
    replaced_[k].attr("text") = value;
    current_[k] = PyUnicode_Check(value.ptr()) ? code_points(value) : std::u32string();
}

const std::u32string& CallValues::standing(size_t j, const Judged* judged) const {
    if (owner_[j] < 0) return held_values_[j];
    const auto owner = static_cast<size_t>(owner_[j]);
    return judged && judged->owner == owner ? *judged->value : current_[owner];
}

std::u32string CallValues::context(size_t k, bool left, size_t reach, const Judged* judged) const {
    std::u32string out;  // on the left, collected backwards
    const auto size = static_cast<Py_ssize_t>(input_.size());
    Py_ssize_t pos = std::clamp(left ? at_span_[k].first : at_span_[k].second, Py_ssize_t{0}, size);
    for (size_t j = k; out.size() < reach;) {
        bool more = left ? j > 0 : j + 1 < pairs_;
        const size_t next = left ? j - 1 : j + 1;
        Py_ssize_t stop = left ? 0 : size;
        if (more) {
            const Py_ssize_t edge = left ? at_span_[next].second : at_span_[next].first;
            // A neighbour that overlaps this span is not beside it: the text is.
            more = left ? edge <= pos : edge >= pos;
            if (more) stop = edge;
        }
        for (; out.size() < reach && (left ? pos > stop : pos < stop); left ? --pos : ++pos)
            out.push_back(input_[static_cast<size_t>(left ? pos - 1 : pos)]);
        if (out.size() >= reach || !more) break;
        const std::u32string& v = standing(next, judged);
        if (left)
            out.append(v.rbegin(), v.rend());
        else
            out.append(v);
        pos = std::clamp(left ? at_span_[next].first : at_span_[next].second, Py_ssize_t{0}, size);
        j = next;
    }
    if (left) std::reverse(out.begin(), out.end());
    return out;
}

bool CallValues::glued(py::handle value, size_t k, const std::u32string* of_call) const {
    const std::u32string v = code_points(value);
    std::optional<Judged> judged;
    if (of_call && owner_[k] >= 0) judged = Judged{static_cast<size_t>(owner_[k]), of_call};
    const Judged* j = judged ? &*judged : nullptr;
    // The context may hold more than asked for (a neighbour's whole value); marks on the
    // left take the kind of what precedes them.
    std::u32string before = context(k, true, 1, j);
    for (size_t size = 0;
         before.size() > size && folding_.end_kind(before) == core::CaseFolding::kMark;)
        size = before.size(), before = context(k, true, 2 * size, j);
    return folding_.joined(before, v) || folding_.joined(v, context(k, false, 1, j));
}

bool CallValues::crossing(py::handle value, size_t k) const {
    if (!held_ || held_->size() == 0) return false;
    const size_t reach = held_->longest_anonymized();
    const std::u32string v = code_points(value);
    const std::u32string left = context(k, true, reach), right = context(k, false, reach);
    return held_->crosses(left + v + right, left.size(), left.size() + v.size());
}

}  // namespace mivo::modules::rewrite
