// The bookkeeping that makes anonymization reversible: placeholder numbering, the cumulative
// store of anonymized values and their originals, and the mapping of one anonymization call.
#include "mivo_privacy/pii_detector/utils/rewrite_support.hpp"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>

namespace mivo::modules {
namespace {

py::object format_duplicated_operator(const rt::Args& a) {
    py::handle operator_name = a[0], count = a[1];
    py::object re = a.global("re");
    py::object clean = re.attr("sub")("[<>]", "", operator_name);
    clean = re.attr("sub")(R"(_\d+$)", "", clean);
    if (rt::truthy(operator_name.attr("startswith")("<")) &&
        rt::truthy(operator_name.attr("endswith")(">"))) {
        py::str number = rt::format(count);
        return py::str("<") + py::str(clean) + py::str("_") + number + py::str(">");
    }
    return clean;
}

// `mapping[key]` with the mapping's own behaviour for an absent key; a mapping that has none
// (a plain dict, as a saved mapping comes back from JSON) gets a new empty dict there.
py::object inner_mapping(py::handle mapping, py::handle key) {
    PyObject* inner = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (inner) return py::reinterpret_steal<py::object>(inner);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    py::dict fresh;
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), fresh.ptr()) < 0) throw py::error_already_set();
    return fresh;
}

// What `mapping` holds under `key`, or null; never inserting, whatever the mapping's
// behaviour for an absent key.
py::object held_under(py::handle mapping, py::handle key) {
    if (PyDict_Check(mapping.ptr())) {
        PyObject* held = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (!held && PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(held);
    }
    const int present = PySequence_Contains(mapping.ptr(), key.ptr());
    if (present < 0) throw py::error_already_set();
    if (!present) return py::object();
    PyObject* held = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (!held) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(held);
}

py::object mapping_data(const rt::Args& a) {
    py::handle self = a.self();
    py::object keep;
    rewrite::StoreLock lock(rewrite::store_state(self, keep));
    py::dict data;
    py::object mapping = self.attr("mapping");
    // A snapshot: copying an inner mapping may run code that changes the mapping.
    for (py::handle item : rewrite::snapshot(mapping.attr("items")())) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        // A new plain dict even when the inner mapping is a dict already.
        PyObject* copy =
            PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), pair[1].ptr());
        if (!copy) throw py::error_already_set();
        data[pair[0]] = py::reinterpret_steal<py::object>(copy);
    }
    return data;
}

py::object mapping_update(const rt::Args& a) {
    py::handle self = a.self(), new_mapping = a[1];
    rewrite::merge_into_store(self, new_mapping, a.global("format_duplicated_operator"), nullptr);
    return py::none();
}

// The state without the rewrite index and lock, which belong to the mapping and are found again
// from it. A copy: the live store, which other threads may be using, keeps its own.
py::dict state_of_store(py::handle self) {
    py::object instance_dict = self.attr("__dict__");
    PyObject* copy = PyDict_Copy(instance_dict.ptr());
    if (!copy) throw py::error_already_set();
    py::dict state = py::reinterpret_steal<py::dict>(copy);
    if (PyDict_DelItemString(state.ptr(), rewrite::kStoreStateName) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
    }
    return state;
}

py::object mapping_getstate(const rt::Args& a) {
    py::handle self = a.self();
    return state_of_store(self);
}

// A deep copy made while the store's lock is held, so that it is a state the store passed
// through: copying walks the mapping in Python code, which other threads would otherwise
// change under it.
py::object mapping_deepcopy(const rt::Args& a) {
    py::handle self = a.self(), memo = a[1];
    // Imported before the lock is taken: an import waits for the import lock.
    py::object deepcopy = py::module_::import("copy").attr("deepcopy");
    py::object id = py::module_::import("builtins").attr("id");
    py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(self));
    py::object keep;
    rewrite::StoreLock lock(rewrite::store_state(self, keep));
    py::object twin = cls.attr("__new__")(cls);
    memo[id(self)] = twin;
    py::object state = deepcopy(state_of_store(self), memo);
    twin.attr("__dict__").attr("update")(state);
    return twin;
}

// A saved or hand-written mapping is checked when it is given: a wrong shape would otherwise
// fail (or erase text) only in a later call.
py::object mapping_post_init(const rt::Args& a) {
    py::handle self = a.self();
    py::object mapping = self.attr("mapping");
    rewrite::check_mapping(mapping);
    return py::none();
}

}  // namespace

