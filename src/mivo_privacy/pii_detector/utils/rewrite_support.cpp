#include "mivo_privacy/pii_detector/utils/rewrite_support.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace mivo::modules::rewrite {
namespace {

// The tables `re` consults for IGNORECASE and \w on str patterns.
char32_t interpreter_lower(char32_t c) {
    return static_cast<char32_t>(Py_UNICODE_TOLOWER(c));
}
bool interpreter_is_word(char32_t c) {
    return Py_UNICODE_ISALNUM(c) || c == U'_';
}
bool interpreter_is_alpha(char32_t c) {
    return Py_UNICODE_ISALPHA(c);
}

// The combining marks (general categories Mn, Mc and Me) of the interpreter's own Unicode data,
// as ranges. Only printable characters that are not alphanumeric can be marks, so only those
// (some ten thousand) are asked about.
std::vector<std::pair<char32_t, char32_t>> interpreter_marks() {
    py::object category = py::module_::import("unicodedata").attr("category");
    std::vector<std::pair<char32_t, char32_t>> marks;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (!Py_UNICODE_ISPRINTABLE(c) || Py_UNICODE_ISALNUM(c)) continue;
        PyObject* ch = PyUnicode_FromOrdinal(static_cast<int>(c));
        if (!ch) throw py::error_already_set();
        py::str name = category(py::reinterpret_steal<py::object>(ch));
        if (PyUnicode_READ_CHAR(name.ptr(), 0) != 'M') continue;
        if (!marks.empty() && marks.back().second + 1 == c)
            marks.back().second = c;
        else
            marks.emplace_back(c, c);
    }
    return marks;
}

// Reads an attribute as an index; false (with the error cleared) when it is not one.
bool read_index(py::handle obj, const char* name, Py_ssize_t& out) {
    PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
    if (value) {
        out = PyNumber_AsSsize_t(value, PyExc_OverflowError);
        Py_DECREF(value);
        if (!(out == -1 && PyErr_Occurred())) return true;
    }
    // Only ordinary errors mean "cannot tell"; KeyboardInterrupt and the like go on.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

bool read_text(py::handle obj, const char* name, std::u32string& out) {
    PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    bool ok = PyUnicode_Check(value);
    if (ok) out = code_points(value);
    Py_DECREF(value);
    return ok;
}

}  // namespace

py::list snapshot(py::handle sequence) {
    PyObject* copy = PySequence_List(sequence.ptr());
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(copy);
}

std::u32string code_points(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) throw py::type_error("expected str");
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    const int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    std::u32string out(static_cast<size_t>(n), U'\0');
    for (Py_ssize_t i = 0; i < n; ++i)
        out[static_cast<size_t>(i)] = static_cast<char32_t>(PyUnicode_READ(kind, data, i));
    return out;
}

py::str to_str(std::u32string_view text) {
    PyObject* s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(),
                                            static_cast<Py_ssize_t>(text.size()));
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

bool is_bracketed(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) return false;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(value.ptr());
    return n > 0 && PyUnicode_READ_CHAR(value.ptr(), 0) == '<' &&
           PyUnicode_READ_CHAR(value.ptr(), n - 1) == '>';
}

bool is_numbered_placeholder(std::u32string_view key) {
    if (key.size() < 4 || key.front() != U'<' || key.back() != U'>') return false;
    const size_t underscore = key.rfind(U'_');
    return underscore != std::u32string_view::npos && underscore + 2 < key.size() &&
           std::all_of(key.begin() + static_cast<std::ptrdiff_t>(underscore) + 1, key.end() - 1,
                       [](char32_t c) { return c >= U'0' && c <= U'9'; });
}

py::str placeholder_of(py::handle entity_type) {
    return py::str("<") + py::str(entity_type) + py::str(">");
}

py::object folded(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) return text.attr("lower")();
    return to_str(regex_case_folding()->fold(code_points(text)));
}

