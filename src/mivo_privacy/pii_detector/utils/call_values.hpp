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
    py::object key;     // a placeholder that neither the store nor the text holds, or held's value
    bool held = false;  // the store holds the run's text already: it keeps its value
    // What the run stands for: its text, but for the places in it whose values are empty (a
    // redaction erases its original inside a run too).
    std::u32string original;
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

// The values of one anonymization call, judged where they will stand: at every place of the
// text that the call writes a value to. Those are the call's findings, and the places where
// the store's rewrite replaces an original that it holds, or that the call is about to store,
// also where the analysis missed it; each place gets its value from the call (a fresh value,
// which can be drawn again) or from the store (a held value, which cannot).
//
// Fresh values are drawn again where:
// - one fixed text (a "replace" operator's, or a fake value drawn twice) for two originals of
//   one entity type would leave only the last of them in the call's mapping, which numbers
//   only placeholders (not with `distinct` false, where the caller asked for no numbers);
// - the value, at one of its places, would touch a word character of its own kind (a fake
//   name right after a letter): it would not be a word of its own, and deanonymizing could not
//   find it;
// - the value with its neighbours would spell across its borders a value the store holds,
//   which would be restored in its place;
// - the value is made of values the store holds, with characters that are not word characters
//   around or between them ("Jean-Luc" when "Jean" and "Luc" are held, "Max." when "Max" is):
//   it would be restored wherever an earlier call wrote those values so;
// - the value would stand in the output anywhere but in its own places: spelled across a held
//   value and the caller's text beside it ("Jean-Luc" where "Jean" is held and the text goes on
//   with "-Luc"), or across another fresh value's border.
// A value is judged as the mapping will write and store it: the numbering cleans fake values
// ("Max_7" is stored as "Max"), so they are cleaned before they are judged.
// Such an item gets a new fake value from its operator or, failing that, the entity type's
// placeholder, which the mapping numbers. Held values side by side that fail the same checks
// become one run under one placeholder (see glued_held_runs).
class CallValues {
public:
    // A new fake value for an original of an entity type, or None.
    using Drawer = std::function<py::object(py::handle entity_type, py::handle original)>;

    // `held_types` names the entity types of `held` by their numbers there.
    // `numbering` is the mapping's `format_duplicated_operator` where the call's mapping or the
    // store numbers the values, else None.
    CallValues(py::handle text, Drawer draw, bool distinct, py::handle numbering,
               const core::StoreIndex* held, py::handle held_types, const NewKeyRules& rules)
        : text_(text), draw_(std::move(draw)), distinct_(distinct),
          numbering_(py::reinterpret_borrow<py::object>(numbering)),
          own_numbering_(is_own_numbering(numbering)), held_(held),
          held_types_(py::reinterpret_borrow<py::object>(held_types)), rules_(rules),
          folding_(*regex_case_folding()), input_(rules.text) {}

    // The items keep the values the engine gave them when settling stops on an error (the
    // store moved while a value was drawn): the next try starts from them.
    void settle(py::handle merged, py::handle engine_result);

    // Runs of places side by side whose held values touch each other by characters of one
    // kind or by marks (deanonymizing could not tell them from one word) or spell another held
    // value across their borders; held values cannot be drawn again. A held value that would
    // go on into a word of the caller's text (a particle after a name: "Budilah", a name right
    // after a letter) takes that word into its run, as do marks right after it, up to
    // kGluedReach characters on each side: in text without blanks the word is a whole clause.
    // Letters of the caller's beside any place that its value leaves standing apart as a held
    // value, where in the caller's text they were part of a longer word ("Max" in "BudiMax"
    // once "Budi" is a placeholder), join that place's run too: deanonymizing would take them
    // for that value. Each run, with the text between and beside its places that the words or
    // the spelling take in, is given as a whole a placeholder of its first place's entity type;
    // the held values stay the values of their originals everywhere else. Runs of one text
    // share one placeholder. The runs are settled with the values: each is a place as the
    // output finally has it, and what it changes beside it is judged again.
    const std::vector<GluedRun>& glued_held_runs() const { return runs_; }

