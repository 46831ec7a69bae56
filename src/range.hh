// Range: a pair of positions of one type, begin included and end excluded
// unless the user of the range says otherwise. A plain value; depends on
// nothing.
#pragma once

namespace Jexmire
{

template <typename T>
struct Range
{
    T begin{};
    T end{};

    friend bool operator==(const Range&, const Range&) = default;

    bool empty() const { return begin == end; }
};

} // namespace Jexmire
