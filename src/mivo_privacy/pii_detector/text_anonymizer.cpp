// TextAnonymizer: reversible anonymization of a text with a mapping store that grows with
// every call.
#include "mivo_privacy/pii_detector/utils/finding_filters.hpp"
#include "mivo_privacy/pii_detector/utils/rewrite_support.hpp"

#include <algorithm>
#include <list>
#include <unordered_map>

namespace mivo::modules {
namespace {

using core::RewriteIndex;

// Texts at least this long are rewritten with the interpreter lock released.
constexpr size_t kReleaseLockFrom = 4096;

enum class Direction : uint64_t { Anonymize = 1, Deanonymize = 2 };

// ---------------------------------------------------------------------------------------------
// Rewrite indexes
//
// Building the matcher costs as much as the store is large, so an index is kept for as long as
// the store stays as it is. A store is recognised by its dictionaries and their version tags,
// which the interpreter changes on every change of a dictionary; a tag is never reused.
// The cache holds C++ data only.

using Fingerprint = std::vector<uint64_t>;

struct CachedIndex {
    Fingerprint fingerprint;
    std::shared_ptr<const RewriteIndex> index;
};

std::list<CachedIndex>& index_cache() {
    static std::list<CachedIndex> cache;
    return cache;
}
constexpr size_t kCachedIndexes = 8;

uint64_t dict_version(PyObject* d) {
    return reinterpret_cast<PyDictObject*>(d)->ma_version_tag;
}

// Pairs of one entity type's inner mapping, in its order, checked to be text.
void read_pairs(py::handle inner, std::vector<core::Substitution>& pairs) {
    for (py::handle entry : inner.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(entry);
        if (!PyUnicode_Check(kv[0].ptr()) || !PyUnicode_Check(kv[1].ptr()))
            throw py::type_error("anonymized values and originals must be str");
        pairs.push_back({rewrite::code_points(kv[0]), rewrite::code_points(kv[1])});
    }
}

// The (key, replacement) pairs of a view, in its order.
std::vector<core::Substitution> view_pairs(py::handle view) {
    std::vector<core::Substitution> pairs;
    for (py::handle item : view.attr("items")())
        read_pairs(py::reinterpret_borrow<py::tuple>(item)[1], pairs);
    return pairs;
}

// The store read as the anonymizer view reads it: per entity type, one pair per original, at
// the place of its first anonymized value, with its last one.
std::vector<core::Substitution> inverted_store_pairs(py::handle store) {
    std::vector<core::Substitution> pairs;
    for (py::handle item : store.attr("items")()) {
        std::vector<core::Substitution> entries;
        read_pairs(py::reinterpret_borrow<py::tuple>(item)[1], entries);
        std::unordered_map<std::u32string, size_t> at;
        for (auto& e : entries) {
            auto [it, added] = at.emplace(e.replacement, pairs.size());
            if (added)
                pairs.push_back({std::move(e.replacement), std::move(e.key)});
            else
                pairs[it->second].replacement = std::move(e.key);
        }
    }
    return pairs;
}

std::shared_ptr<const RewriteIndex> build_index(std::vector<core::Substitution> pairs,
                                                Direction direction) {
    // An empty key stands for nothing in a text; it never matches.
    std::erase_if(pairs, [](const core::Substitution& s) { return s.key.empty(); });
    if (direction == Direction::Deanonymize)
        return std::make_shared<const RewriteIndex>(rewrite::regex_case_folding(), std::move(pairs),
                                                    core::WordRule::WordEdgesOnly);
    // Longest original first; the store's order among equals.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const core::Substitution& a, const core::Substitution& b) {
                         return a.key.size() > b.key.size();
                     });
    return std::make_shared<const RewriteIndex>(rewrite::regex_case_folding(), std::move(pairs),
                                                core::WordRule::BothEdges);
}

std::shared_ptr<const RewriteIndex> build_from_store(py::handle store, Direction direction) {
    return build_index(direction == Direction::Deanonymize ? view_pairs(store)
                                                           : inverted_store_pairs(store),
                       direction);
}

// True when the view `name` of the instance is the one this class defines (attached to the
// running method), so that reading the store directly is the same as reading that view.
bool view_is_own(const rt::Args& a, const char* name, Py_ssize_t which) {
    py::str key(name);
    return _PyType_Lookup(Py_TYPE(a.self().ptr()), key.ptr()) ==
           PyTuple_GET_ITEM(a.data().ptr(), which);
}

