// TokenAwareTextChunker: decides with the model's own tokenizer whether a text fits one model
// call, and cuts a longer one into windows of whole sentences, or else whole words, each
// within the token limit. Windows are taken from the real positions of their sentences and
// words (core/token_windows), so irregular white space never shifts them off the text. A word
// that no window holds whole is cut into overlapping windows of its own.
#include "core/token_windows.hpp"
#include "mivo_privacy/pii_detector/utils/rewrite_support.hpp"

#include <cmath>
#include <limits>
#include <optional>

namespace mivo::modules {
namespace {

bool is_space(char32_t c) {
    return Py_UNICODE_ISSPACE(c);
}

bool less(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// A limit as a whole number of tokens: counts are integers, so a fractional limit counts as
// its floor.
int64_t token_limit(py::handle limit) {
    if (PyIndex_Check(limit.ptr())) {
        py::object index = rt::steal(PyNumber_Index(limit.ptr()));
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow != 0)
            return overflow > 0 ? std::numeric_limits<int64_t>::max()
                                : std::numeric_limits<int64_t>::min();
        return value;
    }
    double value = PyFloat_AsDouble(limit.ptr());
    if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (std::isnan(value)) return -1;
    if (value >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (value <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(std::floor(value));
}

// Token count of text[start:end], special tokens included, through the tokenizer's `encode`.
core::TokenCounter counter(py::handle tokenizer, py::handle text) {
    return [tokenizer, text](size_t start, size_t end) -> int64_t {
        py::object piece = rt::steal(PyUnicode_Substring(text.ptr(), static_cast<Py_ssize_t>(start),
                                                         static_cast<Py_ssize_t>(end)));
        py::object ids = tokenizer.attr("encode")(piece, "add_special_tokens"_a = true);
        return static_cast<int64_t>(py::len(ids));
    };
}

bool is_word(char32_t c) {
    return Py_UNICODE_ISALNUM(c) || c == U'_';
}

// Where the window text[start:end] may be cut: between two of the tokens a fast tokenizer finds
// in it (its offsets are code points of the text it was given), else anywhere, but always
// inside its unit text[first:last], so that white space at an edge of the window is never a
// window of its own. Positions are into `text`.
std::vector<size_t> cut_positions(py::handle tokenizer, py::handle text, size_t start, size_t end,
                                  size_t first, size_t last) {
    std::vector<size_t> bounds{start};
    if (rt::truthy(py::getattr(tokenizer, "is_fast", py::bool_(false)))) {
        py::object piece = rt::steal(PyUnicode_Substring(text.ptr(), static_cast<Py_ssize_t>(start),
                                                         static_cast<Py_ssize_t>(end)));
        py::object encoding =
            tokenizer(piece, "add_special_tokens"_a = false, "return_offsets_mapping"_a = true);
        for (py::handle offsets : rt::new_list(encoding["offset_mapping"])) {
            const size_t position = start + py::object(offsets[py::int_(0)]).cast<size_t>();
            if (position > bounds.back() && position > first && position < last)
                bounds.push_back(position);
        }
    } else {
        for (size_t position = first + 1; position < last; ++position) bounds.push_back(position);
    }
    if (end > start) bounds.push_back(end);
    return bounds;
}

// The windows text[start:end] is cut into when it is one unit (a single word, with the white
// space an edge window takes) over the limit by itself; none when it needs no cutting. Windows
// of several units were counted whole when they were packed.
std::vector<core::Window> cut_if_over(py::handle tokenizer, py::handle text, size_t start,
                                      size_t end, int64_t limit) {
    size_t first = start, last = end;
    while (first < last && is_space(PyUnicode_READ_CHAR(text.ptr(), first))) ++first;
    while (last > first && is_space(PyUnicode_READ_CHAR(text.ptr(), last - 1))) --last;
    for (size_t i = first; i < last; ++i)
        if (is_space(PyUnicode_READ_CHAR(text.ptr(), i))) return {};
    core::TokenCounter count = counter(tokenizer, text);
    if (first == last || count(start, end) <= limit) return {};
    py::object no_text = tokenizer.attr("encode")(py::str(""), "add_special_tokens"_a = true);
    const auto special = static_cast<int64_t>(py::len(no_text));
    // A cut between two word characters may split a name; beside anything else it splits none.
    auto clean = [&text](size_t position) {
        return !is_word(PyUnicode_READ_CHAR(text.ptr(), position - 1)) ||
               !is_word(PyUnicode_READ_CHAR(text.ptr(), position));
    };
    const size_t guess = limit > special + 1 ? static_cast<size_t>(limit - special) : 1;
    return core::cut_unit(cut_positions(tokenizer, text, start, end, first, last), guess, limit,
                          clean, count);
}

// A window as offsets into a text of `length` code points; nullopt for anything else, which
// is passed on untouched.
std::optional<core::Window> as_window(py::handle window, size_t length) {
    if (!PyTuple_Check(window.ptr()) || PyTuple_GET_SIZE(window.ptr()) != 2) return std::nullopt;
    size_t bounds[2];
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyObject* item = PyTuple_GET_ITEM(window.ptr(), i);
        if (!PyLong_Check(item)) return std::nullopt;
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(item, &overflow);
        if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow != 0 || value < 0) return std::nullopt;
        bounds[i] = static_cast<size_t>(value);
    }
    if (bounds[0] > bounds[1] || bounds[1] > length) return std::nullopt;
    return core::Window{bounds[0], bounds[1]};
}

py::list as_list(const std::vector<core::Window>& windows) {
    py::list out;
    for (const core::Window& w : windows) out.append(py::make_tuple(w.start, w.end));
    return out;
}

bool blank(py::handle text) {
    return !rt::truthy(text.attr("strip")());
}

py::object init(const rt::Args& a) {
    py::handle self = a.self();
    py::handle tokenizer = a[1], max_tokens = a[2];
    self.attr("tokenizer") = tokenizer;
    self.attr("_max_tokens_override") = max_tokens;
    return py::none();
}

py::object get_max_chunk_tokens(const rt::Args& a) {
    py::handle self = a.self();
    py::object override_ = self.attr("_max_tokens_override");
    py::object model_max_length =
        py::getattr(self.attr("tokenizer"), "model_max_length", py::none());
    py::object reasonable = a.global("MAX_REASONABLE_LENGTH");
    const bool real = !model_max_length.is_none() && !less(reasonable, model_max_length);
    if (rt::truthy(override_)) {
        // The tokenizer's own limit is what the model can take: a larger override would send
        // windows the model cannot read whole (a crash, or a silently truncated tail).
        if (real && less(py::int_(0), model_max_length) && less(model_max_length, override_))
            return model_max_length;
        return override_;
    }
    py::object model_length = real ? model_max_length : a.global("DEFAULT_SAFE_MAX_LENGTH");
    py::object scaled =
        rt::steal(PyNumber_Multiply(model_length.ptr(), a.global("CHUNK_SIZE_RATIO").ptr()));
    return py::int_(scaled);
}

// Each entry point reads a lone surrogate as U+FFFD, as the model does: the tokenizer refuses
// it, and windows stay offsets into the given text.
py::object should_chunk(const rt::Args& a) {
    py::handle self = a.self();
    py::object text = rt::without_surrogates(a[1]);
    if (blank(text)) return py::bool_(false);
    py::object ids = self.attr("tokenizer").attr("encode")(text, "add_special_tokens"_a = true);
    py::int_ count(py::len(ids));
    py::object limit = self.attr("get_max_chunk_tokens")();
    return py::bool_(less(limit, count));
}

py::object split_text(const rt::Args& a) {
    py::handle self = a.self();
    py::object text = rt::without_surrogates(a[1]);
    if (blank(text)) return py::list();
    py::object limit = self.attr("get_max_chunk_tokens")();
    py::object windows = self.attr("split_by_sentences")(text, limit);
    if (rt::truthy(windows)) return windows;
    windows = self.attr("split_by_words")(text, limit);
    // Sentence windows were all counted; a word window may be one word over the limit, of which
    // the model would read only the start.
    if (!PyUnicode_Check(text.ptr())) throw py::type_error("text must be a str");
    py::object tokenizer = self.attr("tokenizer");
    const int64_t max_tokens = token_limit(limit);
    const auto length = static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr()));
    py::list fitted;
    bool cut = false;
    for (py::handle window : rt::new_list(windows)) {
        std::optional<core::Window> w = as_window(window, length);
        std::vector<core::Window> pieces;
        if (w) pieces = cut_if_over(tokenizer, text, w->start, w->end, max_tokens);
        if (pieces.empty()) {
            fitted.append(window);
            continue;
        }
        cut = true;
        for (const core::Window& piece : pieces)
            fitted.append(py::make_tuple(piece.start, piece.end));
    }
    // Windows that needed no cutting come back as given, unless they came as an iterator that
    // the walk above has used up.
    const bool given = PyList_Check(windows.ptr()) || PyTuple_Check(windows.ptr());
    return cut || !given ? py::object(fitted) : windows;
}