std::shared_ptr<const core::CaseFolding> regex_case_folding() {
    // Pure C++ data: safe to keep past interpreter shutdown.
    static std::shared_ptr<const core::CaseFolding> folding;
    if (folding) return folding;
    core::CharRules rules;
    rules.lower = interpreter_lower;
    rules.is_word = interpreter_is_word;
    rules.is_alpha = interpreter_is_alpha;
    rules.marks = interpreter_marks();
    // Letters whose lower-case forms differ but that IGNORECASE still matches to each other
    // ("s" and the long s, the two small sigmas, ...): `re` keeps them in this table.
    py::dict extra = py::module_::import("re._casefix").attr("_EXTRA_CASES");
    for (auto [letter, others] : extra) {
        std::vector<char32_t> letters{static_cast<char32_t>(letter.cast<uint32_t>())};
        for (py::handle other : others)
            letters.push_back(static_cast<char32_t>(other.cast<uint32_t>()));
        rules.equivalent_letters.push_back(std::move(letters));
    }
    auto built = std::make_shared<const core::CaseFolding>(rules);
    if (!folding) folding = std::move(built);
    return folding;
}

std::optional<std::vector<std::pair<Py_ssize_t, Py_ssize_t>>>
replaced_spans(py::handle original_text, py::handle findings, py::handle items,
               py::handle engine_text) {
    using Spans = std::vector<std::pair<Py_ssize_t, Py_ssize_t>>;
    if (!PyUnicode_Check(original_text.ptr()) || !PyUnicode_Check(engine_text.ptr()) ||
        !PyList_Check(findings.ptr()) || !PyList_Check(items.ptr()))
        return std::nullopt;
    const std::u32string original = code_points(original_text);
    const std::u32string rewritten = code_points(engine_text);
    const auto size = static_cast<Py_ssize_t>(original.size());

    // Copies hold every element: reading an attribute runs Python code, which may change the
    // caller's lists.
    py::list finding_list = snapshot(findings);
    py::list item_list = snapshot(items);
    Spans found;
    // The findings of each entity type.
    py::dict by_type;
    std::vector<std::vector<std::pair<size_t, size_t>>> bounds;  // per type, shared by its items
    for (py::handle f_ : finding_list) {
        py::object f = py::reinterpret_borrow<py::object>(f_);
        Py_ssize_t start, end;
        if (!read_index(f, "start", start) || !read_index(f, "end", end)) return std::nullopt;
        found.emplace_back(start, end);
        py::object type = py::getattr(f, "entity_type", py::none());
        if (!by_type.contains(type)) {
            by_type[type] = py::int_(bounds.size());
            bounds.emplace_back();
        }
        if (start >= 0 && start <= end && end <= size)
            bounds[by_type[type].cast<size_t>()].emplace_back(start, end);
    }
    std::vector<core::PlacedReplacement> placed;  // in the engine's output
    std::vector<std::u32string> texts;
    for (py::handle item_ : item_list) {
        py::object item = py::reinterpret_borrow<py::object>(item_);
        Py_ssize_t start;
        std::u32string text;
        if (!read_index(item, "start", start) || !read_text(item, "text", text) || start < 0)
            return std::nullopt;
        py::object type = py::getattr(item, "entity_type", py::none());
        const int32_t group = by_type.contains(type) ? by_type[type].cast<int32_t>() : -1;
        placed.push_back({static_cast<size_t>(start), text.size(), group});
        texts.push_back(std::move(text));
    }

    // The usual case: one item per finding, in the same order. Accept it when replacing each
    // finding by its item gives the engine's very output.
    if (found.size() == placed.size()) {
        std::u32string rebuilt;
        Py_ssize_t pos = 0;
        bool same = true;
        for (size_t k = 0; k < found.size() && same; ++k) {
            const auto [start, end] = found[k];
            if (start < pos || end < start || end > size) {
                same = false;
                break;
            }
            rebuilt.append(original, static_cast<size_t>(pos), static_cast<size_t>(start - pos));
            same = rebuilt.size() == placed[k].start;
            rebuilt.append(texts[k]);
            pos = end;
        }
        if (same) {
            rebuilt.append(original, static_cast<size_t>(pos), std::u32string::npos);
            if (rebuilt == rewritten) return found;
        }
    }

    // Otherwise the engine merged or re-sorted findings on its own: find which span each item
    // replaced among the spans that findings of its entity type make up.
    auto located = core::locate_replaced_spans(original, rewritten, placed, bounds);
    if (!located) return std::nullopt;
    Spans spans;
    for (const auto& [start, end] : *located)
        spans.emplace_back(static_cast<Py_ssize_t>(start), static_cast<Py_ssize_t>(end));
    return spans;
}

// ---------------------------------------------------------------------------------------------
// Store state

