// Selectors: functions that compute new selections from the buffer text and
// the current selections, leaving both unchanged. Depends on the buffer,
// selections and the regex engine.
#pragma once

#include "regex.hh"
#include "selection.hh"

namespace Jexmire
{

class Context;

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