py::object split_by_sentences(const rt::Args& a) {
    py::handle self = a.self();
    py::object text = rt::without_surrogates(a[1]);
    py::handle max_tokens = a[2];
    if (!PyUnicode_Check(text.ptr())) throw py::type_error("text must be a str");
    // Sentences lie between the breaks; the white space of a break belongs to no sentence.
    std::vector<core::Window> sentences;
    size_t start = 0;
    for (py::handle match : a.global("SENTENCE_SPLIT_PATTERN").attr("finditer")(text)) {
        py::tuple span = match.attr("span")();
        sentences.push_back({start, span[0].cast<size_t>()});
        start = span[1].cast<size_t>();
    }
    sentences.push_back({start, static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr()))});
    if (sentences.size() < 2) return py::list();
    py::object tokenizer = self.attr("tokenizer");
    return as_list(
        core::pack_sentences(sentences, token_limit(max_tokens), counter(tokenizer, text)));
}

py::object split_by_words(const rt::Args& a) {
    py::handle self = a.self();
    py::object text = rt::without_surrogates(a[1]);
    py::handle max_tokens = a[2];
    const std::u32string points = rewrite::code_points(text);
    std::vector<core::Window> words = core::split_words(points, is_space);
    if (words.empty()) return py::list();
    py::object tokenizer = self.attr("tokenizer");
    return as_list(
        core::pack_words(words, points.size(), token_limit(max_tokens), counter(tokenizer, text)));
}

}  // namespace

