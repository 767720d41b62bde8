// TextAnonymizer: reversible anonymization of a text with a mapping store that grows with
// every call.
#include "mivo_privacy/pii_detector/utils/call_findings.hpp"
#include "mivo_privacy/pii_detector/utils/call_values.hpp"
#include "mivo_privacy/pii_detector/utils/finding_filters.hpp"
#include "mivo_privacy/pii_detector/utils/rewrite_support.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace mivo::modules {
namespace {

using core::Direction;
using core::StoreIndex;
using rewrite::CallValues;
using rewrite::findings_to_replace;
using rewrite::GluedRun;
using rewrite::StoreTurn;
using rewrite::without_overlaps;

// Texts at least this long are rewritten with the interpreter lock released.
constexpr size_t kReleaseLockFrom = 4096;

constexpr const char* kMappingModule = "mivo_privacy.pii_detector.utils.deanonymizer_mapping";

// ---------------------------------------------------------------------------------------------
// Rewrite indexes
//
// A store of the package's own kind carries its index (see rewrite_support.hpp), which grows
// with the store. A store that the index cannot follow (one of another kind, or views that a
// subclass or a patch replaced) is read as its views present it, at each call.

// An index to rewrite with: the store's own, or one made for this call.
struct IndexRef {
    const StoreIndex* index = nullptr;
    std::unique_ptr<StoreIndex> owned;
    py::list types;  // the entity types, by their numbers in the index
};

// Pairs of one entity type's inner mapping, in its order, checked to be text as a saved
// mapping is when it is given (a caller may edit it since).
void add_pairs(StoreIndex& index, uint32_t type, py::handle entity_type, py::handle inner,
               bool inverted) {
    uint32_t seq = 0;
    for (py::handle entry : py::list(inner.attr("items")())) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(entry);
        py::object anonymized = kv[inverted ? 1 : 0], original = kv[inverted ? 0 : 1];
        rewrite::check_entry(entity_type, anonymized, original);
        index.add(type, seq++, rewrite::code_points(anonymized), rewrite::code_points(original));
    }
}

// An index of a view: entity type to (anonymized value to original), or its inverse.
IndexRef index_of_view(py::handle view, bool inverted) {
    IndexRef ref;
    ref.owned = std::make_unique<StoreIndex>(rewrite::regex_case_folding());
    uint32_t type = 0;
    for (py::handle item : py::list(view.attr("items")())) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        add_pairs(*ref.owned, type++, pair[0], pair[1], inverted);
        ref.types.append(pair[0]);
    }
    ref.index = ref.owned.get();
    return ref;
}

// True when the view `name` of the instance is the one this class defines (attached to the
// running method), so that reading the store directly is the same as reading that view.
bool view_is_own(const rt::Args& a, const char* name, Py_ssize_t which) {
    py::handle self = a.self();
    py::tuple views = py::reinterpret_borrow<py::tuple>(a.data());
    py::object own = views[which];
    py::object found = py::getattr(py::type::handle_of(self), name, py::none());
    return found.ptr() == own.ptr();
}

// Whether a rewrite in `direction` may read the store directly, through its own index: the
// views are this class's, and the store is of the package's own kind.
bool reads_store_directly(const rt::Args& a, py::handle store, Direction direction) {
    const bool own_views =
        view_is_own(a, "deanonymizer_mapping", 0) &&
        (direction == Direction::Deanonymize || view_is_own(a, "anonymizer_mapping", 1));
    return own_views && Py_TYPE(store.ptr()) ==
                            reinterpret_cast<PyTypeObject*>(a.global("DeanonymizerMapping").ptr());
}

// An index of the view for `direction`, made for this call. The views may be the caller's
// code: never read while the package holds a store's turn.
IndexRef view_index(py::handle self, Direction direction) {
    if (direction == Direction::Deanonymize)
        return index_of_view(self.attr("deanonymizer_mapping"), false);
    return index_of_view(self.attr("anonymizer_mapping"), true);
}

// The store's own index, brought in line with its mapping; null when the index cannot follow
// the mapping. Call with the store's turn held.
const StoreIndex* own_index(py::handle store, rewrite::StoreState* state) {
    if (!state || !rewrite::sync_index(*state, store.attr("mapping"))) return nullptr;
    return &state->index;
}

// The entity types of a store's own index, by their numbers there: its mapping's, in order.
py::list own_types(py::handle store) {
    py::object mapping = store.attr("mapping");
    PyObject* keys = PyDict_Keys(mapping.ptr());
    if (!keys) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(keys);
}

// What a store's mapping is at a moment: the mapping, and the version tags of its dicts, which
// change with every change of a dict and are never reused.
struct MappingVersion {
    PyObject* mapping = nullptr;
    uint64_t outer = 0;
    std::vector<std::pair<PyObject*, uint64_t>> inner;
    bool operator==(const MappingVersion&) const = default;
};

MappingVersion version_of(py::handle store) {
    MappingVersion v;
    py::object mapping = store.attr("mapping");
    v.mapping = mapping.ptr();
    if (!PyDict_Check(v.mapping)) return v;
    v.outer = rt::dict_version(v.mapping);
    PyObject *key, *inner;
    Py_ssize_t pos = 0;
    while (PyDict_Next(v.mapping, &pos, &key, &inner))
        v.inner.emplace_back(inner, PyDict_Check(inner) ? rt::dict_version(inner) : 0);
    return v;
}

