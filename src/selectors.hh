// Selectors: stateless functions computing new selections from the
// selections of a context, by words, by lines and by regex. They only read the context's buffer and
// options; nothing found is an empty result, never an error of their own.
// Depends on contexts, selections and the character classes.
#pragma once

#include "context.hh"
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
// `capture_idx`), in input order. Throws as select_matches.
Vector<Selection, MemoryDomain::Selections> split_on_matches(const Buffer& buffer,
                                                             ConstArrayView<Selection> selections,
                                                             const Regex& regex,
                                                             int capture_idx = 0);

// ---- end of regex selection ----------------------------------------------------

} // namespace Jexmire
