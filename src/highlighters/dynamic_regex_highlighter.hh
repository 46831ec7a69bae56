// The "dynregex" highlighter: a regex highlighter whose pattern comes from an
// expression of the command language evaluated at every redraw (or straight
// from a regex option). Depends on the regex highlighter and expansions.
#pragma once

#include "highlighters/regex_highlighter.hh"

namespace Jexmire
{

// "<expr> <capture>:<face>...". Throws "wrong parameter count", the error for
// a face parameter without ':', the face parser's and tokenizer's errors, and
// the option lookup's error when the expression names an undeclared option. Errors while
// drawing go to the *debug* buffer and draw nothing.
UniquePtr<Highlighter> create_dynamic_regex_highlighter(HighlighterParameters params,
                                                        Highlighter* parent);

} // namespace Jexmire
