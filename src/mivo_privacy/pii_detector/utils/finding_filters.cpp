#include "mivo_privacy/pii_detector/utils/finding_filters.hpp"

#include <cmath>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "core/finding_filters.hpp"

namespace mivo::modules::findings {
namespace {

// Offsets beyond this are left to the original, so that sums and sentinels cannot overflow.
constexpr long long kMaxOffset = 1LL << 62;
// Integers up to this size compare with floats exactly as doubles.
constexpr long long kMaxExactScore = 1LL << 53;

py::object attribute(PyObject* obj, const char* name) {
    return rt::steal(PyObject_GetAttrString(obj, name));
}

bool read_offset(PyObject* value, std::int64_t& out) {
    if (!PyLong_CheckExact(value)) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow || v >= kMaxOffset || v <= -kMaxOffset) return false;
    out = v;
    return true;
}

// A str, or a subclass such as a StrEnum member that compares and hashes as its text.
bool plain_text(PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    return PyUnicode_Check(value) && type->tp_richcompare == PyUnicode_Type.tp_richcompare &&
           type->tp_hash == PyUnicode_Type.tp_hash;
}

// A float that is not NaN, or an integer (bool included) that a double holds exactly: values
// whose comparisons and negation C++ reproduces.
bool read_plain_score(PyObject* value, double& out) {
    if (PyFloat_CheckExact(value)) {
        out = PyFloat_AS_DOUBLE(value);
        return !std::isnan(out);
    }
    if (!PyLong_CheckExact(value) && !PyBool_Check(value)) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow || v > kMaxExactScore || v < -kMaxExactScore) return false;
    out = static_cast<double>(v);
    return true;
}

// Number types whose `==` is pure and never raises for the scores presidio can sort: the
// stand-in may skip presidio's equality test, which a containment test already implies.
class ScoreTypes {
public:
    bool accepts(PyObject* value) {
        PyTypeObject* type = Py_TYPE(value);
        if (type == &PyFloat_Type || type == &PyLong_Type || type == &PyBool_Type) return true;
        for (auto& [known, ok] : seen_)
            if (known == type) return ok;
        bool ok = judge(type);
        seen_.emplace_back(type, ok);
        return ok;
    }

private:
    static bool judge(PyTypeObject* type) {
        py::object module = attribute(reinterpret_cast<PyObject*>(type), "__module__");
        if (!PyUnicode_Check(module.ptr())) return false;
        std::string name = module.cast<std::string>();
        if (name == "numpy")
            return std::strstr(type->tp_name, "int") != nullptr ||
                   std::strstr(type->tp_name, "float") != nullptr;
        return (name == "decimal" && std::strcmp(type->tp_name, "decimal.Decimal") == 0) ||
               (name == "fractions" && std::strcmp(type->tp_name, "Fraction") == 0);
    }

    std::vector<std::pair<PyTypeObject*, bool>> seen_;
};

// Entity types as small integers; equal strings get equal numbers.
class TypeNumbers {
public:
    int of(PyObject* entity_type) {
        PyObject* known = PyDict_GetItemWithError(numbers_.ptr(), entity_type);
        if (known) return static_cast<int>(PyLong_AsLong(known));
        if (PyErr_Occurred()) throw py::error_already_set();
        int n = static_cast<int>(PyDict_GET_SIZE(numbers_.ptr()));
        if (PyDict_SetItem(numbers_.ptr(), entity_type, py::int_(n).ptr()) < 0)
            throw py::error_already_set();
        return n;
    }

private:
    py::dict numbers_;
};

// The four attributes every step reads, in presidio's order, held while later reads run code.
struct Fields {
    py::object entity_type, start, end, score;

    explicit Fields(PyObject* r)
        : entity_type(attribute(r, "entity_type")), start(attribute(r, "start")),
          end(attribute(r, "end")), score(attribute(r, "score")) {}

    // Type and offsets into `f`; false when they are not plain enough for the native steps.
    bool span(core::Finding& f, TypeNumbers& type_numbers) const {
        if (!plain_text(entity_type.ptr()) || !read_offset(start.ptr(), f.start) ||
            !read_offset(end.ptr(), f.end))
            return false;
        f.type = type_numbers.of(entity_type.ptr());
        return true;
    }
};

// ---------------------------------------------------------------------------------------------
// EntityRecognizer.remove_duplicates

