// Checks of the built-in options that refuse some values (tab stop, indent
// width, scroll offset, timeouts, extra word characters, matching pairs).
// Each throws runtime_error with its own message and accepts everything else.
#pragma once

#include "coord.hh"
#include "unicode.hh"
#include "vector.hh"

namespace Jexmire
{

// From 1 to max_tabstop.
constexpr int max_tabstop = 1024;
void check_tabstop(const int& value);
void check_indentwidth(const int& value);
void check_scrolloff(const DisplayCoord& offset);
// Milliseconds; below 50 is refused.
void check_timeout(const int& value);
void check_extra_word_chars(const Vector<Codepoint, MemoryDomain::Options>& chars);
// An even number of punctuation characters.
void check_matching_pairs(const Vector<Codepoint, MemoryDomain::Options>& pairs);

} // namespace Jexmire
