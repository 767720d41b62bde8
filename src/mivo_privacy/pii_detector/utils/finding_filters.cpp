#include "mivo_privacy/pii_detector/utils/finding_filters.hpp"

#include <cmath>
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

py::tuple data_of(const rt::Args& a) {
    return py::reinterpret_borrow<py::tuple>(a.data());
}

// ---------------------------------------------------------------------------------------------
// Whether presidio's classes are still presidio's own

// Whether `function` is defined where `owner` is: a function a caller put on presidio's class
// before this package was imported is not presidio's own.
bool defined_with(py::handle function, py::handle owner) {
    if (PyObject_TypeCheck(function.ptr(), &PyStaticMethod_Type) ||
        PyObject_TypeCheck(function.ptr(), &PyClassMethod_Type))
        return defined_with(function.attr("__func__"), owner);
    if (!PyFunction_Check(function.ptr())) return true;
    return rt::truthy(rt::steal(PyObject_RichCompare(function.attr("__module__").ptr(),
                                                     owner.attr("__module__").ptr(), Py_EQ)));
}

// Names the interpreter writes into a class by itself: copyreg caches `__slotnames__` when an
// instance is first pickled or copied, and reading `__annotations__` stores an empty dict.
// Neither changes what presidio's code does, before or after the snapshot.
constexpr const char* kCachedNames[] = {"__slotnames__", "__annotations__"};

bool cached_name(PyObject* key) {
    if (!PyUnicode_Check(key)) return false;
    for (const char* name : kCachedNames)
        if (PyUnicode_CompareWithASCIIString(key, name) == 0) return true;
    return false;
}

// A class and its bases (object aside), each as [class, copy of its namespace as it was when
// the stand-ins were installed (cached names aside), version of the namespace last found
// equal to it]; None in place of the copy when a function in it is not the class's own.
py::tuple class_guard(py::handle cls) {
    py::list entries;
    for (py::handle klass : cls.attr("__mro__")) {
        if (klass.ptr() == reinterpret_cast<PyObject*>(&PyBaseObject_Type)) continue;
        auto was = py::reinterpret_steal<py::dict>(
            rt::steal(PyDict_Copy(reinterpret_cast<PyTypeObject*>(klass.ptr())->tp_dict))
                .release());
        for (const char* name : kCachedNames) {
            py::str key(name);
            int found = PyDict_Contains(was.ptr(), key.ptr());
            if (found < 0 || (found && PyDict_DelItem(was.ptr(), key.ptr()) < 0))
                throw py::error_already_set();
        }
        bool own = true;
        for (auto item : was) own = own && defined_with(item.second, klass);
        py::list entry;
        entry.append(klass);
        entry.append(own ? py::object(was) : py::none());
        entry.append(
            py::int_(rt::dict_version(reinterpret_cast<PyTypeObject*>(klass.ptr())->tp_dict)));
        entries.append(entry);
    }
    return py::tuple(entries);
}

// Whether `now` holds exactly what `was` held, cached names aside.
bool same_namespace(PyObject* now, PyObject* was) {
    PyObject *key, *value;
    Py_ssize_t pos = 0, same = 0;
    while (PyDict_Next(now, &pos, &key, &value)) {
        if (cached_name(key)) continue;
        PyObject* before = PyDict_GetItemWithError(was, key);
        if (!before && PyErr_Occurred()) throw py::error_already_set();
        if (before != value) return false;
        ++same;
    }
    return same == PyDict_GET_SIZE(was);
}

// True while every class of the guard holds exactly what it held then: any method, property
// or hook a caller put on presidio's class sends the call to presidio's own code. Every call
// of a step asks, so a namespace is compared only when its version has moved since it was
// last found equal.
bool unchanged(py::handle guard) {
    for (py::handle entry : guard) {
        PyObject* namespace_now =
            reinterpret_cast<PyTypeObject*>(PyList_GET_ITEM(entry.ptr(), 0))->tp_dict;
        PyObject* was = PyList_GET_ITEM(entry.ptr(), 1);
        if (was == Py_None) return false;
        const uint64_t version = rt::dict_version(namespace_now);
        if (PyLong_AsUnsignedLongLong(PyList_GET_ITEM(entry.ptr(), 2)) == version) continue;
        if (!same_namespace(namespace_now, was)) return false;
        PyObject* seen = PyLong_FromUnsignedLongLong(version);
        if (!seen || PyList_SetItem(entry.ptr(), 2, seen) < 0) throw py::error_already_set();
    }
    return true;
}