// Keeps, in order of score, each finding that no finding of its type kept before it covers,
// and drops zero scores. The pairwise original also drops a finding equal to a kept one, but
// with integer offsets and string types an equal finding is covered anyway.
py::object remove_duplicates(const rt::Args& a) {
    py::handle results = a[0];
    py::handle original = py::reinterpret_borrow<py::tuple>(a.data())[0];
    py::handle result_type = py::reinterpret_borrow<py::tuple>(a.data())[1];
    // A set built from another set or a dict can iterate differently from one built item by
    // item, and iterators cannot be read twice: those go to the original as they are.
    if (!PyList_CheckExact(results.ptr()) && !PyTuple_CheckExact(results.ptr()))
        return original(results);

    // The set decides the order of ties, so it is built exactly as presidio builds it.
    py::list items = rt::new_list(rt::steal(PySet_New(results.ptr())));
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    std::vector<core::Finding> findings(static_cast<size_t>(n));
    std::vector<py::object> scores(static_cast<size_t>(n));
    bool plain = true;
    ScoreTypes score_types;
    TypeNumbers type_numbers;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* r = PyList_GET_ITEM(items.ptr(), i);
        if (reinterpret_cast<PyObject*>(Py_TYPE(r)) != result_type.ptr()) return original(results);
        core::Finding& f = findings[static_cast<size_t>(i)];
        Fields fields(r);
        if (!fields.span(f, type_numbers) || !score_types.accepts(fields.score.ptr()))
            return original(results);
        plain = plain && read_plain_score(fields.score.ptr(), f.score);
        scores[static_cast<size_t>(i)] = std::move(fields.score);
    }

    std::vector<size_t> order;
    std::vector<bool> zero(static_cast<size_t>(n));
    if (plain) {
        order = core::order_by_score(findings);
        for (Py_ssize_t i = 0; i < n; ++i)
            zero[static_cast<size_t>(i)] = findings[static_cast<size_t>(i)].score == 0.0;
    } else {
        // Scores C++ cannot compare as Python does (NaN, numpy, Decimal, ...) are sorted by
        // Python with presidio's key, computed in presidio's order: the same comparisons on
        // the same keys give the same permutation.
        py::list keys;
        for (Py_ssize_t i = 0; i < n; ++i) {
            const core::Finding& f = findings[static_cast<size_t>(i)];
            py::object negated = rt::steal(PyNumber_Negative(scores[static_cast<size_t>(i)].ptr()));
            keys.append(py::make_tuple(negated, py::int_(f.start), py::int_(f.start - f.end)));
        }
        py::list positions = rt::new_list(py::module_::import("builtins").attr("range")(n));
        positions.attr("sort")("key"_a = keys.attr("__getitem__"));
        order.reserve(static_cast<size_t>(n));
        py::int_ nought(0);
        for (py::handle p : positions) {
            size_t i = p.cast<size_t>();
            order.push_back(i);
            zero[i] =
                rt::truthy(rt::steal(PyObject_RichCompare(scores[i].ptr(), nought.ptr(), Py_EQ)));
        }
    }

    std::vector<size_t> kept = core::keep_uncovered(findings, order, zero);
    py::list out(kept.size());
    for (size_t k = 0; k < kept.size(); ++k) out[k] = items[static_cast<Py_ssize_t>(kept[k])];
    return out;
}

// The anonymizer engine's findings (a snapshot list) for the native steps, each with a plain
// score kept in `scores` when asked for; false sends the call to presidio's own code. Only
// presidio's own result classes qualify, each object once: the pairwise original meets a
// repeated object itself.
bool read_engine_findings(const py::list& items, py::handle analyzer_result_type,
                          py::handle anonymizer_result_type, bool ordered_spans,
                          std::vector<core::Finding>& findings, std::vector<py::object>* scores) {
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    findings.assign(static_cast<size_t>(n), core::Finding{});
    if (scores) scores->assign(static_cast<size_t>(n), py::object());
    std::unordered_set<PyObject*> seen;
    TypeNumbers type_numbers;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* r = PyList_GET_ITEM(items.ptr(), i);
        PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(r));
        if ((type != analyzer_result_type.ptr() && type != anonymizer_result_type.ptr()) ||
            !seen.insert(r).second)
            return false;
        core::Finding& f = findings[static_cast<size_t>(i)];
        Fields fields(r);
        if (!fields.span(f, type_numbers) || (ordered_spans && f.start > f.end) ||
            !read_plain_score(fields.score.ptr(), f.score))
            return false;
        if (scores) (*scores)[static_cast<size_t>(i)] = std::move(fields.score);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// AnonymizerEngine._remove_conflicts_and_get_text_manipulation_data

