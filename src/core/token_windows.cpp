#include "core/token_windows.hpp"

#include <algorithm>

namespace mivo::core {

std::vector<Window> split_words(std::u32string_view text, bool (*is_space)(char32_t)) {
    std::vector<Window> words;
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        while (i < n && is_space(text[i])) ++i;
        if (i == n) break;
        size_t start = i;
        while (i < n && !is_space(text[i])) ++i;
        words.push_back({start, i});
    }
    return words;
}

std::vector<Window> pack_sentences(const std::vector<Window>& sentences, int64_t limit,
                                   const TokenCounter& count) {
    std::vector<Window> windows;
    // The current window; empty while start == end (an empty last sentence keeps it empty).
    Window current{0, 0};
    for (const Window& sentence : sentences) {
        const bool open = current.end > current.start;
        const size_t from = open ? current.start : sentence.start;
        if (count(from, sentence.end) <= limit) {
            current = {from, sentence.end};
            continue;
        }
        if (open) windows.push_back(current);
        if (count(sentence.start, sentence.end) > limit) return {};
        current = sentence;
    }
    if (current.end > current.start) windows.push_back(current);
    return windows;
}

std::vector<Window> pack_words(const std::vector<Window>& words, size_t text_length, int64_t limit,
                               const TokenCounter& count) {
    std::vector<Window> windows;
    if (words.empty()) return windows;
    // The first window takes any leading white space, the last any trailing white space, so
    // the windows reach both ends of the text; each candidate is counted as it would be sent.
    Window current{0, 0};
    bool open = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const Window& word = words[i];
        const size_t end = i + 1 == words.size() ? text_length : word.end;
        const size_t from = open ? current.start : (windows.empty() ? 0 : word.start);
        if (count(from, end) <= limit || !open) {
            // A word over the limit by itself still becomes a window of its own.
            current = {from, end};
            open = true;
            continue;
        }
        windows.push_back(current);
        current = {word.start, end};
    }
    windows.push_back({current.start, text_length});
    return windows;
}

std::vector<Window> split_at_blanks(std::u32string_view text, int64_t max_length) {
    std::vector<Window> windows;
    const size_t n = text.size();
    // Lengths in size_t, where a non-positive max_length reaches no character: no sum below
    // can leave the text.
    const size_t reach = max_length > 0 ? static_cast<size_t>(max_length) : 0;
    size_t pos = 0;
    while (pos < n) {
        if (max_length > 0 && n - pos <= reach) {
            windows.push_back({pos, n});
            break;
        }
        // The last blank before pos + max_length, else the first one from there on, else the
        // end. Here pos + reach < n.
        const size_t limit = pos + reach;
        size_t cut = n;
        bool found = false;
        for (size_t i = limit; i > pos && !found; --i)
            if (text[i - 1] == U' ') {
                cut = i - 1;
                found = true;
            }
        for (size_t i = limit; i < n && !found; ++i)
            if (text[i] == U' ') {
                cut = i;
                found = true;
            }
        windows.push_back({pos, cut});
        pos = cut + 1;
        while (pos < n && text[pos] == U' ') ++pos;
    }
    return windows;
}

}  // namespace mivo::core