namespace {

// The states of the mappings in use, by the mapping's address, and the families of the inner
// dicts they hold. Dicts cannot be weakly referenced, so the tables hold weak pointers and the
// stores' capsules hold the states (which hold their families): a state lives while a store
// that wraps its mapping does, and such a store keeps the mapping alive, so its address is not
// reused meanwhile. An inner dict's address may be reused once it is freed: at worst a new dict
// then joins a family it does not share anything with, and takes turns on its lock for nothing
// (the journal is checked against version tags, which are never reused). Touched with the
// interpreter lock held and without running Python code.
struct StateTable {
    std::mutex mutex;
    std::unordered_map<const void*, std::weak_ptr<StoreState>> states;
    std::unordered_map<const void*, std::weak_ptr<StoreFamily>> families;  // by inner dict
    size_t sweep_at = 64;
};

StateTable& state_table() {
    // Pure C++ data: safe to keep past interpreter shutdown.
    static StateTable table;
    return table;
}

// In a forked child, every family gets a free lock. The old one may be held by a thread that
// exists only in the parent: it is left as it is, neither unlocked nor destroyed. The table's
// own mutex needs nothing: it is held only with the interpreter lock, which the forking thread
// holds.
void fresh_locks_in_child() {
    std::unordered_set<StoreFamily*> done;
    for (auto& [mapping, slot] : state_table().states)
        if (auto state = slot.lock(); state && done.insert(state->family.get()).second) {
            (void)state->family->mutex.release();
            state->family->mutex = std::make_unique<std::recursive_mutex>();
        }
}

// The inner dicts of `outer` (a dict, else none), in its order. Runs no Python code.
template <class Visit> void for_each_inner(PyObject* outer, Visit&& visit) {
    if (!outer || !PyDict_Check(outer)) return;
    PyObject *key, *inner;
    Py_ssize_t pos = 0;
    while (PyDict_Next(outer, &pos, &key, &inner))
        if (PyDict_Check(inner)) visit(static_cast<const void*>(inner));
}

// Files every inner dict of `outer` that no live family holds under `family`. An inner dict of
// another family stays there: families are never merged, since a thread may be waiting on
// either lock. Call with the table's mutex held.
void adopt_inner_dicts(StateTable& table, PyObject* outer,
                       const std::shared_ptr<StoreFamily>& family) {
    for_each_inner(outer, [&](const void* inner) {
        std::weak_ptr<StoreFamily>& slot = table.families[inner];
        if (slot.expired()) slot = family;
    });
}

std::shared_ptr<StoreState> state_of(const void* identity, PyObject* mapping,
                                     std::shared_ptr<const core::CaseFolding> folding) {
    static bool fork_safe = (rt::in_child(fresh_locks_in_child), true);
    (void)fork_safe;
    StateTable& table = state_table();
    std::lock_guard<std::mutex> guard(table.mutex);
    std::weak_ptr<StoreState>& slot = table.states[identity];
    if (auto state = slot.lock()) {
        // Entity types added since (by a merge or by the caller) join the family too.
        adopt_inner_dicts(table, mapping, state->family);
        return state;
    }
    // A mapping that shares an inner dict with a mapping in use joins that one's family.
    std::shared_ptr<StoreFamily> family;
    for_each_inner(mapping, [&](const void* inner) {
        if (family) return;
        auto found = table.families.find(inner);
        if (found != table.families.end()) family = found->second.lock();
    });
    if (!family) family = std::make_shared<StoreFamily>();
    auto state = std::make_shared<StoreState>(std::move(folding), family);
    slot = state;
    adopt_inner_dicts(table, mapping, family);
    if (table.states.size() + table.families.size() >= table.sweep_at) {
        std::erase_if(table.states, [](const auto& entry) { return entry.second.expired(); });
        std::erase_if(table.families, [](const auto& entry) { return entry.second.expired(); });
        table.sweep_at = 2 * (table.states.size() + table.families.size()) + 64;
    }
    return state;
}

}  // namespace

void join_family(StoreState& state, PyObject* inner) {
    if (!PyDict_Check(inner)) return;
    StateTable& table = state_table();
    std::lock_guard<std::mutex> guard(table.mutex);
    std::weak_ptr<StoreFamily>& slot = table.families[inner];
    if (slot.expired()) slot = state.family;
}