py::object remove_conflicts(const rt::Args& a) {
    py::handle self = a[0];
    py::handle analyzer_results = a[1];
    py::handle conflict_resolution = a[2];
    auto data = py::reinterpret_borrow<py::tuple>(a.data());
    py::handle original = data[0], analyzer_result_type = data[1], anonymizer_result_type = data[2],
               strategy = data[3];
    auto fallback = [&] { return original(self, analyzer_results, conflict_resolution); };

    // Trimming intersections re-sorts after every cut; that strategy keeps the original code.
    if (!conflict_resolution.is_none() &&
        !conflict_resolution.is(strategy.attr("MERGE_SIMILAR_OR_CONTAINED")))
        return fallback();
    if (!PyList_CheckExact(analyzer_results.ptr())) return fallback();

    // A snapshot: reading attributes runs no code for presidio's own result classes, but the
    // list is the caller's.
    py::list items = rt::new_list(analyzer_results);
    std::vector<core::Finding> findings;
    std::vector<py::object> scores;
    if (!read_engine_findings(items, analyzer_result_type, anonymizer_result_type, true, findings,
                              &scores))
        return fallback();

    core::Resolution resolution = core::resolve_overlaps(findings);

    // Findings that absorbed others end with presidio's values: the widest span and the score
    // object that `max` picked.
    for (size_t i = 0; i < findings.size(); ++i) {
        if (!resolution.grown[i]) continue;
        py::handle r = items[static_cast<Py_ssize_t>(i)];
        r.attr("start") = py::int_(findings[i].start);
        r.attr("end") = py::int_(findings[i].end);
        r.attr("score") = scores[resolution.score_from[i]];
    }
    if (!resolution.merged_away.empty() || !resolution.conflicted.empty()) {
        py::object logger = self.attr("logger");
        if (rt::truthy(logger.attr("isEnabledFor")(10))) {
            py::object debug = logger.attr("debug");
            for (size_t i : resolution.merged_away)
                debug(py::str("removing element {} from results list due to merge")
                          .format(items[static_cast<Py_ssize_t>(i)]));
            for (size_t i : resolution.conflicted)
                debug(py::str("removing element {} from results list due to conflict")
                          .format(items[static_cast<Py_ssize_t>(i)]));
        }
    }

    py::list out(resolution.kept.size());
    for (size_t k = 0; k < resolution.kept.size(); ++k)
        out[k] = items[static_cast<Py_ssize_t>(resolution.kept[k])];
    return out;
}

// ---------------------------------------------------------------------------------------------
// AnonymizerEngine._merge_entities_with_whitespace_between

// Whether text[a:b], sliced as Python slices, matches ^( )+$ : spaces only, with at most one
// newline at the very end, where `$` also matches.
bool spaces_between(PyObject* text, std::int64_t a, std::int64_t b) {
    const std::int64_t length = PyUnicode_GET_LENGTH(text);
    auto clamp = [length](std::int64_t i) {
        if (i < 0) i += length;
        return std::min(std::max<std::int64_t>(i, 0), length);
    };
    a = clamp(a);
    b = clamp(b);
    if (b > a && PyUnicode_READ_CHAR(text, b - 1) == '\n') --b;
    if (b <= a) return false;
    for (std::int64_t i = a; i < b; ++i)
        if (PyUnicode_READ_CHAR(text, i) != ' ') return false;
    return true;
}

// presidio takes neighbours out with `list.remove`, which scans from the front and calls
// `==` on every finding it passes: quadratic on long runs of joined findings.
py::object merge_whitespace(const rt::Args& a) {
    py::handle self = a[0];
    py::handle text = a[1];
    py::handle analyzer_results = a[2];
    auto data = py::reinterpret_borrow<py::tuple>(a.data());
    py::handle original = data[0], analyzer_result_type = data[1], anonymizer_result_type = data[2];
    auto fallback = [&] { return original(self, text, analyzer_results); };
    if (!PyUnicode_CheckExact(text.ptr()) || !PyList_CheckExact(analyzer_results.ptr()))
        return fallback();

    py::list items = rt::new_list(analyzer_results);
    std::vector<core::Finding> findings;
    if (!read_engine_findings(items, analyzer_result_type, anonymizer_result_type, false, findings,
                              nullptr))
        return fallback();

    std::vector<bool> joinable(findings.size(), false);
    for (size_t i = 1; i < findings.size(); ++i)
        joinable[i] = findings[i - 1].type == findings[i].type &&
                      spaces_between(text.ptr(), findings[i - 1].end, findings[i].start);
    std::vector<bool> moved;
    std::vector<size_t> kept = core::join_neighbours(findings, joinable, moved);
    for (size_t i = 0; i < findings.size(); ++i)
        if (moved[i]) items[static_cast<Py_ssize_t>(i)].attr("start") = py::int_(findings[i].start);
    py::list out(kept.size());
    for (size_t k = 0; k < kept.size(); ++k) out[k] = items[static_cast<Py_ssize_t>(kept[k])];
    return out;
}

