// Checks of the built-in options.

#include "option_validators.hh"

#include "exception.hh"
#include "format.hh"

#include <algorithm>

namespace Jexmire
{

void check_tabstop(const int& value)
{
    if (value < 1) throw runtime_error("tabstop should be strictly positive");
    // Wider tabs would only fill the screen with blanks, and their columns
    // would soon pass what a column number can hold.
    if (value > max_tabstop) throw runtime_error(format("tabstop should be at most {}", max_tabstop));
}

void check_indentwidth(const int& value)
{
    if (value < 0) throw runtime_error("indentwidth should be positive or zero");
}

void check_scrolloff(const DisplayCoord& offset)
{
    if (offset.line < 0 or offset.column < 0)
        throw runtime_error("scroll offset must be positive or zero");
}

void check_timeout(const int& value)
{
    if (value < 50) throw runtime_error("the minimum acceptable timeout is 50 milliseconds");
}

void check_extra_word_chars(const Vector<Codepoint, MemoryDomain::Options>& chars)
{
    if (std::any_of(chars.begin(), chars.end(), is_blank))
        throw runtime_error("blanks are not accepted for extra completion characters");
}

void check_matching_pairs(const Vector<Codepoint, MemoryDomain::Options>& pairs)
{
    if (pairs.size() % 2 != 0)
        throw runtime_error("matching pairs should have a pair number of element");
    // The underscore is a word character here, whatever extra_word_chars says.
    static constexpr Codepoint underscore[] = {'_'};
    if (std::any_of(pairs.begin(), pairs.end(),
                    [](Codepoint c) { return not is_punctuation(c, underscore); }))
        throw runtime_error("matching pairs can only be punctuation");
}

} // namespace Jexmire