std::shared_ptr<const RewriteIndex> store_index(const rt::Args& a, Direction direction) {
    py::object store = a.self().attr("_deanonymizer_mapping");
    const bool own_views =
        view_is_own(a, "deanonymizer_mapping", 0) &&
        (direction == Direction::Deanonymize || view_is_own(a, "anonymizer_mapping", 1));
    py::object outer;
    if (own_views && Py_TYPE(store.ptr()) ==
                         reinterpret_cast<PyTypeObject*>(a.global("DeanonymizerMapping").ptr())) {
        outer = store.attr("mapping");
        if (!PyDict_Check(outer.ptr())) outer = py::object();
    }
    if (!outer) {
        // A view of a subclass or a store of another kind: read it as the view presents it.
        py::object view = a.self().attr(direction == Direction::Deanonymize ? "deanonymizer_mapping"
                                                                            : "anonymizer_mapping");
        return build_index(view_pairs(view), direction);
    }

    Fingerprint fingerprint{static_cast<uint64_t>(direction),
                            reinterpret_cast<uintptr_t>(outer.ptr()), dict_version(outer.ptr())};
    PyObject *key, *inner;
    Py_ssize_t pos = 0;
    while (PyDict_Next(outer.ptr(), &pos, &key, &inner)) {
        if (!PyDict_Check(inner)) return build_from_store(outer, direction);
        fingerprint.push_back(reinterpret_cast<uintptr_t>(inner));
        fingerprint.push_back(dict_version(inner));
    }
    auto& cache = index_cache();
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        if (it->fingerprint != fingerprint) continue;
        cache.splice(cache.begin(), cache, it);
        return it->index;
    }
    auto index = build_from_store(outer, direction);
    cache.push_front({std::move(fingerprint), index});
    if (cache.size() > kCachedIndexes) cache.pop_back();
    return index;
}

py::object run_rewrite(py::handle text, const RewriteIndex& index,
                       std::vector<core::ForcedReplacement> forced) {
    if (index.size() == 0 && forced.empty()) return py::reinterpret_borrow<py::object>(text);
    const std::u32string input = rewrite::code_points(text);
    std::u32string output;
    if (input.size() >= kReleaseLockFrom) {
        py::gil_scoped_release unlocked;
        output = index.rewrite(input, std::move(forced));
    } else {
        output = index.rewrite(input, std::move(forced));
    }
    if (output == input) return py::reinterpret_borrow<py::object>(text);
    return rewrite::to_str(output);
}

// Every finding of the call is replaced, even where the word rule would pass it by (a number
// glued to a word) or where the store no longer holds its original (findings that share one
// fixed replacement text overwrite each other's entry). A finding takes the value that its
// text gets from the store, else the engine's replacement for it.
std::vector<core::ForcedReplacement> findings_to_replace(py::handle text, py::handle findings,
                                                         py::handle engine_result,
                                                         const RewriteIndex& index) {
    py::object sorted = py::module_::import("builtins").attr("sorted");
    py::object by_start = py::module_::import("operator").attr("attrgetter")("start");
    py::list found = sorted(findings, "key"_a = by_start);
    py::list items = sorted(engine_result.attr("items"), "key"_a = by_start);
    auto spans =
        rewrite::replaced_spans(text, found, items, py::getattr(engine_result, "text", py::none()));

    const std::u32string input = rewrite::code_points(text);
    const auto size = static_cast<Py_ssize_t>(input.size());
    std::vector<core::ForcedReplacement> forced;
    for (size_t k = 0; k < found.size(); ++k) {
        Py_ssize_t start =
            std::clamp(found[k].attr("start").cast<Py_ssize_t>(), Py_ssize_t{0}, size);
        Py_ssize_t end = std::clamp(found[k].attr("end").cast<Py_ssize_t>(), Py_ssize_t{0}, size);
        if (start >= end) continue;
        core::ForcedReplacement r{static_cast<size_t>(start), static_cast<size_t>(end), {}};
        const std::u32string_view original(input.data() + start, static_cast<size_t>(end - start));
        if (auto entry = index.find_equal(original)) {
            r.replacement = index.entry(*entry).replacement;
        } else {
            // The engine's own replacement: the item whose span holds the finding.
            std::optional<size_t> item;
            if (spans) {
                for (size_t i = 0; i < spans->size() && !item; ++i)
                    if ((*spans)[i].first <= start && end <= (*spans)[i].second) item = i;
            } else if (k < items.size()) {
                item = k;
            }
            if (!item) continue;
            py::object replacement = items[*item].attr("text");
            if (!PyUnicode_Check(replacement.ptr())) continue;
            r.replacement = rewrite::code_points(replacement);
        }
        forced.push_back(std::move(r));
    }
    return forced;
}

// ---------------------------------------------------------------------------------------------
// The class

