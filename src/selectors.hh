// Selectors: stateless functions computing new selections from the
// selections of a context, by words, by lines and by regex. They only read the context's buffer and
// options; nothing found is an empty result, never an error of their own.
// Depends on contexts, selections and the character classes.
#pragma once

#include "context.hh"
#include "flags.hh"
#include "optional.hh"
#include "regex.hh"
#include "selection.hh"
#include "unicode.hh"

namespace Jexmire
{

// A view of option `extra_word_chars`, valid during the caller's use only.
ConstArrayView<Codepoint> get_extra_word_chars(const Context& context);

// `sel` with anchor and cursor coordinates swapped when its direction differs
// from `reference`'s (a one-position selection counts as forward); target
// columns and captures stay in place.
Selection keep_direction(Selection sel, const Selection& reference);

// From the cursor: the next word start (the word and its following blanks),
// the next word end (blanks then the word), the previous word start. Empty at
// the buffer's end (or its start for the backward motion).
template <WordType word_type>
Optional<Selection> select_to_next_word(const Context& context, const Selection& selection);
template <WordType word_type>
Optional<Selection> select_to_next_word_end(const Context& context, const Selection& selection);
template <WordType word_type>
Optional<Selection> select_to_previous_word(const Context& context, const Selection& selection);

// The same three motions with "extra_word_chars" passed in: a command over
// many selections reads the option once rather than once per selection.
template <WordType word_type>
Optional<Selection> word_start_after(const Buffer& buffer, const Selection& selection,
                                     ConstArrayView<Codepoint> extra);
template <WordType word_type>
Optional<Selection> word_end_after(const Buffer& buffer, const Selection& selection,
                                   ConstArrayView<Codepoint> extra);
template <WordType word_type>
Optional<Selection> word_start_before(const Buffer& buffer, const Selection& selection,
                                      ConstArrayView<Codepoint> extra);

// To the last character before the newline (target column 2147483646), or to
// column 0; with `only_move` both ends go there.
template <bool only_move>
Optional<Selection> select_to_line_end(const Context& context, const Selection& selection);
template <bool only_move>
Optional<Selection> select_to_line_begin(const Context& context, const Selection& selection);

// Both ends on the first byte of the cursor's line that is not a space, tab
// or form feed.
Optional<Selection> select_to_first_non_blank(const Context& context, const Selection& selection);

// Whole lines: the earlier end to column 0, the later one onto its newline,
// direction kept, target column 2147483647.
Optional<Selection> select_lines(const Context& context, const Selection& selection);
// The whole lines inside the selection; empty when there is none.
Optional<Selection> trim_partial_lines(const Context& context, const Selection& selection);

// ---- Matching pairs and select-to ---------------------------------------------

// From the nearest character of option "matching_pairs" at or after the
// cursor (at or before it, backwards) to its partner, nesting counted; the
// partner is searched in the direction the character's parity gives.
template <bool forward>
Optional<Selection> select_matching(const Context& context, const Selection& selection);

// From the cursor to the count-th next (previous) `c`, never the one under
// the cursor; with `inclusive` onto it, else to the character before (after)
// it. A count below 1 acts as 1.
Optional<Selection> select_to(const Context& context, const Selection& selection, Codepoint c,
                              int count, bool inclusive);
Optional<Selection> select_to_reverse(const Context& context, const Selection& selection,
                                      Codepoint c, int count, bool inclusive);

// ---- Text objects ----------------------------------------------------------------

enum class ObjectFlags
{
    ToBegin = 1,
    ToEnd = 2,
    Inner = 4,
    Nested = 8,
};

constexpr bool with_bit_ops(Meta::Type<ObjectFlags>)
{
    return true;
}

// The set flags among "to_begin", "to_end" and "inner", joined by "|".
String option_to_string(ObjectFlags flags);

// The object around the cursor of `selection`, or the part of it before
// (ToBegin) or after (ToEnd) the cursor: a whole object points forward, one
// extended to its beginning only points backward from the cursor. `count`
// takes further sentences or paragraphs in and is the nesting level of
// arguments; the other objects ignore it. Empty when the cursor is on no such
// object.
template <WordType word_type>
Optional<Selection> select_word(const Context& context, const Selection& selection, int count,
                                ObjectFlags flags);
Optional<Selection> select_number(const Context& context, const Selection& selection, int count,
                                  ObjectFlags flags);
Optional<Selection> select_sentence(const Context& context, const Selection& selection, int count,
                                    ObjectFlags flags);
Optional<Selection> select_paragraph(const Context& context, const Selection& selection,
                                     int count, ObjectFlags flags);
Optional<Selection> select_whitespaces(const Context& context, const Selection& selection,
                                       int count, ObjectFlags flags);
// Whole lines around the cursor's indented at least as much as it (empty
// lines included); reads option "tabstop".
Optional<Selection> select_indent(const Context& context, const Selection& selection, int count,
                                  ObjectFlags flags);
// One argument of the bracketed list `level` brackets out from the cursor,
// with one of its separators; Inner: its text without blanks at either end,
// nothing when that is empty.
Optional<Selection> select_argument(const Context& context, const Selection& selection, int level,
                                    ObjectFlags flags);

// The text between an opening and a closing match around the cursor,
// `level` pairs further out; one regex text on both sides does not nest.
// When the object found is the selection itself, the next level out. The
// regexes must allow backward search.
Optional<Selection> select_surrounding(const Context& context, const Selection& selection,
                                       const Regex& opening, const Regex& closing, int level,
                                       ObjectFlags flags);

// ---- Nested objects ----------------------------------------------------------------

// Every object of a kind inside the selections (from min() through max()),
// cut at each selection's ends, in list order then text order, unsorted and
// unmerged, each pointing forward. Only Inner among the flags matters. Throw
// runtime_error "nothing selected" when none is found.
using NestedSelections = Vector<Selection, MemoryDomain::Selections>;

template <WordType word_type>
NestedSelections select_nested_words(const Context& context, int count, ObjectFlags flags);
NestedSelections select_nested_sentences(const Context& context, int count, ObjectFlags flags);
NestedSelections select_nested_paragraphs(const Context& context, int count, ObjectFlags flags);
NestedSelections select_nested_whitespaces(const Context& context, int count, ObjectFlags flags);
NestedSelections select_nested_numbers(const Context& context, int count, ObjectFlags flags);
NestedSelections select_nested_arguments(const Context& context, int count, ObjectFlags flags);
// Always throws runtime_error "nested indents are not implemented".
NestedSelections select_nested_indents(const Context& context, int count, ObjectFlags flags);

// The pairs of opening and closing matches at nesting depth `count` inside
// each selection (0: the outermost ones there); a pair still open when the
// closing matches run out reaches the selection's end.
NestedSelections regex_select_nested(const Context& context, const Regex& opening,
                                     const Regex& closing, int count, ObjectFlags flags);
// The text between successive matches of `delimiter` taken two by two.
NestedSelections regex_select_nested(const Context& context, const Regex& delimiter,
                                     ObjectFlags flags);

// ---- Regex selection ---------------------------------------------------------

// Tells the regex engine whether the ends of [begin, end) are line and word
// boundaries in the buffer, so anchors behave as if the whole buffer were
// the subject.
RegexExecFlags match_flags(const Buffer& buffer, const BufferIterator& begin,
                           const BufferIterator& end);

// The next match after `sel` (before it, backwards), wrapping around the
// buffer; `wrapped` tells whether it came from the wrapped search. Forward
// results point forwards, backward ones backwards, with the match's captures.
// Throws runtime_error "no matches found: '<regex>'".
Selection find_next_match(const Context& context, const Selection& sel, const Regex& regex,
                          RegexMode mode, bool& wrapped);

// Every match (or its group `capture_idx`) inside the selections, sorted,
// each with the direction of the selection it came from. Throws
// runtime_error "invalid capture number" or "nothing selected".
Vector<Selection, MemoryDomain::Selections> select_matches(const Buffer& buffer,
                                                           ConstArrayView<Selection> selections,
                                                           const Regex& regex,
                                                           int capture_idx = 0);

// The pieces of the selections between the matches (or their group
// `capture_idx`), in input order; pieces never overlap, so pieces of sorted,
// disjoint selections come sorted and disjoint. Throws as select_matches.
Vector<Selection, MemoryDomain::Selections> split_on_matches(const Buffer& buffer,
                                                             ConstArrayView<Selection> selections,
                                                             const Regex& regex,
                                                             int capture_idx = 0);

// ---- end of regex selection ----------------------------------------------------

} // namespace Jexmire
