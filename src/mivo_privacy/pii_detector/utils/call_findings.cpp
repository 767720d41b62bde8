// The findings of one anonymization call as the rewrite of its text takes them: where every
// finding is written, and findings of different entity types that still overlap.
#include "mivo_privacy/pii_detector/utils/call_findings.hpp"

#include <algorithm>
#include <limits>

namespace mivo::modules::rewrite {

// Every finding of the call is replaced, even where the word rule would pass it by (a number
// glued to a word) or where the store no longer holds its original (findings that share one
// fixed replacement text overwrite each other's entry). A finding takes the value that its
// text gets from the store, else the engine's replacement for it.
std::vector<core::ForcedReplacement> findings_to_replace(py::handle text, py::handle findings,
                                                         py::handle engine_result,
                                                         const core::StoreIndex& index,
                                                         const CallValues& values) {
    py::object sorted = py::module_::import("builtins").attr("sorted");
    py::object by_start = py::module_::import("operator").attr("attrgetter")("start");
    py::list found = sorted(findings, "key"_a = by_start);
    py::list items = sorted(engine_result.attr("items"), "key"_a = by_start);
    auto spans = replaced_spans(text, found, items, py::getattr(engine_result, "text", py::none()));

    const std::u32string input = code_points(text);
    const auto size = static_cast<Py_ssize_t>(input.size());
    std::vector<core::ForcedReplacement> forced;
    for (size_t k = 0; k < found.size(); ++k) {
        py::object finding = found[k];
        Py_ssize_t start =
            std::clamp(finding.attr("start").cast<Py_ssize_t>(), Py_ssize_t{0}, size);
        Py_ssize_t end = std::clamp(finding.attr("end").cast<Py_ssize_t>(), Py_ssize_t{0}, size);
        if (start >= end) continue;
        core::ForcedReplacement r{static_cast<size_t>(start), static_cast<size_t>(end), {}};
        const std::u32string_view original(input.data() + start, static_cast<size_t>(end - start));
        if (auto value = index.value_for(original)) {
            r.replacement = std::move(*value);
        } else if (auto planned = values.planned_value(start, end)) {
            r.replacement = std::move(*planned);
        } else {
            // The engine's own replacement: the item whose span holds the finding.
            std::optional<size_t> item;
            if (spans) {
                // The spans follow each other in the text: the last one that starts in time.
                auto after = std::upper_bound(
                    spans->begin(), spans->end(), start,
                    [](Py_ssize_t at, const auto& span) { return at < span.first; });
                if (after != spans->begin() && end <= std::prev(after)->second)
                    item = static_cast<size_t>(std::prev(after) - spans->begin());
            } else if (k < items.size()) {
                item = k;
            }
            if (!item) continue;
            py::object replacement = items[*item].attr("text");
            if (!PyUnicode_Check(replacement.ptr())) continue;
            r.replacement = code_points(replacement);
        }
        forced.push_back(std::move(r));
    }
    // A run holds its findings, which give way to it, and stands whatever the store's
    // originals inside it match. The places of originals that the analysis missed are written
    // as their values were judged there.
    for (const GluedRun& run : values.glued_held_runs())
        if (auto value = index.value_for(run.original))
            forced.push_back({static_cast<size_t>(run.start), static_cast<size_t>(run.end),
                              std::move(*value), true});
    for (core::ForcedReplacement& place : values.unfound_places()) {
        // The key the merge gave it, else (the merge wrote over the key it held: a redaction's
        // empty one, a value the caller shares) the value it was judged with.
        const std::u32string_view original(input.data() + place.start, place.end - place.start);
        if (auto value = index.value_for(original)) place.replacement = std::move(*value);
        forced.push_back(std::move(place));
    }
    return forced;
}

// Findings of different entity types that still overlap after the engine's own steps would
// each take the shared characters out, and the round trip would bring them back twice. As the
// engine's REMOVE_INTERSECTIONS strategy does, the finding with the higher score keeps the
// shared characters and the other ends where it begins (or begins where it ends). Changed
// findings are copies; a list without overlaps comes back as it is.
py::object without_overlaps(py::handle findings) {
    if (!PyList_Check(findings.ptr())) return py::reinterpret_borrow<py::object>(findings);
    py::list all = snapshot(findings);
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> spans;
    for (py::handle f : all) {
        py::object start = py::getattr(f, "start", py::none()),
                   end = py::getattr(f, "end", py::none());
        if (!PyLong_Check(start.ptr()) || !PyLong_Check(end.ptr()))
            return py::reinterpret_borrow<py::object>(findings);
        spans.emplace_back(start.cast<Py_ssize_t>(), end.cast<Py_ssize_t>());
    }
    std::vector<size_t> order(spans.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t x, size_t y) { return spans[x].first < spans[y].first; });
    // In start order, a non-empty span that begins before the furthest end so far overlaps.
    bool overlap = false;
    Py_ssize_t reach = std::numeric_limits<Py_ssize_t>::min();
    for (size_t i : order) {
        const auto [start, end] = spans[i];
        if (start >= end) continue;
        if (start < reach) overlap = true;
        reach = std::max(reach, end);
    }
    if (!overlap) return py::reinterpret_borrow<py::object>(findings);

    py::object copy = py::module_::import("copy").attr("copy");
    py::list copies;
    for (py::handle f : all) copies.append(copy(f));
    std::vector<double> scores;
    for (py::handle f : copies) {
        py::object score = py::getattr(f, "score", py::float_(0.0));
        scores.push_back(PyNumber_Check(score.ptr()) ? score.cast<double>() : 0.0);
    }
    // In start order, each finding against the one after it, as the strategy sweeps. Empty
    // spans leave the sweep: every cut then shortens a span, so the sweep ends.
    auto settle = [&] {
        order.erase(std::remove_if(order.begin(), order.end(),
                                   [&](size_t x) { return spans[x].first >= spans[x].second; }),
                    order.end());
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t x, size_t y) { return spans[x].first < spans[y].first; });
    };
    settle();
    for (size_t i = 0; i + 1 < order.size();) {
        auto& current = spans[order[i]];
        auto& next = spans[order[i + 1]];
        if (current.second <= next.first) {
            ++i;
            continue;
        }
        if (scores[order[i]] >= scores[order[i + 1]])
            next.first = std::min(current.second, next.second);
        else
            current.second = next.first;
        settle();
    }
    py::list kept;
    for (size_t i = 0; i < spans.size(); ++i) {
        if (spans[i].first >= spans[i].second) continue;
        py::object f = copies[i];
        f.attr("start") = py::int_(spans[i].first);
        f.attr("end") = py::int_(spans[i].second);
        kept.append(f);
    }
    return kept;
}

}  // namespace mivo::modules::rewrite
