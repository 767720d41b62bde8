// Whether the values of one anonymization call may be taken where they stand, and new ones
// where they may not.
#include "mivo_privacy/pii_detector/utils/call_values.hpp"

#include <algorithm>
#include <string_view>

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
        bool changed = false;
        emptied_.assign(items_, false);
        for (size_t k = 0; k < items_; ++k) {
            py::object value = py::getattr(replaced_[k], "text", py::none());
            py::object written = written_form(value);
            if (written.ptr() == value.ptr()) continue;
            emptied_[k] =
                PyUnicode_Check(written.ptr()) && PyUnicode_GET_LENGTH(written.ptr()) == 0;
            set_value(k, written);
            changed = true;
        }
        find_owners();
        plan_places();
        std::vector<bool> judge(items_, true);
        bool runs_settled = false;
        for (int round = 1;; ++round) {
            bool moved = false;
            for (size_t k = 0; k < items_; ++k)
                if (judge[k]) moved |= settle_item(k);
            moved |= settle_crossings();
            changed |= moved;
            // The values decide which originals the store's rewrite finds beside them: where
            // the places moved, the values beside them are judged again (spellings across
            // borders, further away, the walk of the whole output finds again). Once they
            // stand, the runs they call for are places too, which change what stands beside
            // them in turn.
            judge.assign(items_, false);
            if (!moved || !plan_places(&judge)) {
                if (!grow_runs()) {
                    runs_settled = true;
                    break;
                }
                plan_places(&judge);
            }
            if (round == kPlanRounds) {
                for (size_t k = 0; k < items_; ++k)
                    if (owner_[k] == static_cast<Py_ssize_t>(k) &&
                        !is_bracketed(replaced_[k].attr("text")))
                        set_value(k, placeholder(k));
                plan_places();
                break;
            }
        }
        // Placeholders glue to nothing: with the values fixed, only the runs can still grow.
        if (!runs_settled)
            while (grow_runs()) plan_places();
        if (changed) restate_engine_output(engine_result, replaced_, before_);
    } catch (...) {
        for (size_t k = 0; k < before_.size(); ++k) replaced_[k].attr("text") = before_[k];
        throw;
    }
}

bool CallValues::is_own_numbering(py::handle numbering) {
    if (numbering.is_none() ||
        std::string_view(Py_TYPE(numbering.ptr())->tp_name) != "mivo_privacy.native_function")
        return false;
    return py::getattr(numbering, "__module__", py::none())
               .equal(py::str("mivo_privacy.pii_detector.utils.deanonymizer_mapping")) &&
           py::getattr(numbering, "__qualname__", py::none())
               .equal(py::str("format_duplicated_operator"));
}

py::object CallValues::written_form(py::handle value) const {
    py::object form = py::reinterpret_borrow<py::object>(value);
    if (numbering_.is_none() || !PyUnicode_Check(value.ptr()) || is_bracketed(value)) return form;
    // The package's own numbering changes only brackets and "_" with digits at the end; most
    // values have neither, and every drawn value comes through here. Its pattern's "$" also
    // matches before a newline that ends the value ("Max_7\n" is written "Max\n").
    if (own_numbering_) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(value.ptr());
        const Py_ssize_t last =
            n > 1 && PyUnicode_READ_CHAR(value.ptr(), n - 1) == '\n' ? n - 2 : n - 1;
        Py_ssize_t before_digits = last;
        while (before_digits >= 0 &&
               Py_UNICODE_ISDECIMAL(PyUnicode_READ_CHAR(value.ptr(), before_digits)))
            --before_digits;
        const bool number_at_end = before_digits >= 0 && before_digits < last &&
                                   PyUnicode_READ_CHAR(value.ptr(), before_digits) == '_';
        if (!number_at_end && PyUnicode_FindChar(value.ptr(), '<', 0, n, 1) == -1 &&
            PyUnicode_FindChar(value.ptr(), '>', 0, n, 1) == -1)
            return form;
    }
    // Each cleaning takes off one number at the end ("Max_1_2" -> "Max_1" -> "Max"), so the
    // package's own is done within the value's length; a caller's that keeps changing the value
    // stops there too.
    for (Py_ssize_t round = 0; round <= PyUnicode_GET_LENGTH(value.ptr()); ++round) {
        py::object cleaned = numbering_(form, 1);
        if (!PyUnicode_Check(cleaned.ptr()) || is_bracketed(cleaned)) return form;
        if (cleaned.equal(form)) return form;
        form = cleaned;
    }
    return form;
}

