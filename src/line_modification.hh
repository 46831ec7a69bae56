// Line-level view of buffer changes: the changes since a timestamp condensed
// into sorted line edits, and a set of line ranges kept in step with them.
// Used by the per-line observers of a buffer. Depends on the buffer only.
#pragma once

#include "buffer.hh"
#include "function.hh"

namespace Jexmire
{

// `num_removed` lines of the old text from `old_line` were replaced by
// `num_added` lines of the current text from `new_line`.
struct LineModification
{
    LineCount old_line;
    LineCount new_line;
    LineCount num_removed;
    LineCount num_added;

    // The line shift that applies after this entry.
    LineCount diff() const { return new_line - old_line + num_added - num_removed; }

    friend bool operator==(const LineModification&, const LineModification&) = default;
};

// Sorted by line; entries neither overlap nor touch. A line changed in part
// counts as one removed and one added.
Vector<LineModification> compute_line_modifications(const Buffer& buffer, size_t timestamp);

using LineRange = Range<LineCount>;

// Half-open line ranges, sorted and disjoint.
struct LineRangeSet : private Vector<LineRange, MemoryDomain::Highlight>
{
    using Base = Vector<LineRange, MemoryDomain::Highlight>;

    ConstArrayView<LineRange> view() const { return {data(), data() + size()}; }

    void reset(LineRange range) { Base::operator=({range}); }

    // Moves the ranges through `modifs` (as from compute_line_modifications):
    // added lines never join a range, removed lines leave it; empty ranges go.
    void update(ConstArrayView<LineModification> modifs);

    // Adds `range`, merging with ranges it touches; `on_new_range` receives the
    // parts not covered before, in order, and must not modify the set.
    void add_range(LineRange range, FunctionRef<void(LineRange)> on_new_range);

    void remove_range(LineRange range);
};

} // namespace Jexmire
