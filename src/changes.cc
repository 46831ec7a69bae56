// The change tracker and the run detectors; the range updaters themselves are
// templates in the header.
#include "changes.hh"

namespace Jexmire
{

void ForwardChangesTracker::update(const Buffer::Change& change)
{
    if (change.type == Buffer::Change::Insert)
    {
        // Has to come before `cur_pos` is set, because `get_old_coord` reads the displacement from
        // both fields. From no displacement, inserting 0:3 to 0:5 gives old 0:3 and current 0:5,
        // so old 0:7 maps to 0:9.
        old_pos = get_old_coord(change.begin);
        cur_pos = change.end;
    }
    else
    {
        // The erased text is passed in the old coordinates but leaves nothing in the new ones.
        // Erasing 0:2 to 0:6 gives old 0:6 and current 0:2, so old 0:8 maps to 0:4.
        old_pos = get_old_coord(change.end);
        cur_pos = change.begin;
    }
}

void ForwardChangesTracker::update(const Buffer& buffer, size_t& timestamp)
{
    for (const Buffer::Change& change : buffer.changes_since(timestamp)) update(change);
    timestamp = buffer.timestamp();
}

BufferCoord ForwardChangesTracker::get_old_coord(BufferCoord coord) const
{
    // The column shift applies only on the line where the last change ended; later lines move by
    // whole lines.
    const LineCount line_diff = cur_pos.line - old_pos.line;
    if (coord.line == cur_pos.line)
        return {coord.line - line_diff, coord.column - (cur_pos.column - old_pos.column)};
    return {coord.line - line_diff, coord.column};
}

BufferCoord ForwardChangesTracker::get_new_coord(BufferCoord coord) const
{
    const LineCount line_diff = cur_pos.line - old_pos.line;
    if (coord.line == old_pos.line)
        return {coord.line + line_diff, coord.column + (cur_pos.column - old_pos.column)};
    return {coord.line + line_diff, coord.column};
}

BufferCoord ForwardChangesTracker::get_new_coord_tolerant(BufferCoord coord) const
{
    return coord < old_pos ? cur_pos : get_new_coord(coord);
}

bool ForwardChangesTracker::relevant(const Buffer::Change& change, BufferCoord old_coord) const
{
    const BufferCoord new_coord = get_new_coord_tolerant(old_coord);
    return change.type == Buffer::Change::Insert ? new_coord >= change.begin
                                                 : new_coord > change.begin;
}

const Buffer::Change* forward_sorted_until(const Buffer::Change* first, const Buffer::Change* last)
{
    if (first == last) return first;
    for (const Buffer::Change* previous = first++; first != last; previous = first++)
    {
        // An insertion leaves its text behind, so the next change must start at or after its end;
        // an erasure leaves only its start. Touching is allowed: after an insertion ending at 0:5,
        // a change at 0:5 continues the run and one at 0:4 ends it.
        const BufferCoord left =
            previous->type == Buffer::Change::Insert ? previous->end : previous->begin;
        if (first->begin < left) break;
    }
    return first;
}

const Buffer::Change* backward_sorted_until(const Buffer::Change* first, const Buffer::Change* last)
{
    // Each change must end at or before the start of the previous one, so it can't have moved
    // under it.
    if (first == last) return first;
    for (const Buffer::Change* previous = first++; first != last; previous = first++)
        if (first->end > previous->begin) break;
    return first;
}

} // namespace Jexmire