    // The value planned for the finding with exactly this span of the text, if the call has one.
    std::optional<std::u32string> planned_value(Py_ssize_t start, Py_ssize_t end) const;

    // The places that the call writes a value to and that no finding of the call holds, with
    // the values they were judged with.
    std::vector<core::ForcedReplacement> unfound_places() const;

    // The text with the values of the last plan in its places, when the values have not moved
    // since: the output, where the call stores nothing new.
    std::optional<py::object> planned_output() const;

    // Case-folded, the values the call's operators gave to the originals it stores, and the
    // keys the package made for it (see NewKeyRules).
    std::unordered_set<std::u32string> given_values() const;
    std::unordered_set<std::u32string> made_keys() const;

    // Whether the call's mapping may store `original` under `entity_type`. Not an original the
    // store holds (under any entity type, in any letter case): it keeps the value it has, which
    // is the one the output holds. Nor one under another entity type than that of the call's
    // first finding of it (in any letter case), whose value the output holds at its every place,
    // nor one whose value stands nowhere (a longer original the store holds took in its finding).
    // Each would be stored with a value that no output holds, and that no check has seen there.
    bool stores(py::handle entity_type, py::handle original) const;

private:
    // A span of the text that the call writes a value to.
    struct Place {
        Py_ssize_t start = 0, end = 0;
        Py_ssize_t item = -1;   // the item of the finding with exactly this span, if any
        Py_ssize_t owner = -1;  // the item whose value stands here; -1: the store's, `fixed`
        std::u32string fixed;
        py::object entity_type;  // of the place's item, or of the store's or the call's entry
        bool run = false;        // a run's (see glued_held_runs), with its key as `fixed`
        bool operator==(const Place& o) const {
            return start == o.start && end == o.end && item == o.item && owner == o.owner &&
                   fixed == o.fixed && run == o.run;
        }
    };

    // A piece of the text replaced as one: its span, and its first and last place.
    // `through_values`: it is there because of the values of its places (they touch, or spell
    // a held value across their borders), so that a run replacing its first place settles it.
    struct Piece {
        Py_ssize_t start, end;
        size_t first, last;
        bool through_values = false;
    };

    // What a walk of the output finds of the held values: the spans of their occurrences that
    // cross the places' values and that deanonymizing would take for words there, and of those
    // that stand as such words wholly in the text between the values.
    struct HeldWalk {
        std::vector<std::pair<size_t, size_t>> words;
        std::vector<std::pair<size_t, size_t>> apart;
    };

    // A value being judged for item `owner`'s original: it stands wherever that original does.
    struct Judged {
        Py_ssize_t owner;
        const std::u32string* value;
    };

    // How often the places are planned again once values moved, before every fresh value
    // left takes its placeholder (which changes no neighbour's word).
    static constexpr int kPlanRounds = 4;

    // How many characters of the caller's word, on each side, a held value glued to it takes
    // into its run (marks that go on with the last of them follow it, as many again at most).
    static constexpr Py_ssize_t kGluedReach = 8;

    // --- where the values go (call_places.cpp)

    // Both lists as the mapping construction sorts them, and pairs them.
    bool pair_items(py::handle merged, py::handle engine_result);

    // For each item, the item whose value stands in its place: the first of the call with the
    // same original (ignoring case), or none (-1) where the store's value does.
    void find_owners();

    // Plans where the store's rewrite, with the call's originals and their values as they
    // now stand, puts a value; true when the places moved. `touched`, when given, marks the
    // items whose values stand beside a place that moved.
    bool plan_places(std::vector<bool>* touched = nullptr);

    // The number of entity type `entity_type` in the store's rewrite once the call is merged:
    // the store's, or one after them (`new_types`, in the order they are met).
    uint32_t type_number(py::handle entity_type, py::dict& new_types) const;

    py::object item_type(size_t k) const;
    // The value that will stand in the place of item k's finding.
    const std::u32string& item_value(size_t k) const;
    // The item whose finding has exactly this span (or, `within`, holds it), or -1.
    Py_ssize_t item_at(Py_ssize_t start, Py_ssize_t end, bool within = false) const;

