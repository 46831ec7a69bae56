// Normal-mode commands: the key table and the commands bound in it, with the
// routines they share. Depends on contexts, selections, selectors and the
// input handler.
#pragma once

#include "array_view.hh"
#include "buffer.hh"
#include "selection.hh"

namespace Jexmire
{

// ---- Text rewriting --------------------------------------------------------------

// Rewrites the text the buffer holds from `pos` on, which must be the
// concatenation of `lines_before` (each one line with its '\n', the last
// maybe without), into `after`, touching only the lines that differ. Only
// that text changes, except that a buffer left without a final end of line
// gets one. Returns the range the new text covers.
BufferRange apply_diff(Buffer& buffer, BufferCoord pos, ConstArrayView<StringView> lines_before,
                       StringView after);

// ---- end of text rewriting ---------------------------------------------------------

} // namespace Jexmire
