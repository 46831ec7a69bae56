// Selectors: stateless functions computing a new selection from one selection
// of a context, by words and by lines. They only read the context's buffer and
// options; nothing found is an empty result, never an error of their own.
// Depends on contexts, selections and the character classes.
#pragma once

#include "context.hh"
#include "optional.hh"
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

} // namespace Jexmire
