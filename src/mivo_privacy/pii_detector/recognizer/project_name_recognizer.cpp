// ProjectNameRecognizer: "Project <Name>" phrases and the maker's known project and product
// names. The known names also form a deny list; since deny-list matching finds them inside web
// host names too, findings that overlap a web address are dropped.
#include "core/span_index.hpp"
#include "mivo_privacy/modules.hpp"

#include <optional>

namespace mivo::modules {
namespace {

constexpr const char* kProjectRule = R"re(Project\s(?:Q|[A-Z][a-z]+))re";
// Every name is matched at word edges: not inside a longer word, whatever its own first and
// last characters are. `\b` says that only next to a word character, so it stays (the
// expression text callers know) while every name begins and ends with one; a caller's name
// such as "C++" or ".NET" needs the look-arounds, which mean the same for the other names.
constexpr const char* kWordEdgesOpen = R"re(\b()re";
constexpr const char* kWordEdgesClose = R"re()\b)re";
constexpr const char* kAnyEdgesOpen = R"re((?<!\w)()re";
constexpr const char* kAnyEdgesClose = R"re()(?!\w))re";

// True when the text begins and ends with a word character, as `re` reads `\w` in str
// patterns (alphanumeric or underscore).
bool has_word_edges(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) return true;  // refused when the expression is built
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    if (n == 0) return true;
    auto word = [](Py_UCS4 c) { return c == '_' || Py_UNICODE_ISALNUM(c); };
    return word(PyUnicode_READ_CHAR(text.ptr(), 0)) && word(PyUnicode_READ_CHAR(text.ptr(), n - 1));
}

py::object init(const rt::Args& a) {
    py::handle self = a.self();
    py::handle supported_language = a[1];
    py::handle additional_project_names = a[2];
    self.attr("PATTERNS") = self.attr("_generate_patterns")(additional_project_names);
    py::object entity = a.global("Entities").attr("PROJECT");
    py::object patterns = self.attr("PATTERNS");
    py::object context = self.attr("_context");
    py::object deny_list = self.attr("_deny_list");
    a.super().attr("__init__")("supported_entity"_a = entity, "patterns"_a = patterns,
                               "supported_language"_a = supported_language, "context"_a = context,
                               "deny_list"_a = deny_list);
    return py::none();
}

py::object generate_patterns(const rt::Args& a) {
    py::handle self = a.self();
    py::handle additional_project_names = a[1];
    py::object defaults = self.attr("_default_project_names");
    py::object extra = rt::truthy(additional_project_names)
                           ? py::reinterpret_borrow<py::object>(additional_project_names)
                           : py::object(py::list());
    // Concatenation, not extension: neither the class list nor the caller's list may change,
    // and a caller's tuple fails here as it would in `list + tuple`.
    py::object names = defaults + extra;
    size_t builtin = py::len(defaults);

    py::object format = a.global("format");
    py::object escape = a.global("re").attr("escape");
    std::string alternatives = kProjectRule;
    bool word_edges = true;
    size_t i = 0;
    for (py::handle name : names) {
        py::object text = format(name, "");
        // A caller's name is matched literally: "C++" must not become a quantifier, nor an
        // unbalanced bracket a broken expression.
        if (i++ >= builtin) {
            word_edges = word_edges && has_word_edges(text);
            text = escape(text);
        }
        alternatives += "|";
        alternatives += text.cast<std::string>();
    }
    std::string expr = word_edges ? kWordEdgesOpen : kAnyEdgesOpen;
    expr += alternatives;
    expr += word_edges ? kWordEdgesClose : kAnyEdgesClose;

    py::list patterns;
    patterns.append(a.global("Pattern")("Project (medium)", expr, 0.5));
    return patterns;
}

// The URL spans of the text under analysis, shared by the overlap tests of one `analyze` call.
// Scanning the whole text once per finding is quadratic in the text on adversarial input
// (thousands of known names), so the first test scans once and the others bisect. The memo
// lives on the C++ stack for one call and is found through a thread-local pointer; it is used
// only while the text and URL_PATTERN are the very objects it was made from.
struct UrlMemo {
    py::handle text;
    py::object pattern;                    // the pattern scanned; empty until the first test
    std::optional<core::SpanIndex> spans;  // empty when the scan gave what bisecting can't use
    UrlMemo* outer;
};

thread_local UrlMemo* active_memo = nullptr;

class MemoScope {
public:
    explicit MemoScope(py::handle text) : memo_{text, {}, std::nullopt, active_memo} {
        active_memo = &memo_;
    }
    ~MemoScope() { active_memo = memo_.outer; }
    MemoScope(const MemoScope&) = delete;
    MemoScope& operator=(const MemoScope&) = delete;

private:
    UrlMemo memo_;
};

std::optional<std::ptrdiff_t> as_offset(py::handle value) {
    if (!PyLong_Check(value.ptr())) return std::nullopt;
    Py_ssize_t v = PyLong_AsSsize_t(value.ptr());
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return v;
}

std::optional<core::SpanIndex> scan_urls(py::handle pattern, py::handle text) {
    core::SpanIndex index;
    bool usable = true;
    for (py::handle match : pattern.attr("finditer")(text)) {
        if (!usable) continue;  // finish the scan, as the per-test scan would
        auto start = as_offset(match.attr("start")());
        auto end = as_offset(match.attr("end")());
        usable = start && end && index.add({*start, *end});
    }
    if (!usable) return std::nullopt;
    return index;
}

py::object analyze(const rt::Args& a) {
    py::handle self = a.self();
    py::handle text = a[1];
    py::handle entities = a[2];
    py::handle nlp_artifacts = a[3];
    py::handle regex_flags = a[4];
    py::object results =
        a.super().attr("analyze")("text"_a = text, "entities"_a = entities,
                                  "nlp_artifacts"_a = nlp_artifacts, "regex_flags"_a = regex_flags);
    MemoScope memo(text);
    py::list kept;
    for (py::handle result : results) {
        py::object overlaps_url = self.attr("_overlaps_url");
        py::object start = result.attr("start");
        py::object end = result.attr("end");
        if (!rt::truthy(overlaps_url(start, end, text))) kept.append(result);
    }
    return kept;
}

py::object overlaps_url(const rt::Args& a) {
    py::handle start = a[0], end = a[1], text = a[2];
    py::object pattern = a.global("URL_PATTERN");

    UrlMemo* memo = active_memo;
    auto s = as_offset(start), e = as_offset(end);
    if (memo && memo->text.is(text) && s && e) {
        if (!memo->pattern) {
            memo->spans = scan_urls(pattern, text);
            memo->pattern = pattern;
        }
        if (memo->pattern.is(pattern) && memo->spans)
            return py::bool_(memo->spans->overlaps(*s, *e));
    }

    for (py::handle match : pattern.attr("finditer")(text)) {
        if (start < match.attr("end")() && match.attr("start")() < end) return py::bool_(true);
    }
    return py::bool_(false);
}

}  // namespace