namespace rewrite {
namespace {

// Texts up to this length are scanned for each key; longer ones get an index of where keys stand.
constexpr size_t kScanLimit = 4096;

}  // namespace

bool occurs_in(const NewKeyRules& rules, std::u32string_view key) {
    if (key.empty() || key.size() > rules.text.size()) return false;
    const std::shared_ptr<const core::CaseFolding> folding = regex_case_folding();
    const core::CaseFolding& f = *folding;
    const std::u32string folded = f.fold(key);
    const core::CaseFolding::Edges edges = f.edges(key);
    const std::u32string_view text = rules.text;
    const std::u32string_view folded_text = rules.folded_text;
    if (folded_text.size() > kScanLimit && folded_text.size() == text.size()) {
        if (!rules.apart) rules.apart.emplace(text, folded_text, folding);
        return rules.apart->stands_apart(key, folded, edges);
    }
    return core::ApartIndex::scan(text, folded_text, folded, edges, f);
}

namespace {

// One merge of a call's mapping into a store, step by step: find each entity type's inner
// mapping (and its place in the index), skip originals already held, choose the new key, write
// the entry and follow it in the index. Runs with the store's lock held.
class StoreMerge {
public:
    StoreMerge(py::handle store, StoreState* state, py::handle format, const NewKeyRules* rules)
        : store_(store), state_(state), format_(format), rules_(rules),
          folding_(*regex_case_folding()) {
        mapping_ = store.attr("mapping");
    }

    // All or nothing: an error on the way (the mapping that kept changing, an operator that
    // failed to draw a value) takes back what the merge stored before it.
    void merge(py::handle new_mapping) {
        try {
            merge_entries(new_mapping);
        } catch (...) {
            take_back();
            throw;
        }
        note_callers_keys();
    }

private:
    void merge_entries(py::handle new_mapping) {
        py::set seen_values;
        // Snapshots: a mapping's `items()` may hand out a list that the code run below changes.
        for (py::handle item : snapshot(new_mapping.attr("items")())) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            py::object entity_type = pair[0], values = pair[1];
            std::optional<uint32_t> t;
            refresh();
            const int held = PySequence_Contains(mapping_.ptr(), entity_type.ptr());
            if (held < 0) throw py::error_already_set();
            py::object stored = inner_for(entity_type, t);
            if (!held) {
                created_.push_back({entity_type, stored});
                // A store made later over a shallow copy of this mapping shares the new dict:
                // it must find this family's lock and journal.
                if (state_) join_family(*state_, stored.ptr());
            }
            Py_ssize_t count = py::len(stored) + 1;
            for (py::handle entry : snapshot(values.attr("items")())) {
                py::tuple kv = py::reinterpret_borrow<py::tuple>(entry);
                py::object key = kv[0], value = kv[1];
                if (seen_values.contains(value)) continue;
                py::object new_key = settled_key(entity_type, key, value, stored, t, count);
                if (!new_key) continue;
                write_entry(stored, t, new_key, value);
                written_.back().as_given = new_key.equal(key);
                seen_values.add(value);
                ++count;
            }
        }
    }

    // What the merge wrote, in its order: the inner mapping, the key, the value stored and the
    // one it replaced (null for a new key), and whether the key is the one it was given.
    struct Written {
        py::object inner, key, value, previous;
        bool as_given = false;
    };

    // Once the merge stands: its keys of the package's numbered form that it stored as the
    // caller gave them (the values of the call's operators, where an anonymization merges) are
    // the caller's own; the others the package made.
    void note_callers_keys() {
        if (!state_) return;
        std::unordered_set<std::u32string>& callers = state_->family->callers_keys;
        for (const Written& w : written_) {
            if (!PyUnicode_Check(w.key.ptr())) continue;
            const std::u32string key = code_points(w.key);
            if (!is_numbered_placeholder(key)) continue;
            std::u32string folded = folding_.fold(key);
            if (w.as_given &&
                (!rules_ || (rules_->given.count(folded) && !rules_->made.count(folded))))
                callers.insert(std::move(folded));
            else
                callers.erase(folded);
        }
    }
    struct Created {
        py::object entity_type, inner;
    };