// What an unchanged class finds under `name` (the first class of the guard holding it).
py::object guarded(py::handle guard, const char* name) {
    for (py::handle entry : guard) {
        PyObject* was = PyList_GET_ITEM(entry.ptr(), 1);
        PyObject* found = was == Py_None ? nullptr : PyDict_GetItemString(was, name);
        if (found) return py::reinterpret_borrow<py::object>(found);
    }
    return py::none();
}

// The methods a step's original calls on each finding, with the functions presidio defined.
class OwnMethods {
public:
    OwnMethods(std::initializer_list<const char*> names, std::initializer_list<py::handle> guards) {
        for (py::handle guard : guards) {
            auto klass = py::reinterpret_borrow<py::object>(
                PyList_GET_ITEM(PyTuple_GET_ITEM(guard.ptr(), 0), 0));
            for (const char* name : names)
                expected_.push_back({klass, py::str(name), guarded(guard, name)});
        }
    }

    // Whether `r` reaches presidio's own function under every name: an attribute set on one
    // finding shadows its class's method.
    bool hold(PyObject* r) const {
        for (const Expected& e : expected_) {
            if (reinterpret_cast<PyObject*>(Py_TYPE(r)) != e.klass.ptr()) continue;
            if (e.function.is_none()) return false;  // a presidio without it: its own code
            py::object bound = rt::steal(PyObject_GetAttr(r, e.name.ptr()));
            if (!PyMethod_Check(bound.ptr()) || PyMethod_GET_SELF(bound.ptr()) != r ||
                PyMethod_GET_FUNCTION(bound.ptr()) != e.function.ptr())
                return false;
        }
        return true;
    }

private:
    struct Expected {
        py::object klass;
        py::str name;
        py::object function;
    };
    std::vector<Expected> expected_;
};

// ---------------------------------------------------------------------------------------------
// Reading findings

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

// A float that is not NaN, or an int or bool that a double holds exactly: scores whose
// comparisons, negation and `max` C++ reproduces, and whose `==` never raises. Any other
// score (numpy, Decimal, NaN, ...) leaves the step to presidio, whose comparisons may raise.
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