// The store changed while its turn was given back for a draw: the call's values are settled
// again against what it holds now.
struct StoreMoved {};

py::object run_rewrite(py::handle text, const StoreIndex& index, Direction direction,
                       std::vector<core::ForcedReplacement> forced) {
    if (index.size() == 0 && forced.empty()) return py::reinterpret_borrow<py::object>(text);
    const std::u32string input = rewrite::code_points(text);
    std::u32string output;
    if (input.size() >= kReleaseLockFrom) {
        py::gil_scoped_release unlocked;
        output = index.rewrite(direction, input, std::move(forced));
    } else {
        output = index.rewrite(direction, input, std::move(forced));
    }
    if (output == input) return py::reinterpret_borrow<py::object>(text);
    return rewrite::to_str(output);
}

// A fake value drawn again from the "custom" operator of the entity type, or None.
py::object redraw(py::handle operators, py::handle entity_type, py::handle original) {
    if (!PyDict_Check(operators.ptr())) return py::none();
    py::dict ops = py::reinterpret_borrow<py::dict>(operators);
    if (!ops.contains(entity_type)) return py::none();
    py::object config = ops[entity_type];
    if (!py::getattr(config, "operator_name", py::none()).equal(py::str("custom")))
        return py::none();
    py::object params = py::getattr(config, "params", py::none());
    if (!PyDict_Check(params.ptr())) return py::none();
    py::dict p = py::reinterpret_borrow<py::dict>(params);
    if (!p.contains("lambda")) return py::none();
    py::object generator = p["lambda"];
    if (!PyCallable_Check(generator.ptr())) return py::none();
    return generator(original);
}

// The store's `update`, when it is this package's own: the anonymizer then merges through it
// with the text's rules for new keys.
bool update_is_own(const rt::Args& a, py::handle store) {
    py::object cls = a.global("DeanonymizerMapping");
    py::object own = py::getattr(cls, "update", py::none());
    py::object found = py::getattr(py::type::handle_of(store), "update", py::none());
    if (own.is_none() || found.ptr() != own.ptr()) return false;
    // Not shadowed on the instance either.
    py::object instance_dict = py::getattr(store, "__dict__", py::none());
    return !PyDict_Check(instance_dict.ptr()) ||
           !py::reinterpret_borrow<py::dict>(instance_dict).contains("update");
}

// ---------------------------------------------------------------------------------------------
// The class

// A store is anything with the two methods the anonymizer calls on it; a saved mapping is a
// dict. Anything else (a saved JSON text not yet loaded, a list) would fail only at the first
// call, far from the mistake.
void require_store(const rt::Args& a, py::handle given) {
    if (given.is_none() || PyDict_Check(given.ptr())) return;
    // Our own store without reading its `data`, which copies the whole mapping.
    const int own = PyObject_IsInstance(given.ptr(), a.global("DeanonymizerMapping").ptr());
    if (own < 0) throw py::error_already_set();
    if (own || (py::hasattr(given, "update") && py::hasattr(given, "data"))) return;
    throw py::type_error(
        py::str("deanonymizer_mapping must be a DeanonymizerMapping, a dict of entity types to "
                "dicts of anonymized values and their originals (a saved mapping; load saved "
                "JSON with json.loads first) or None, not {}")
            .format(py::type::handle_of(given).attr("__qualname__"))
            .cast<std::string>());
}

py::object init(const rt::Args& a) {
    py::handle self = a.self();
    py::handle text_analyzer = a[1], operators = a[2], add_default_faker_operators = a[3],
               faker_seed = a[4], anonymizer_engine = a[5], deanonymizer_mapping = a[6],
               skip_format_duplicates = a[7];
    require_store(a, deanonymizer_mapping);

    self.attr("anonymizer") = rt::truthy(anonymizer_engine)
                                  ? py::reinterpret_borrow<py::object>(anonymizer_engine)
                                  : a.global("AnonymizerEngine")();
    self.attr("skip_format_duplicates") =
        skip_format_duplicates.is_none()
            ? py::bool_(!operators.is_none())
            : py::reinterpret_borrow<py::object>(skip_format_duplicates);
    if (PyDict_Check(deanonymizer_mapping.ptr())) {
        // A saved mapping as plain dicts (as JSON gives it back): the store works on that very
        // dict, so the caller sees every update in it, as with a store of their own.
        self.attr("_deanonymizer_mapping") = a.global("DeanonymizerMapping")(
            "mapping"_a = deanonymizer_mapping,
            "skip_format_duplicates"_a = self.attr("skip_format_duplicates"));
    } else {
        self.attr("_deanonymizer_mapping") =
            rt::truthy(deanonymizer_mapping)
                ? py::reinterpret_borrow<py::object>(deanonymizer_mapping)
                : a.global("DeanonymizerMapping")("skip_format_duplicates"_a =
                                                      self.attr("skip_format_duplicates"));
    }
    self.attr("_analyzer") = text_analyzer;
    if (rt::truthy(add_default_faker_operators)) {
        py::dict built;
        py::object operator_config = a.global("OperatorConfig");
        py::object table = a.global("get_pseudoanonymizer_mapping")(faker_seed);
        for (py::handle item : table.attr("items")()) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            py::dict params;
            params["lambda"] = pair[1];
            built[pair[0]] = operator_config("operator_name"_a = "custom", "params"_a = params);
        }
        self.attr("operators") = built;
    } else {
        self.attr("operators") = operators;
    }
    return py::none();
}