namespace {

// What a store's capsule holds: the state of the mapping it last used.
struct StoreHandle {
    const void* mapping = nullptr;
    std::shared_ptr<StoreState> state;
};

constexpr const char* kHandleName = "mivo_privacy.store_state";
constexpr const char* kKeepName = "mivo_privacy.store_state_ref";

void free_handle(PyObject* capsule) {
    delete static_cast<StoreHandle*>(PyCapsule_GetPointer(capsule, kHandleName));
}

void free_keep(PyObject* capsule) {
    delete static_cast<std::shared_ptr<StoreState>*>(PyCapsule_GetPointer(capsule, kKeepName));
}

// The mapping a store wraps now; null for a store without one.
py::object mapping_of(py::handle store) {
    PyObject* mapping = PyObject_GetAttrString(store.ptr(), "mapping");
    if (!mapping) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(mapping);
}

// A plain dict, or a defaultdict that is not subclassed: their entries and order change only
// in ways that their version tags record, and they store exactly what they are given.
bool followable(PyObject* obj) {
    if (PyDict_CheckExact(obj)) return true;
    PyTypeObject* type = Py_TYPE(obj);
    return !(type->tp_flags & Py_TPFLAGS_HEAPTYPE) &&
           std::strcmp(type->tp_name, "collections.defaultdict") == 0;
}

// Whether the index can follow `outer` exactly: followable dicts of str entries. Looked at
// before the index is rebuilt, so that a mapping it cannot follow costs one scan rather than an
// index built up to what stops it and thrown away.
bool indexable(PyObject* outer) {
    PyObject *type_key, *inner, *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(outer, &pos, &type_key, &inner)) {
        if (!followable(inner)) return false;
        Py_ssize_t at = 0;
        while (PyDict_Next(inner, &at, &key, &value))
            if (!PyUnicode_Check(key) || !PyUnicode_Check(value)) return false;
    }
    return true;
}

}  // namespace

StoreState* store_state(py::handle store, py::object& keep) {
    PyObject* dict = PyObject_GetAttrString(store.ptr(), "__dict__");
    if (!dict) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return nullptr;
    }
    py::object instance_dict = py::reinterpret_steal<py::object>(dict);
    if (!PyDict_Check(dict)) return nullptr;
    py::object mapping_object = mapping_of(store);
    // Only the address is kept: the store holds the mapping.
    const void* mapping = mapping_object ? mapping_object.ptr() : store.ptr();
    auto folding = regex_case_folding();
    py::str name(kStoreStateName);
    PyObject* found = PyDict_GetItemWithError(dict, name.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    StoreHandle* handle = nullptr;
    if (found && PyCapsule_IsValid(found, kHandleName)) {
        handle = static_cast<StoreHandle*>(PyCapsule_GetPointer(found, kHandleName));
    } else {
        handle = new StoreHandle();
        PyObject* capsule = PyCapsule_New(handle, kHandleName, free_handle);
        if (!capsule) {
            delete handle;
            throw py::error_already_set();
        }
        py::object own = py::reinterpret_steal<py::object>(capsule);
        if (PyDict_SetItem(dict, name.ptr(), capsule) < 0) throw py::error_already_set();
    }
    // Looked up at every call, so that entity types added since join the mapping's family.
    handle->state = state_of(mapping, mapping_object.ptr(), folding);
    handle->mapping = mapping;
    // The caller's own reference: the handle may move on to another mapping meanwhile.
    auto* ref = new std::shared_ptr<StoreState>(handle->state);
    PyObject* capsule = PyCapsule_New(ref, kKeepName, free_keep);
    if (!capsule) {
        delete ref;
        throw py::error_already_set();
    }
    keep = py::reinterpret_steal<py::object>(capsule);
    return ref->get();
}

StoreLock::StoreLock(StoreState* state) : mutex_(state ? state->family->mutex.get() : nullptr) {
    if (!mutex_ || mutex_->try_lock()) return;
    py::gil_scoped_release unlocked;
    mutex_->lock();
}

StoreLock::~StoreLock() {
    if (mutex_) mutex_->unlock();
}

namespace {

// Whether the index was synced with `outer` and no entity type came or went since: only the
// inner dicts may have changed.
bool same_outer(const StoreState& state, PyObject* outer) {
    return state.synced && state.outer == outer && followable(outer) &&
           state.outer_version == rt::dict_version(outer) &&
           static_cast<size_t>(PyDict_GET_SIZE(outer)) == state.types.size();
}

}  // namespace

