#include "mivo_privacy/pii_detector/utils/rewrite_support.hpp"

namespace mivo::modules::rewrite {
namespace {

// The tables `re` consults for IGNORECASE and \w on str patterns.
char32_t interpreter_lower(char32_t c) {
    return static_cast<char32_t>(Py_UNICODE_TOLOWER(c));
}
bool interpreter_is_word(char32_t c) {
    return Py_UNICODE_ISALNUM(c) || c == U'_';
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

std::shared_ptr<const core::CaseFolding> regex_case_folding() {
    // Pure C++ data: safe to keep past interpreter shutdown.
    static std::shared_ptr<const core::CaseFolding> folding;
    if (folding) return folding;
    core::CharRules rules;
    rules.lower = interpreter_lower;
    rules.is_word = interpreter_is_word;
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

    py::list finding_list = py::reinterpret_borrow<py::list>(findings);
    py::list item_list = py::reinterpret_borrow<py::list>(items);
    Spans found;
    // The findings of each entity type.
    py::dict by_type;
    std::vector<std::vector<std::pair<size_t, size_t>>> bounds;
    for (py::handle f : finding_list) {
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
    for (py::handle item : item_list) {
        Py_ssize_t start;
        std::u32string text;
        if (!read_index(item, "start", start) || !read_text(item, "text", text) || start < 0)
            return std::nullopt;
        core::PlacedReplacement r{static_cast<size_t>(start), text.size(), {}};
        py::object type = py::getattr(item, "entity_type", py::none());
        if (by_type.contains(type)) r.findings = bounds[by_type[type].cast<size_t>()];
        placed.push_back(std::move(r));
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
    auto located = core::locate_replaced_spans(original, rewritten, std::move(placed));
    if (!located) return std::nullopt;
    Spans spans;
    for (const auto& [start, end] : *located)
        spans.emplace_back(static_cast<Py_ssize_t>(start), static_cast<Py_ssize_t>(end));
    return spans;
}

}  // namespace mivo::modules::rewrite