void utils_text_chunker(rt::Module& m) {
    m.doc("Token-aware cutting of long texts into windows a model can read whole.");
    m.import("re");
    m.set("DEFAULT_SAFE_MAX_LENGTH", py::int_(512));
    m.set("MAX_REASONABLE_LENGTH", py::int_(8192));
    m.set("CHUNK_SIZE_RATIO", py::float_(0.9));
    m.set("SENTENCE_SPLIT_PATTERN", m["re"].attr("compile")(R"((?<=[.!?])\s+)"));

    py::object str_ = m.eval("str");
    py::object int_ = m.eval("int");
    py::object windows = m.eval("list[tuple[int, int]]");

    auto cls = m.cls("TokenAwareTextChunker", {});
    cls.doc("Cuts texts into windows of whole sentences or words that fit a token limit.\n\n"
            "Token counts come from the tokenizer's `encode` with special tokens. The limit is "
            "`max_tokens` when given (never more than the tokenizer's `model_max_length`), "
            "else 90% of the model length.");
    cls.def(
        "__init__",
        rt::Sig{"self", "tokenizer", rt::Arg("max_tokens", py::none()).ann(m.eval("int | None"))}
            .ret(m.eval("None")),
        init,
        "Args:\n    tokenizer: The model's tokenizer.\n    max_tokens: The window limit in "
        "tokens; None for 90% of the model length.");
    cls.def("get_max_chunk_tokens", rt::Sig{"self"}.ret(int_), get_max_chunk_tokens,
            "Return the window limit in tokens.");
    cls.def("should_chunk", rt::Sig{"self", rt::Arg("text").ann(str_)}.ret(m.eval("bool")),
            should_chunk, "Return whether the text has more tokens than one window takes.");
    cls.def("split_text", rt::Sig{"self", rt::Arg("text").ann(str_)}.ret(windows), split_text,
            "Cut the text into (start, end) windows: whole sentences when every sentence fits, "
            "else whole words. A word over the limit by itself (minified JSON, a long URL) is "
            "cut into overlapping windows that fit, at punctuation where it can be, so that "
            "every character lies in some window. A blank text gives no windows.");
    cls.def(
        "split_by_sentences",
        rt::Sig{"self", rt::Arg("text").ann(str_), rt::Arg("max_tokens").ann(int_)}.ret(windows),
        split_by_sentences,
        "Pack whole sentences into windows; an empty list when the text has one sentence "
        "or a sentence is over the limit by itself.");
    cls.def(
        "split_by_words",
        rt::Sig{"self", rt::Arg("text").ann(str_), rt::Arg("max_tokens").ann(int_)}.ret(windows),
        split_by_words,
        "Pack whole words into windows; a word over the limit becomes a window of its own.");
    cls.finish();
}

}  // namespace mivo::modules
