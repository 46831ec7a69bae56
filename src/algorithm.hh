// Small algorithms over values and iterators shared across the editor: clamp,
// skip_while and skip_while_reverse. Depends on nothing.
#pragma once

namespace Jexmire
{

template <typename T>
const T& clamp(const T& val, const T& min, const T& max)
{
    return (val < min ? min : (val > max ? max : val));
}

// Advances `it` while it is not `end` and `cond` holds; returns whether it
// stopped before `end`.
template <typename Iterator, typename EndIterator, typename T>
bool skip_while(Iterator& it, const EndIterator& end, T cond)
{
    while (it != end and cond(*it)) ++it;
    return it != end;
}

// Moves `it` back while it is not `begin` and `cond` holds; returns `cond` of
// the element where it stopped, so true when it stopped at `begin` on an
// element that still satisfies it.
template <typename Iterator, typename BeginIterator, typename T>
bool skip_while_reverse(Iterator& it, const BeginIterator& begin, T cond)
{
    while (it != begin and cond(*it)) --it;
    return cond(*it);
}

} // namespace Jexmire