py::object init(const rt::Args& a) {
    py::handle self = a.self();
    py::handle text_analyzer = a[1], operators = a[2], add_default_faker_operators = a[3],
               faker_seed = a[4], anonymizer_engine = a[5], deanonymizer_mapping = a[6],
               skip_format_duplicates = a[7];

    self.attr("anonymizer") = rt::truthy(anonymizer_engine)
                                  ? py::reinterpret_borrow<py::object>(anonymizer_engine)
                                  : a.global("AnonymizerEngine")();
    self.attr("skip_format_duplicates") =
        skip_format_duplicates.is_none()
            ? py::bool_(!operators.is_none())
            : py::reinterpret_borrow<py::object>(skip_format_duplicates);
    self.attr("_deanonymizer_mapping") =
        rt::truthy(deanonymizer_mapping)
            ? py::reinterpret_borrow<py::object>(deanonymizer_mapping)
            : a.global("DeanonymizerMapping")("skip_format_duplicates"_a =
                                                  self.attr("skip_format_duplicates"));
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
    return a.self().attr("_deanonymizer_mapping").attr("data");
}

py::object anonymizer_view(const rt::Args& a) {
    py::dict inverse;
    for (py::handle item : a.self().attr("deanonymizer_mapping").attr("items")()) {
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

py::object anonymize(const rt::Args& a) {
    py::handle self = a.self();
    py::handle text = a[1];

    py::object analyze = self.attr("_analyzer").attr("analyze");
    py::dict arguments;
    arguments["text"] = text;
    arguments["entities"] = a[2];
    arguments["language"] = a[3];
    arguments["score_threshold"] = a[5];
    arguments["allow_list"] = a[6];
    arguments["allow_list_match"] = a[7];
    arguments["regex_flags"] = a[8];
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(a[9])) {
        if (arguments.contains(key)) {
            // What Python says for analyze(score_threshold=..., **{"score_threshold": ...}).
            py::object where =
                py::reinterpret_steal<py::object>(_PyObject_FunctionStr(analyze.ptr()));
            if (!where) throw py::error_already_set();
            throw py::type_error(py::str("{} got multiple values for keyword argument '{}'")
                                     .format(where, key)
                                     .cast<std::string>());
        }
        arguments[key] = value;
    }
    py::object analyzer_results = analyze(**arguments);

    py::object engine = self.attr("anonymizer");
    py::object filtered =
        engine.attr("_remove_conflicts_and_get_text_manipulation_data")(analyzer_results, a[4]);
    py::object merged = engine.attr("_merge_entities_with_whitespace_between")(text, filtered);
    py::object engine_result = engine.attr("anonymize")(text, "analyzer_results"_a = merged,
                                                        "operators"_a = self.attr("operators"));
    py::object new_mapping = a.global("create_anonymizer_mapping")(
        text, merged, engine_result, "is_reversed"_a = true,
        "skip_format_duplicates"_a = self.attr("skip_format_duplicates"));
    self.attr("_deanonymizer_mapping").attr("update")(new_mapping);

    auto index = store_index(a, Direction::Anonymize);
    auto forced = findings_to_replace(text, merged, engine_result, *index);
    return run_rewrite(text, *index, std::move(forced));
}

py::object deanonymize(const rt::Args& a) {
    auto index = store_index(a, Direction::Deanonymize);
    return run_rewrite(a[1], *index, {});
}

py::object reset_deanonymizer_mapping(const rt::Args& a) {
    py::handle self = a.self();
    self.attr("_deanonymizer_mapping") = a.global("DeanonymizerMapping")(
        "skip_format_duplicates"_a = self.attr("skip_format_duplicates"));
    return py::none();
}

py::object add_operators(const rt::Args& a) {
    py::handle self = a.self();
    py::object current = self.attr("operators");
    if (!rt::truthy(current))
        self.attr("operators") = a[1];
    else
        current.attr("update")(a[1]);
    return py::none();
}

py::object remove_all_operators(const rt::Args& a) {
    py::object current = a.self().attr("operators");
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
            "\"<ID_KTP_2>\") or, with `add_default_faker_operators`, by a seeded, realistic\n"
            "fake value. The anonymizer keeps a mapping from anonymized values to originals\n"
            "that grows with every call: an original keeps the value it was first given,\n"
            "and is replaced wherever it appears again, in any letter case, even where a\n"
            "later analysis misses it. `deanonymize` restores the originals from the same\n"
            "mapping.\n"
            "\n"
            "`deanonymizer_mapping` gives the mapping as plain dictionaries, ready for JSON; to\n"
            "continue from a saved one, pass `DeanonymizerMapping(mapping=saved)` as\n"
            "`deanonymizer_mapping`.\n"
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
                    rt::Arg("deanonymizer_mapping", none).ann(m.eval("DeanonymizerMapping | None")),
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
            "    faker_seed: The seed of the fake values, so that one seed gives the same\n"
            "        values again; None for unseeded values.\n"
            "    anonymizer_engine: The presidio AnonymizerEngine to use; None for a new one.\n"
            "    deanonymizer_mapping: A DeanonymizerMapping to continue from, shared with the\n"
            "        caller; None for a new, empty one.\n"
            "    skip_format_duplicates: Keep the anonymized values as the operators made them\n"
            "        instead of numbering them per entity type; None for True when `operators`\n"
            "        is given.");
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