    // The output as the values now stand in the text, and the place of each place's value in
    // it; false when the places do not follow each other in the text.
    bool standing_output(std::u32string& out,
                         std::vector<std::pair<size_t, size_t>>& regions) const;

    // The value that will stand in place p. `judged` is a value being judged for an original of
    // the call: it stands wherever that original does.
    const std::u32string& standing(size_t p, const Judged* judged = nullptr) const;

    // Up to `reach` characters of the output beside place p, once the call's values stand in
    // the text: the text between the places and the neighbouring places' values.
    std::u32string context(size_t p, bool left, size_t reach, const Judged* judged = nullptr) const;

    // Held values side by side, or with the text beside them, can spell another held value
    // across their borders (the store holds "Jean", "Luc" and "Jean-Luc"): it would be
    // restored in their place, and held values cannot be drawn again. Each such spelling adds
    // a piece: the places it overlaps and the text it takes in.
    void held_crossings(std::vector<Piece>& pieces) const;

    // Letters of the caller's that a place's value leaves standing apart as a held value, where
    // the caller's text has them inside a longer word: each adds a piece of them and the places
    // whose values stand right beside them.
    void glued_letters(std::vector<Piece>& pieces) const;

    // The walk of the output as the values and places now stand, made once until they move.
    const HeldWalk& held_walk(const std::u32string& out,
                              const std::vector<std::pair<size_t, size_t>>& regions) const;

    // Adds to the runs the pieces that the places as they now stand call for (see
    // glued_held_runs); true when the runs grew. Runs only grow, so that settling ends.
    bool grow_runs();
    // The run that holds position `at` of the text, or null.
    const GluedRun* run_at(Py_ssize_t at) const;

    // Whether the held values of places p and next, the first reaching to `end` with the
    // caller's word it goes on into (and the places with empty values after it), touch.
    bool held_touch(size_t p, size_t next, Py_ssize_t end) const;

    // Up to `reach` characters of the caller's beside place p as the output has them, nearest
    // first, by their positions in the text: through places whose values are empty, up to a
    // place with a value.
    std::vector<Py_ssize_t> callers_beside(size_t p, bool left, size_t reach) const;

    // Walks the output away from place p, nearest first: `text(position)` for each character
    // of the caller's text, `neighbour(place)` for each neighbouring place reached; each returns
    // whether to go on.
    template <class Text, class Neighbour>
    void walk_beside(size_t p, bool left, Text text, Neighbour neighbour) const;

    // Where the caller's word that the held value of place p goes on into ends (marks, or
    // characters of the kind its value ends with), or starts, on the other side; else where the
    // place ends or starts. The word is read as the output has it, through places whose values
    // are empty; never beyond a neighbouring place with a value.
    Py_ssize_t held_word_end(size_t p) const;
    Py_ssize_t held_word_start(size_t p) const;

    // What the run over [start, end) of the text stands for (see GluedRun::original).
    std::u32string run_original(Py_ssize_t start, Py_ssize_t end) const;

    // A numbered placeholder of the entity type that no value of the store or the call takes,
    // that no run or placeholder of the call was given before, and that the text does not hold:
    // a store that numbers nothing keeps it as it is. The numbers tried go on per stem from past
    // the highest number the store's placeholders of that stem carry, so that neither a large
    // store nor many runs are counted through from the first, and the key tells nothing of the
    // store's size. `owner` is the item it is for, or kRunKey.
    py::object new_key(py::handle entity_type, size_t owner);
    static constexpr size_t kRunKey = SIZE_MAX;

    // --- whether a value may be taken (call_values.cpp)

    static bool is_own_numbering(py::handle numbering);

    // `value` as the mapping will write and store it: a fake value cleaned as the numbering
    // cleans it, until that changes nothing (the numbering may clean it twice).
    py::object written_form(py::handle value) const;

    // The entity type's placeholder, which the mapping numbers; where the mapping keeps keys as
    // they are given, a numbered one that no other original takes (see new_key).
    py::object placeholder(size_t k);

    // Gives item k a value that can be restored; true when it changed.
    bool settle_item(size_t k);

