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

std::vector<std::pair<int64_t, int64_t>> split_at_blanks(std::u32string_view text, int64_t offset,
                                                         int64_t max_length) {
    std::vector<std::pair<int64_t, int64_t>> windows;
    const int64_t n = static_cast<int64_t>(text.size());
    auto blank = [&](int64_t i) { return text[static_cast<size_t>(i)] == U' '; };
    int64_t pos = 0;
    while (pos < n) {
        if (n - pos <= max_length) {
            windows.emplace_back(offset + pos, offset + n);
            break;
        }
        // The last blank before pos + max_length, else the first one after it, else the end.
        int64_t cut = -1;
        for (int64_t i = std::min(n, pos + max_length) - 1; i >= pos; --i)
            if (blank(i)) {
                cut = i;
                break;
            }
        if (cut < 0) {
            cut = n;
            for (int64_t i = std::max(pos, pos + max_length); i < n; ++i)
                if (blank(i)) {
                    cut = i;
                    break;
                }
        }
        windows.emplace_back(offset + pos, offset + cut);
        pos = cut + 1;
        while (pos < n && blank(pos)) ++pos;
    }
    return windows;
}

}  // namespace mivo::core