// The attribute `name` of a finding (or of the engine's logger), or an empty object when it
// lacks it: presidio's code then meets the object, and fails or not where it would (a step
// may never read the attribute).
py::object field(PyObject* r, const char* name) {
    PyObject* value = PyObject_GetAttrString(r, name);
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

// The four attributes every step reads, held while later reads run.
struct Fields {
    py::object entity_type, start, end, score;

    explicit Fields(PyObject* r)
        : entity_type(field(r, "entity_type")), start(field(r, "start")), end(field(r, "end")),
          score(field(r, "score")) {}

    // All four into `f`; false when any is missing or not plain enough for the native steps.
    bool read(core::Finding& f, TypeNumbers& type_numbers) const {
        if (!entity_type || !start || !end || !score) return false;
        if (!plain_text(entity_type.ptr()) || !read_offset(start.ptr(), f.start) ||
            !read_offset(end.ptr(), f.end) || !read_plain_score(score.ptr(), f.score))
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
    py::tuple data = data_of(a);
    py::handle original = data[0], result_type = data[1], guard = data[2];
    // A set built from another set or a dict can iterate differently from one built item by
    // item, and iterators cannot be read twice: those go to the original as they are.
    if (!PyList_CheckExact(results.ptr()) && !PyTuple_CheckExact(results.ptr()))
        return original(results);
    if (!unchanged(guard)) return original(results);

    // Everything is read before the set hashes anything, so that a finding the native step
    // cannot take is hashed only by the original.
    py::list given = rt::new_list(results);
    OwnMethods own({"contained_in", "equal_indices"}, {guard});
    TypeNumbers type_numbers;
    for (py::handle r : given) {
        core::Finding f;
        if (Py_TYPE(r.ptr()) != reinterpret_cast<PyTypeObject*>(result_type.ptr()) ||
            !Fields(r.ptr()).read(f, type_numbers) || !own.hold(r.ptr()))
            return original(results);
    }

    // The set decides the order of ties, so it is built exactly as presidio builds it.
    py::list items = rt::new_list(rt::steal(PySet_New(given.ptr())));
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    std::vector<core::Finding> findings(static_cast<size_t>(n));
    std::vector<bool> zero(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        core::Finding& f = findings[static_cast<size_t>(i)];
        Fields(PyList_GET_ITEM(items.ptr(), i)).read(f, type_numbers);
        zero[static_cast<size_t>(i)] = f.score == 0.0;
    }
    std::vector<size_t> kept = core::keep_uncovered(findings, core::order_by_score(findings), zero);
    py::list out(kept.size());
    for (size_t k = 0; k < kept.size(); ++k) out[k] = items[static_cast<Py_ssize_t>(kept[k])];
    return out;
}

// The anonymizer engine's findings (a snapshot list) for the native steps; false sends the
// call to presidio's own code. Only presidio's own result classes qualify, unchanged, with
// their own methods, each object once: the pairwise original meets a repeated object itself.
bool read_engine_findings(const py::list& items, py::handle analyzer_result_type,
                          py::handle anonymizer_result_type, const OwnMethods& own,
                          bool ordered_spans, std::vector<core::Finding>& findings,
                          std::vector<py::object>* scores) {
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
        if (!fields.read(f, type_numbers) || (ordered_spans && f.start > f.end) || !own.hold(r))
            return false;
        if (scores) (*scores)[static_cast<size_t>(i)] = std::move(fields.score);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// AnonymizerEngine._remove_conflicts_and_get_text_manipulation_data

// Whether `logger` is a standard logger, whose `debug` asks `isEnabledFor` and does nothing
// more when DEBUG is off; any other logger, or none, gets presidio's own calls, made by
// presidio's code (which reads the logger only to log a removal).
bool standard_logger(const py::object& logger, py::handle logger_debug, py::handle logger_enabled) {
    auto is = [&](const char* name, py::handle function) {
        py::object bound = field(logger.ptr(), name);
        return bound && PyMethod_Check(bound.ptr()) &&
               PyMethod_GET_FUNCTION(bound.ptr()) == function.ptr();
    };
    return logger && is("debug", logger_debug) && is("isEnabledFor", logger_enabled);
}

// presidio logs each removal as it goes; with a standard logger the order of the messages is
// all that shows, and they are built only when DEBUG is on.
void log_removals(py::handle logger, const py::list& items, const core::Resolution& resolution) {
    if (resolution.merged_away.empty() && resolution.conflicted.empty()) return;
    if (!rt::truthy(logger.attr("isEnabledFor")(10))) return;
    py::object debug = logger.attr("debug");
    for (size_t i : resolution.merged_away)
        debug(py::str("removing element {} from results list due to merge")
                  .format(items[static_cast<Py_ssize_t>(i)]));
    for (size_t i : resolution.conflicted)
        debug(py::str("removing element {} from results list due to conflict")
                  .format(items[static_cast<Py_ssize_t>(i)]));
}

py::object remove_conflicts(const rt::Args& a) {
    py::handle self = a[0];
    py::handle analyzer_results = a[1];
    py::handle conflict_resolution = a[2];
    py::tuple data = data_of(a);
    py::handle original = data[0], analyzer_result_type = data[1], anonymizer_result_type = data[2],
               strategy = data[3], analyzer_guard = data[4], anonymizer_guard = data[5],
               conflicted_name = data[6], conflicted_check = data[7], logger_debug = data[8],
               logger_enabled = data[9];
    auto fallback = [&] { return original(self, analyzer_results, conflict_resolution); };

    // Trimming intersections re-sorts after every cut; that strategy keeps the original code.
    if (!conflict_resolution.is_none() &&
        !conflict_resolution.is(strategy.attr("MERGE_SIMILAR_OR_CONTAINED")))
        return fallback();
    if (!PyList_CheckExact(analyzer_results.ptr()) || !unchanged(analyzer_guard) ||
        !unchanged(anonymizer_guard))
        return fallback();
    // The conflict test and the logger presidio reaches through the engine, which a subclass
    // or a caller may replace.
    if (!rt::steal(PyObject_GetAttr(self.ptr(), conflicted_name.ptr())).is(conflicted_check))
        return fallback();
    py::object logger = field(self.ptr(), "logger");
    if (!standard_logger(logger, logger_debug, logger_enabled)) return fallback();

    // A snapshot: the list is the caller's.
    py::list items = rt::new_list(analyzer_results);
    OwnMethods own({"intersects", "has_conflict", "equal_indices", "contains"},
                   {analyzer_guard, anonymizer_guard});
    std::vector<core::Finding> findings;
    std::vector<py::object> scores;
    if (!read_engine_findings(items, analyzer_result_type, anonymizer_result_type, own, true,
                              findings, &scores))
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
    log_removals(logger, items, resolution);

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
    py::tuple data = data_of(a);
    py::handle original = data[0], analyzer_result_type = data[1], anonymizer_result_type = data[2],
               analyzer_guard = data[3], anonymizer_guard = data[4], search = data[5];
    auto fallback = [&] { return original(self, text, analyzer_results); };
    if (!PyUnicode_CheckExact(text.ptr()) || !PyList_CheckExact(analyzer_results.ptr()) ||
        !unchanged(analyzer_guard) || !unchanged(anonymizer_guard))
        return fallback();
    // presidio's module reaches `re.search` through its global `re`, read at each call; held
    // while its `search` is read, which may run code that rebinds the global.
    PyObject* found =
        PyDict_GetItemWithError(PyFunction_GetGlobals(original.ptr()), py::str("re").ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    py::object re = py::reinterpret_borrow<py::object>(found);
    if (!re || !rt::steal(PyObject_GetAttrString(re.ptr(), "search")).is(search)) return fallback();

    py::list items = rt::new_list(analyzer_results);
    OwnMethods own({"equal_indices"}, {analyzer_guard, anonymizer_guard});
    std::vector<core::Finding> findings;
    if (!read_engine_findings(items, analyzer_result_type, anonymizer_result_type, own, false,
                              findings, nullptr))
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
// the text followed by finished pieces: kept that way, each replacement costs its own length,
// and the output is joined once, when read.
//
// The pieces live in a slot that no attribute names, as the list [text, cut, tail, tail
// length, joined or None], tail holding the pieces last first. While they are there the
// instance dict has no `output_text`; anything that reaches past the builder's own calls (the
// output set or deleted, `__dict__`, a copy, offsets outside the prefix) first writes the
// joined output back into the dict, and from then on presidio's own code runs on it. When
// presidio's class has been changed, the builder made is presidio's own.
enum Piece : Py_ssize_t { kText, kCut, kTail, kTailLength, kJoined };

struct Builder {
    py::handle base, guard, slot;

    explicit Builder(const rt::Args& a) {
        PyObject* data = a.data().ptr();
        base = PyList_GET_ITEM(data, 0);
        guard = PyList_GET_ITEM(data, 1);
        slot = PyList_GET_ITEM(data, 2);
    }

    // The pieces, or an empty object when the builder holds its output in its dict.
    py::object pieces(py::handle self) const {
        PyObject* p = Py_TYPE(slot.ptr())->tp_descr_get(slot.ptr(), self.ptr(), nullptr);
        if (p) return rt::steal(p);
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    void set_pieces(py::handle self, PyObject* value) const {
        if (Py_TYPE(slot.ptr())->tp_descr_set(slot.ptr(), self.ptr(), value) < 0)
            throw py::error_already_set();
    }
    void drop_pieces(py::handle self) const {
        if (pieces(self)) set_pieces(self, nullptr);
    }

    // Only our class itself, on presidio's class as it was, takes the pieces.
    bool fast(py::handle self) const {
        return reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())->tp_base) == base.ptr() &&
               unchanged(guard);
    }

    static py::dict dict(py::handle self) {
        PyObject* d = PyObject_GenericGetDict(self.ptr(), nullptr);
        if (!d) throw py::error_already_set();
        return py::reinterpret_steal<py::dict>(d);
    }

    static py::object joined(const py::list& p) {
        py::object done = p[kJoined];
        if (!done.is_none()) return done;
        py::handle text = p[kText];
        py::list tail = p[kTail];
        std::int64_t cut = p[kCut].cast<std::int64_t>();
        if (PyList_GET_SIZE(tail.ptr()) == 0 && cut == PyUnicode_GET_LENGTH(text.ptr()))
            done = py::reinterpret_borrow<py::object>(text);
        else {
            py::list parts;
            parts.append(rt::steal(PyUnicode_Substring(text.ptr(), 0, cut)));
            for (Py_ssize_t i = PyList_GET_SIZE(tail.ptr()) - 1; i >= 0; --i)
                parts.append(tail[static_cast<size_t>(i)]);
            done = py::str("").attr("join")(parts);
        }
        p[kJoined] = done;
        return done;
    }

    // The output back in the dict, where presidio's code finds it.
    void flatten(py::handle self) const {
        py::object p = pieces(self);
        if (!p) return;
        py::object out = joined(py::reinterpret_borrow<py::list>(p));
        set_pieces(self, nullptr);
        dict(self)["output_text"] = out;
    }
};

[[noreturn]] void no_output_text(py::handle self) {
    PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute 'output_text'",
                 Py_TYPE(self.ptr())->tp_name);
    throw py::error_already_set();
}

py::object builder_new(const rt::Args& a) {
    py::handle cls = a[0];
    py::handle args = a[1];
    py::handle kwargs = a[2];
    Builder b(a);
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (reinterpret_cast<PyObject*>(type->tp_base) == b.base.ptr() && !unchanged(b.guard))
        return rt::steal(PyObject_Call(b.base.ptr(), args.ptr(), kwargs.ptr()));
    return rt::steal(PyBaseObject_Type.tp_new(type, py::tuple().ptr(), nullptr));
}

py::object builder_init(const rt::Args& a) {
    py::handle self = a[0];
    py::handle original_text = a[1];
    Builder b(a);
    b.base.attr("__init__")(self, original_text);
    if (!b.fast(self) || !PyUnicode_CheckExact(original_text.ptr())) return py::none();
    py::dict d = Builder::dict(self);
    PyObject* output = PyDict_GetItemString(d.ptr(), "output_text");
    if (output != original_text.ptr()) return py::none();
    py::list p;
    p.append(original_text);
    p.append(py::int_(PyUnicode_GET_LENGTH(original_text.ptr())));
    p.append(py::list());
    p.append(py::int_(0));
    p.append(py::none());
    b.set_pieces(self, p.ptr());
    if (PyDict_DelItemString(d.ptr(), "output_text") < 0) throw py::error_already_set();
    return py::none();
}

py::object builder_get_output(const rt::Args& a) {
    py::handle self = a[0];
    Builder b(a);
    if (py::object p = b.pieces(self)) return Builder::joined(py::reinterpret_borrow<py::list>(p));
    PyObject* value = PyDict_GetItemString(Builder::dict(self).ptr(), "output_text");
    if (!value) no_output_text(self);
    return py::reinterpret_borrow<py::object>(value);
}

py::object builder_set_output(const rt::Args& a) {
    py::handle self = a[0];
    py::handle value = a[1];
    Builder b(a);
    b.drop_pieces(self);
    Builder::dict(self)["output_text"] = value;
    return py::none();
}

py::object builder_delete_output(const rt::Args& a) {
    py::handle self = a[0];
    Builder b(a);
    if (b.pieces(self)) {
        b.set_pieces(self, nullptr);
        return py::none();
    }
    py::dict d = Builder::dict(self);
    if (!PyDict_GetItemString(d.ptr(), "output_text")) no_output_text(self);
    if (PyDict_DelItemString(d.ptr(), "output_text") < 0) throw py::error_already_set();
    return py::none();
}

py::object builder_get_dict(const rt::Args& a) {
    py::handle self = a[0];
    Builder(a).flatten(self);
    return Builder::dict(self);
}

py::object builder_set_dict(const rt::Args& a) {
    py::handle self = a[0];
    py::handle value = a[1];
    Builder(a).drop_pieces(self);
    if (PyObject_GenericSetDict(self.ptr(), value.ptr(), nullptr) < 0)
        throw py::error_already_set();
    return py::none();
}

py::object builder_delete_dict(const rt::Args& a) {
    py::handle self = a[0];
    if (PyObject_GenericSetDict(self.ptr(), nullptr, nullptr) < 0) throw py::error_already_set();
    return py::none();
}

// Copies and pickles carry the output in the dict, as presidio's builder does.
py::object builder_getstate(const rt::Args& a) {
    py::handle self = a[0];
    Builder(a).flatten(self);
    return attribute(reinterpret_cast<PyObject*>(&PyBaseObject_Type), "__getstate__")(self);
}

py::object builder_replace(const rt::Args& a) {
    py::handle self = a[0];
    py::handle replacement_text = a[1];
    py::handle start = a[2];
    py::handle end = a[3];
    Builder b(a);
    auto fallback = [&] {
        b.flatten(self);
        return b.base.attr("replace_text_get_insertion_index")(self, replacement_text, start, end);
    };
    py::object pieces = b.pieces(self);
    if (!pieces || !b.fast(self)) return fallback();
    py::object last = self.attr("last_replacement_index");
    std::int64_t s = 0, e = 0, l = 0;
    if (!PyUnicode_CheckExact(replacement_text.ptr()) || !read_offset(start.ptr(), s) ||
        !read_offset(end.ptr(), e) || !read_offset(last.ptr(), l))
        return fallback();
    auto p = py::reinterpret_borrow<py::list>(pieces);
    std::int64_t cut = p[kCut].cast<std::int64_t>();
    std::int64_t kept_from = std::min(e, l);
    if (s < 0 || s > cut || kept_from < 0 || kept_from > cut) return fallback();

    py::list tail = p[kTail];
    std::int64_t after = cut - kept_from + p[kTailLength].cast<std::int64_t>();
    std::int64_t inserted = PyUnicode_GET_LENGTH(replacement_text.ptr());
    self.attr("last_replacement_index") = start;
    tail.append(rt::steal(PyUnicode_Substring(p[kText].ptr(), kept_from, cut)));
    tail.append(replacement_text);
    p[kCut] = py::int_(s);
    p[kTailLength] = py::int_(after + inserted);
    p[kJoined] = py::none();
    return py::int_(after + inserted);
}

// Puts `impl` in place of `owner.name`, keeping the original as data and as `__wrapped__`.
void install(rt::Module& m, py::object owner, const char* name, rt::Sig sig, rt::Impl impl,
             py::tuple extra, bool is_static) {
    py::object current = owner.attr("__dict__")[name];
    py::object function = is_static ? current.attr("__func__") : current;
    // Ours already (a module body run again), or a caller's own: left as it is.
    if (py::hasattr(function, "__wrapped__") || !defined_with(function, owner)) return;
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
    py::object base = py::module_::import("presidio_anonymizer.core.text_replace_builder")
                          .attr("TextReplaceBuilder");
    py::module_ engine_base = py::module_::import("presidio_anonymizer.core.engine_base");
    // Ours already, or a caller's own: either way not presidio's to replace.
    if (engine_base.attr("TextReplaceBuilder").ptr() != base.ptr()) return;
    py::object builtins = py::module_::import("builtins");

    // The methods reach the pieces through the slot's descriptor, known once the class is made.
    py::list data;
    data.append(base);
    data.append(class_guard(base));
    data.append(py::none());
    auto method = [&](const char* name, rt::Sig sig, rt::Impl impl) {
        rt::FunctionDef def{name,
                            std::string("TextReplaceBuilder.") + name,
                            std::move(sig),
                            impl,
                            nullptr,
                            nullptr,
                            m.obj(),
                            py::object(),
                            data};
        return rt::make_function(std::move(def));
    };
    auto property = [&](const char* name, rt::Impl get, rt::Impl set, rt::Impl del) {
        return builtins.attr("property")(method(name, rt::Sig{"self"}, get),
                                         method(name, rt::Sig{"self", "value"}, set),
                                         method(name, rt::Sig{"self"}, del));
    };
    py::object init =
        method("__init__", rt::Sig{"self", rt::Arg("original_text").ann(builtins.attr("str"))},
               builder_init);
    py::object create =
        method("__new__", rt::Sig{"cls", rt::star_args(), rt::star_kwargs()}, builder_new);
    // inspect reads the parameters of `__new__`; they are those of `__init__`.
    create.attr("__wrapped__") = init;

    py::dict ns;
    ns["__module__"] = engine_base.attr("__name__");  // where pickle finds the class
    ns["__qualname__"] = "TextReplaceBuilder";
    ns["__doc__"] = base.attr("__doc__");
    ns["__slots__"] = py::make_tuple("_TextReplaceBuilder__pieces");
    ns["__new__"] = builtins.attr("staticmethod")(create);
    ns["__init__"] = init;
    ns["output_text"] =
        property("output_text", builder_get_output, builder_set_output, builder_delete_output);
    ns["__dict__"] = property("__dict__", builder_get_dict, builder_set_dict, builder_delete_dict);
    ns["__getstate__"] = method("__getstate__", rt::Sig{"self"}, builder_getstate);
    ns["replace_text_get_insertion_index"] =
        method("replace_text_get_insertion_index",
               rt::Sig{"self", "replacement_text", "start", "end"}, builder_replace);
    py::object builder = py::reinterpret_borrow<py::object>(
        reinterpret_cast<PyObject*>(&PyType_Type))("TextReplaceBuilder", py::make_tuple(base), ns);
    // The slot stays in the instances (the collector still visits it); no attribute names it.
    data[2] = builder.attr("__dict__")["_TextReplaceBuilder__pieces"];
    for (const char* name : {"__slots__", "_TextReplaceBuilder__pieces"})
        if (PyObject_DelAttrString(builder.ptr(), name) < 0) throw py::error_already_set();
    engine_base.attr("TextReplaceBuilder") = builder;
}

void install_remove_duplicates(rt::Module& m) {
    py::module_ analyzer = py::module_::import("presidio_analyzer");
    py::object result_type = analyzer.attr("RecognizerResult");
    install(m, analyzer.attr("EntityRecognizer"), "remove_duplicates", rt::Sig{"results"},
            remove_duplicates, py::make_tuple(result_type, class_guard(result_type)), true);
}

void install_conflict_removal(rt::Module& m) {
    py::module_ analyzer = py::module_::import("presidio_analyzer");
    py::module_ anonymizer = py::module_::import("presidio_anonymizer");
    py::module_ entities = py::module_::import("presidio_anonymizer.entities");
    py::object engine = anonymizer.attr("AnonymizerEngine");
    py::object analyzer_result = analyzer.attr("RecognizerResult");
    py::object anonymizer_result = entities.attr("RecognizerResult");
    py::tuple result_types =
        py::make_tuple(analyzer_result, anonymizer_result, class_guard(analyzer_result),
                       class_guard(anonymizer_result));
    py::object logger = py::module_::import("logging").attr("Logger");
    const char* conflicted = "_AnonymizerEngine__is_result_conflicted_with_other_elements";
    install(m, engine, "_remove_conflicts_and_get_text_manipulation_data",
            rt::Sig{"self", "analyzer_results", "conflict_resolution"}, remove_conflicts,
            py::make_tuple(analyzer_result, anonymizer_result,
                           entities.attr("ConflictResolutionStrategy"), result_types[2],
                           result_types[3], py::str(conflicted), engine.attr(conflicted),
                           logger.attr("debug"), logger.attr("isEnabledFor")),
            false);
    // Renamed in later presidio releases; only the name this release has is replaced.
    if (py::hasattr(engine, "_merge_entities_with_whitespace_between"))
        install(m, engine, "_merge_entities_with_whitespace_between",
                rt::Sig{"self", "text", "analyzer_results"}, merge_whitespace,
                result_types + py::make_tuple(py::module_::import("re").attr("search")), false);
}

}  // namespace mivo::modules::findings