py::object deanonymizer_view(const rt::Args& a) {
    py::handle self = a.self();
    return self.attr("_deanonymizer_mapping").attr("data");
}

py::object anonymizer_view(const rt::Args& a) {
    py::handle self = a.self();
    py::dict inverse;
    for (py::handle item : self.attr("deanonymizer_mapping").attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::dict originals;
        for (py::handle entry : pair[1].attr("items")()) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(entry);
            originals[kv[1]] = kv[0];
        }
        inverse[pair[0]] = originals;
    }
    return inverse;
}

// A NaN threshold compares false with every score, so that no finding would be kept.
void require_threshold(py::handle threshold) {
    if (!PyFloat_Check(threshold.ptr())) {
        py::object real = py::module_::import("numbers").attr("Real");
        if (PyLong_Check(threshold.ptr()) || !py::isinstance(threshold, real)) return;
    }
    PyObject* as_float = PyNumber_Float(threshold.ptr());
    if (!as_float) {
        // Not one we can judge: the analyzer says what it thinks of it.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return;
    }
    const double value = PyFloat_AS_DOUBLE(as_float);
    Py_DECREF(as_float);
    if (std::isnan(value)) throw py::value_error("analyzer_score_threshold must not be NaN");
}

// presidio's engine compares the strategy with its members and quietly ignores anything
// else: a strategy is one of them (or its value), or None.
py::object conflict_strategy(const rt::Args& a, py::handle conflict_resolution) {
    if (conflict_resolution.is_none()) return py::none();
    py::object strategies = a.global("ConflictResolutionStrategy");
    PyObject* member = PyObject_CallOneArg(strategies.ptr(), conflict_resolution.ptr());
    if (member) return py::reinterpret_steal<py::object>(member);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    py::list names;
    for (py::handle m : strategies) names.append(m.attr("value"));
    throw py::value_error(
        py::str("conflict_resolution must be a ConflictResolutionStrategy ({}) or None, not {!r}")
            .format(py::str(", ").attr("join")(names), conflict_resolution)
            .cast<std::string>());
}

// The analyzer's findings: every argument by keyword, the caller's extra ones last.
py::object analyze_text(py::handle self, py::handle text, py::handle entities, py::handle language,
                        py::handle threshold, py::handle allow_list, py::handle allow_list_match,
                        py::handle regex_flags, py::handle kwargs) {
    py::object analyze = self.attr("_analyzer").attr("analyze");
    py::dict arguments;
    arguments["text"] = text;
    arguments["entities"] = entities;
    arguments["language"] = language;
    arguments["score_threshold"] = threshold;
    arguments["allow_list"] = allow_list;
    arguments["allow_list_match"] = allow_list_match;
    arguments["regex_flags"] = regex_flags;
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(kwargs)) {
        if (arguments.contains(key)) {
            // What Python says for analyze(score_threshold=..., **{"score_threshold": ...}).
            py::str where = rt::function_str(analyze);
            throw py::type_error(py::str("{} got multiple values for keyword argument '{}'")
                                     .format(where, key)
                                     .cast<std::string>());
        }
        arguments[key] = value;
    }
    // Not inside the fork gate: the analyzer may be the caller's, and hand the work to threads of
    // its own, which the closed gate would hold back while a fork waited for this call. What a
    // TextAnalyzer runs of spaCy and the models is inside it, call by call.
    return analyze(**arguments);
}

// What the engine made of the findings: the findings it replaced and its result.
struct EngineOutcome {
    py::object merged;
    py::object result;
};

EngineOutcome run_engine(py::handle self, py::handle text, py::handle findings, py::handle strategy,
                         py::handle operators) {
    py::object engine = self.attr("anonymizer");
    py::object filtered =
        engine.attr("_remove_conflicts_and_get_text_manipulation_data")(findings, strategy);
    py::object merged = engine.attr("_merge_entities_with_whitespace_between")(text, filtered);
    merged = without_overlaps(merged);
    py::object result =
        engine.attr("anonymize")(text, "analyzer_results"_a = merged, "operators"_a = operators);
    return {merged, result};
}

// A bracketed key for `inner` that it does not hold yet; the store's merge numbers it anew.
py::str free_placeholder(py::handle inner, py::handle entity_type) {
    py::str stem = py::str(entity_type);
    for (size_t n = PyObject_Length(inner.ptr()) + 1;; ++n) {
        py::str key = py::str("<{}_{}>").format(stem, n);
        const int present = PySequence_Contains(inner.ptr(), key.ptr());
        if (present < 0) throw py::error_already_set();
        if (!present) return key;
    }
}