bool index_current(const StoreState& state, py::handle mapping) {
    PyObject* outer = mapping.ptr();
    if (!same_outer(state, outer)) return false;
    PyObject *key, *inner;
    Py_ssize_t pos = 0;
    for (size_t t = 0; PyDict_Next(outer, &pos, &key, &inner); ++t)
        if (state.types[t].inner != inner || !followable(inner) ||
            state.types[t].version != rt::dict_version(inner))
            return false;
    return true;
}

void StoreFamily::record(const void* inner, Write write) {
    std::deque<Write>& writes = journal[inner];
    writes.push_back(std::move(write));
    // A mapping that lags further behind is rebuilt once instead.
    if (writes.size() > kJournalLimit) writes.pop_front();
}

namespace {

// Replays the family's journal of one inner dict, from the version the index last saw to the
// dict's version now. False when the journal does not lead there unbroken (a write it never
// saw, one of another kind) or the index cannot follow a write.
bool replay(StoreState& state, uint32_t t, PyObject* inner) {
    StoreState::Type& type = state.types[t];
    const uint64_t now = rt::dict_version(inner);
    auto found = state.family->journal.find(inner);
    if (found == state.family->journal.end()) return false;
    const std::deque<StoreFamily::Write>& writes = found->second;
    auto at = std::find_if(writes.rbegin(), writes.rend(),
                           [&](const StoreFamily::Write& w) { return w.from == type.version; });
    if (at == writes.rend()) return false;
    for (auto w = at.base() - 1; w != writes.end() && type.version != now; ++w) {
        if (w->from != type.version) return false;
        if (!w->previous) {
            state.index.add(t, type.size++, w->key, w->original);
        } else if (!state.index.replace_original(t, w->key, *w->previous, w->original)) {
            return false;
        }
        type.version = w->to;
    }
    return type.version == now;
}

// Brings a synced index up to the mapping where only its inner dicts changed, and only by
// writes the family's journal holds. The index is left half caught up on failure: the caller
// rebuilds it then.
bool catch_up(StoreState& state, PyObject* outer) {
    if (!same_outer(state, outer)) return false;
    PyObject *key, *inner;
    Py_ssize_t pos = 0;
    for (uint32_t t = 0; PyDict_Next(outer, &pos, &key, &inner); ++t) {
        if (state.types[t].inner != inner || !followable(inner)) return false;
        if (state.types[t].version != rt::dict_version(inner) && !replay(state, t, inner))
            return false;
    }
    return true;
}

}  // namespace

bool follow_write(StoreState& state, uint32_t t, py::handle inner, uint64_t from, py::handle key,
                  py::handle original, py::handle previous) {
    if (!PyUnicode_Check(key.ptr()) || !PyUnicode_Check(original.ptr()) ||
        (previous && !PyUnicode_Check(previous.ptr())))
        return false;
    StoreState::Type& type = state.types[t];
    const std::u32string k = code_points(key), o = code_points(original);
    std::optional<std::u32string> before;
    if (previous) {
        before = code_points(previous);
        if (!state.index.replace_original(t, k, *before, o)) return false;
    } else {
        state.index.add(t, type.size++, k, o);
    }
    type.version = rt::dict_version(inner.ptr());
    if (state.shares_family())
        state.family->record(inner.ptr(), {from, type.version, k, o, std::move(before)});
    return true;
}

bool sync_index(StoreState& state, py::handle mapping) {
    PyObject* outer = mapping.ptr();
    if (index_current(state, mapping)) return true;
    if (catch_up(state, outer)) return true;
    // Rebuilt from the mapping as it stands. Nothing here runs Python code, so the borrowed
    // keys and values stay valid.
    if (state.synced || state.index.size()) state.index.clear();
    state.types.clear();
    state.synced = false;
    if (!followable(outer) || !indexable(outer)) return false;
    PyObject *type_key, *inner;
    Py_ssize_t pos = 0;
    while (PyDict_Next(outer, &pos, &type_key, &inner)) {
        const auto t = static_cast<uint32_t>(state.types.size());
        PyObject *key, *value;
        Py_ssize_t at = 0;
        uint32_t seq = 0;
        while (PyDict_Next(inner, &at, &key, &value))
            state.index.add(t, seq++, code_points(key), code_points(value));
        state.types.push_back({inner, rt::dict_version(inner), seq});
    }
    state.index.compact();
    state.outer = outer;
    state.outer_version = rt::dict_version(outer);
    state.synced = true;
    return true;
}

}  // namespace mivo::modules::rewrite