    bool usable(py::handle value, size_t k) const;

    // Whether `value`, for item k's original, is a key the package made, in a store that keeps
    // keys as they are given: a placeholder or a run's key of this call that another holds, or a
    // held key of the package's numbered form that is not known as the caller's own. The
    // operator's value would be written over that key, and the outputs that hold it would come
    // back as this original; a key of the caller's, given again, is the caller's to share.
    bool package_key(const std::u32string& value, size_t k) const;

    // Whether the store's merge would refuse `value` as a new key for item k's original: one
    // that a stored entry or another original of the call holds, or that stands in the text.
    // Refused here, it is drawn again here, where its neighbours are known.
    bool taken(py::handle value, size_t k) const;

    void choose(py::handle value, size_t k);

    // A new value for item k from its operator or, failing that, the entity type's placeholder.
    void draw_again(size_t k);

    // The call's values side by side can spell, across their borders, another of its values
    // or one the store holds, wherever in the text the two stand: the output as the values now
    // read is searched for such spellings, and the fresh values they cross are drawn again.
    bool settle_crossings();

    // Item k takes `value`. The neighbours' checks read the values many times over: they are
    // kept as code points beside the items.
    void set_value(size_t k, py::handle value);

    // Whether `value` in place p would be part of a word beside it: touch a word character of
    // its own kind, or a mark that goes on with it.
    bool glued(const std::u32string& value, size_t p, const Judged* judged) const;

    // Whether `value` in place p would make the output hold, across its borders, a value the
    // store already holds (two fake names side by side spelling a third): that one would be
    // restored in their place. Judged on the output around the place, as far as the longest
    // held value reaches.
    bool crossing(const std::u32string& value, size_t p, const Judged* judged) const;

    py::handle text_;
    Drawer draw_;
    bool distinct_;
    py::object numbering_;
    bool own_numbering_;  // the package's own, not one a caller put in its place
    const core::StoreIndex* held_;
    py::object held_types_;
    const NewKeyRules& rules_;
    const core::CaseFolding& folding_;
    const std::u32string_view input_;
    // Fake values given to originals of the call (case-folded) -> the original, case-folded.
    std::unordered_map<std::u32string, py::object> chosen_;
    py::dict first_original_;  // (entity type, value) -> the original, case-folded

    // The engine's items, in output order, and per item:
    py::list replaced_;
    size_t items_ = 0;
    std::vector<py::object> before_;       // its value as the engine made it
    std::vector<bool> emptied_;            // the numbering's cleaning left nothing of its value
    std::vector<std::u32string> current_;  // its value, see set_value
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> at_span_;  // its finding's span of the text
    std::vector<py::object> originals_, lowers_;              // its finding's original
    std::vector<bool> held_original_;                         // whose value the store fixes
    std::vector<std::u32string> held_values_;                 // and that value
    std::vector<Py_ssize_t> owner_;                           // see find_owners()
    py::dict owner_of_original_;  // case-folded original of the call -> its first item
    py::dict type_numbers_;       // entity type -> its number in `held`

    // The places, in the order of the text, and per owning item the places of its value.
    std::vector<Place> places_;
    std::vector<std::vector<size_t>> places_of_;
    // The walk of the output as the values and places now stand, when known.
    mutable std::optional<HeldWalk> held_walk_;
    // The runs so far, in the order of the text.
    std::vector<GluedRun> runs_;
    std::unordered_map<std::u32string, py::object> run_key_of_;  // case-folded run text -> key
    // What new_key chooses with: the keys it handed out (to runs, and to placeholders where the
    // mapping keeps keys as given) and the call's values, and the number to try next per stem.
    std::unordered_set<std::u32string> new_keys_used_;
    bool values_in_used_ = false;  // the call's values are in new_keys_used_ as they stand
    std::unordered_map<std::u32string, size_t> new_key_next_;
    // The keys new_key made, case-folded, and the item each is for (or kRunKey).
    std::unordered_map<std::u32string, size_t> made_keys_;
    // The output of the last plan (see planned_output).
    std::optional<std::u32string> planned_;
};

}  // namespace mivo::modules::rewrite