// Takes out of the call's mapping the entries whose value no output holds (see
// CallValues::stores). An entity type stays, also when it is left empty, as the store's merge
// would keep it. True when an entry is left.
bool leave_out_unwritten(py::handle new_mapping, const CallValues& values) {
    bool left = false;
    for (py::handle item : rewrite::snapshot(new_mapping.attr("items")())) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object entity_type = pair[0], inner = pair[1];
        // Keys and originals side by side: a pair per entry would be garbage to collect.
        py::list keys, originals;
        if (PyDict_Check(inner.ptr())) {
            keys = py::reinterpret_steal<py::list>(PyDict_Keys(inner.ptr()));
            originals = py::reinterpret_steal<py::list>(PyDict_Values(inner.ptr()));
            if (!keys || !originals) throw py::error_already_set();
        } else {
            for (py::handle entry : rewrite::snapshot(inner.attr("items")())) {
                py::tuple kv = py::reinterpret_borrow<py::tuple>(entry);
                keys.append(kv[0]);
                originals.append(kv[1]);
            }
        }
        for (size_t i = 0; i < keys.size(); ++i) {
            if (values.stores(entity_type, originals[i]))
                left = true;
            else
                inner.attr("pop")(keys[i]);
        }
    }
    return left;
}

// The call's mapping merged into the store, through the package's own merge (with the text's
// rules for new keys) where the store is of its kind. The merge draws no value: one that turns
// out to be taken gives way to a placeholder there. Glued runs join the mapping as originals of
// their own, after the call's findings. True when the call hands the store an entry or
// writes a run.
bool merge_call_mapping(const rt::Args& a, py::handle store, rewrite::StoreState* state,
                        py::handle text, const EngineOutcome& engine, const CallValues& values,
                        const std::vector<GluedRun>& runs, rewrite::NewKeyRules& rules) {
    py::handle self = a.self();
    py::object new_mapping = a.global("create_anonymizer_mapping")(
        text, engine.merged, engine.result, "is_reversed"_a = true,
        "skip_format_duplicates"_a = self.attr("skip_format_duplicates"));
    // Runs change the output from the plan of the places, also where the store holds them.
    const bool handed = leave_out_unwritten(new_mapping, values) || !runs.empty();
    py::set written;  // runs of one text share their key: the first one stores it
    for (const GluedRun& run : runs) {
        // Its text keeps the value the store holds, under the entity type that holds it.
        if (run.held || written.contains(run.key)) continue;
        written.add(run.key);
        py::object inner;
        if (PyObject* found = PyObject_GetItem(new_mapping.ptr(), run.entity_type.ptr())) {
            inner = py::reinterpret_steal<py::object>(found);
        } else {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
            PyErr_Clear();
            inner = py::dict();
            new_mapping[run.entity_type] = inner;
        }
        py::object original = rewrite::to_str(run.original);
        // A store that numbers its keys numbers this one too; the call's own numbering may
        // have taken it already.
        py::object key = run.key;
        if (rt::contains(inner, key)) {
            key = free_placeholder(inner, run.entity_type);
            rules.made.insert(rewrite::regex_case_folding()->fold(rewrite::code_points(key)));
        }
        inner[key] = original;
    }
    if (!state || !update_is_own(a, store)) {
        store.attr("update")(new_mapping);
        return handed;
    }
    rewrite::merge_into_store(
        store, new_mapping, py::module_::import(kMappingModule).attr("format_duplicated_operator"),
        &rules);
    return handed;
}

// presidio's engine adds its "DEFAULT" operator to the caller's operators on its first call.
// Added here in the store's turn instead, so that a copy of the anonymizer, made in that turn,
// never walks the dict while it grows.
void add_default_operator(const rt::Args& a, py::handle engine, py::handle operators,
                          rewrite::StoreState* state) {
    if (!PyDict_CheckExact(operators.ptr()) || PyDict_GET_SIZE(operators.ptr()) == 0 ||
        !py::isinstance(engine, a.global("AnonymizerEngine")))
        return;
    py::str name("DEFAULT");
    PyObject* current = PyDict_GetItemWithError(operators.ptr(), name.ptr());
    if (!current && PyErr_Occurred()) throw py::error_already_set();
    if (current && PyObject_IsTrue(current) == 1) return;
    py::object presidio = py::module_::import("presidio_anonymizer.anonymizer_engine");
    py::object config = a.global("OperatorConfig")(presidio.attr("DEFAULT"));
    StoreTurn turn(state);
    if (PyDict_GetItemWithError(operators.ptr(), name.ptr()) != current) return;
    if (PyErr_Occurred()) throw py::error_already_set();
    if (PyDict_SetItem(operators.ptr(), name.ptr(), config.ptr()) < 0)
        throw py::error_already_set();
}

// What an anonymization settles, merges and rewrites with, once the engine has run.
struct CallInputs {
    py::handle text;
    const EngineOutcome& engine;
    bool distinct;
    py::object numbering;  // what cleans fake values as the mapping stores them, or None
    rewrite::NewKeyRules& rules;
};

// Settles the call's values against `held`, merges them, and rewrites the text with
// `anonymize_index` (the index after the merge).
template <class AnonymizeIndex>
py::object settle_merge_rewrite(const rt::Args& a, py::handle store, rewrite::StoreState* state,
                                const CallInputs& call, const StoreIndex* held,
                                py::handle held_types, CallValues::Drawer draw,
                                AnonymizeIndex anonymize_index) {
    CallValues values(call.text, std::move(draw), call.distinct, call.numbering, held, held_types,
                      call.rules);
    values.settle(call.engine.merged, call.engine.result);
    call.rules.given = values.given_values();
    call.rules.made = values.made_keys();
    const std::vector<GluedRun>& runs = values.glued_held_runs();
    const size_t held_size = held ? held->size() : 0;
    const bool handed =
        merge_call_mapping(a, store, state, call.text, call.engine, values, runs, call.rules);
    IndexRef index = anonymize_index();
    // The store's own index gained nothing: its rewrite would put just the values that the
    // places were planned with.
    if (!handed && index.index == held && held->size() == held_size)
        if (auto planned = values.planned_output()) return *planned;
    auto forced = findings_to_replace(call.text, call.engine.merged, call.engine.result,
                                      *index.index, values);
    return run_rewrite(call.text, *index.index, Direction::Anonymize, std::move(forced));
}

