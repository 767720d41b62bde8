// What the mapping construction and the text anonymizer share: conversions between Python
// text and the code points the rewrite works on, the interpreter's own letter-case rules, and
// the pairing of findings with the engine's replacements.
#pragma once

#include "core/apart_index.hpp"
#include "core/replaced_spans.hpp"
#include "core/text_rewrite.hpp"
#include "mivo_privacy/modules.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace mivo::modules::rewrite {

// A new list of the items of a sequence (also when it is a list already): a snapshot that
// holds every item while Python code runs.
py::list snapshot(py::handle sequence);

// The code points of a str (TypeError for anything else).
std::u32string code_points(py::handle text);
py::str to_str(std::u32string_view text);

// The text folded by the case rules below: two originals are one when their folded texts are
// equal. Anything but a str gives its own `lower()`.
py::object folded(py::handle text);

// Whether `value` is a str in angle brackets: a placeholder, which the mapping numbers.
bool is_bracketed(py::handle value);
// Whether `key` has the form of the placeholders the package numbers: "<", a stem, "_", ASCII
// digits, ">".
bool is_numbered_placeholder(std::u32string_view key);
// The entity type's placeholder, "<TYPE>", before the mapping numbers it.
py::str placeholder_of(py::handle entity_type);

// The letter-case and word rules of `re` with IGNORECASE on str patterns, read once from the
// interpreter. Call with the GIL held.
std::shared_ptr<const core::CaseFolding> regex_case_folding();

// For each of the engine's items (in the order of `items`), the span of `original_text` that
// it replaced. The findings are the ones handed to the engine and the items those of its
// result, both sorted by start. Empty when the engine's output cannot be accounted for, for
// instance when the result carries no text.
std::optional<std::vector<std::pair<Py_ssize_t, Py_ssize_t>>>
replaced_spans(py::handle original_text, py::handle findings, py::handle items,
               py::handle engine_text);

// ---------------------------------------------------------------------------------------------
// What a mapping store carries besides its mapping: the rewrite index of its pairs and the lock
// that makes each call on the store atomic. Both belong to the mapping object, not to the store
// that wraps it: two stores (two anonymizers given one saved dict, a store and its shallow copy)
// that wrap one mapping take turns on one lock and read one index. A store's instance dict holds
// a capsule that finds the state of its current mapping.
//
// Mappings that share inner dicts (shallow copies of one saved dict: `dict(saved)`,
// `saved.copy()`) make one family: they take turns on the family's lock, and the entries that
// their merges write into a shared inner dict are kept in the family's journal, from which the
// index of every other mapping of the family catches up instead of being rebuilt.

struct StoreFamily {
    // One entry written into an inner dict by a merge, which changed the dict's version tag
    // from `from` to `to`; `previous` is the original it wrote over, if any.
    struct Write {
        uint64_t from, to;
        std::u32string key, original;
        std::optional<std::u32string> previous;
    };
    // Per inner dict, by address (checked together with the version tags), the latest writes.
    static constexpr size_t kJournalLimit = 1024;

    // Replaced, never unlocked, in a forked child: a thread that held it there is gone.
    std::unique_ptr<std::recursive_mutex> mutex = std::make_unique<std::recursive_mutex>();
    std::unordered_map<const void*, std::deque<Write>> journal;
    // Keys of the package's numbered form ("<PERSON_1>", see is_numbered_placeholder) that
    // merges of this process stored as the caller gave them, case-folded: the caller's own,
    // which an operator may give again to share them. A key of that form that is not here the
    // package made, or may have made (one of a saved mapping handed in).
    std::unordered_set<std::u32string> callers_keys;

    void record(const void* inner, Write write);
};

struct StoreState {
    struct Type {
        PyObject* inner;  // identity only, checked together with its version tag
        uint64_t version;
        uint32_t size;
    };

    StoreState(std::shared_ptr<const core::CaseFolding> folding,
               std::shared_ptr<StoreFamily> family)
        : family(std::move(family)), index(std::move(folding)) {}

    // Never changes: a state keeps the family it was made in.
    const std::shared_ptr<StoreFamily> family;
    core::StoreIndex index;
    // The mapping the index was made from, as it stood then. A dict's version tag changes with
    // every change of the dict and is never reused, so equal tags mean an unchanged dict.
    bool synced = false;
    PyObject* outer = nullptr;
    uint64_t outer_version = 0;
    std::vector<Type> types;