    // Undoes the merge's writes, last first, where they still stand as the merge left them:
    // another writer's change since is kept.
    void take_back() {
        // The error on its way out stays apart while Python code runs here.
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        try {
            for (auto w = written_.rbegin(); w != written_.rend(); ++w) {
                if (held_under(w->inner, w->key).ptr() != w->value.ptr()) continue;
                const int done =
                    w->previous ? PyObject_SetItem(w->inner.ptr(), w->key.ptr(), w->previous.ptr())
                                : PyObject_DelItem(w->inner.ptr(), w->key.ptr());
                if (done < 0) throw py::error_already_set();
            }
            for (auto c = created_.rbegin(); c != created_.rend(); ++c) {
                if (held_under(mapping_, c->entity_type).ptr() != c->inner.ptr() ||
                    py::len(c->inner) != 0)
                    continue;
                if (PyObject_DelItem(mapping_.ptr(), c->entity_type.ptr()) < 0)
                    throw py::error_already_set();
            }
        } catch (py::error_already_set& failed) {
            // Only an interruption outranks the error that started this.
            if (!failed.matches(PyExc_Exception)) {
                Py_XDECREF(type), Py_XDECREF(value), Py_XDECREF(traceback);
                throw;
            }
        }
        if (state_) state_->synced = false;
        PyErr_Restore(type, value, traceback);
    }

    // How often an entry's key is chosen again because the mapping changed meanwhile (code run
    // by a key's formatting or drawing, or a writer that bypasses the store's lock).
    static constexpr int kSettleTries = 16;

    // The index no longer follows the mapping: the rest of the merge reads the mapping itself,
    // read again from here, and the next call rebuilds the index. Rebuilding it here would cost
    // the whole store for each entry that writes over a key.
    void lost_track() {
        indexed_ = false;
        off_index_ = true;
        used_known_ = false;
        if (state_) state_->synced = false;
    }

    // The index in line with the mapping as it is now: a look at each entity type when nothing
    // changed, a rebuild at the merge's start. A mapping the index cannot follow is read once
    // per merge and again whenever a key turns out to be there already.
    void refresh() {
        if (!state_ || off_index_) return;
        indexed_ = sync_index(*state_, mapping_);
        if (!indexed_) lost_track();
    }

    // The key for one entry, chosen against the mapping as it is when the entry is written:
    // null when the entity type already holds the original.
    py::object settled_key(py::handle entity_type, py::handle key, py::handle value,
                           py::object& stored, std::optional<uint32_t>& t, Py_ssize_t& count) {
        const bool numbered = !rt::truthy(store_.attr("skip_format_duplicates"));
        for (int tries = 0; tries < kSettleTries; ++tries) {
            refresh();
            stored = inner_for(entity_type, t);
            if (holds_original(stored, t, value)) return py::object();
            py::object new_key = numbered ? choose_key(entity_type, key, value, count)
                                          : py::reinterpret_borrow<py::object>(key);
            if (still_holds(stored, new_key, numbered)) return new_key;
        }
        throw py::value_error("the mapping kept changing while an entry was stored in it");
    }

    // Whether the choice just made still holds for the mapping as it is: nothing changed since
    // the index answered, or, for a mapping read afresh, the key is not there yet.
    bool still_holds(py::handle stored, py::handle new_key, bool numbered) {
        if (indexed_) {
            if (index_current(*state_, mapping_)) return true;
            lost_track();
            return false;
        }
        // A key that never counts as in use (an empty one, a redaction's) is written over, as
        // it is where the index answers.
        if (!numbered || !PyUnicode_Check(new_key.ptr()) ||
            PyUnicode_GET_LENGTH(new_key.ptr()) == 0)
            return true;
        const int present = PySequence_Contains(stored.ptr(), new_key.ptr());
        if (present < 0) throw py::error_already_set();
        if (present) used_known_ = false;
        return present == 0;
    }

    void remember(py::handle key) {
        if (PyUnicode_Check(key.ptr()) && PyUnicode_GET_LENGTH(key.ptr()) > 0)
            used_.insert(folding_.fold(code_points(key)));
    }