py::object anonymize(const rt::Args& a) {
    py::handle self = a.self();
    py::handle text = a[1], entities = a[2], language = a[3], conflict_resolution = a[4],
               analyzer_score_threshold = a[5], allow_list = a[6], allow_list_match = a[7],
               regex_flags = a[8], kwargs = a[9];
    // Refused before any work, so that the answer does not depend on what the store holds.
    py::str plain_text = rt::require_str(text, "anonymize", "text");
    text = plain_text;
    require_threshold(analyzer_score_threshold);
    py::object strategy = conflict_strategy(a, conflict_resolution);

    py::object findings = analyze_text(self, text, entities, language, analyzer_score_threshold,
                                       allow_list, allow_list_match, regex_flags, kwargs);
    py::object operators = self.attr("operators");
    {
        py::object keep;
        add_default_operator(a, self.attr("anonymizer"), operators,
                             rewrite::store_state(self.attr("_deanonymizer_mapping"), keep));
    }
    EngineOutcome engine = run_engine(self, text, findings, strategy, operators);
    py::object store = self.attr("_deanonymizer_mapping");

    const std::u32string input = rewrite::code_points(text);
    rewrite::NewKeyRules rules;
    rules.text = input;
    rules.folded_text = rewrite::regex_case_folding()->fold(input);
    // The call's mapping numbers its values unless the anonymizer skips that, the store's merge
    // unless the store does: either cleans fake values, and the values are judged so cleaned.
    const bool distinct = !rt::truthy(self.attr("skip_format_duplicates"));
    const bool store_numbers =
        !rt::truthy(py::getattr(store, "skip_format_duplicates", py::bool_(true)));
    const bool numbered = distinct || store_numbers;
    rules.keys_as_given = !(distinct && store_numbers);
    rules.store_keeps_keys = !store_numbers;
    py::object numbering = py::none();
    if (numbered)
        numbering = py::module_::import(kMappingModule).attr("format_duplicated_operator");
    const CallInputs call{text, engine, distinct, numbering, rules};
    auto draw = [&](py::handle entity_type, py::handle original) {
        return redraw(operators, entity_type, original);
    };

    // A store of the package's own kind: from settling the call's values to the rewritten text
    // the call has the store's turn, and another call on it waits. No code of the caller runs
    // in the turn: it is given back while the operator draws a value, and the values are
    // settled again if the store moved meanwhile; after a few such tries a value that cannot
    // be used takes its placeholder without a draw. The values drawn so far are handed out
    // again, in their order, before anything new is drawn: under concurrent calls a settling
    // that starts over would otherwise draw everything anew and soon run out of tries, and fake
    // values would turn into placeholders.
    constexpr int kDrawingTries = 8;
    if (reads_store_directly(a, store, Direction::Anonymize)) {
        py::dict drawn_before;  // (entity type, original) -> the values drawn for it, in order
        for (int attempt = 0;; ++attempt) {
            py::dict handed;  // (entity type, original) -> how many of them this try took
            py::object keep;
            rewrite::StoreState* state = rewrite::store_state(store, keep);
            StoreTurn turn(state);
            const StoreIndex* held = own_index(store, state);
            if (!held) break;
            // Read in the turn only: a merge that changes them moves the store.
            rules.callers_keys = state ? &state->family->callers_keys : nullptr;
            auto draw_outside = [&](py::handle entity_type, py::handle original) -> py::object {
                py::tuple key = py::make_tuple(entity_type, original);
                if (!drawn_before.contains(key)) drawn_before[key] = py::list();
                py::list drawn = drawn_before[key];
                const Py_ssize_t taken = handed.contains(key) ? handed[key].cast<Py_ssize_t>() : 0;
                handed[key] = py::int_(taken + 1);
                if (taken < PyList_GET_SIZE(drawn.ptr())) return drawn[taken];
                if (attempt + 1 >= kDrawingTries) return py::none();
                const MappingVersion before = version_of(store);
                turn.give();
                py::object value = draw(entity_type, original);
                turn.take();
                drawn.append(value);
                if (!(version_of(store) == before)) throw StoreMoved{};
                return value;
            };
            try {
                return settle_merge_rewrite(
                    a, store, state, call, held, own_types(store), draw_outside, [&] {
                        IndexRef ref;
                        ref.index = own_index(store, state);
                        return ref.index ? std::move(ref) : view_index(self, Direction::Anonymize);
                    });
            } catch (const StoreMoved&) {
            }
        }
    }
    // Otherwise the store is read through its views, which may be the caller's code, and the
    // call takes no turn of its own: no key is known as the caller's.
    rules.callers_keys = nullptr;
    IndexRef held = view_index(self, Direction::Deanonymize);
    py::object keep;
    rewrite::StoreState* state = rewrite::store_state(store, keep);
    return settle_merge_rewrite(a, store, state, call, held.index, held.types, draw,
                                [&] { return view_index(self, Direction::Anonymize); });
}

