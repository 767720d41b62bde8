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

namespace {

// The largest t in (i, last] whose window bounds[i]..bounds[t] fits, searched by galloping from
// `guess` and then bisection; i when not even one step fits. The search takes a longer window
// to have no fewer tokens, which tokenizers keep but for a token or so at a window's edges: the
// window finally taken is counted, never assumed.
size_t widest_fit(const std::vector<size_t>& bounds, size_t i, size_t guess, int64_t limit,
                  const TokenCounter& count) {
    const size_t last = bounds.size() - 1;
    auto fits = [&](size_t t) { return count(bounds[i], bounds[t]) <= limit; };
    const size_t first = std::clamp(guess, i + 1, last);
    size_t lo = i;         // fits, or is i
    size_t hi = last + 1;  // does not fit, or lies past the end
    if (fits(first)) {
        lo = first;
        for (size_t step = 1; lo < last; step *= 2) {
            const size_t probe = std::min(last, lo + step);
            if (!fits(probe)) {
                hi = probe;
                break;
            }
            lo = probe;
        }
        if (lo == last) return last;
    } else {
        hi = first;
        for (size_t step = 1; hi - i > 1; step *= 2) {
            const size_t probe = hi - std::min(step, hi - i - 1);
            if (fits(probe)) {
                lo = probe;
                break;
            }
            hi = probe;
        }
    }
    while (hi - lo > 1) {
        const size_t mid = lo + (hi - lo) / 2;
        (fits(mid) ? lo : hi) = mid;
    }
    return lo;
}

}  // namespace

std::vector<Window> cut_unit(const std::vector<size_t>& bounds, size_t guess, int64_t limit,
                             const std::function<bool(size_t)>& clean, const TokenCounter& count) {
    std::vector<Window> windows;
    if (bounds.size() < 2) return windows;
    const size_t last = bounds.size() - 1;
    size_t i = 0;
    while (true) {
        const size_t fit = widest_fit(bounds, i, i + std::max<size_t>(guess, 1), limit, count);
        if (fit == last || (fit == i && (i == 0 || i + 1 == last))) {
            windows.push_back({bounds[i], bounds[last]});
            return windows;
        }
        // Past the first window a step always fits (it did, as part of the window before); a
        // tokenizer that says otherwise gets the smallest window, and the cutting goes on.
        const size_t widest = fit == i ? i + 1 : fit;
        const size_t size = widest - i;
        size_t cut = widest;
        for (size_t t = widest; t > i && t >= widest - size / 4; --t)
            if (clean(bounds[t])) {
                cut = t;
                break;
            }
        if (cut != widest && count(bounds[i], bounds[cut]) > limit) cut = widest;
        windows.push_back({bounds[i], bounds[cut]});

        const size_t overlap = std::max<size_t>(1, (cut - i) / 8);
        size_t next = cut > i + overlap ? cut - overlap : i + 1;
        const size_t nearest = std::max(i + 1, cut - (cut - i) / 2);
        for (size_t t = next; t >= nearest; --t)
            if (clean(bounds[t])) {
                next = t;
                break;
            }
        guess = size;
        i = next;
    }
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