    // Whether a key is in use, over every entity type, or stands in the text being anonymized.
    bool taken(py::handle key) {
        if (!PyUnicode_Check(key.ptr())) return false;
        const std::u32string k = code_points(key);
        if (k.empty()) return false;  // an empty value stands for nothing and is never matched
        if (rules_ && in_text(k)) return true;
        if (indexed_) return state_->index.anonymized_in_use(k);
        if (!used_known_) {
            for (py::handle item : snapshot(mapping_.attr("items")())) {
                py::object inner = py::reinterpret_borrow<py::tuple>(item)[1];
                for (py::handle stored_key : snapshot(inner)) remember(stored_key);
            }
            used_known_ = true;
        }
        return used_.count(folding_.fold(k)) > 0;
    }

    // Whether `key` stands in the text being anonymized. A numbered placeholder is looked up
    // among the numbers its stem carries in the text, found in one scan per stem: a text that
    // already holds many placeholders would otherwise be scanned once per number tried.
    bool in_text(const std::u32string& key) {
        if (!is_numbered_placeholder(key)) return occurs_in(*rules_, key);
        const size_t underscore = key.rfind(U'_');
        const std::u32string stem = folding_.fold(key.substr(0, underscore + 1));
        auto found = numbers_in_text_.find(stem);
        if (found == numbers_in_text_.end())
            found = numbers_in_text_.emplace(stem, numbers_after(stem)).first;
        return found->second.count(key.substr(underscore + 1, key.size() - underscore - 2)) > 0;
    }

    // The digits that follow `stem` (case-folded) and are closed by ">" anywhere in the text.
    // The brackets are no word characters, so the word rule never hides such a placeholder.
    std::unordered_set<std::u32string> numbers_after(const std::u32string& stem) const {
        std::unordered_set<std::u32string> numbers;
        const std::u32string_view text = rules_->folded_text;
        const std::boyer_moore_horspool_searcher search(stem.begin(), stem.end());
        for (auto from = text.begin();;) {
            auto at = search(from, text.end()).first;
            if (at == text.end()) break;
            auto digits_end = at + static_cast<std::ptrdiff_t>(stem.size());
            auto digit = digits_end;
            while (digit != text.end() && *digit >= U'0' && *digit <= U'9') ++digit;
            if (digit != digits_end && digit != text.end() && *digit == U'>')
                numbers.emplace(digits_end, digit);
            from = at + 1;
        }
        return numbers;
    }

    // `mapping[entity_type]`, with the type's place in the index.
    py::object inner_for(py::handle entity_type, std::optional<uint32_t>& t) {
        const uint64_t outer_before = indexed_ ? rt::dict_version(mapping_.ptr()) : 0;
        py::object inner = inner_mapping(mapping_, entity_type);
        t.reset();
        if (!indexed_) return inner;
        for (size_t i = 0; i < state_->types.size(); ++i)
            if (state_->types[i].inner == inner.ptr()) t = static_cast<uint32_t>(i);
        if (t) {
            if (state_->types[*t].version != rt::dict_version(inner.ptr())) lost_track();
            return inner;
        }
        // A type met for the first time: the mapping must have grown by just this dict.
        PyObject *last = nullptr, *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(mapping_.ptr(), &pos, &k, &v)) last = v;
        if (outer_before == state_->outer_version && last == inner.ptr() &&
            PyDict_Check(inner.ptr()) && PyDict_GET_SIZE(inner.ptr()) == 0 &&
            static_cast<size_t>(PyDict_GET_SIZE(mapping_.ptr())) == state_->types.size() + 1) {
            state_->types.push_back({inner.ptr(), rt::dict_version(inner.ptr()), 0});
            state_->outer_version = rt::dict_version(mapping_.ptr());
            t = static_cast<uint32_t>(state_->types.size() - 1);
        } else {
            lost_track();
        }
        return inner;
    }

    // Whether the entity type already holds this original.
    bool holds_original(py::handle stored, std::optional<uint32_t> t, py::handle value) {
        if (indexed_ && t && PyUnicode_Check(value.ptr()))
            return state_->index.holds_original(*t, code_points(value));
        return rt::contains(stored.attr("values")(), value);
    }