py::object deanonymize(const rt::Args& a) {
    py::handle self = a.self();
    py::handle text = a[1];
    py::str plain_text = rt::require_str(text, "deanonymize", "text");
    text = plain_text;
    py::object store = self.attr("_deanonymizer_mapping");
    if (reads_store_directly(a, store, Direction::Deanonymize)) {
        py::object keep;
        rewrite::StoreState* state = rewrite::store_state(store, keep);
        StoreTurn turn(state);
        if (const StoreIndex* index = own_index(store, state))
            return run_rewrite(text, *index, Direction::Deanonymize, {});
    }
    IndexRef index = view_index(self, Direction::Deanonymize);
    return run_rewrite(text, *index.index, Direction::Deanonymize, {});
}

// A deep copy whose operators and store are copied in one turn of the store: the store is a
// state it passed through, and the operators are not walked while an anonymization adds the
// engine's default to them.
py::object anonymizer_deepcopy(const rt::Args& a) {
    py::handle self = a.self(), memo = a[1];
    // Imported before the turn is taken: an import waits for the import lock.
    py::object deepcopy = py::module_::import("copy").attr("deepcopy");
    py::object id = py::module_::import("builtins").attr("id");
    py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(self));
    py::object twin = cls.attr("__new__")(cls);
    memo[id(self)] = twin;
    PyObject* attributes = PyDict_Copy(self.attr("__dict__").ptr());
    if (!attributes) throw py::error_already_set();
    py::dict state = py::reinterpret_steal<py::dict>(attributes);

    py::object operators = py::none(), store = py::none();
    if (state.contains("operators")) operators = state["operators"];
    if (state.contains("_deanonymizer_mapping")) store = state["_deanonymizer_mapping"];
    // The store's own copy runs in its turn anyway; a store of another kind is copied outside.
    const bool own_store = Py_TYPE(store.ptr()) ==
                           reinterpret_cast<PyTypeObject*>(a.global("DeanonymizerMapping").ptr());
    py::object operators_now;
    {
        py::object keep;
        StoreTurn turn(own_store ? rewrite::store_state(store, keep) : nullptr);
        if (PyDict_CheckExact(operators.ptr())) {
            PyObject* copy = PyDict_Copy(operators.ptr());
            if (!copy) throw py::error_already_set();
            operators_now = py::reinterpret_steal<py::object>(copy);
        }
        if (own_store) deepcopy(store, memo);
    }
    // The live dict stands for the copy of its snapshot wherever the attributes refer to it.
    if (operators_now) memo[id(operators)] = deepcopy(operators_now, memo);
    twin.attr("__dict__").attr("update")(deepcopy(state, memo));
    return twin;
}

py::object reset_deanonymizer_mapping(const rt::Args& a) {
    py::handle self = a.self();
    self.attr("_deanonymizer_mapping") = a.global("DeanonymizerMapping")(
        "skip_format_duplicates"_a = self.attr("skip_format_duplicates"));
    return py::none();
}

py::object add_operators(const rt::Args& a) {
    py::handle self = a.self();
    py::handle operators = a[1];
    py::object current = self.attr("operators");
    if (!rt::truthy(current))
        self.attr("operators") = operators;
    else
        current.attr("update")(operators);
    return py::none();
}

py::object remove_all_operators(const rt::Args& a) {
    py::handle self = a.self();
    py::object current = self.attr("operators");
    if (rt::truthy(current)) current.attr("clear")();
    return py::none();
}

}  // namespace

