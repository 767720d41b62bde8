// CustomLemmaContextAwareEnhancer: raises the score of a finding when keyword lemmas or keyword
// phrases around it, or context words of the request, match its recognizer's context words.
//
// Every method is callable and overridable on its own, as the Python class it mirrors. When
// none of the extraction hooks is overridden, `enhance_using_context` prepares the text's
// tokens and lemmas once per call (src/core/context_search) instead of scanning the token and
// keyword lists again for every finding.
#include "mivo_privacy/logger_manager.hpp"

#include "core/context_search.hpp"

#include <deque>
#include <functional>
#include <optional>

namespace mivo::modules {
namespace {

namespace core = mivo::core;

// Logged at info level both by `_extract_surrounding_words` and by the prepared path in
// `Enhancement`, so the two paths log the same message.
constexpr const char* kNoTokens = "Skipping context extraction due to lack of NLP artifacts";

// --- Conversions at the boundary --------------------------------------------------------------

// UTF-8 of a str; lone surrogates, which strict UTF-8 refuses, keep their three-byte forms.
core::Text to_text(py::handle s) {
    Py_ssize_t size = 0;
    // This call succeeds for any str without lone surrogates.
    if (const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &size)) return {data, size_t(size)};
    // Only the encode error is recovered from. Any other error, such as a non-str argument,
    // propagates.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    // With surrogatepass, a lone U+D800 is encoded as the three bytes ED A0 80 instead of failing.
    py::object bytes = rt::steal(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
    return {PyBytes_AS_STRING(bytes.ptr()), size_t(PyBytes_GET_SIZE(bytes.ptr()))};
}

// The inverse of to_text. Decoding with surrogatepass turns those three-byte forms back into lone
// surrogates, so a str survives the round trip unchanged.
py::str to_str(const core::Text& s) {
    PyObject* o =
        PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

// Integers beyond ±2^62 behave like ±2^62 against any real token count, and keep the core's
// arithmetic (index - n_words - 1 and the like) inside int64.
constexpr int64_t kIndexLimit = int64_t(1) << 62;

// PyNumber_Index accepts ints, bools and objects with `__index__`, and raises TypeError for
// floats. The result is clamped: 2**70 gives 2^62, -5 stays -5.
int64_t to_index(py::handle o) {
    py::object i = rt::steal(PyNumber_Index(o.ptr()));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    // -1 with an error set means the conversion failed. A genuine -1 falls through to the range
    // checks.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0 || v > kIndexLimit) return kIndexLimit;
    if (overflow < 0 || v < -kIndexLimit) return -kIndexLimit;
    return v;
}

// An exact int within the limits, or nothing.
std::optional<int64_t> plain_int(py::handle o) {
    // Only an exact int passes. bool and other int subclasses return nothing, so their own
    // comparison and arithmetic stay on the method path. Unlike to_index, out-of-range ints are
    // rejected, not clamped.
    if (!PyLong_CheckExact(o.ptr())) return std::nullopt;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
    if (overflow || v > kIndexLimit || v < -kIndexLimit) return std::nullopt;
    return v;
}

// `[x.lower() for x in items]`.
py::list lowered(py::handle items) {
    // Calls each item's own `lower()`. An item without one raises AttributeError. An item whose
    // `lower()` returns a non-str is caught by the callers that need str.
    py::object name = rt::steal(PyUnicode_InternFromString("lower"));
    py::list out;
    for (py::handle x : items)
        out.append(rt::steal(PyObject_CallMethodNoArgs(x.ptr(), name.ptr())));
    return out;
}

// Lower-cased lemmas, as Python strings and as UTF-8.
struct Lemmas {
    py::list text;
    std::vector<core::Text> utf8;
};

// The check is on the lowered results, so a str subclass whose `lower()` returns something else
// raises TypeError here.
Lemmas lower_lemmas(py::handle lemmas) {
    Lemmas out{lowered(lemmas), {}};
    out.utf8.reserve(out.text.size());
    for (py::handle l : out.text) {
        if (!PyUnicode_Check(l.ptr())) throw py::type_error("lemmas must be strings");
        out.utf8.push_back(to_text(l));
    }
    return out;
}

// Keywords take part in equality tests with string lemmas only, so other items can never match.
std::vector<core::Text> keyword_texts(py::handle keywords) {
    // Keywords are kept as given, not lower-cased, while lemmas are lower-cased. A keyword only
    // matches lemmas whose lowered form equals it exactly.
    std::vector<core::Text> out;
    for (py::handle k : keywords)
        if (PyUnicode_Check(k.ptr())) out.push_back(to_text(k));
    return out;
}

// `max(a, b)` and `min(a, b)` as the builtins decide them: the first argument wins ties.
py::object larger(py::handle a, py::handle b) {
    // Only a strictly greater `b` replaces `a`, so `larger(0.4, 0.4)` returns the first argument,
    // as `max` does.
    int gt = PyObject_RichCompareBool(b.ptr(), a.ptr(), Py_GT);
    if (gt < 0) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(gt ? b : a);
}

py::object smaller(py::handle a, py::handle b) {
    int lt = PyObject_RichCompareBool(b.ptr(), a.ptr(), Py_LT);
    if (lt < 0) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(lt ? b : a);
}

// Raised when no token covers a finding's start. The word is spliced into the message as given.
[[noreturn]] void not_found_error(py::handle word) {
    py::object msg = rt::steal(PyUnicode_Concat(py::str("Did not find word '").ptr(), word.ptr()));
    msg = rt::steal(PyUnicode_Concat(
        msg.ptr(), py::str("' in the list of tokens although it is expected to be found").ptr()));
    PyErr_SetObject(PyExc_ValueError, msg.ptr());
    throw py::error_already_set();
}

// Builds `" ".join(items)` in UTF-8 and decodes once. The result equals the Python join of the
// items converted one by one.
py::str join_blank(const std::vector<core::Text>& items) {
    core::Text s;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) s.push_back(' ');
        s += items[i];
    }
    return to_str(s);
}

// --- Hooks -------------------------------------------------------------------------------------

constexpr const char* kExtractionHooks[] = {
    "_find_index_of_match_token", "_add_n_words",     "_add_n_words_backward",
    "_add_n_words_forward",       "_extract_phrases", "_extract_phrases_backward",
    "_extract_phrases_forward",
};

// True when `self` resolves each name to this class's own function: no subclass, class
// attribute or instance attribute replaces it.
bool own_methods(const rt::Args& a, const char* const* names, size_t count) {
    // `super().__thisclass__` is the class defining the calling method. Each name's entry in that
    // class's `__dict__` (staticmethods unwrapped to their function) is compared by identity with
    // what `self` resolves it to.
    try {
        py::object cls = a.super().attr("__thisclass__");
        py::object ns = cls.attr("__dict__");
        py::handle self = a.self();
        for (size_t i = 0; i < count; ++i) {
            py::object own = ns[py::str(names[i])];
            // A staticmethod looked up on an instance gives the bare function, so both sides are
            // compared as functions.
            if (PyObject_TypeCheck(own.ptr(), &PyStaticMethod_Type)) own = own.attr("__func__");
            py::object got = py::getattr(self, names[i]);
            PyObject* fn = got.ptr();
            // A method bound to `self` is unwrapped to its function. A method bound to any other
            // object keeps the bound object and fails the identity test.
            if (PyMethod_Check(fn) && PyMethod_GET_SELF(fn) == self.ptr())
                fn = PyMethod_GET_FUNCTION(fn);
            if (fn != own.ptr()) return false;
        }
        return true;
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        return false;
    }
}

// --- The prepared text ---------------------------------------------------------------------------

// The NLP artifacts of one text, converted once: token spans for the binary search and the
// lower-cased lemmas with their keyword flags.
struct PreparedText {
    // `no_tokens` is true when the artifacts' tokens are falsy, and then the other members stay
    // empty. The three counts are clamped by to_index and read once per preparation.
    bool no_tokens = false;
    std::optional<core::TokenSpans> spans;
    std::optional<core::KeywordLemmas> lemmas;
    int64_t prefix = 0;
    int64_t suffix = 0;
    int64_t max_phrase_words = 0;
};

// Nothing when the artifacts hold something other than plain token lists, ints and strings;
// the caller then goes through the methods one by one, which gives their exact behaviour.
std::optional<PreparedText> prepare_text(py::handle self, py::handle nlp_artifacts) {
    // Any Exception while preparing returns nothing. The method path then runs and raises, if at
    // all, from the methods themselves, with their own errors.
    PreparedText p;
    try {
        py::object tokens = nlp_artifacts.attr("tokens");
        // Falsy tokens end preparation before any other attribute is read.
        if (!rt::truthy(tokens)) {
            p.no_tokens = true;
            return p;
        }
        py::object keywords = nlp_artifacts.attr("keywords");
        // PySequence_Fast gives the list or tuple item array used for the direct reads below.
        py::object indices = rt::steal(PySequence_Fast(nlp_artifacts.attr("tokens_indices").ptr(),
                                                       "tokens_indices must be a sequence"));
        py::object lemmas = nlp_artifacts.attr("lemmas");

        std::vector<int64_t> lengths;
        for (py::handle t : tokens) {
            // Token lengths are `len(token)`, the same value `_find_index_of_match_token` adds to
            // each offset.
            Py_ssize_t n = PyObject_Length(t.ptr());
            if (n < 0) throw py::error_already_set();
            lengths.push_back(n);
        }
        const Py_ssize_t count = PySequence_Fast_GET_SIZE(indices.ptr());
        // With different counts, the method path would fail or stop differently, so the decision
        // is left to it.
        if (static_cast<size_t>(count) != lengths.size()) return std::nullopt;
        std::vector<int64_t> starts;
        starts.reserve(lengths.size());
        PyObject** items = PySequence_Fast_ITEMS(indices.ptr());
        for (Py_ssize_t i = 0; i < count; ++i) {
            // A start offset that is not an exact int within the limits sends the whole text to
            // the method path.
            auto v = plain_int(items[i]);
            if (!v) return std::nullopt;
            starts.push_back(*v);
        }
        // Both the lemmas and, inside lower_lemmas, their lowered forms must be str for the
        // prepared path.
        for (py::handle l : lemmas)
            if (!PyUnicode_Check(l.ptr())) return std::nullopt;
        Lemmas lowered_lemmas = lower_lemmas(lemmas);

        // The counts are read from `self` on each preparation, so changing them on the instance
        // takes effect on the next call.
        p.prefix = to_index(self.attr("context_prefix_count"));
        p.suffix = to_index(self.attr("context_suffix_count"));
        p.max_phrase_words = to_index(self.attr("max_phrase_words"));
        p.spans.emplace(std::move(starts), lengths);
        p.lemmas.emplace(std::move(lowered_lemmas.utf8), keyword_texts(keywords));
        return p;
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        return std::nullopt;
    }
}

// The surrounding words of the finding at `start`, or nothing when there are no tokens.
std::optional<std::vector<core::Text>> surrounding(const PreparedText& p, py::handle word,
                                                   int64_t start) {
    // No tokens: the caller logs kNoTokens and uses a single empty word instead.
    if (p.no_tokens) return std::nullopt;
    auto index = p.spans->find(start);
    // The same ValueError that `_find_index_of_match_token` raises when no token covers `start`.
    if (!index) not_found_error(word);
    return p.lemmas->surrounding(static_cast<int64_t>(*index), p.prefix, p.suffix,
                                 p.max_phrase_words);
}

py::list to_list(const std::vector<core::Text>& items) {
    py::list out(items.size());
    for (size_t i = 0; i < items.size(); ++i) out[i] = to_str(items[i]);
    return out;
}

// --- Methods -------------------------------------------------------------------------------------

py::object init(const rt::Args& a) {
    // The first four settings go to the parent's `__init__` by keyword. `max_phrase_words` is
    // stored on the instance, where `_extract_phrases` and prepare_text read it at each use.
    py::handle self = a.self();
    py::handle context_similarity_factor = a[1], min_score_with_context_similarity = a[2],
               context_prefix_count = a[3], context_suffix_count = a[4], max_phrase_words = a[5];
    a.super().attr("__init__")("context_similarity_factor"_a = context_similarity_factor,
                               "min_score_with_context_similarity"_a =
                                   min_score_with_context_similarity,
                               "context_prefix_count"_a = context_prefix_count,
                               "context_suffix_count"_a = context_suffix_count);
    py::setattr(self, "max_phrase_words", max_phrase_words);
    return py::none();
}

// Returns the first token whose offset equals `start` or whose end is past it. With tokens
// ["Budi", "pergi"] at [0, 5], start 2 gives 0 (2 < 0+4), and start 4 (the space) gives 1, the
// token after.
py::object find_index_of_match_token(const rt::Args& a) {
    py::handle word = a[0], start = a[1], tokens = a[2], tokens_indices = a[3];
    Py_ssize_t i = 0;
    for (py::handle token : tokens) {
        // Raises IndexError if `tokens_indices` is shorter than `tokens`.
        py::object offset = rt::steal(PySequence_GetItem(tokens_indices.ptr(), i));
        int equal = PyObject_RichCompareBool(offset.ptr(), start.ptr(), Py_EQ);
        if (equal < 0) throw py::error_already_set();
        if (equal) return py::int_(i);
        py::object end = rt::steal(PyNumber_Add(offset.ptr(), py::int_(py::len(token)).ptr()));
        int inside = PyObject_RichCompareBool(start.ptr(), end.ptr(), Py_LT);
        if (inside < 0) throw py::error_already_set();
        if (inside) return py::int_(i);
        ++i;
    }
    // Reached only when every token ends at or before `start`.
    not_found_error(word);
}

// A static method, so its arguments start at a[0]. The returned items are the lowered Python
// strings themselves, chosen by the indices the core walk yields.
py::object add_n_words(const rt::Args& a) {
    py::handle index = a[0], n_words = a[1], lemmas = a[2], lemmatized_filtered_keywords = a[3],
               is_backward = a[4];
    Lemmas lowered = lower_lemmas(lemmas);
    core::KeywordLemmas keywords(lowered.utf8, keyword_texts(lemmatized_filtered_keywords));
    py::list out;
    for (size_t i : keywords.walk(to_index(index), to_index(n_words), rt::truthy(is_backward)))
        out.append(lowered.text[i]);
    return out;
}

py::object add_n_words_backward(const rt::Args& a) {
    py::handle self = a.self();
    py::handle index = a[1], n_words = a[2], lemmas = a[3], lemmatized_filtered_keywords = a[4];
    // Dispatched through `self`, so an override of `_add_n_words` is used. `is_backward` is passed
    // positionally.
    return self.attr("_add_n_words")(index, n_words, lemmas, lemmatized_filtered_keywords, true);
}

py::object add_n_words_forward(const rt::Args& a) {
    py::handle self = a.self();
    py::handle index = a[1], n_words = a[2], lemmas = a[3], lemmatized_filtered_keywords = a[4];
    return self.attr("_add_n_words")(index, n_words, lemmas, lemmatized_filtered_keywords, false);
}

// An instance method, so a[0] is `self` and the arguments start at a[1]. `max_phrase_words` is
// re-read on each call.
py::object extract_phrases(const rt::Args& a) {
    py::handle self = a.self();
    py::handle index = a[1], n_words = a[2], lemmas = a[3], lemmatized_filtered_keywords = a[4],
               is_backward = a[5];
    int64_t max_phrase_words = to_index(self.attr("max_phrase_words"));
    Lemmas lowered = lower_lemmas(lemmas);
    core::KeywordLemmas keywords(std::move(lowered.utf8),
                                 keyword_texts(lemmatized_filtered_keywords));
    py::list out;
    for (const core::Phrase& p : keywords.phrases(to_index(index), to_index(n_words),
                                                  max_phrase_words, rt::truthy(is_backward)))
        out.append(to_str(keywords.text(p)));
    return out;
}

py::object extract_phrases_backward(const rt::Args& a) {
    py::handle self = a.self();
    py::handle index = a[1], n_words = a[2], lemmas = a[3], lemmatized_filtered_keywords = a[4];
    // `is_backward` is passed by keyword here, so an override of `_extract_phrases` must accept
    // that name.
    return self.attr("_extract_phrases")(index, n_words, lemmas, lemmatized_filtered_keywords,
                                         "is_backward"_a = true);
}

py::object extract_phrases_forward(const rt::Args& a) {
    py::handle self = a.self();
    py::handle index = a[1], n_words = a[2], lemmas = a[3], lemmatized_filtered_keywords = a[4];
    return self.attr("_extract_phrases")(index, n_words, lemmas, lemmatized_filtered_keywords,
                                         "is_backward"_a = false);
}

// With falsy tokens, this returns a list holding one empty string rather than an empty list, after
// the info log.
py::object extract_surrounding_words(const rt::Args& a) {
    py::handle self = a.self(), nlp_artifacts = a[1], word = a[2], start = a[3];
    py::object logger = a.global("logger");
    if (!rt::truthy(nlp_artifacts.attr("tokens"))) {
        logger.attr("info")(kNoTokens);
        return py::list(py::make_tuple(py::str("")));
    }

    py::list context_list;
    // The prepared path needs an exact int start and all seven extraction hooks unchanged.
    // Otherwise each hook is called through `self`.
    auto fast_start = plain_int(start);
    std::optional<PreparedText> prepared;
    if (fast_start && own_methods(a, kExtractionHooks, std::size(kExtractionHooks)))
        prepared = prepare_text(self, nlp_artifacts);
    if (prepared && !prepared->no_tokens) {
        context_list = to_list(*surrounding(*prepared, word, *fast_start));
    } else {
        // The hooks run in a fixed order: backward words, forward words, backward phrases, forward
        // phrases. That order decides which duplicate is kept below.
        py::object keywords = nlp_artifacts.attr("keywords");
        py::object index = self.attr("_find_index_of_match_token")(
            word, start, nlp_artifacts.attr("tokens"), nlp_artifacts.attr("tokens_indices"));
        py::list all;
        all.attr("extend")(self.attr("_add_n_words_backward")(
            index, self.attr("context_prefix_count"), nlp_artifacts.attr("lemmas"), keywords));
        all.attr("extend")(self.attr("_add_n_words_forward")(
            index, self.attr("context_suffix_count"), nlp_artifacts.attr("lemmas"), keywords));
        all.attr("extend")(self.attr("_extract_phrases_backward")(
            index, self.attr("context_prefix_count"), nlp_artifacts.attr("lemmas"), keywords));
        all.attr("extend")(self.attr("_extract_phrases_forward")(
            index, self.attr("context_suffix_count"), nlp_artifacts.attr("lemmas"), keywords));
        // A set that keeps first occurrences in order: the same items, a reproducible order.
        py::handle dict_type(reinterpret_cast<PyObject*>(&PyDict_Type));
        // The builtin dict type is taken directly. `fromkeys` keeps first occurrences in order, so
        // ["a", "b", "a"] becomes ["a", "b"].
        context_list = py::list(dict_type.attr("fromkeys")(all));
    }
    // str.join raises TypeError if an overridden hook returned non-str items.
    logger.attr("debug")("Context list is: %s", py::str(" ").attr("join")(context_list));
    return context_list;
}

// The recognizer's entries lower-cased (Python strings and UTF-8) with their words.
struct RecognizerContext {
    py::list text;
    std::vector<core::ContextEntry> entries;
};

// Returns nothing if any lowered entry is not a str. Each entry's words come from `str.split()`,
// so "Nomor KTP" is stored as "nomor ktp" with the words ["nomor", "ktp"].
std::optional<RecognizerContext> recognizer_context(py::handle context) {
    RecognizerContext rc{lowered(context), {}};
    for (py::handle e : rc.text) {
        if (!PyUnicode_Check(e.ptr())) return std::nullopt;
        core::ContextEntry entry{to_text(e), {}};
        for (py::handle w : e.attr("split")()) entry.words.push_back(to_text(w));
        rc.entries.push_back(std::move(entry));
    }
    return rc;
}

// Logs the match and returns the supportive word (the empty string for none).
py::object report_support(py::handle logger, const core::Support& s, const RecognizerContext& rc,
                          const std::function<py::object(size_t)>& item) {
    using Kind = core::Support::Kind;
    // For a partial match, `item` converts only the one context item that is logged.
    if (s.kind == Kind::None) return py::str("");
    py::object word = rc.text[s.entry];
    py::object debug = rt::steal(PyUnicode_InternFromString("debug"));
    if (s.kind == Kind::Exact) {
        py::str message("Found exact context match '%s'");
        PyObject* argv[] = {logger.ptr(), message.ptr(), word.ptr()};
        // The message and arguments go to `logger.debug` separately, so the logging library does
        // the `%s` formatting only if the record is emitted.
        rt::steal(PyObject_VectorcallMethod(debug.ptr(), argv, 3, nullptr));
    } else {
        py::str message("Found partial context match '%s' in '%s'");
        py::object phrase = item(s.item);
        PyObject* argv[] = {logger.ptr(), message.ptr(), word.ptr(), phrase.ptr()};
        rt::steal(PyObject_VectorcallMethod(debug.ptr(), argv, 4, nullptr));
    }
    return word;
}

// A static method. None for either list returns "" before anything is lowered. A non-str item in
// either list, after lowering, raises TypeError.
py::object find_supportive_word_in_context(const rt::Args& a) {
    py::handle context_list = a[0], recognizer_context_list = a[1];
    if (context_list.is_none() || recognizer_context_list.is_none()) return py::str("");
    py::list items = lowered(context_list);
    auto rc = recognizer_context(recognizer_context_list);
    if (!rc) throw py::type_error("context words must be strings");
    std::vector<core::Text> texts;
    texts.reserve(items.size());
    for (py::handle i : items) {
        if (!PyUnicode_Check(i.ptr())) throw py::type_error("context words must be strings");
        texts.push_back(to_text(i));
    }
    core::Support s = core::find_supportive(texts, rc->entries);
    return report_support(a.global("logger"), s, *rc,
                          [&](size_t i) { return py::object(items[i]); });
}

// --- enhance_using_context ----------------------------------------------------------------------

py::object intern(const char* s) {
    return rt::steal(PyUnicode_InternFromString(s));
}

// Attribute read by an interned name. A failed read raises through rt::steal.
py::object get(py::handle o, const py::object& name) {
    return rt::steal(PyObject_GetAttr(o.ptr(), name.ptr()));
}

void set(py::handle o, const py::object& name, py::handle value) {
    if (PyObject_SetAttr(o.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

template <class... Args>
py::object call_method(py::handle o, const py::object& name, const Args&... args) {
    // `o` goes first in the argument vector as the receiver, so the vectorcall has 1 +
    // sizeof...(Args) arguments.
    PyObject* argv[] = {o.ptr(), py::handle(args).ptr()...};
    return rt::steal(PyObject_VectorcallMethod(name.ptr(), argv, 1 + sizeof...(Args), nullptr));
}

// `mapping[key]`, straight from the table for a plain dict.
py::object item(py::handle mapping, py::handle key) {
    // For an exact dict, the table lookup skips `__getitem__` (there is no subclass, so no
    // `__missing__`) and raises KeyError with the key itself. Other mappings go through
    // `__getitem__`.
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        PyErr_SetObject(PyExc_KeyError, key.ptr());
        throw py::error_already_set();
    }
    return rt::steal(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

// The names one call reads and calls, interned once per call.
struct Names {
    // Built once per Enhancement, that is, once per `enhance_using_context` call, and reused for
    // every result.
    py::object start = intern("start"), end = intern("end"), score = intern("score"),
               metadata = intern("recognition_metadata"), context = intern("context"),
               name = intern("name"), explanation = intern("analysis_explanation"),
               debug = intern("debug"), info = intern("info"), get = intern("get"),
               keys = intern("keys"), extend = intern("extend"),
               factor = intern("context_similarity_factor"),
               floor = intern("min_score_with_context_similarity"), max_score = intern("MAX_SCORE"),
               set_word = intern("set_supportive_context_word"),
               set_score = intern("set_improved_score"),
               extract = intern("_extract_surrounding_words"),
               search = intern("_find_supportive_word_in_context");
};

// One call of enhance_using_context: what it reads once, the prepared text, and the
// lower-cased context of each recognizer it has met.
struct Enhancement {
    // Keeps a reference to the call's Args, so an Enhancement must not outlive the call that made
    // it.
    Enhancement(const rt::Args& args, py::object log)
        : a(args), self(args.self()), logger(std::move(log)) {}

    const rt::Args& a;
    py::handle self;
    py::object logger;
    Names n;
    py::list context;  // request context words, lower-cased
    std::vector<core::Text> context_texts;
    // Becomes false at the first request word whose lowered form is not a str. `context_texts` is
    // then incomplete and is not used.
    bool fast_context = true;  // every request word lower-cased to a str
    bool own_extraction = false;
    bool own_search = false;
    // Preparation is tried at most once per call, even if it yields nothing, so a failed
    // preparation is not repeated for every result.
    bool prepared_once = false;
    std::optional<PreparedText> text;
    // A deque, so the references that context_of returns stay valid as later entries are added.
    // Holding each list object keeps its identity from being reused during the call.
    std::deque<std::pair<py::object, std::optional<RecognizerContext>>> recognizer_contexts;

    // Matches recognizer context lists by identity. Failed conversions are cached too, so each
    // list is lowered and split once per call.
    const std::optional<RecognizerContext>& context_of(py::handle recognizer_context_list) {
        for (auto& [list, rc] : recognizer_contexts)
            if (list.ptr() == recognizer_context_list.ptr()) return rc;
        recognizer_contexts.emplace_back(
            py::reinterpret_borrow<py::object>(recognizer_context_list),
            recognizer_context(recognizer_context_list));
        return recognizer_contexts.back().second;
    }

    // Through the methods, for whatever a subclass or the artifacts make different.
    py::object supportive_word_by_methods(py::handle nlp_artifacts, py::handle word,
                                          py::handle start, py::handle recognizer) {
        // Calls `_extract_surrounding_words` with all three arguments as keywords (0 positional).
        // Its returned list is extended in place with the lowered request context, then searched
        // through `self`.
        py::object extract = get(self, n.extract);
        PyObject* argv[] = {nlp_artifacts.ptr(), word.ptr(), start.ptr()};
        py::object kwnames = py::make_tuple("nlp_artifacts", "word", "start");
        py::object words = rt::steal(PyObject_Vectorcall(extract.ptr(), argv, 0, kwnames.ptr()));
        call_method(words, n.extend, context);
        return call_method(self, n.search, words, get(recognizer, n.context));
    }

    // The supportive word for one result.
    py::object supportive_word(py::handle nlp_artifacts, py::handle result, py::handle word,
                               py::handle recognizer) {
        // The prepared path needs unchanged extraction hooks, an exact int start and a successful
        // preparation. Any of these missing sends this result through the methods.
        py::object start = get(result, n.start);
        auto fast_start = plain_int(start);
        if (own_extraction && fast_start && !prepared_once) {
            text = prepare_text(self, nlp_artifacts);
            prepared_once = true;
        }
        if (!own_extraction || !fast_start || !text)
            return supportive_word_by_methods(nlp_artifacts, word, start, recognizer);

        // Nothing found means the text has no tokens. The list then holds one empty word, as
        // `_extract_surrounding_words` returns.
        auto found = surrounding(*text, word, *fast_start);
        std::vector<core::Text> items;
        if (found) {
            items = std::move(*found);
            call_method(logger, n.debug, py::str("Context list is: %s"), join_blank(items));
        } else {
            call_method(logger, n.info, py::str(kNoTokens));
            items.emplace_back();
        }
        py::object recognizer_context_list = get(recognizer, n.context);
        const std::optional<RecognizerContext>* rc = nullptr;
        // The recognizer's context is converted only when the search hook is unchanged and every
        // request word is a str. Otherwise the search runs through `self` on a Python list.
        if (own_search && fast_context) rc = &context_of(recognizer_context_list);
        if (!rc || !*rc) {
            py::list words = to_list(items);
            call_method(words, n.extend, context);
            return call_method(self, n.search, words, recognizer_context_list);
        }
        // Items below `own_items` are surrounding words, converted only when logged. The rest map
        // into the request context: with 2 surrounding words and context ["nik"], index 2 is
        // `context[0]`.
        const size_t own_items = items.size();
        items.insert(items.end(), context_texts.begin(), context_texts.end());
        core::Support s = core::find_supportive(items, (*rc)->entries);
        return report_support(logger, s, **rc, [&](size_t i) -> py::object {
            if (i < own_items) return to_str(items[i]);
            return context[i - own_items];
        });
    }
};

constexpr const char* kSearchHook[] = {"_find_supportive_word_in_context"};
constexpr const char* kSurroundingHook[] = {"_extract_surrounding_words"};

// Works on a deep copy of `raw_results`, so the caller's results are never changed. Recognizers
// are keyed by `id`, and a later one with the same id replaces an earlier one.
py::object enhance_using_context(const rt::Args& a) {
    py::handle self = a.self(), text = a[1], raw_results = a[2], nlp_artifacts = a[3],
               recognizers = a[4], context = a[5];

    py::object results = rt::deep_copy(raw_results, a.global("copy").attr("deepcopy"));
    py::dict recognizers_dict;
    for (py::handle r : recognizers) recognizers_dict[r.attr("id")] = r;

    Enhancement e(a, a.global("logger"));
    const Names& n = e.n;
    // A falsy context (None or []) leaves `e.context` as an empty list, which extends nothing.
    if (rt::truthy(context)) {
        e.context = lowered(context);
        for (py::handle w : e.context) {
            if (!PyUnicode_Check(w.ptr())) {
                e.fast_context = false;
                break;
            }
            e.context_texts.push_back(to_text(w));
        }
    }
    // The prepared extraction path needs `_extract_surrounding_words` and every hook it calls to
    // be this class's own.
    e.own_extraction = own_methods(a, kSurroundingHook, 1) &&
                       own_methods(a, kExtractionHooks, std::size(kExtractionHooks));
    e.own_search = own_methods(a, kSearchHook, 1);

    py::object result_cls = a.global("RecognizerResult");
    // Both keys are read from whatever `RecognizerResult` is in the module's globals at call time.
    py::object id_key = result_cls.attr("RECOGNIZER_IDENTIFIER_KEY");
    py::object enhanced_key = result_cls.attr("IS_SCORE_ENHANCED_BY_CONTEXT_KEY");
    py::str no_recognizer(
        "Recognizer name not found as part of the recognition_metadata dict in the "
        "RecognizerResult.");
    py::str no_context("recognizer '%s' does not support context enhancement");
    py::str boosted("result score already boosted, skipping");

    for (py::handle result : results) {
        py::object metadata = get(result, n.metadata);
        py::object recognizer = py::none();
        if (rt::truthy(metadata)) {
            // Uses the table for an exact dict. Otherwise it tests membership in
            // `metadata.keys()`.
            int has = PyDict_CheckExact(metadata.ptr())
                          ? PyDict_Contains(metadata.ptr(), id_key.ptr())
                          : PySequence_Contains(call_method(metadata, n.keys).ptr(), id_key.ptr());
            if (has < 0) throw py::error_already_set();
            if (has) {
                PyObject* r =
                    PyDict_GetItemWithError(recognizers_dict.ptr(), item(metadata, id_key).ptr());
                if (!r && PyErr_Occurred()) throw py::error_already_set();
                if (r) recognizer = py::reinterpret_borrow<py::object>(r);
            }
        }
        if (!rt::truthy(recognizer)) {
            call_method(e.logger, n.debug, no_recognizer);
            continue;
        }
        // A recognizer whose `context` is falsy (None or empty) cannot support any word.
        if (!rt::truthy(get(recognizer, n.context))) {
            call_method(e.logger, n.debug, no_context, get(recognizer, n.name));
            continue;
        }
        // For a dict, a missing key gives a null pointer without an error, which counts as not
        // enhanced. For other mappings, `get` returns None.
        py::object enhanced = PyDict_CheckExact(metadata.ptr())
                                  ? py::reinterpret_borrow<py::object>(
                                        PyDict_GetItemWithError(metadata.ptr(), enhanced_key.ptr()))
                                  : call_method(metadata, n.get, enhanced_key);
        // Tells a failed lookup apart from a missing key.
        if (PyErr_Occurred()) throw py::error_already_set();
        if (enhanced && rt::truthy(enhanced)) {
            call_method(e.logger, n.debug, boosted);
            continue;
        }
        py::object span =
            rt::steal(PySlice_New(get(result, n.start).ptr(), get(result, n.end).ptr(), nullptr));
        py::object word = rt::steal(PyObject_GetItem(text.ptr(), span.ptr()));

        py::object supportive = e.supportive_word(nlp_artifacts, result, word, recognizer);
        // Only a non-empty supportive word raises the score. The new score is min(max(score +
        // factor, floor), MAX_SCORE): with the defaults, 0.01 becomes 0.36, then 0.4.
        int differs = PyObject_RichCompareBool(supportive.ptr(), py::str("").ptr(), Py_NE);
        if (differs < 0) throw py::error_already_set();
        if (!differs) continue;

        set(result, n.score,
            rt::steal(PyNumber_Add(get(result, n.score).ptr(), get(self, n.factor).ptr())));
        set(result, n.score, larger(get(result, n.score), get(self, n.floor)));
        set(result, n.score,
            smaller(get(result, n.score), get(a.global("ContextAwareEnhancer"), n.max_score)));
        // Results of recognizers that give no explanation keep their raised score; the
        // explanation is only where there is one to update.
        py::object explanation = get(result, n.explanation);
        if (explanation.is_none()) continue;
        // The word is set first, then the final, clamped score.
        call_method(explanation, n.set_word, supportive);
        call_method(explanation, n.set_score, get(result, n.score));
    }
    return results;
}

// Class docstring. Its defaults match the `__init__` signature built below.
constexpr const char* kClassDoc = R"(A lemma-based context aware enhancer that also matches phrases.

Context words might enhance the confidence score of a recognized entity. The lemmas of the
keywords around a finding, the phrases of consecutive keyword lemmas before and after it, and
the context words given with the request are compared with the context words of the finding's
recognizer: exactly first, then word by word as substrings. A match raises the score by
`context_similarity_factor`, to at least `min_score_with_context_similarity`.

:param context_similarity_factor: How much to enhance the confidence of a matched entity
:param min_score_with_context_similarity: Minimum confidence score after enhancement
:param context_prefix_count: How many keyword lemmas before the entity to match context
:param context_suffix_count: How many keyword lemmas after the entity to match context
:param max_phrase_words: The longest phrase, in words
)";

}  // namespace

// The logger is created when the module is imported, but methods read `logger`, `copy` and
// `RecognizerResult` from the module's globals at each call.
void pii_detector_enhancer(rt::Module& m) {
    m.doc("Context aware enhancer matching lemmas and phrases around a finding.");
    m.import("copy");
    m.from("typing", {"Sequence"});
    import_logger_manager(m);
    m.from("presidio_analyzer", {"EntityRecognizer", "RecognizerResult"});
    m.from("presidio_analyzer.context_aware_enhancers", {"ContextAwareEnhancer"});
    m.from("presidio_analyzer.nlp_engine", {"NlpArtifacts"});
    m.set("manager", m["LoggerManager"]());
    m.set("logger", m["manager"].attr("get_logger")(m["__name__"]));

    py::object str_list = m.eval("list[str]");
    py::object int_ = m.eval("int");
    // Wraps a native method in the builtin staticmethod. Static methods index their arguments from
    // a[0], instance methods from a[1].
    auto staticmethod = [&](py::object f) { return m["staticmethod"](f); };

    auto c = m.cls("CustomLemmaContextAwareEnhancer", {m["ContextAwareEnhancer"]});
    c.doc(kClassDoc);
    // Defaults: factor 0.35, floor 0.4, 5 words before, 0 after, phrases of up to 3 words.
    c.def("__init__",
          rt::Sig{"self", rt::Arg("context_similarity_factor", 0.35).ann(m.eval("float")),
                  rt::Arg("min_score_with_context_similarity", 0.4).ann(m.eval("float")),
                  rt::Arg("context_prefix_count", 5).ann(int_),
                  rt::Arg("context_suffix_count", 0).ann(int_),
                  rt::Arg("max_phrase_words", 3).ann(int_)},
          init);
    c.def("enhance_using_context",
          rt::Sig{"self", rt::Arg("text").ann(m.eval("str")),
                  rt::Arg("raw_results").ann(m.eval("list[RecognizerResult]")),
                  rt::Arg("nlp_artifacts").ann(m["NlpArtifacts"]),
                  rt::Arg("recognizers").ann(m.eval("Sequence[EntityRecognizer]")),
                  rt::Arg("context", py::none()).ann(m.eval("list[str] | None"))}
              .ret(m.eval("list[RecognizerResult]")),
          enhance_using_context,
          "Raise the scores of results whose recognizer's context words surround them.\n\n"
          "Works on deep copies of `raw_results` and returns them, in the same order.");
    // Static, so own_methods unwraps it before comparing it with what the instance resolves.
    c.set("_find_index_of_match_token",
          staticmethod(c.method(
              "_find_index_of_match_token",
              rt::Sig{rt::Arg("word").ann(m.eval("str")), rt::Arg("start").ann(int_), "tokens",
                      rt::Arg("tokens_indices").ann(m.eval("list[int]"))}
                  .ret(int_),
              find_index_of_match_token, "Position of the token at or after the start offset.")));
    c.set("_add_n_words",
          staticmethod(
              c.method("_add_n_words",
                       rt::Sig{rt::Arg("index").ann(int_), rt::Arg("n_words").ann(int_),
                               rt::Arg("lemmas").ann(str_list),
                               rt::Arg("lemmatized_filtered_keywords").ann(str_list),
                               rt::Arg("is_backward").ann(m.eval("bool"))}
                           .ret(str_list),
                       add_n_words,
                       "Keyword lemmas met walking from `index`, up to `n_words` + 1 of them.")));
    // One signature shared by the four direction wrappers, which differ only in the direction they
    // pass on.
    rt::Sig four{"self", rt::Arg("index").ann(int_), rt::Arg("n_words").ann(int_),
                 rt::Arg("lemmas").ann(str_list),
                 rt::Arg("lemmatized_filtered_keywords").ann(str_list)};
    four.returns = str_list;
    c.def("_add_n_words_forward", four, add_n_words_forward);
    c.def("_add_n_words_backward", four, add_n_words_backward);
    c.def("_extract_surrounding_words",
          rt::Sig{"self", rt::Arg("nlp_artifacts").ann(m["NlpArtifacts"]),
                  rt::Arg("word").ann(m.eval("str")), rt::Arg("start").ann(int_)}
              .ret(str_list),
          extract_surrounding_words,
          "Distinct keyword lemmas and keyword phrases around the word at `start`.");
    c.def("_extract_phrases_forward", four, extract_phrases_forward);
    c.def("_extract_phrases_backward", four, extract_phrases_backward);
    c.def("_extract_phrases",
          rt::Sig{"self", rt::Arg("index").ann(int_), rt::Arg("n_words").ann(int_),
                  rt::Arg("lemmas").ann(str_list),
                  rt::Arg("lemmatized_filtered_keywords").ann(str_list),
                  rt::Arg("is_backward").ann(m.eval("bool"))}
              .ret(str_list),
          extract_phrases,
          "Phrases of 2 up to `max_phrase_words` consecutive keyword lemmas around `index`.");
    // Static. `enhance_using_context` calls it through `self`, so an override replaces it on the
    // method path.
    c.set("_find_supportive_word_in_context",
          staticmethod(c.method(
              "_find_supportive_word_in_context",
              rt::Sig{rt::Arg("context_list").ann(str_list),
                      rt::Arg("recognizer_context_list").ann(str_list)}
                  .ret(m.eval("str")),
              find_supportive_word_in_context,
              "The first recognizer context word found in the context, lower-cased.\n\n"
              "An exact match anywhere in the context comes first; then an entry whose every "
              "word occurs inside one context item. The empty string means none.")));
    // Finishing builds the class. It is made through the class helper so that `super()` and
    // `__thisclass__` resolve for its methods.
    c.finish();
}

}  // namespace mivo::modules