    // Whether another mapping's state shares the family, so that writes are worth journalling.
    bool shares_family() const { return family.use_count() > 1; }
};

// The name of the capsule in a store's instance dict.
inline constexpr const char* kStoreStateName = "_rewrite_index";

// The state of the mapping that `store` holds now, kept alive by `keep`; nullptr for a store
// without an instance dict.
StoreState* store_state(py::handle store, py::object& keep);

// Files `inner`, an inner dict a merge just made in the state's mapping, under the state's family
// (unless a live family already holds it).
void join_family(StoreState& state, PyObject* inner);

// Holds a store's lock; waits for it with the interpreter lock released, so that the thread
// holding it can go on.
class StoreLock {
public:
    explicit StoreLock(StoreState* state);
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

private:
    // The mutex taken, which a fork may replace in the family meanwhile.
    std::recursive_mutex* mutex_;
};

// Brings the index in line with `mapping` (the store's two-level mapping): from the family's
// journal where only merges of the family wrote into its inner dicts since, else rebuilt. False,
// with the index emptied, when the index cannot follow it exactly: a mapping not made of plain
// dicts (a subclass may store something else than it is given, or reorder without a trace), or
// entries that are not str. Call with the store's lock held.
bool sync_index(StoreState& state, py::handle mapping);

// Whether the index, synced before, still answers for `mapping` as it stands: nothing changed
// it since. Cheap: one look at each entity type.
bool index_current(const StoreState& state, py::handle mapping);

// Follows, in the index and in the family's journal, an entry that a merge has just written into
// the inner dict of entity type `t`, whose version tag was `from` before: `previous` is the
// original it wrote over (null for a new key). False when the index cannot follow it (rebuild
// it then). Call with the store's lock held.
bool follow_write(StoreState& state, uint32_t t, py::handle inner, uint64_t from, py::handle key,
                  py::handle original, py::handle previous);

// What an anonymization asks of the keys that a merge hands out besides the store's own rules:
// none may occur in the text being anonymized, and a fake value that may not be used is drawn
// again.
struct NewKeyRules {
    std::u32string_view text;
    std::u32string folded_text;
    // Made on the first question about a long text: one scan of the text per new key would
    // make an anonymization cost the text times its findings.
    mutable std::optional<core::ApartIndex> apart;
    // A new fake value for an original of an entity type, or None.
    std::function<py::object(py::handle entity_type, py::handle original)> redraw;
    // The call's mapping or the store keeps keys as they are given: two originals with one
    // key would keep only the last.
    bool keys_as_given = false;
    // The store keeps keys as they are given: an operator's value that equals a key the
    // package made would be written over it.
    bool store_keeps_keys = false;
    // The store family's keys of the caller's (see StoreFamily::callers_keys), when the call
    // reads them in the store's turn; else none is known.
    const std::unordered_set<std::u32string>* callers_keys = nullptr;
    // Case-folded, the values the call's operators gave, and the keys the package made for
    // the call (placeholders where a value cannot stand, runs): what the merge records of the
    // keys it stores.
    std::unordered_set<std::u32string> given, made;
};

// Checks the shape of a mapping of entity types to (anonymized value to original): every name
// and text a str, every entity type's entries a mapping. The error names the offending entity
// type or key and the type found; nothing is changed. (An empty anonymized value stays allowed:
// a redacting operator stores one, and its original is then erased from every later text.)
void check_mapping(py::handle mapping);
// The same check for one entry: TypeError naming the entity type and the anonymized value (never
// the original, which is the text to keep private).
void check_entry(py::handle entity_type, py::handle key, py::handle original);

// Whether deanonymizing would find `key` somewhere in the text of `rules`.
bool occurs_in(const NewKeyRules& rules, std::u32string_view key);

// `DeanonymizerMapping.update` of `store` with `new_mapping`, with `rules` when an
// anonymization merges its call's mapping. Takes the store's lock. All or nothing: `new_mapping`
// is checked before anything is stored.
void merge_into_store(py::handle store, py::handle new_mapping, py::handle format,
                      const NewKeyRules* rules);

}  // namespace mivo::modules::rewrite
