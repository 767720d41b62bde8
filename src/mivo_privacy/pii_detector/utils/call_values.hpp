// The values of one anonymization call, settled against the mapping store before they are
// merged into it, and the store's turn that the call takes and gives back around a draw.
#pragma once

#include "mivo_privacy/pii_detector/utils/rewrite_support.hpp"

#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace mivo::modules::rewrite {

// Places side by side, from `start` to `end` of the text, that are replaced as one: see
// CallValues::glued_held_runs.
struct GluedRun {
    Py_ssize_t start, end;
    py::object entity_type;
    py::object key;  // a placeholder that neither the store nor the text holds
};

// A store's turn that an anonymization gives back while the caller's operator draws a value,
// and takes again to go on.
class StoreTurn {
public:
    explicit StoreTurn(StoreState* state) : state_(state) { take(); }

    void take() {
        if (!lock_) lock_.emplace(state_);
    }
    void give() { lock_.reset(); }

private:
    StoreState* state_;
    std::optional<StoreLock> lock_;
};

// Three cases where the engine's text for a finding could not be restored, fixed before the
// call's mapping is made:
// - one fixed text (a "replace" operator's, or a fake value drawn twice) for two originals of
//   one entity type would leave only the last of them in the call's mapping, which numbers
//   only placeholders (not with `distinct` false, where the caller asked for no numbers);
// - a fake value glued to a word character of its own kind (a fake name right after a letter)
//   would not be a word of its own, and deanonymizing could not find it;
// - a fake value that, with its neighbours, spells across its borders a value the store holds
//   would have that one restored in its place;
// - a fake value made of values the store holds, with characters that are not word characters
//   around or between them ("Jean-Luc" when "Jean" and "Luc" are held, "Max." when "Max" is)
//   would be restored wherever an earlier call wrote those values so.
// Such an item gets a new fake value from its operator or, failing that, the entity type's
// placeholder, which the mapping numbers.
class CallValues {
public:
    // A new fake value for an original of an entity type, or None.
    using Drawer = std::function<py::object(py::handle entity_type, py::handle original)>;

    CallValues(py::handle text, Drawer draw, bool distinct, const core::StoreIndex* held,
               const NewKeyRules& rules)
        : text_(text), draw_(std::move(draw)), distinct_(distinct), held_(held), rules_(rules),
          folding_(*regex_case_folding()), input_(rules.text) {}

    // The items keep the values the engine gave them when settling stops on an error (the
    // store moved while a value was drawn): the next try starts from them.
    void settle(py::handle merged, py::handle engine_result);

    // Runs of places side by side whose held values touch each other by characters of one
    // kind or by marks (deanonymizing could not tell them from one word) or spell another held
    // value across their borders; held values cannot be drawn again. Marks right after a held
    // value go on with its word and join its run. Each run, with the text between and beside
    // its places that the marks or the spelling take in, is given as a whole a placeholder of
    // its first place's entity type.
    std::vector<GluedRun> glued_held_runs() const;

private:
    // A piece of the text replaced as one: its span, and the first and last pair it holds.
    struct Piece {
        Py_ssize_t start, end;
        size_t first, last;
    };

    // A value being judged for the original whose first pair of the call is `owner`.
    struct Judged {
        size_t owner;
        const std::u32string* value;
    };

    // The first numbered placeholder of the entity type that no value of the store or the call
    // takes and that the text does not hold: a store that numbers nothing keeps it as it is.
    py::object free_key(py::handle entity_type, std::unordered_set<std::u32string>& used) const;

    // Whether the held values of places k and next, the first reaching to `end` with its
    // marks, touch.
    bool held_touch(size_t k, size_t next, Py_ssize_t end) const;

    // Where the marks of the text right after the held value of place k end, when they go on
    // with its word; else where the place ends.
    Py_ssize_t held_marks_end(size_t k) const;

    // Both lists as the mapping construction sorts them, and pairs them.
    bool pair_items(py::handle merged, py::handle engine_result);