    // The key under which a new original is stored. A key that another original holds, in any
    // entity type, or that the text being anonymized already holds, would restore the wrong
    // text: placeholders take the next free number, fake values are drawn again and, failing
    // that, give way to a placeholder of the entity type.
    py::object choose_key(py::handle entity_type, py::handle key, py::handle value,
                          Py_ssize_t& count) {
        py::object new_key = format_(key, count);
        if (!taken(new_key)) return new_key;
        if (is_bracketed(key)) {
            do new_key = format_(key, ++count);
            while (taken(new_key));
            return new_key;
        }
        bool free = false;
        for (int tries = 0; rules_ && rules_->redraw && tries < 8 && !free; ++tries) {
            py::object fresh = rules_->redraw(entity_type, value);
            if (!PyUnicode_Check(fresh.ptr())) break;
            new_key = format_(fresh, count);
            free = !taken(new_key);
        }
        if (!free) {
            py::str placeholder = placeholder_of(entity_type);
            for (new_key = format_(placeholder, count); taken(new_key);)
                new_key = format_(placeholder, ++count);
        }
        return new_key;
    }

    // Stores the entry and follows it in the index when that can be done exactly.
    void write_entry(py::handle stored, std::optional<uint32_t> t, py::handle new_key,
                     py::handle value) {
        if (indexed_ && t && state_->types[*t].version != rt::dict_version(stored.ptr()))
            lost_track();
        // The original the key held, when it is written over: the index follows that in place.
        // (Read wherever the index is or not: the merge may have to take the write back.)
        py::object previous = held_under(stored, new_key);
        if (PyObject_SetItem(stored.ptr(), new_key.ptr(), value.ptr()) < 0)
            throw py::error_already_set();
        written_.push_back({py::reinterpret_borrow<py::object>(stored),
                            py::reinterpret_borrow<py::object>(new_key),
                            py::reinterpret_borrow<py::object>(value), previous});
        if (indexed_ && t &&
            !follow_write(*state_, *t, stored, state_->types[*t].version, new_key, value, previous))
            lost_track();
        if (used_known_) remember(new_key);
    }

    py::handle store_;
    StoreState* state_;
    py::handle format_;
    const NewKeyRules* rules_;
    const core::CaseFolding& folding_;
    py::object mapping_;
    bool indexed_ = false;
    bool off_index_ = false;  // for the rest of the merge
    // Per placeholder stem, the numbers it carries in the text being anonymized.
    std::unordered_map<std::u32string, std::unordered_set<std::u32string>> numbers_in_text_;
    // Keys in use, over every entity type, for a store that the index does not hold.
    std::unordered_set<std::u32string> used_;
    bool used_known_ = false;
    std::vector<Written> written_;
    std::vector<Created> created_;
};

}  // namespace

void merge_into_store(py::handle store, py::handle new_mapping, py::handle format,
                      const NewKeyRules* rules) {
    check_mapping(new_mapping);
    py::object keep;
    StoreState* state = store_state(store, keep);
    StoreLock lock(state);
    StoreMerge(store, state, format, rules).merge(new_mapping);
}

namespace {

[[noreturn]] void shape_error(PyObject* kind, const char* format, py::handle first,
                              py::handle second = py::handle(), py::handle third = py::handle()) {
    py::str message = py::str(format).format(
        py::reinterpret_borrow<py::object>(first),
        second ? py::reinterpret_borrow<py::object>(second) : py::object(py::none()),
        third ? py::reinterpret_borrow<py::object>(third) : py::object(py::none()));
    PyErr_SetObject(kind, message.ptr());
    throw py::error_already_set();
}

py::str type_name(py::handle obj) {
    return py::str(py::type::handle_of(obj).attr("__qualname__"));
}

bool is_mapping(py::handle obj) {
    if (PyDict_Check(obj.ptr())) return true;
    py::object abstract = py::module_::import("collections.abc").attr("Mapping");
    const int found = PyObject_IsInstance(obj.ptr(), abstract.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

}  // namespace

void check_mapping(py::handle mapping) {
    if (!is_mapping(mapping))
        shape_error(PyExc_TypeError,
                    "the mapping must map entity types to dicts of anonymized values and their "
                    "originals, not {}",
                    type_name(mapping));
    // Snapshots: reading a caller's mapping may run code that changes it.
    for (py::handle item : snapshot(mapping.attr("items")())) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object entity_type = pair[0], inner = pair[1];
        if (!PyUnicode_Check(entity_type.ptr()))
            shape_error(PyExc_TypeError, "entity type {!r} must be str, not {}", entity_type,
                        type_name(entity_type));
        if (!is_mapping(inner))
            shape_error(PyExc_TypeError,
                        "mapping[{!r}] must be a dict of anonymized values and their originals, "
                        "not {}",
                        entity_type, type_name(inner));
        for (py::handle entry : snapshot(inner.attr("items")())) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(entry);
            check_entry(entity_type, kv[0], kv[1]);
        }
    }
}