py::object CallValues::placeholder(size_t k) {
    if (!rules_.keys_as_given) return placeholder_of(item_type(k));
    // The bare placeholder would be one key for every original that falls back to it, and
    // each would write over the one before: the caller kept the operators' values unnumbered,
    // not the package's own.
    return new_key(item_type(k), k);
}

bool CallValues::settle_item(size_t k) {
    py::object item = replaced_[k];
    py::object value = py::getattr(item, "text", py::none());
    if (!PyUnicode_Check(value.ptr())) return false;
    if (PyUnicode_GET_LENGTH(value.ptr()) == 0) {
        // An empty value erases its original for good. A redacting operator asks for that; a
        // value that only the numbering's cleaning emptied ("_12") is drawn again instead.
        if (!emptied_[k] || owner_[k] != static_cast<Py_ssize_t>(k)) return false;
        emptied_[k] = false;
        draw_again(k);
        return true;
    }
    if (is_bracketed(value)) {
        // Numbered by the mapping, and never glued; but never written over a key the package
        // made.
        if (owner_[k] != static_cast<Py_ssize_t>(k) || !package_key(current_[k], k)) return false;
        draw_again(k);
        return true;
    }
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
    // Only the first item of an original gives it a value; the store's or that one stands in
    // the places of the others, and their own values are never stored.
    if (owner_[k] != static_cast<Py_ssize_t>(k)) return true;
    const std::u32string v = code_points(value);
    if (package_key(v, k)) return false;
    const Judged judged{static_cast<Py_ssize_t>(k), &v};
    for (size_t p : places_of_[k])
        if (glued(v, p, &judged) || crossing(v, p, &judged)) return false;
    return !(held_ && held_->made_of_values(v)) && !(distinct_ && taken(value, k));
}

bool CallValues::package_key(const std::u32string& value, size_t k) const {
    if (!rules_.store_keeps_keys || value.empty()) return false;
    const std::u32string folded = folding_.fold(value);
    if (auto made = made_keys_.find(folded); made != made_keys_.end()) return made->second != k;
    if (!is_numbered_placeholder(value) || !held_ || !held_->anonymized_in_use(value)) return false;
    return !(rules_.callers_keys && rules_.callers_keys->count(folded));
}

std::unordered_set<std::u32string> CallValues::given_values() const {
    std::unordered_set<std::u32string> given;
    for (size_t k = 0; k < items_; ++k) {
        if (owner_[k] != static_cast<Py_ssize_t>(k)) continue;
        std::u32string folded = folding_.fold(current_[k]);
        if (!made_keys_.count(folded)) given.insert(std::move(folded));
    }
    return given;
}

