// Carrying coordinates and ranges across the changes a buffer recorded since a
// timestamp: a tracker that maps positions through a sorted run of changes in
// one pass, the run detectors, and the generic range updaters built on them.
// Depends on the buffer's change list only.
#pragma once

#include "buffer.hh"

#include <algorithm>

namespace Jexmire
{

// Maps positions across a forward-sorted run of changes taken in one by one.
// Text before `old_pos` has been passed; after it the old text is unchanged and
// displaced by the difference between `cur_pos` and `old_pos`.
struct ForwardChangesTracker
{
    BufferCoord cur_pos;
    BufferCoord old_pos;

    // The change must lie at or after `cur_pos`.
    void update(const Buffer::Change& change);
    // Takes in every change since `timestamp`, then sets it to the buffer's.
    void update(const Buffer& buffer, size_t& timestamp);

    BufferCoord get_old_coord(BufferCoord coord) const;
    // `coord` must be at or after `old_pos`.
    BufferCoord get_new_coord(BufferCoord coord) const;
    // Positions before `old_pos` (inside changed text) map to `cur_pos`.
    BufferCoord get_new_coord_tolerant(BufferCoord coord) const;

    // Whether `change` can move `old_coord`: an insertion at it pushes it
    // forward, an erasure starting at it leaves it.
    bool relevant(const Buffer::Change& change, BufferCoord old_coord) const;
};

// End of the longest forward- / backward-sorted run starting at `first`; at
// least `first` + 1 when the range is not empty.
const Buffer::Change* forward_sorted_until(const Buffer::Change* first, const Buffer::Change* last);
const Buffer::Change* backward_sorted_until(const Buffer::Change* first,
                                            const Buffer::Change* last);

inline BufferCoord& get_first(BufferRange& range)
{
    return range.begin;
}
inline BufferCoord& get_last(BufferRange& range)
{
    return range.end;
}

// Updates the first, then the last coordinate of `range` (the last only when
// not before {0, 0}) with the caller's step, which takes relevant changes in.
template <typename RangeType, typename AdvanceFunc>
void update_range(ForwardChangesTracker& changes_tracker, RangeType& range,
                  AdvanceFunc&& advance_while_relevant)
{
    auto update = [&](BufferCoord& coord)
    {
        advance_while_relevant(coord);
        coord = changes_tracker.get_new_coord_tolerant(coord);
    };
    // Both ends are picked before either moves: for a selection, which field
    // holds the last end can change once the first has moved.
    BufferCoord& first = get_first(range);
    BufferCoord& last = get_last(range);
    update(first);
    if (last >= BufferCoord{0, 0}) update(last);
}

// `ranges` sorted by first coordinate; `changes` forward-sorted, not empty.
template <typename RangeContainer>
void update_forward(ConstArrayView<Buffer::Change> changes, RangeContainer& ranges)
{
    ForwardChangesTracker changes_tracker;
    auto change_it = changes.begin();
    auto advance_while_relevant = [&](const BufferCoord& coord)
    {
        while (change_it != changes.end() and changes_tracker.relevant(*change_it, coord))
            changes_tracker.update(*change_it++);
    };

    // Ranges that end before the run stay as they are. An empty range (its
    // last end before {0, 0}) ends where it starts, so it is not skipped for
    // its last end alone.
    const BufferCoord first_begin = changes.front().begin;
    auto range_it = std::lower_bound(ranges.begin(), ranges.end(), first_begin,
                                     [](auto& range, const BufferCoord& coord) {
                                         return std::max(get_first(range), get_last(range)) < coord;
                                     });
    for (; range_it != ranges.end(); ++range_it)
        update_range(changes_tracker, *range_it, advance_while_relevant);
}

// `changes` backward-sorted: walked from its end, they come in text order.
template <typename RangeContainer>
void update_backward(ConstArrayView<Buffer::Change> changes, RangeContainer& ranges)
{
    ForwardChangesTracker changes_tracker;
    auto change_it = changes.end();
    auto advance_while_relevant = [&](const BufferCoord& coord)
    {
        while (change_it != changes.begin())
        {
            const Buffer::Change& change = *(change_it - 1);
            const Buffer::Change mapped{change.type, changes_tracker.get_new_coord(change.begin),
                                        changes_tracker.get_new_coord(change.end)};
            if (not changes_tracker.relevant(mapped, coord)) break;
            changes_tracker.update(mapped);
            --change_it;
        }
    };
    for (auto& range : ranges) update_range(changes_tracker, range, advance_while_relevant);
}

// Carries sorted ranges across every change since `timestamp`, run by run;
// the caller stores the new timestamp.
template <typename RangeContainer>
void update_ranges(const Buffer& buffer, size_t timestamp, RangeContainer&& ranges)
{
    if (timestamp >= buffer.timestamp()) return;
    const ConstArrayView<Buffer::Change> changes = buffer.changes_since(timestamp);
    for (const Buffer::Change* change = changes.begin(); change != changes.end();)
    {
        const Buffer::Change* forward_end = forward_sorted_until(change, changes.end());
        const Buffer::Change* backward_end = backward_sorted_until(change, changes.end());
        if (forward_end >= backward_end)
        {
            update_forward({change, forward_end}, ranges);
            change = forward_end;
        }
        else
        {
            update_backward({change, backward_end}, ranges);
            change = backward_end;
        }
    }
}

} // namespace Jexmire