void check_entry(py::handle entity_type, py::handle key, py::handle original) {
    if (!PyUnicode_Check(key.ptr()))
        shape_error(PyExc_TypeError, "anonymized value {!r} of {!r} must be str, not {}", key,
                    entity_type, type_name(key));
    if (!PyUnicode_Check(original.ptr()))
        shape_error(PyExc_TypeError, "the original of {!r} in {!r} must be str, not {}", key,
                    entity_type, type_name(original));
}

}  // namespace rewrite

namespace {

py::object start_key() {
    return py::module_::import("operator").attr("attrgetter")("start");
}

// Python's text[start:end].
py::object slice_text(py::handle text, py::handle start, py::handle end) {
    py::object s = py::reinterpret_steal<py::object>(PySlice_New(start.ptr(), end.ptr(), nullptr));
    if (!s) throw py::error_already_set();
    PyObject* r = PyObject_GetItem(text.ptr(), s.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object create_anonymizer_mapping(const rt::Args& a) {
    py::handle original_text = a[0], analyzer_results = a[1], anonymizer_results = a[2],
               is_reversed = a[3], skip_format_duplicates = a[4];
    const bool reversed = rt::truthy(is_reversed);
    const bool skip_duplicates = rt::truthy(skip_format_duplicates);

    py::object key = start_key();
    analyzer_results.attr("sort")("key"_a = key);
    py::object items = anonymizer_results.attr("items");
    items.attr("sort")("key"_a = key);

    py::object mapping = a.global("defaultdict")(py::module_::import("builtins").attr("dict"));
    py::object count = a.global("Counter")();

    // Which original span each item replaced. Normally the k-th finding in start order, but
    // an engine that merges or re-sorts findings itself breaks that; the engine's output text
    // tells the truth either way.
    py::object engine_text = py::getattr(anonymizer_results, "text", py::none());
    auto spans = rewrite::replaced_spans(original_text, analyzer_results, items, engine_text);

    // Copies hold every element across the calls into Python below (slicing a str subclass,
    // reading a property), which may change the caller's lists.
    py::list findings = rewrite::snapshot(analyzer_results);
    py::list replaced = rewrite::snapshot(items);
    const size_t pairs = spans ? spans->size() : std::min(py::len(findings), py::len(replaced));

    // Per entity type, the type's entries lower-cased, kept up to date entry by entry: the
    // lower-cased keys with their lower-cased values, and how often each lower-cased value
    // occurs among them.
    struct LowerView {
        py::dict lower;
        py::dict value_counts;
    };
    py::dict views;  // entity type -> (lower, value_counts)
    auto view_of = [&](py::handle entity_type) {
        if (!views.contains(entity_type))
            views[entity_type] = py::make_tuple(py::dict(), py::dict());
        py::tuple both = views[entity_type];
        return LowerView{both[0], both[1]};
    };
    auto count_value = [](LowerView& view, py::handle value, long by) {
        py::object held = py::reinterpret_borrow<py::dict>(view.value_counts).attr("get")(value, 0);
        const long now = held.cast<long>() + by;
        if (now > 0)
            view.value_counts[value] = now;
        else
            PyDict_DelItem(view.value_counts.ptr(), value.ptr());
    };
    auto rebuild = [&](LowerView& view, py::handle inner) {
        PyDict_Clear(view.lower.ptr());
        PyDict_Clear(view.value_counts.ptr());
        for (py::handle entry : py::list(inner.attr("items")())) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(entry);
            py::object lower_key = rewrite::folded(kv[0]);
            if (view.lower.contains(lower_key)) count_value(view, view.lower[lower_key], -1);
            py::object lower_value = rewrite::folded(kv[1]);
            view.lower[lower_key] = lower_value;
            count_value(view, lower_value, 1);
        }
    };

    for (size_t k = 0; k < pairs; ++k) {
        py::object anonymized = replaced[k];
        py::object original_value =
            spans ? slice_text(original_text, py::int_((*spans)[k].first),
                               py::int_((*spans)[k].second))
                  : slice_text(original_text, findings[k].attr("start"), findings[k].attr("end"));
        py::object original_value_lower = rewrite::folded(original_value);
        py::object entity_type = anonymized.attr("entity_type");
        py::object inner = mapping[entity_type];
        LowerView view = view_of(entity_type);

        if (reversed ? view.value_counts.contains(original_value_lower)
                     : view.lower.contains(original_value_lower))
            continue;

        py::object anonymized_text = anonymized.attr("text");
        py::object anonymized_text_lower = rewrite::folded(anonymized_text);
        const bool duplicate = view.value_counts.contains(anonymized_text_lower) ||
                               view.lower.contains(anonymized_text_lower);
        py::object anonymized_value = anonymized_text;
        if (duplicate && !skip_duplicates) {
            py::object format = a.global("format_duplicated_operator");
            const bool bracketed = rewrite::is_bracketed(anonymized_text);
            for (;;) {
                py::int_ numbered = py::int_(count[entity_type]);
                anonymized_value = format(anonymized_text, numbered + py::int_(2));
                count[entity_type] = numbered + py::int_(1);
                // A number that another original's key already carries ("<KTP_2>" twice) would
                // write over that original: the next one. Fake values carry no number.
                if (!bracketed) break;
                py::object lower = rewrite::folded(anonymized_value);
                if (!(reversed ? view.lower.contains(lower) : view.value_counts.contains(lower)))
                    break;
            }
        }
        py::object key = reversed ? anonymized_value : original_value;
        py::object value = reversed ? original_value : anonymized_value;
        inner = mapping[entity_type];
        const bool overwrite = rt::contains(inner, key);
        inner[key] = value;
        if (overwrite) {
            // An entry changed in place: the lower-cased view is made again, as the type's
            // entries now read.
            rebuild(view, inner);
        } else {
            py::object lower_key = rewrite::folded(key);
            if (view.lower.contains(lower_key)) count_value(view, view.lower[lower_key], -1);
            py::object lower_value = rewrite::folded(value);
            view.lower[lower_key] = lower_value;
            count_value(view, lower_value, 1);
        }
    }
    return mapping;
}

py::object get_dict_diff(const rt::Args& a) {
    py::handle first_mapping = a[0], second_mapping = a[1];
    py::list diff_mappings;
    // Snapshots: reading `first_mapping` may run Python code (a default factory, a
    // `__getitem__`) that changes the mappings.
    for (py::handle item : rewrite::snapshot(second_mapping.attr("items")())) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object pii_type = pair[0];
        for (py::handle entry : rewrite::snapshot(pair[1].attr("items")())) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(entry);
            py::object anonymized_value = kv[0], pii_value = kv[1];
            py::object held = first_mapping[pii_type][anonymized_value];
            if (held.not_equal(pii_value)) {
                py::dict record;
                record["pii_type"] = pii_type;
                record["anonymized_value"] = anonymized_value;
                record["pii_value"] = pii_value;
                diff_mappings.append(record);
            }
        }
    }
    return diff_mappings;
}

}  // namespace