void recognizer_project_name(rt::Module& m) {
    m.doc(R"(A custom recognizer class for project names.

Finds "Project <Name>" phrases, the maker's known project and product names and names that the
caller adds, and none inside a web address.
)");
    m.import("re");
    m.from("presidio_analyzer", {"Pattern", "PatternRecognizer"});
    m.from("mivo_privacy.pii_detector.constants", {"Entities"});
    // Scheme and the run up to the first stop character: punctuation that ends a sentence, a
    // quote or a bracket, or the dot after the host's first label.
    m.set("URL_PATTERN", m["re"].attr("compile")(R"re(https?://[^\s)\]}>\"',.;:!?]+)re",
                                                 m["re"].attr("IGNORECASE")));

    auto cls = m.cls("ProjectNameRecognizer", {m["PatternRecognizer"]});
    cls.doc(R"(Recognize project names using regex patterns and a list of known names.

A finding is "Project" followed by a capitalized name (or the letter Q), or one of the known
project names; findings inside a web address are dropped.
)");
    py::list names;
    for (const char* name :
         {"Corvane", "Pelmora", "PELMORA", "Vintra", "Zandoq", "Project Q", "Dromi", "Ostrel"})
        names.append(name);
    cls.set("_default_project_names", names);
    cls.set("_context", py::list(py::make_tuple("Project", "project", "proyek")));
    // One list under two names: the known names are also the deny list.
    cls.set("_deny_list", names);

    py::object str = m.eval("str");
    py::object names_ann = m.eval("list[str] | None");
    cls.def("__init__",
            rt::Sig{"self", rt::Arg("supported_language", "id").ann(str),
                    rt::Arg("additional_project_names", py::none()).ann(names_ann)},
            init, R"(Initialize ProjectNameRecognizer.

Args:
    supported_language (str, optional): The language the recognizer serves.
        Defaults to "id".
    additional_project_names (list[str] | None, optional): Further project names to find,
        matched literally. Defaults to None.
)");
    cls.def("_generate_patterns",
            rt::Sig{"self", rt::Arg("additional_project_names", py::none()).ann(names_ann)}.ret(
                m.eval("list[Pattern]")),
            generate_patterns, R"(Build the pattern of the known and the additional names.

Args:
    additional_project_names (list[str] | None, optional): Names added by the caller.

Returns:
    A new list holding the one pattern.
)");
    cls.def("analyze",
            rt::Sig{"self", rt::Arg("text").ann(str), rt::Arg("entities").ann(m.eval("list[str]")),
                    rt::Arg("nlp_artifacts", py::none()),
                    rt::Arg("regex_flags", py::none()).ann(m.eval("int | None"))},
            analyze, R"(Analyze the text and drop the findings that overlap a web address.

Returns:
    A new list of RecognizerResult, in the framework's order.
)");
    cls.set("_overlaps_url",
            m["staticmethod"](cls.method(
                "_overlaps_url",
                rt::Sig{rt::Arg("start").ann(m.eval("int")), rt::Arg("end").ann(m.eval("int")),
                        rt::Arg("text").ann(str)}
                    .ret(m.eval("bool")),
                overlaps_url, "Whether the span [start, end) overlaps a web address in text.")));
    cls.finish();
}

}  // namespace mivo::modules