    // The entity type's placeholder, which the mapping numbers.
    py::object placeholder(size_t k) const;

    // Gives pair k a value that can be restored; true when it changed.
    bool settle_item(size_t k);

    bool usable(py::handle value, size_t k) const;

    // Whether the store's merge would refuse `value` as a new key for pair k's original: one
    // that a stored entry or another original of the call holds, or that stands in the text.
    // Refused here, it is drawn again here, where its neighbours are known.
    bool taken(py::handle value, size_t k) const;

    void choose(py::handle value, size_t k);

    // A new value for pair k from its operator or, failing that, the entity type's placeholder.
    void draw_again(size_t k);

    // For each pair, the pair whose value stands in its place: the first of the call with the
    // same original (ignoring case), or none (-1) where the store's value does.
    std::vector<Py_ssize_t> owners() const;

    // The call's values side by side can spell, across their borders, another of its values
    // or one the store holds, wherever in the text the two stand: the output as the values now
    // read is searched for such spellings, and the fresh values they cross are drawn again.
    bool settle_crossings();

    // The output as the values now stand in the text, and the place of each pair's value in
    // it; false when the pairs do not follow each other in the text.
    bool standing_output(std::u32string& out,
                         std::vector<std::pair<size_t, size_t>>& regions) const;

    // Held values side by side, or with the text beside them, can spell another held value
    // across their borders (the store holds "Jean", "Luc" and "Jean-Luc"): it would be
    // restored in their place, and held values cannot be drawn again. Each such spelling adds
    // a piece: the places it overlaps and the text it takes in.
    void held_crossings(std::vector<Piece>& pieces) const;

    // Pair k's item takes `value`. The neighbours' checks read the values many times over:
    // they are kept as code points beside the items.
    void set_value(size_t k, py::handle value);

    // The value that will stand in the place of pair j: the one its original's first pair of
    // the call has, or the store's. `judged` is a value being judged for an original of the
    // call: it stands wherever that original does.
    const std::u32string& standing(size_t j, const Judged* judged = nullptr) const;

    // Up to `reach` characters of the output beside the span of pair k, once the call's values
    // stand in the text: the text between the spans and the neighbouring pairs' values.
    std::u32string context(size_t k, bool left, size_t reach, const Judged* judged = nullptr) const;

    // Whether `value` in the place of pair k would be part of a word beside it: touch a word
    // character of its own kind, or a mark that goes on with it. `of_call`, when given, is the
    // value of pair k's original for the whole call (the same as `value`).
    bool glued(py::handle value, size_t k, const std::u32string* of_call = nullptr) const;

    // Whether `value` in the place of pair k would make the output hold, across its borders, a
    // value the store already holds (two fake names side by side spelling a third): that one
    // would be restored in their place. Judged on the output around the place, as far as the
    // longest held value reaches.
    bool crossing(py::handle value, size_t k) const;

    py::handle text_;
    Drawer draw_;
    bool distinct_;
    const core::StoreIndex* held_;
    const NewKeyRules& rules_;
    const core::CaseFolding& folding_;
    const std::u32string_view input_;
    // Fake values given to originals of the call (case-folded) -> the original, case-folded.
    std::unordered_map<std::u32string, py::object> chosen_;
    py::list replaced_;               // the engine's items, in output order
    std::vector<py::object> before_;  // their values as the engine made them
    size_t pairs_ = 0;
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> at_span_;  // each pair's span of the text
    std::vector<py::object> originals_, lowers_;              // each pair's original
    std::vector<bool> held_original_;                         // whose value the store fixes
    std::vector<std::u32string> held_values_;                 // and that value
    std::vector<std::u32string> current_;                     // each item's value, see set_value
    std::vector<Py_ssize_t> owner_;                           // see owners()
    std::vector<std::vector<size_t>> repeats_;  // the later pairs of an owner's original
    py::dict first_original_;                   // (entity type, value) -> the original, case-folded
};

}  // namespace mivo::modules::rewrite