std::unordered_set<std::u32string> CallValues::made_keys() const {
    std::unordered_set<std::u32string> made;
    for (const auto& [key, owner] : made_keys_) made.insert(key);
    return made;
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
        if (!PyUnicode_Check(drawn.ptr())) break;
        drawn = written_form(drawn);
        if (PyUnicode_GET_LENGTH(drawn.ptr()) == 0) break;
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

bool CallValues::settle_crossings() {
    // Without a fresh value in a place there is nothing to draw again: held values that cross
    // become runs, which the same walk of the output finds later.
    bool fresh = false;
    for (size_t k = 0; k < items_ && !fresh; ++k)
        fresh = owner_[k] == static_cast<Py_ssize_t>(k) && !places_of_[k].empty();
    if (!fresh) return false;
    bool changed = false;
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        std::u32string out;
        std::vector<std::pair<size_t, size_t>> regions;
        if (!standing_output(out, regions)) return changed;
        StoreIndex own(regex_case_folding());
        std::unordered_set<std::u32string> in_own;
        for (size_t k = 0; k < items_; ++k) {
            if (owner_[k] != static_cast<Py_ssize_t>(k) || places_of_[k].empty()) continue;
            const std::u32string& value = current_[k];
            // Placeholders are numbered by the mapping and cannot be spelled across a
            // border; each value enters the index once.
            const bool bracketed =
                value.size() >= 2 && value.front() == U'<' && value.back() == U'>';
            if (!value.empty() && !bracketed && in_own.insert(folding_.fold(value)).second)
                own.add(0, static_cast<uint32_t>(k), value, U"");
        }
        // The owners of the crossed places; where a held value's place is crossed (its value
        // and the caller's text beside it spell a fresh value), the owner of the value that
        // occurs there instead: held values cannot be drawn again. So too where the caller's
        // text alone spells a fresh value as a word of its own once the values stand beside it
        // ("Lee" glued to a name, whose value is a placeholder).
        std::vector<size_t> hits;
        if (own.size()) {
            const auto found = own.crossings(out, regions);
            for (const auto& [r, seq] : found.by_value)
                hits.push_back(places_[r].owner >= 0 ? r : places_of_[seq].front());
            for (uint32_t seq : found.apart) hits.push_back(places_of_[seq].front());
        }
        if (held_ && held_->size()) {
            auto held = held_->crossings(out, regions);
            hits.insert(hits.end(), held.crossed.begin(), held.crossed.end());
            // Kept for the runs of held values, until a value or a place moves.
            held_walk_ = HeldWalk{std::move(held.words), std::move(held.apart_words)};
        }
        std::vector<bool> drawn(items_, false);
        bool again = false;
        for (size_t r : hits) {
            const Py_ssize_t o = places_[r].owner;
            if (o < 0 || drawn[static_cast<size_t>(o)]) continue;
            const auto owner = static_cast<size_t>(o);
            py::object value = py::getattr(replaced_[owner], "text", py::none());
            if (!PyUnicode_Check(value.ptr()) || PyUnicode_GET_LENGTH(value.ptr()) == 0 ||
                is_bracketed(value))
                continue;
            drawn[owner] = true;
            if (round + 1 < kRounds) {
                draw_again(owner);
            } else {
                // Out of rounds: the placeholder, which no border can spell.
                set_value(owner, placeholder(owner));
            }
            again = changed = true;
        }
        if (!again) break;
    }
    return changed;
}

void CallValues::set_value(size_t k, py::handle value) {
    held_walk_.reset();
    planned_.reset();
    replaced_[k].attr("text") = value;
    current_[k] = PyUnicode_Check(value.ptr()) ? code_points(value) : std::u32string();
    // The set of used keys only grows: the new value joins it, rather than the whole call's
    // values being folded again at the next key (each fallback would then cost all of them).
    if (values_in_used_) new_keys_used_.insert(folding_.fold(current_[k]));
}

bool CallValues::glued(const std::u32string& value, size_t p, const Judged* judged) const {
    // The context may hold more than asked for (a neighbour's whole value); marks on the
    // left take the kind of what precedes them.
    std::u32string before = context(p, true, 1, judged);
    for (size_t size = 0;
         before.size() > size && folding_.end_kind(before) == core::CaseFolding::kMark;)
        size = before.size(), before = context(p, true, 2 * size, judged);
    return folding_.joined(before, value) || folding_.joined(value, context(p, false, 1, judged));
}

bool CallValues::crossing(const std::u32string& value, size_t p, const Judged* judged) const {
    if (!held_ || held_->size() == 0) return false;
    const size_t reach = held_->longest_anonymized();
    const std::u32string left = context(p, true, reach, judged),
                         right = context(p, false, reach, judged);
    return held_->crosses(left + value + right, left.size(), left.size() + value.size());
}

}  // namespace mivo::modules::rewrite