// ---------------------------------------------------------------------------------------------
// The engine's text builder

// presidio's TextReplaceBuilder rebuilds the whole output for every replacement. The engine
// replaces from the end of the text backwards, so the output is always an untouched prefix of
// the original followed by finished pieces: kept that way, each replacement costs its own
// length, and the output is joined once, when read. Anything else (offsets outside that
// prefix, non-int offsets, non-str replacements, an output set from outside) goes back to
// presidio's own code on the joined text.
constexpr const char* kCut = "_pieces_cut";    // length of the untouched prefix, or None
constexpr const char* kTail = "_pieces_tail";  // finished pieces, last piece first
constexpr const char* kTailLength = "_pieces_length";
constexpr const char* kJoined = "_pieces_joined";  // the output when known, or None

py::object builder_init(const rt::Args& a) {
    py::handle self = a[0];
    py::handle original_text = a[1];
    py::handle base = py::reinterpret_borrow<py::tuple>(a.data())[0];
    base.attr("__init__")(self, original_text);
    if (PyUnicode_CheckExact(original_text.ptr())) {
        self.attr(kCut) = py::int_(PyUnicode_GET_LENGTH(original_text.ptr()));
        self.attr(kTail) = py::list();
        self.attr(kTailLength) = py::int_(0);
    }
    return py::none();
}

py::object builder_get_output(const rt::Args& a) {
    py::handle self = a[0];
    py::object joined = self.attr(kJoined);
    if (!joined.is_none()) return joined;
    py::list tail = self.attr(kTail);
    std::int64_t cut = self.attr(kCut).cast<std::int64_t>();
    py::list pieces;
    pieces.append(rt::steal(PyUnicode_Substring(self.attr("original_text").ptr(), 0, cut)));
    for (Py_ssize_t i = PyList_GET_SIZE(tail.ptr()) - 1; i >= 0; --i)
        pieces.append(tail[static_cast<size_t>(i)]);
    joined = py::str("").attr("join")(pieces);
    self.attr(kJoined) = joined;
    return joined;
}

py::object builder_set_output(const rt::Args& a) {
    py::handle self = a[0];
    py::handle value = a[1];
    self.attr(kJoined) = value;
    self.attr(kCut) = py::none();
    return py::none();
}

py::object builder_replace(const rt::Args& a) {
    py::handle self = a[0];
    py::handle replacement_text = a[1];
    py::handle start = a[2];
    py::handle end = a[3];
    py::handle base = py::reinterpret_borrow<py::tuple>(a.data())[0];
    auto fallback = [&] {
        return base.attr("replace_text_get_insertion_index")(self, replacement_text, start, end);
    };
    py::object cut_object = self.attr(kCut);
    py::object last = self.attr("last_replacement_index");
    py::object original = self.attr("original_text");
    std::int64_t s = 0, e = 0, l = 0;
    if (cut_object.is_none() || !PyUnicode_CheckExact(replacement_text.ptr()) ||
        !PyUnicode_CheckExact(original.ptr()) || !read_offset(start.ptr(), s) ||
        !read_offset(end.ptr(), e) || !read_offset(last.ptr(), l))
        return fallback();
    std::int64_t cut = cut_object.cast<std::int64_t>();
    std::int64_t kept_from = std::min(e, l);
    if (s < 0 || s > cut || kept_from < 0 || kept_from > cut) return fallback();

    py::list tail = self.attr(kTail);
    std::int64_t tail_length = self.attr(kTailLength).cast<std::int64_t>();
    tail.append(rt::steal(PyUnicode_Substring(original.ptr(), kept_from, cut)));
    tail.append(replacement_text);
    std::int64_t after = cut - kept_from + tail_length;
    std::int64_t inserted = PyUnicode_GET_LENGTH(replacement_text.ptr());
    self.attr("last_replacement_index") = start;
    self.attr(kCut) = py::int_(s);
    self.attr(kTailLength) = py::int_(after + inserted);
    self.attr(kJoined) = py::none();
    return py::int_(after + inserted);
}