void pii_detector_text_anonymizer(rt::Module& m) {
    m.doc("TextAnonymizer: reversible anonymization of PII in text.");
    m.import("re");
    m.from("typing", {"Any"});
    m.from("presidio_anonymizer", {"AnonymizerEngine", "ConflictResolutionStrategy"});
    m.from("presidio_anonymizer.entities", {"OperatorConfig"});
    m.from("mivo_privacy.pii_detector.analyzer", {"BaseTextAnalyzer"});
    m.from("mivo_privacy.pii_detector.anonymizer", {"BaseTextAnonymizer"});
    m.from("mivo_privacy.pii_detector.utils.deanonymizer_mapping",
           {"DeanonymizerMapping", "MappingDataType", "create_anonymizer_mapping"});
    m.from("mivo_privacy.pii_detector.utils.pseudo_anonymizer_mapping",
           {"get_pseudoanonymizer_mapping"});

    py::object str = m.eval("str");
    py::object none = py::none();
    py::object operators_type = m.eval("dict[str, OperatorConfig]");
    py::object mapping_type = m["MappingDataType"];

    auto cls = m.cls("TextAnonymizer", {m["BaseTextAnonymizer"]});
    cls.doc("Anonymizes the PII that an analyzer finds, reversibly.\n"
            "\n"
            "Each finding is replaced by a numbered placeholder (\"<PERSON_1>\",\n"
            "\"<ID_KTP_2>\") or, with `add_default_faker_operators`, by a realistic fake\n"
            "value. The anonymizer keeps a mapping from anonymized values to originals\n"
            "that grows with every call: an original keeps the value it was first given,\n"
            "also where a later analysis finds it under another entity type, and is\n"
            "replaced wherever it appears again, in any letter case, even where a later\n"
            "analysis misses it. Unless `skip_format_duplicates` is set, a new value never\n"
            "takes a key that another original holds, nor one that already occurs in the\n"
            "text, nor one made only of keys that others hold and punctuation or blanks\n"
            "(\"Jean-Luc\" when \"Jean\" and \"Luc\" are held). Values are judged wherever\n"
            "they stand, as the output finally has them (beside an empty, redacted value\n"
            "too), also where the mapping replaces an original that the analysis missed:\n"
            "held values that would read as another's there are replaced together, by one\n"
            "placeholder. `deanonymize` restores the originals from the same mapping.\n"
            "\n"
            "`skip_format_duplicates` keeps the operators' values as they are given.\n"
            "Originals given one value (the bare \"<PERSON>\" where no operator is set, a\n"
            "fixed `replace` value, a value an operator gives again, such as its own\n"
            "\"<PERSON_1>\") share one key, which holds the original stored last: outputs\n"
            "written with that value before come back as that last original, and cannot be\n"
            "restored as their own. The keys the anonymizer makes itself (the numbered\n"
            "placeholders it writes where a value cannot stand, and those of held values\n"
            "replaced together) keep their originals: an operator's value equal to one of\n"
            "them is drawn again and, failing that, becomes a new placeholder. It knows the\n"
            "keys it made in this process; numbered placeholders (\"<PERSON_3>\") of a\n"
            "mapping handed in, or of a copied or unpickled store, count as its own.\n"
            "\n"
            "`deanonymizer_mapping` gives the mapping as plain dictionaries, ready for JSON; to\n"
            "continue from a saved one, pass it (or `DeanonymizerMapping(mapping=saved)`) as\n"
            "`deanonymizer_mapping`.\n"
            "\n"
            "Seeds: `faker_seed` seeds the Faker generator, which draws every fake value\n"
            "but two parts: the digits of a fake KTP number and the company form (\"PT\",\n"
            "\"CV\", \"Tbk\") of a fake organization come from Python's process-wide\n"
            "`random` module, which the package never seeds. For the same fake values in\n"
            "every run, call `random.seed(...)` as well before anonymizing, with nothing\n"
            "else drawing from `random` in between.\n"
            "\n"
            "Concurrency: one instance may be shared by threads (a web service's workers,\n"
            "say). The analysis and the engine's replacement run concurrently; from checking\n"
            "the call's values against the mapping store to the rewritten text each\n"
            "`anonymize` is atomic with respect to the store's mapping, as is each\n"
            "`deanonymize`, each `update` and each copy of the store, so no entry is lost or\n"
            "mixed up, also when several anonymizers share one store or one saved mapping\n"
            "dict. The analyzer and the operators run while the store is free, so they may\n"
            "use other anonymizers (or this one). Changing the store's `mapping` directly,\n"
            "the operators or other attributes while calls run is not synchronised.\n"
            "\n"
            "Example:\n"
            "    anonymizer = TextAnonymizer(TextAnalyzer(nlp_configuration=...))\n"
            "    masked = anonymizer.anonymize(\"NIK saya 3201154501900001\")\n"
            "    # masked == \"NIK saya <ID_KTP_1>\"\n"
            "    anonymizer.deanonymize(masked)  # the original text again");
    cls.def("__init__",
            rt::Sig{"self", rt::Arg("text_analyzer").ann(m["BaseTextAnalyzer"]),
                    rt::Arg("operators", none).ann(m.eval("dict[str, OperatorConfig] | None")),
                    rt::Arg("add_default_faker_operators", false).ann(m.eval("bool")),
                    rt::Arg("faker_seed", 42).ann(m.eval("int | None")),
                    rt::Arg("anonymizer_engine", none).ann(m.eval("AnonymizerEngine | None")),
                    rt::Arg("deanonymizer_mapping", none)
                        .ann(m.eval("DeanonymizerMapping | MappingDataType | None")),
                    rt::Arg("skip_format_duplicates", false).ann(m.eval("bool | None"))}
                .ret(none),
            init,
            "Initialize the anonymizer.\n"
            "\n"
            "Args:\n"
            "    text_analyzer: The analyzer whose `analyze` finds the PII, usually a\n"
            "        TextAnalyzer.\n"
            "    operators: presidio OperatorConfig per entity type, used instead of the\n"
            "        placeholder for that type. The dictionary is kept, not copied. None for\n"
            "        placeholders everywhere.\n"
            "    add_default_faker_operators: Replace findings by fake values (names, places,\n"
            "        e-mail addresses, phone, KTP and card numbers, ...) instead; `operators`\n"
            "        is then ignored.\n"
            "    faker_seed: The seed of the Faker generator of the fake values; None for an\n"
            "        unseeded one. KTP digits and company forms come from `random`, which\n"
            "        `random.seed` fixes (see the class docstring).\n"
            "    anonymizer_engine: The presidio AnonymizerEngine to use; None for a new one.\n"
            "    deanonymizer_mapping: A DeanonymizerMapping to continue from, shared with the\n"
            "        caller, or a saved mapping as plain dicts, which is used (and updated) in\n"
            "        place; None for a new, empty one. Anything else (a saved JSON text not\n"
            "        yet loaded, a list) is refused with TypeError.\n"
            "    skip_format_duplicates: Keep the anonymized values as the operators made them\n"
            "        instead of numbering them per entity type; None for True when `operators`\n"
            "        is given. Originals given one value then share one key, which holds the\n"
            "        last of them (see the class docstring). The placeholders that the\n"
            "        anonymizer writes where an operator's value cannot stand are numbered all\n"
            "        the same, one key per original, and no operator's value takes them over.");
    py::object deanonymizer_view_property = m["property"](
        cls.method("deanonymizer_mapping", rt::Sig{"self"}.ret(mapping_type), deanonymizer_view,
                   "The mapping from anonymized value to original text, per entity type.\n"
                   "\n"
                   "For example {\"PERSON\": {\"<PERSON_1>\": \"Budi\"}}: new plain\n"
                   "dictionaries on every read, so it can be saved as JSON and changing\n"
                   "it changes nothing here."));
    py::object anonymizer_view_property = m["property"](
        cls.method("anonymizer_mapping", rt::Sig{"self"}.ret(mapping_type), anonymizer_view,
                   "The mapping from original text to anonymized value, per entity type.\n"
                   "\n"
                   "The inverse of `deanonymizer_mapping`: {\"PERSON\": {\"Budi\":\n"
                   "\"<PERSON_1>\"}}."));
    cls.set("deanonymizer_mapping", deanonymizer_view_property);
    cls.set("anonymizer_mapping", anonymizer_view_property);
    // The rewrites read the store directly only while these views are the instance's.
    py::tuple views = py::make_tuple(deanonymizer_view_property, anonymizer_view_property);
    cls.set("anonymize",
            cls.method(
                "anonymize",
                rt::Sig{"self", rt::Arg("text").ann(str),
                        rt::Arg("entities", none).ann(m.eval("list[str] | None")),
                        rt::Arg("language", "id").ann(str),
                        rt::Arg("conflict_resolution", none)
                            .ann(m.eval("ConflictResolutionStrategy | None")),
                        rt::Arg("analyzer_score_threshold", 0.46).ann(m.eval("float")),
                        rt::Arg("allow_list", none).ann(m.eval("list[str] | None")),
                        rt::Arg("allow_list_match", "exact").ann(m.eval("str | None")),
                        rt::Arg("regex_flags", m.eval("re.DOTALL | re.MULTILINE | re.IGNORECASE"))
                            .ann(m.eval("int | None")),
                        rt::star_kwargs().ann(m["Any"])}
                    .ret(str),
                anonymize,
                "Anonymize the PII in a text.\n"
                "\n"
                "Every original known to the mapping is replaced, in any letter case and as a\n"
                "whole word, as is every finding of this call; the mapping keeps the new pairs.\n"
                "\n"
                "Args:\n"
                "    text: The text to anonymize.\n"
                "    entities: The entity types to find and replace; None for all.\n"
                "    language: The language of the text: \"id\" (the default) or \"en\".\n"
                "    conflict_resolution: presidio's ConflictResolutionStrategy for overlapping\n"
                "        findings; None for presidio's default.\n"
                "    analyzer_score_threshold: The lowest score of a finding to replace.\n"
                "    allow_list: Words that stay in the text.\n"
                "    allow_list_match: How the allow list matches: \"exact\" or \"regex\".\n"
                "    regex_flags: The flags of the pattern recognizers' regular expressions.\n"
                "    **kwargs: Passed on to the analyzer's `analyze`.\n"
                "\n"
                "Returns:\n"
                "    The anonymized text.",
                views));
    cls.set("deanonymize",
            cls.method("deanonymize", rt::Sig{"self", rt::Arg("text").ann(str)}.ret(str),
                       deanonymize,
                       "Restore the originals of the anonymized values in a text.\n"
                       "\n"
                       "Every anonymized value in the mapping is replaced by its original, in\n"
                       "any letter case and as a whole word; the rest of the text stays as it\n"
                       "is.\n"
                       "\n"
                       "Args:\n"
                       "    text: A text with anonymized values, such as a result of\n"
                       "        `anonymize` or an answer that quotes its placeholders.\n"
                       "\n"
                       "Returns:\n"
                       "    The text with the originals restored.",
                       views));
    cls.def("__deepcopy__", rt::Sig{"self", "memo"}, anonymizer_deepcopy,
            "A deep copy; its mapping is one the store passed through.");
    cls.def("reset_deanonymizer_mapping", rt::Sig{"self"}.ret(none), reset_deanonymizer_mapping,
            "Start over with a new, empty mapping.\n"
            "\n"
            "A mapping passed to the constructor keeps its content; only this anonymizer lets\n"
            "go of it.");
    cls.def("add_operators", rt::Sig{"self", rt::Arg("operators").ann(operators_type)}.ret(none),
            add_operators,
            "Add operators, replacing those of the same entity types.\n"
            "\n"
            "Args:\n"
            "    operators: presidio OperatorConfig per entity type. When the\n"
            "        anonymizer has none, this dictionary itself becomes its\n"
            "        operators.");
    cls.def("remove_all_operators", rt::Sig{"self"}.ret(none), remove_all_operators,
            "Remove all operators: every entity type gets the placeholder again.\n"
            "\n"
            "The operator dictionary is emptied in place.");
    cls.finish();
    // The engine's conflict removal compares each finding with each, and runs twice per call.
    findings::install_conflict_removal(m);
    findings::install_text_builder(m);
}

}  // namespace mivo::modules