void utils_deanonymizer_mapping(rt::Module& m) {
    m.doc("Mappings between anonymized values and the original text they replaced.");
    m.import("re");
    m.from("collections", {"Counter", "defaultdict"});
    m.from("dataclasses", {"dataclass", "field"});
    m.from("typing", {"Any"});
    m.from("presidio_analyzer", {"RecognizerResult"});
    m.from("presidio_anonymizer.entities", {"EngineResult"});

    m.set("MappingDataType", m.eval("dict[str, dict[str, str]]"));
    py::object mapping_type = m["MappingDataType"];
    py::object str = m.eval("str");
    py::object boolean = m.eval("bool");

    m.def("format_duplicated_operator",
          rt::Sig{rt::Arg("operator_name").ann(str), rt::Arg("count").ann(m.eval("int"))}.ret(str),
          format_duplicated_operator,
          "Format the operator name with the count.\n\nThe name loses its angle brackets and any "
          "trailing \"_<number>\"; a name that was enclosed in angle brackets gets the count.");

    auto cls = m.cls("DeanonymizerMapping", {});
    cls.doc("The mapping store of an anonymizer: entity type, then anonymized value, then\n"
            "original.\n"
            "\n"
            "It grows with every anonymization: `update` merges the pairs of each one,\n"
            "numbering placeholders per entity type (\"<PERSON_1>\", \"<PERSON_2>\", ...)\n"
            "unless `skip_format_duplicates` is set, and skipping an original that the entity\n"
            "type already holds. `data` gives it as plain dictionaries, ready for JSON.\n"
            "\n"
            "Stores built on one mapping object (two anonymizers given one saved dict, a\n"
            "store and its shallow copy) take turns on one lock, so none of their calls\n"
            "loses or mixes up an entry; so do stores over shallow copies of one mapping\n"
            "(`dict(saved)`), which share its inner dicts. Pickling or copying a store\n"
            "leaves it as it is.\n"
            "\n"
            "Args:\n"
            "    mapping: The mapping to start from, such as a saved `data` loaded from JSON;\n"
            "        it is held, not copied. Its shape is checked at once: TypeError, naming\n"
            "        the entity type or key, for anything but str entity types mapping to\n"
            "        dicts of str to str. Default: a new, empty mapping.\n"
            "    skip_format_duplicates: Store the anonymized values of `update` as given,\n"
            "        without numbering them; one given again writes over the original its key\n"
            "        held.");
    cls.annotate("mapping", mapping_type);
    // Every instance starts with its own two-level mapping that creates what is read.
    py::object partial = py::module_::import("functools").attr("partial");
    py::object defaultdict = m["defaultdict"];
    cls.set("mapping",
            m["field"]("default_factory"_a = partial(defaultdict, partial(defaultdict, str))));
    cls.annotate("skip_format_duplicates", boolean);
    cls.set("skip_format_duplicates", py::bool_(false));
    cls.set("data",
            m["property"](cls.method("data", rt::Sig{"self"}.ret(mapping_type), mapping_data,
                                     "Return the deanonymizer mapping as plain dicts.\n"
                                     "\n"
                                     "A new snapshot on every read: changing it changes nothing\n"
                                     "here, and it does not follow later updates.")));
    cls.def("update", rt::Sig{"self", rt::Arg("new_mapping").ann(mapping_type)}.ret(py::none()),
            mapping_update,
            "Update the deanonymizer mapping with a new mapping.\n"
            "\n"
            "An original text that the entity type already holds keeps its anonymized value.\n"
            "A store that numbers (the default) gives a new original a key that no other\n"
            "original holds. With `skip_format_duplicates` the keys are stored as given: a\n"
            "key the entity type holds already is written over, and text that holds it comes\n"
            "back as the new original, no longer as the one it held (an anonymizer in that\n"
            "mode draws an operator's value again rather than let it write over a key the\n"
            "package made). An update that fails (a wrong shape, a mapping that other code\n"
            "keeps changing meanwhile) stores none of its entries.\n"
            "\n"
            "Args:\n"
            "    new_mapping: Entity type, then anonymized value, then original text: the\n"
            "        mapping of one anonymization.");
    cls.def("__getstate__", rt::Sig{"self"}, mapping_getstate,
            "The instance's state for copying and pickling.");
    cls.def("__deepcopy__", rt::Sig{"self", "memo"}, mapping_deepcopy,
            "A deep copy, made while no other call changes the store.");
    cls.def("__post_init__", rt::Sig{"self"}.ret(py::none()), mapping_post_init,
            "Check the shape of the mapping given.");
    m.set("DeanonymizerMapping", m["dataclass"](cls.finish()));

    m.def("create_anonymizer_mapping",
          rt::Sig{rt::Arg("original_text").ann(str),
                  rt::Arg("analyzer_results").ann(m.eval("list[RecognizerResult]")),
                  rt::Arg("anonymizer_results").ann(m["EngineResult"]),
                  rt::Arg("is_reversed", false).ann(boolean),
                  rt::Arg("skip_format_duplicates", false).ann(boolean)}
              .ret(mapping_type),
          create_anonymizer_mapping,
          "Create the mapping between original texts and their anonymized values.\n\n"
          "With `is_reversed`, the mapping goes from anonymized value to original text.");

    m.def("get_dict_diff",
          rt::Sig{rt::Arg("first_mapping").ann(mapping_type),
                  rt::Arg("second_mapping").ann(mapping_type)}
              .ret(m.eval("list[dict[str, Any]]")),
          get_dict_diff,
          "Return the entries of `second_mapping` whose value differs in `first_mapping`.");
}

}  // namespace mivo::modules