// Puts `impl` in place of `owner.name`, keeping the original as data and as `__wrapped__`.
void install(rt::Module& m, py::object owner, const char* name, rt::Sig sig, rt::Impl impl,
             py::tuple extra, bool is_static) {
    py::object current = owner.attr("__dict__")[name];
    py::object function = is_static ? current.attr("__func__") : current;
    if (py::hasattr(function, "__wrapped__")) return;
    py::list data;
    data.append(function);
    for (py::handle h : extra) data.append(h);
    std::string qualname = py::str(function.attr("__qualname__"));
    rt::FunctionDef def{name,    qualname, std::move(sig), impl,           nullptr,
                        nullptr, m.obj(),  py::object(),   py::tuple(data)};
    py::object ours = rt::make_function(std::move(def));
    ours.attr("__doc__") = function.attr("__doc__");
    ours.attr("__wrapped__") = function;
    py::object value =
        is_static ? py::module_::import("builtins").attr("staticmethod")(ours) : ours;
    owner.attr(name) = value;
}

}  // namespace

void install_text_builder(rt::Module& m) {
    py::module_ engine_base = py::module_::import("presidio_anonymizer.core.engine_base");
    py::object base = engine_base.attr("TextReplaceBuilder");
    if (py::hasattr(base, kCut)) return;  // ours already
    py::tuple data = py::make_tuple(base);
    auto method = [&](const char* name, rt::Sig sig, rt::Impl impl) {
        rt::FunctionDef def{name,
                            std::string("PiecewiseTextReplaceBuilder.") + name,
                            std::move(sig),
                            impl,
                            nullptr,
                            nullptr,
                            m.obj(),
                            py::object(),
                            data};
        return rt::make_function(std::move(def));
    };
    py::dict ns;
    ns["__module__"] = m.obj().attr("__name__");
    ns["__qualname__"] = "PiecewiseTextReplaceBuilder";
    ns["__doc__"] = base.attr("__doc__");
    ns["__init__"] = method("__init__", rt::Sig{"self", "original_text"}, builder_init);
    ns["output_text"] =
        py::module_::import("builtins")
            .attr("property")(method("output_text", rt::Sig{"self"}, builder_get_output),
                              method("output_text", rt::Sig{"self", "value"}, builder_set_output));
    ns["replace_text_get_insertion_index"] =
        method("replace_text_get_insertion_index",
               rt::Sig{"self", "replacement_text", "start", "end"}, builder_replace);
    ns[kCut] = py::none();
    ns[kJoined] = py::none();
    py::object builder = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(
        &PyType_Type))("PiecewiseTextReplaceBuilder", py::make_tuple(base), ns);
    engine_base.attr("TextReplaceBuilder") = builder;
}

void install_remove_duplicates(rt::Module& m) {
    py::module_ analyzer = py::module_::import("presidio_analyzer");
    install(m, analyzer.attr("EntityRecognizer"), "remove_duplicates", rt::Sig{"results"},
            remove_duplicates, py::make_tuple(analyzer.attr("RecognizerResult")), true);
}

void install_conflict_removal(rt::Module& m) {
    py::module_ analyzer = py::module_::import("presidio_analyzer");
    py::module_ anonymizer = py::module_::import("presidio_anonymizer");
    py::module_ entities = py::module_::import("presidio_anonymizer.entities");
    py::object engine = anonymizer.attr("AnonymizerEngine");
    py::object result_types =
        py::make_tuple(analyzer.attr("RecognizerResult"), entities.attr("RecognizerResult"));
    install(m, engine, "_remove_conflicts_and_get_text_manipulation_data",
            rt::Sig{"self", "analyzer_results", "conflict_resolution"}, remove_conflicts,
            result_types + py::make_tuple(entities.attr("ConflictResolutionStrategy")), false);
    // Renamed in later presidio releases; only the name this release has is replaced.
    if (py::hasattr(engine, "_merge_entities_with_whitespace_between"))
        install(m, engine, "_merge_entities_with_whitespace_between",
                rt::Sig{"self", "text", "analyzer_results"}, merge_whitespace, result_types, false);
}

}  // namespace mivo::modules::findings
