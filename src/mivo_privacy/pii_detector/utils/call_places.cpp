// Where the values of one anonymization call go: the engine's items paired with the findings,
// the places of the text that the call writes a value to, and the runs of held values that
// are replaced as one.
#include "mivo_privacy/pii_detector/utils/call_values.hpp"

#include <algorithm>

namespace mivo::modules::rewrite {

using core::StoreIndex;

// Texts at least this long are planned with the interpreter lock released, as they are
// rewritten.
constexpr size_t kReleaseLockFrom = 4096;

namespace {

// An int attribute, or nothing.
std::optional<Py_ssize_t> index_attr(py::handle obj, const char* name) {
    py::object value = py::getattr(obj, name, py::none());
    if (!PyLong_Check(value.ptr())) return std::nullopt;
    return value.cast<Py_ssize_t>();
}

// The engine's items that start at one place of its output, in the order of the text: the
// empty ones (redactions) before the one that replaced text there, and the empty ones in the
// order of the entity types of the findings they pair with. The engine lists its items in an
// order of its own (from the end of the text), which sorting by start alone keeps, and pairing
// by position would then give a redaction's original the value written beside it. `items` is
// sorted by start, `findings` too; both are lists.
void order_ties(py::handle findings, py::handle items) {
    py::list all = snapshot(items), found = snapshot(findings);
    const size_t n = all.size();
    std::vector<py::object> ordered;
    bool moved = false;
    for (size_t i = 0; i < n;) {
        const auto start = index_attr(all[i], "start");
        size_t j = i + 1;
        while (j < n && start && index_attr(all[j], "start") == start) ++j;
        // Empty items first, each where a finding of its entity type comes next.
        std::vector<py::object> empties, rest;
        for (size_t k = i; k < j; ++k) {
            const auto end = index_attr(all[k], "end");
            (end && end == start ? empties : rest).push_back(all[k]);
        }
        for (size_t f = i; f < std::min(j, found.size()) && !empties.empty(); ++f) {
            py::object type = py::getattr(found[f], "entity_type", py::none());
            auto match = std::find_if(empties.begin(), empties.end(), [&](const py::object& e) {
                return py::getattr(e, "entity_type", py::none()).equal(type);
            });
            if (match == empties.end()) continue;
            ordered.push_back(*match);
            empties.erase(match);
        }
        for (auto& e : empties) ordered.push_back(std::move(e));
        for (auto& r : rest) ordered.push_back(std::move(r));
        for (size_t k = i; k < j; ++k) moved |= ordered[k].ptr() != all[k].ptr();
        i = j;
    }
    if (!moved) return;
    for (size_t k = 0; k < n; ++k)
        if (PyList_SetItem(items.ptr(), static_cast<Py_ssize_t>(k), ordered[k].release().ptr()) < 0)
            throw py::error_already_set();
}

}  // namespace

bool CallValues::pair_items(py::handle merged, py::handle engine_result) {
    py::object items = py::getattr(engine_result, "items", py::none());
    if (!PyList_Check(merged.ptr()) || !PyList_Check(items.ptr())) return false;
    py::object by_start = py::module_::import("operator").attr("attrgetter")("start");
    merged.attr("sort")("key"_a = by_start);
    items.attr("sort")("key"_a = by_start);
    order_ties(merged, items);
    auto spans =
        replaced_spans(text_, merged, items, py::getattr(engine_result, "text", py::none()));
    py::list findings = snapshot(merged);
    replaced_ = snapshot(items);
    for (py::handle item : replaced_) before_.push_back(py::getattr(item, "text", py::none()));
    items_ = spans ? spans->size() : std::min(py::len(findings), py::len(replaced_));
    for (size_t k = 0; k < items_; ++k)
        current_.push_back(PyUnicode_Check(before_[k].ptr()) ? code_points(before_[k])
                                                             : std::u32string());
    at_span_.resize(items_);
    for (size_t k = 0; k < items_; ++k) {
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
    if (PyList_Check(held_types_.ptr()))
        for (size_t t = 0; t < py::len(held_types_); ++t)
            type_numbers_[py::handle(PyList_GET_ITEM(held_types_.ptr(), t))] = py::int_(t);
    return true;
}

py::object CallValues::item_type(size_t k) const {
    return py::getattr(replaced_[k], "entity_type", py::none());
}

const std::u32string& CallValues::item_value(size_t k) const {
    return owner_[k] < 0 ? held_values_[k] : current_[static_cast<size_t>(owner_[k])];
}

Py_ssize_t CallValues::item_at(Py_ssize_t start, Py_ssize_t end, bool within) const {
    if (within) {
        // The last item that starts in time, if it reaches that far.
        auto it = std::upper_bound(at_span_.begin(), at_span_.end(),
                                   std::make_pair(start, Py_ssize_t{PY_SSIZE_T_MAX}));
        if (it == at_span_.begin() || std::prev(it)->second < end) return -1;
        return std::prev(it) - at_span_.begin();
    }
    auto it = std::lower_bound(at_span_.begin(), at_span_.end(), std::make_pair(start, end));
    if (it == at_span_.end() || *it != std::make_pair(start, end)) return -1;
    return it - at_span_.begin();
}

void CallValues::find_owners() {
    owner_.assign(items_, -1);
    py::dict first;  // case-folded original -> its first item
    for (size_t k = 0; k < items_; ++k) {
        if (held_original_[k]) continue;
        if (!first.contains(lowers_[k])) {
            first[lowers_[k]] = py::int_(k);
            owner_of_original_[lowers_[k]] = py::int_(k);
        }
        owner_[k] = py::object(first[lowers_[k]]).cast<Py_ssize_t>();
    }
}

uint32_t CallValues::type_number(py::handle entity_type, py::dict& new_types) const {
    if (type_numbers_.contains(entity_type))
        return py::object(type_numbers_[entity_type]).cast<uint32_t>();
    if (!new_types.contains(entity_type))
        new_types[entity_type] = py::int_(py::len(type_numbers_) + py::len(new_types));
    return py::object(new_types[entity_type]).cast<uint32_t>();
}

namespace {

// Marks the owners of the places beside which `now` differs from `before`: a place that is new
// or went away changes what its neighbours touch. Both lists are in the order of the text.
template <class Place>
void mark_moved(const std::vector<Place>& before, const std::vector<Place>& now,
                std::vector<bool>& touched) {
    auto mark = [&](size_t p) {
        if (p < now.size() && now[p].owner >= 0) touched[static_cast<size_t>(now[p].owner)] = true;
    };
    size_t i = 0;
    for (size_t j = 0; j <= now.size(); ++j) {
        // Places that went away before this one lie between it and the one before.
        for (; i < before.size() && (j == now.size() || before[i].start < now[j].start); ++i)
            mark(j - 1), mark(j);
        if (j == now.size()) break;
        if (i < before.size() && before[i] == now[j]) {
            ++i;
            continue;
        }
        mark(j - 1), mark(j), mark(j + 1);
        if (i < before.size() && before[i].start == now[j].start) ++i;
    }
}

}  // namespace

const GluedRun* CallValues::run_at(Py_ssize_t at) const {
    auto after = std::upper_bound(runs_.begin(), runs_.end(), at,
                                  [](Py_ssize_t pos, const GluedRun& r) { return pos < r.start; });
    if (after == runs_.begin() || std::prev(after)->end <= at) return nullptr;
    return &*std::prev(after);
}

bool CallValues::plan_places(std::vector<bool>* touched) {
    // The call's originals with the values they now have, as the merge will store them: after
    // the store's entries of their entity type, and types new to the store numbered after its
    // own in the order the mapping construction meets them (also where a held original brings
    // one). The runs' texts follow them, as the merge stores them after the call's findings,
    // and stand wherever the rewrite then finds them.
    StoreIndex overlay(regex_case_folding());
    std::vector<Py_ssize_t> overlay_owner;  // the item, or -1 - the run
    py::dict new_types;
    std::unordered_map<uint32_t, uint32_t> next_seq;
    for (size_t k = 0; k < items_; ++k) type_number(item_type(k), new_types);
    // Originals of one entity type that share a key written as it is given (a redaction's empty
    // one; any value where neither the call's mapping nor the store numbers): the merge keeps
    // the last of them, and the store's rewrite finds the others nowhere but at their findings.
    const bool keys_shared = !distinct_ && rules_.store_keeps_keys;
    auto shared_key = [&](size_t k, uint32_t t) {
        return std::u32string(1, static_cast<char32_t>(t)) + folding_.fold(current_[k]);
    };
    std::unordered_map<std::u32string, size_t> last_with_key;
    for (size_t k = 0; k < items_; ++k)
        if (owner_[k] == static_cast<Py_ssize_t>(k) && (keys_shared || current_[k].empty()))
            last_with_key[shared_key(k, type_number(item_type(k), new_types))] = k;
    for (size_t k = 0; k < items_; ++k) {
        if (owner_[k] != static_cast<Py_ssize_t>(k)) continue;
        const uint32_t t = type_number(item_type(k), new_types);
        if ((keys_shared || current_[k].empty()) && last_with_key[shared_key(k, t)] != k) continue;
        const auto [start, end] = at_span_[k];
        overlay.add_for_anonymizing(
            t, (uint32_t{1} << 30) + next_seq[t]++, current_[k],
            input_.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
        overlay_owner.push_back(static_cast<Py_ssize_t>(k));
    }
    std::vector<std::u32string> run_values;
    run_values.reserve(runs_.size());
    {
        std::unordered_set<std::u32string> stored;  // runs of one text share their key
        for (size_t r = 0; r < runs_.size(); ++r) {
            const GluedRun& run = runs_[r];
            run_values.push_back(code_points(run.key));
            if (run.held || !stored.insert(run_values.back()).second) continue;
            const uint32_t t = type_number(run.entity_type, new_types);
            overlay.add_for_anonymizing(t, (uint32_t{1} << 30) + next_seq[t]++, run_values.back(),
                                        run.original);
            overlay_owner.push_back(-1 - static_cast<Py_ssize_t>(r));
        }
    }
    // Every finding is replaced, whatever the word rule says, and so is every run.
    const auto size = static_cast<Py_ssize_t>(input_.size());
    std::vector<core::ForcedReplacement> forced;
    for (size_t k = 0; k < items_; ++k) {
        const auto [start, end] = at_span_[k];
        if (start < 0 || end > size || start >= end) continue;
        forced.push_back({static_cast<size_t>(start), static_cast<size_t>(end), item_value(k)});
    }
    // A run stands wherever it is: the places in it glue or spell across their borders
    // whether or not they stand apart as the store's originals.
    for (size_t r = 0; r < runs_.size(); ++r)
        forced.push_back({static_cast<size_t>(runs_[r].start), static_cast<size_t>(runs_[r].end),
                          run_values[r], true});
    std::optional<StoreIndex> none;
    const StoreIndex* index = held_ ? held_ : &none.emplace(regex_case_folding());
    std::vector<core::PlannedRegion> regions;
    if (input_.size() >= kReleaseLockFrom) {
        py::gil_scoped_release unlocked;
        regions = index->plan(core::Direction::Anonymize, input_, forced, &overlay);
    } else {
        regions = index->plan(core::Direction::Anonymize, input_, forced, &overlay);
    }
    std::vector<Place> places;
    std::u32string output;
    size_t written = 0;
    for (auto& region : regions) {
        output.append(input_.substr(written, region.start - written)).append(region.value);
        written = region.end;
        Place place;
        place.start = static_cast<Py_ssize_t>(region.start);
        place.end = static_cast<Py_ssize_t>(region.end);
        // A run's own place is pinned; the overlay finds its text elsewhere only, where the
        // run's key stands as a value of the store's would.
        const GluedRun* run = nullptr;
        const GluedRun* again = nullptr;
        if (region.table == 1 && overlay_owner[static_cast<size_t>(region.source)] < 0) {
            const auto r =
                static_cast<size_t>(-1 - overlay_owner[static_cast<size_t>(region.source)]);
            again = &runs_[r];
        } else if (region.table < 0) {
            run = run_at(place.start);
            // A finding that overlapped the run, clipped, is not the run's.
            if (run && region.value != run_values[static_cast<size_t>(run - runs_.data())])
                run = nullptr;
        }
        // A forced span is an item's, clipped where it overlapped the one before.
        place.item = run ? -1 : item_at(place.start, place.end, region.table < 0);
        if (run || again) {
            place.fixed = std::move(region.value);
            place.entity_type = (run ? run : again)->entity_type;
            place.run = run != nullptr;
            places.push_back(std::move(place));
            continue;
        }
        if (region.table == 1) {
            place.owner = overlay_owner[static_cast<size_t>(region.source)];
        } else if (region.table == 0) {
            place.fixed = std::move(region.value);
        } else if (place.item >= 0) {
            place.owner = owner_[static_cast<size_t>(place.item)];
            if (place.owner < 0) place.fixed = held_values_[static_cast<size_t>(place.item)];
        } else {
            continue;
        }
        if (place.item >= 0) {
            place.entity_type = item_type(static_cast<size_t>(place.item));
        } else if (place.owner >= 0) {
            place.entity_type = item_type(static_cast<size_t>(place.owner));
        } else {
            const uint32_t t = index->entry_type(region.source);
            place.entity_type = PyList_Check(held_types_.ptr()) && t < py::len(held_types_)
                                    ? py::object(held_types_[py::int_(t)])
                                    : py::object(py::str("PII"));
        }
        places.push_back(std::move(place));
    }
    planned_ = std::move(output.append(input_.substr(written)));
    const bool moved = places != places_;
    if (moved) held_walk_.reset();
    if (moved && touched) mark_moved(places_, places, *touched);
    places_ = std::move(places);
    places_of_.assign(items_, {});
    for (size_t p = 0; p < places_.size(); ++p)
        if (places_[p].owner >= 0) places_of_[static_cast<size_t>(places_[p].owner)].push_back(p);
    return moved;
}

std::optional<py::object> CallValues::planned_output() const {
    if (!planned_) return std::nullopt;
    if (*planned_ == input_) return py::reinterpret_borrow<py::object>(text_);
    return py::object(to_str(*planned_));
}

std::optional<std::u32string> CallValues::planned_value(Py_ssize_t start, Py_ssize_t end) const {
    if (owner_.size() != items_) return std::nullopt;
    const Py_ssize_t k = item_at(start, end);
    if (k < 0) return std::nullopt;
    return item_value(static_cast<size_t>(k));
}

std::vector<core::ForcedReplacement> CallValues::unfound_places() const {
    std::vector<core::ForcedReplacement> out;
    for (size_t p = 0; p < places_.size(); ++p) {
        const Place& place = places_[p];
        if (place.item >= 0 || place.run || place.start < 0 || place.end < place.start) continue;
        out.push_back(
            {static_cast<size_t>(place.start), static_cast<size_t>(place.end), standing(p)});
    }
    return out;
}

bool CallValues::stores(py::handle entity_type, py::handle original) const {
    if (!PyUnicode_Check(original.ptr())) return true;
    if (held_ && held_->value_for(code_points(original))) return false;
    py::object lower = folded(original);
    if (!owner_of_original_.contains(lower)) return true;
    const auto owner = py::object(owner_of_original_[lower]).cast<size_t>();
    return !places_of_[owner].empty() && item_type(owner).equal(entity_type);
}

bool CallValues::grow_runs() {
    // Pieces merge into runs where they share text or places.
    std::vector<Piece> pieces;
    for (size_t p = 0; p < places_.size(); ++p) {
        // The caller's word that a held value goes on into joins its run, also a run of that
        // place alone. Places whose values are empty leave what stands beyond them touching it.
        const Py_ssize_t start = held_word_start(p), end = held_word_end(p);
        if (start < places_[p].start || end > places_[p].end) pieces.push_back({start, end, p, p});
        size_t next = p + 1;
        while (next < places_.size() && places_[next].end <= end) ++next;
        Py_ssize_t reach = end;
        while (next < places_.size() && places_[next].start == reach && standing(next).empty())
            reach = places_[next++].end;
        if (next < places_.size() && held_touch(p, next, reach))
            pieces.push_back({places_[p].start, places_[next].end, p, next, true});
    }
    held_crossings(pieces);
    glued_letters(pieces);
    if (pieces.empty()) return false;
    std::sort(pieces.begin(), pieces.end(),
              [](const Piece& a, const Piece& b) { return a.start < b.start; });
    std::vector<GluedRun> grown;
    for (size_t i = 0; i < pieces.size();) {
        Piece run = pieces[i];
        for (++i; i < pieces.size() && (pieces[i].start < run.end || pieces[i].first <= run.last);
             ++i) {
            // Held values glued end to end ("BudiSiti" many times over) would make one run of
            // the whole chain. A run already holds more than one original's text: the place it
            // ends with is a placeholder now, which touches nothing and spells nothing, so the
            // next place starts a run of its own. (A run of an earlier round is a place whose
            // value may still be glued: what touches it joins it.)
            if (pieces[i].through_values && pieces[i].first == run.last && !places_[run.last].run)
                continue;
            run.end = std::max(run.end, pieces[i].end);
            run.last = std::max(run.last, pieces[i].last);
        }
        py::object entity_type = places_[run.first].entity_type;
        std::u32string original = run_original(run.start, run.end);
        // A run an earlier call stored keeps its value: looking for a free key again would
        // cost the size of the store at every call.
        auto held = held_ ? held_->value_for(original) : std::nullopt;
        if (held) {
            grown.push_back(
                {run.start, run.end, entity_type, to_str(*held), true, std::move(original)});
            continue;
        }
        // The same text again (a name glued to the same particle twice) is one original.
        py::object& key = run_key_of_[folding_.fold(original)];
        if (!key) key = new_key(entity_type, kRunKey);
        grown.push_back({run.start, run.end, entity_type, key, false, std::move(original)});
    }
    // The runs of earlier rounds that the new ones hold are places of theirs: they give way.
    std::vector<GluedRun> runs;
    runs.reserve(runs_.size() + grown.size());
    size_t g = 0;
    for (GluedRun& old : runs_) {
        for (; g < grown.size() && grown[g].start <= old.start; ++g)
            runs.push_back(std::move(grown[g]));
        if (!runs.empty() && runs.back().end > old.start) continue;
        runs.push_back(std::move(old));
    }
    for (; g < grown.size(); ++g) runs.push_back(std::move(grown[g]));
    const bool same =
        runs.size() == runs_.size() && std::equal(runs.begin(), runs.end(), runs_.begin(),
                                                  [](const GluedRun& a, const GluedRun& b) {
                                                      return a.start == b.start && a.end == b.end;
                                                  });
    runs_ = std::move(runs);
    return !same;
}

std::u32string CallValues::run_original(Py_ssize_t start, Py_ssize_t end) const {
    std::u32string original;
    Py_ssize_t pos = start;
    // The places follow each other in the text: only those from the run's start on are read.
    auto from =
        std::lower_bound(places_.begin(), places_.end(), start,
                         [](const Place& place, Py_ssize_t at) { return place.start < at; });
    for (auto q = static_cast<size_t>(from - places_.begin());
         q < places_.size() && places_[q].start < end; ++q) {
        const Place& place = places_[q];
        if (place.end > end) continue;
        original.append(input_, static_cast<size_t>(pos), static_cast<size_t>(place.start - pos));
        pos = place.end;
        if (place.run) {
            // A run of an earlier round stands for what it stood for.
            const GluedRun* inner = run_at(place.start);
            if (inner && inner->start == place.start && inner->end == place.end) {
                original += inner->original;
                continue;
            }
        } else if (standing(q).empty()) {
            continue;
        }
        original.append(input_, static_cast<size_t>(place.start),
                        static_cast<size_t>(place.end - place.start));
    }
    original.append(input_, static_cast<size_t>(pos), static_cast<size_t>(end - pos));
    return original;
}

const CallValues::HeldWalk&
CallValues::held_walk(const std::u32string& out,
                      const std::vector<std::pair<size_t, size_t>>& regions) const {
    if (!held_walk_) {
        auto found = held_->crossings(out, regions);
        held_walk_ = HeldWalk{std::move(found.words), std::move(found.apart_words)};
    }
    return *held_walk_;
}

namespace {

// The place in the text of a character of the output that lies between the values.
Py_ssize_t input_position(const std::vector<std::pair<size_t, size_t>>& regions,
                          const std::vector<Py_ssize_t>& ends, size_t x) {
    auto after = std::upper_bound(regions.begin(), regions.end(), x,
                                  [](size_t at, const auto& r) { return at < r.second; });
    if (after == regions.begin()) return static_cast<Py_ssize_t>(x);
    const auto r = static_cast<size_t>(after - regions.begin()) - 1;
    return ends[r] + static_cast<Py_ssize_t>(x - regions[r].second);
}

}  // namespace

void CallValues::held_crossings(std::vector<Piece>& pieces) const {
    if (!held_ || held_->size() == 0) return;
    std::u32string out;
    std::vector<std::pair<size_t, size_t>> regions;
    if (!standing_output(out, regions) || regions.empty()) return;
    std::vector<Py_ssize_t> ends;
    for (const Place& place : places_) ends.push_back(place.end);
    for (const auto& [start, end] : held_walk(out, regions).words) {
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
        const Py_ssize_t from = start >= regions[*first].first
                                    ? places_[*first].start
                                    : input_position(regions, ends, start);
        const Py_ssize_t to = end <= regions[*last].second
                                  ? places_[*last].end
                                  : input_position(regions, ends, end - 1) + 1;
        pieces.push_back({from, to, *first, *last, true});
    }
}

void CallValues::glued_letters(std::vector<Piece>& pieces) const {
    if (!held_ || held_->size() == 0 || places_.empty()) return;
    std::u32string out;
    std::vector<std::pair<size_t, size_t>> regions;
    if (!standing_output(out, regions)) return;
    std::vector<Py_ssize_t> ends;
    for (const Place& place : places_) ends.push_back(place.end);
    for (const auto& [start, end] : held_walk(out, regions).apart) {
        // Standing apart in the caller's text already, it is the caller's own word: it stays.
        const Py_ssize_t at = input_position(regions, ends, start);
        const auto length = static_cast<Py_ssize_t>(end - start);
        const std::u32string_view letters(input_.data() + at, static_cast<size_t>(length));
        if (folding_.stands_apart(input_, static_cast<size_t>(at), static_cast<size_t>(at + length),
                                  folding_.edges(letters)))
            continue;
        // The values right beside it (on the left, marks between them go on with the value).
        auto after =
            std::lower_bound(regions.begin(), regions.end(), std::make_pair(end, size_t{0}));
        std::optional<size_t> left, right;
        if (after != regions.end() && after->first == end)
            right = static_cast<size_t>(after - regions.begin());
        if (after != regions.begin()) {
            const auto r = static_cast<size_t>(after - regions.begin()) - 1;
            size_t x = start;
            while (x > regions[r].second &&
                   folding_.char_kind(out[x - 1]) == core::CaseFolding::kMark)
                --x;
            if (x == regions[r].second) left = r;
        }
        if (!left && !right) continue;
        pieces.push_back({left ? places_[*left].start : at,
                          right ? places_[*right].end : at + length, left ? *left : *right,
                          right ? *right : *left});
    }
}

py::object CallValues::new_key(py::handle entity_type, size_t owner) {
    // The call's values as they stand now; once per change of them, not per key.
    if (!values_in_used_) {
        for (const std::u32string& value : current_) new_keys_used_.insert(folding_.fold(value));
        values_in_used_ = true;
    }
    std::unordered_set<std::u32string>& used = new_keys_used_;
    py::str stem(entity_type);
    const std::u32string stem_points = code_points(stem);
    size_t& n =
        new_key_next_
            .try_emplace(stem_points,
                         (held_ ? held_->highest_number(folding_.fold(stem_points)) : 0) + 1)
            .first->second;
    for (;; ++n) {
        py::str key = py::str("<{}_{}>").format(stem, n);
        const std::u32string k = code_points(key);
        if (used.count(folding_.fold(k)) || (held_ && held_->anonymized_in_use(k)) ||
            occurs_in(rules_, k))
            continue;
        used.insert(folding_.fold(k));
        made_keys_.emplace(folding_.fold(k), owner);
        ++n;
        return key;
    }
}

bool CallValues::held_touch(size_t p, size_t next, Py_ssize_t end) const {
    const Place &place = places_[p], &after = places_[next];
    if (place.owner >= 0 || after.owner >= 0 || end != after.start) return false;
    return folding_.joined(place.fixed, after.fixed);
}

template <class Text, class Neighbour>
void CallValues::walk_beside(size_t p, bool left, Text text, Neighbour neighbour) const {
    const auto size = static_cast<Py_ssize_t>(input_.size());
    Py_ssize_t pos = std::clamp(left ? places_[p].start : places_[p].end, Py_ssize_t{0}, size);
    for (size_t q = p;;) {
        bool more = left ? q > 0 : q + 1 < places_.size();
        const size_t next = left ? q - 1 : q + 1;
        Py_ssize_t stop = left ? 0 : size;
        if (more) {
            const Py_ssize_t edge = left ? places_[next].end : places_[next].start;
            // A neighbour that overlaps this place is not beside it: the text is.
            more = left ? edge <= pos : edge >= pos;
            if (more) stop = edge;
        }
        for (; left ? pos > stop : pos < stop; left ? --pos : ++pos)
            if (!text(left ? pos - 1 : pos)) return;
        if (!more || !neighbour(next)) return;
        pos = std::clamp(left ? places_[next].start : places_[next].end, Py_ssize_t{0}, size);
        q = next;
    }
}

std::vector<Py_ssize_t> CallValues::callers_beside(size_t p, bool left, size_t reach) const {
    std::vector<Py_ssize_t> at;
    if (reach == 0) return at;
    walk_beside(
        p, left,
        [&](Py_ssize_t i) {
            at.push_back(i);
            return at.size() < reach;
        },
        [&](size_t q) { return standing(q).empty(); });
    return at;
}

Py_ssize_t CallValues::held_word_end(size_t p) const {
    const Place& place = places_[p];
    if (place.owner >= 0 || place.fixed.empty()) return place.end;
    const std::vector<Py_ssize_t> after = callers_beside(p, false, 2 * kGluedReach);
    if (after.empty() ||
        !folding_.joined(place.fixed, input_.substr(static_cast<size_t>(after.front()), 1)))
        return place.end;
    const uint8_t kind = folding_.end_kind(place.fixed);
    auto kind_at = [&](size_t i) {
        return folding_.char_kind(input_[static_cast<size_t>(after[i])]);
    };
    size_t taken = 0;
    while (taken < after.size() && taken < kGluedReach &&
           core::CaseFolding::same_word(kind, kind_at(taken)))
        ++taken;
    // Marks go on with the character they follow.
    while (taken < after.size() && kind_at(taken) == core::CaseFolding::kMark) ++taken;
    return taken == 0 ? place.end : after[taken - 1] + 1;
}

Py_ssize_t CallValues::held_word_start(size_t p) const {
    const Place& place = places_[p];
    const Py_ssize_t start = place.start;
    if (place.owner >= 0 || place.fixed.empty() || start > static_cast<Py_ssize_t>(input_.size()))
        return start;
    // Only the caller's text: a word that a neighbour's value ends is that neighbour's to give
    // way to.
    const std::vector<Py_ssize_t> at = callers_beside(p, true, 4 * kGluedReach);
    std::u32string before;
    for (auto it = at.rbegin(); it != at.rend(); ++it)
        before.push_back(input_[static_cast<size_t>(*it)]);
    if (!folding_.joined(before, place.fixed)) return start;
    const uint8_t kind = folding_.end_kind(before);
    auto kind_at = [&](size_t i) { return folding_.char_kind(input_[static_cast<size_t>(at[i])]); };
    size_t taken = 0;
    for (Py_ssize_t letters = 0; taken < at.size(); ++taken) {
        const uint8_t c = kind_at(taken);
        if (c != kind && c != core::CaseFolding::kMark) break;
        // No further than kGluedReach characters, with the marks that follow the last of them.
        if ((c == kind && letters++ == kGluedReach) || taken == 3 * kGluedReach) break;
    }
    // Marks at the start of the caller's word join nothing before them: they stay outside.
    while (taken > 0 && kind_at(taken - 1) == core::CaseFolding::kMark) --taken;
    return taken == 0 ? start : at[taken - 1];
}

bool CallValues::standing_output(std::u32string& out,
                                 std::vector<std::pair<size_t, size_t>>& regions) const {
    Py_ssize_t pos = 0;
    const auto size = static_cast<Py_ssize_t>(input_.size());
    for (size_t p = 0; p < places_.size(); ++p) {
        const Py_ssize_t start = places_[p].start, end = places_[p].end;
        if (start < pos || end < start || end > size) return false;
        const std::u32string& value = standing(p);
        out.append(input_, static_cast<size_t>(pos), static_cast<size_t>(start - pos));
        regions.emplace_back(out.size(), out.size() + value.size());
        out.append(value);
        pos = end;
    }
    out.append(input_, static_cast<size_t>(pos), std::u32string::npos);
    return true;
}

const std::u32string& CallValues::standing(size_t p, const Judged* judged) const {
    const Place& place = places_[p];
    if (place.owner < 0) return place.fixed;
    return judged && judged->owner == place.owner ? *judged->value
                                                  : current_[static_cast<size_t>(place.owner)];
}

std::u32string CallValues::context(size_t p, bool left, size_t reach, const Judged* judged) const {
    std::u32string out;  // on the left, collected backwards
    if (reach > 0)
        walk_beside(
            p, left,
            [&](Py_ssize_t i) {
                out.push_back(input_[static_cast<size_t>(i)]);
                return out.size() < reach;
            },
            [&](size_t q) {
                const std::u32string& v = standing(q, judged);
                if (left)
                    out.append(v.rbegin(), v.rend());
                else
                    out.append(v);
                return out.size() < reach;
            });
    if (left) std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace mivo::modules::rewrite
