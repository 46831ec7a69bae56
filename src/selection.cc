// Sorting, merging and updating selection lists, editing through them, and
// their text form. Every merge is one in-place pass over sorted neighbours.
#include "selection.hh"

#include "buffer_utils.hh"
#include "changes.hh"
#include "exception.hh"
#include "format.hh"
#include "string_utils.hh"

#include <algorithm>
#include <iterator>
#include <numeric>

namespace Jexmire
{

namespace
{

using Selections = SelectionList::Selections;

// Stretches `kept` over `next`, keeping its direction, targets and captures.
void join(Selection& kept, const Selection& next)
{
    // min() and max() refer to whichever end is lower or higher, so writing through them keeps the
    // direction: with anchor 1.8 and cursor 1.5, joining 1.3 to 1.10 gives cursor 1.3 and anchor
    // 1.10.
    const BufferCoord start = std::min(kept.min(), next.min());
    kept.min() = start;
    const BufferCoord end = std::max(kept.max(), next.max());
    kept.max() = end;
}

// Merges each selection for which `predicate(kept, read)` holds into the last
// kept one; `main` (when given) keeps designating the same selection.
template <typename Predicate>
void merge_selections(Selections& selections, size_t* main, Predicate predicate)
{
    // Besides saving work, this guards the erase below, which would start one past the end of an
    // empty list.
    if (selections.size() <= 1) return;
    size_t kept = 0;
    for (size_t read = 1; read < selections.size(); ++read)
    {
        // The predicate sees the kept selection as already stretched, so chains collapse: with an
        // overlap test, 1-5, 4-9 and 8-12 become 1-12.
        Selection& sel = selections[kept];
        Selection& next = selections[read];
        if (predicate(sel, next))
        {
            join(sel, next);
            // `main` counts positions in the compacted list, so a merge into an earlier position
            // takes one off. If the first two of three are merged, a main of 2 becomes 1, where
            // the third is then moved, and a main of 1 becomes 0, the stretched selection.
            if (main and kept < *main) --*main;
        }
        else if (++kept != read)
            selections[kept] = std::move(next);
    }
    selections.erase(selections.begin() + kept + 1, selections.end());
}

void fix_overflowing_selections(Selections& selections, const Buffer& buffer)
{
    clamp_selections(selections, buffer);
}

} // namespace

// Ranks by lower end, then by upper end. Direction plays no part, so two selections over the same
// text rank as equal whichever way they run.
bool compare_selections(const BasicSelection& lhs, const BasicSelection& rhs)
{
    const BufferCoord lhs_min = lhs.min(), rhs_min = rhs.min();
    return lhs_min == rhs_min ? lhs.max() < rhs.max() : lhs_min < rhs_min;
}

// Both ends belong to a selection, so sharing one character is enough: 1.1 to 1.5 overlaps 1.5 to
// 1.9 but not 1.6 to 1.9. The arguments may come in either order.
bool overlaps(const BasicSelection& lhs, const BasicSelection& rhs)
{
    return lhs.min() <= rhs.min() ? lhs.max() >= rhs.min() : lhs.min() <= rhs.max();
}

// Expects sorted selections, where checking neighbours is enough: one that reaches a later
// selection also reaches the next, which starts no later.
bool any_overlaps(ConstArrayView<Selection> selections)
{
    // Written with i + 1 because size() - 1 would wrap around for an empty list.
    for (size_t i = 0; i + 1 < selections.size(); ++i)
        if (overlaps(selections[i], selections[i + 1])) return true;
    return false;
}

void sort_selections(Selections& selections, size_t& main)
{
    if (selections.size() == 1) return;
    if (selections.empty())
    {
        main = 0;
        return;
    }
    // Most lists come back in order from the command that made them.
    if (std::is_sorted(selections.begin(), selections.end(), compare_selections)) return;
    // Sorting indices instead of selections lets main be found again: lower ends 7, 2, 5 give the
    // order 1, 2, 0, so a main of 0 becomes 2.
    Vector<size_t> order(selections.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t lhs, size_t rhs)
                     { return compare_selections(selections[lhs], selections[rhs]); });
    Selections sorted;
    sorted.reserve(selections.size());
    size_t new_main = 0;
    for (size_t i = 0; i < order.size(); ++i)
    {
        if (order[i] == main) new_main = i;
        // Selections may be moved out only now that the sort has finished comparing them; each
        // index occurs once, so none is moved twice.
        sorted.push_back(std::move(selections[order[i]]));
    }
    selections = std::move(sorted);
    main = new_main;
}

// Needs a sorted list, as only neighbours are compared. If the main selection is absorbed by an
// earlier one, main then designates that one.
void merge_overlapping_selections(Selections& selections, size_t& main)
{
    merge_selections(selections, &main,
                     [](const Selection& lhs, const Selection& rhs) { return overlaps(lhs, rhs); });
}

void update_selections(Selections& selections, size_t& main, const Buffer& buffer, size_t timestamp,
                       bool merge)
{
    // With no change to follow, the list is left as it was, neither clamped nor merged;
    // selection_list_from_strings therefore does both itself in that case.
    if (timestamp == buffer.timestamp()) return;
    update_ranges(buffer, timestamp, selections);
    clamp_selections(selections, buffer);
    // Erased text and clamping can bring neighbours onto the same characters, so merging has to
    // come last.
    if (merge) merge_overlapping_selections(selections, main);
}

// Each end is clamped on its own, so neighbours can come to overlap; merging them is left to the
// caller.
void clamp_selections(Selections& selections, const Buffer& buffer)
{
    for (Selection& sel : selections)
    {
        sel.anchor() = buffer.clamp(sel.anchor());
        sel.cursor() = buffer.clamp(sel.cursor());
    }
}

BufferRange insert(Buffer& buffer, Selection& sel, BufferCoord pos, StringView content)
{
    const BufferRange range = buffer.insert(pos, content);
    auto follow = [&](BufferCoord& coord)
    {
        if (coord < range.begin) return;
        // The column is settled before the line changes, because only ends on the line of the
        // insertion shift sideways.
        if (coord.line == range.begin.line) coord.column += range.end.column - range.begin.column;
        coord.line += range.end.line - range.begin.line;
    };
    follow(sel.anchor());
    follow(sel.cursor());
    sel.anchor() = buffer.clamp(sel.anchor());
    sel.cursor() = buffer.clamp(sel.cursor());
    return range;
}

BufferRange replace(Buffer& buffer, Selection& sel, StringView content)
{
    // These references keep naming the same two ends while both are overwritten; calling min() and
    // max() again after the first write could return them swapped.
    BufferCoord& start = sel.min();
    BufferCoord& end = sel.max();
    // A selection includes its last character while the buffer takes an end just past it, hence
    // char_next here and char_prev below. Replacing 2.3 to 2.5 with "abcd" gives the range 2.3 to
    // 2.7, so the selection ends at 2.6.
    const BufferRange range = buffer.replace(start, buffer.char_next(end), content);
    start = range.begin;
    // Empty content gives an empty range without a last character, so both ends then settle where
    // the old text began.
    end = range.end > range.begin ? buffer.char_prev(range.end) : range.begin;
    return range;
}

namespace
{

// The ranges changed so far, split where the current run of changes starts:
// `before` in buffer coordinates, `after` from the far end inwards (the first
// range last) with lines counted from `line_shift`. Runs usually follow one
// another through the text, so moving the split costs what the runs touch,
// and shifting every range past a run is one addition.
struct ChangedRanges
{
    Selections before;
    Selections after;
    LineCount line_shift = 0;

    static void shift_lines(Selection& range, LineCount shift)
    {
        range.anchor().line += shift;
        range.cursor().line += shift;
    }

    BufferCoord first_after_min() const { return shifted(after.back().min()); }
    BufferCoord shifted(BufferCoord coord) const { return {coord.line + line_shift, coord.column}; }

    Selection take_after()
    {
        Selection range = std::move(after.back());
        after.pop_back();
        shift_lines(range, line_shift);
        return range;
    }

    // Splits the ranges into those ending before `coord` and the others.
    void split_at(BufferCoord coord)
    {
        // At most one of the two loops moves anything: once this one has moved a range, the back
        // of `after` ends at or past `coord`. Both rely on the ranges being sorted and disjoint.
        while (not before.empty() and before.back().max() >= coord)
        {
            shift_lines(before.back(), -line_shift);
            after.push_back(std::move(before.back()));
            before.pop_back();
        }
        while (not after.empty() and shifted(after.back().max()) < coord)
            before.push_back(take_after());
    }

    // Appends after `before`, joining overlapping neighbours.
    void push_before(Selection range)
    {
        // Ranges have to arrive in sorted order, since only the last of `before` is looked at.
        if (not before.empty() and overlaps(before.back(), range))
            join(before.back(), range);
        else
            before.push_back(std::move(range));
    }

    // Joins the first ranges of `after` that the last of `before` reaches.
    void join_after()
    {
        // A long range can swallow several, so the test is repeated with the stretched end.
        while (not before.empty() and not after.empty() and
               before.back().max() >= first_after_min())
            join(before.back(), take_after());
    }

    Selections take_all()
    {
        while (not after.empty()) before.push_back(take_after());
        // A plain return would copy a data member, so the move is spelled out.
        return std::move(before);
    }
};

} // namespace

// Walks the changes in runs that go steadily forward or backward through the text, carries the
// ranges found so far across each run, then adds the run's own. Until the last loop a range ends
// just past its changed text; only there is it turned into a selection that includes its end.
Selections compute_modified_ranges(const Buffer& buffer, size_t timestamp)
{
    if (timestamp >= buffer.timestamp()) return {};

    auto merge_overlaps = [](Selections& ranges)
    {
        merge_selections(ranges, nullptr,
                         [](const Selection& lhs, const Selection& rhs)
                         { return overlaps(lhs, rhs); });
    };
    auto range_of = [](const Buffer::Change& change)
    {
        // Erased text has no extent left, so an erasure is recorded as an empty range at the place
        // where it happened.
        return Selection{change.begin,
                         change.type == Buffer::Change::Insert ? change.end : change.begin};
    };

    ChangedRanges changed;
    Selections touched, added;
    const ConstArrayView<Buffer::Change> changes = buffer.changes_since(timestamp);
    for (const Buffer::Change* change = changes.begin(); change != changes.end();)
    {
        const Buffer::Change* forward_end = forward_sorted_until(change, changes.end());
        const Buffer::Change* backward_end = backward_sorted_until(change, changes.end());
        // The longer run covers more changes in one pass; a tie, as with a single change, counts
        // as forward.
        const bool forward = forward_end >= backward_end;
        const ConstArrayView<Buffer::Change> run{change, forward ? forward_end : backward_end};

        // Ranges ending before the run's first change in the text stay as
        // they are.
        changed.split_at(forward ? run.front().begin : run.back().begin);

        // The new ranges in coordinates after the run, and the tracker across
        // the whole run.
        added.clear();
        ForwardChangesTracker tracker;
        if (forward)
            for (const Buffer::Change& run_change : run)
            {
                // Later changes of a forward run lie further on in the text and leave these
                // coordinates valid, so no mapping is needed.
                added.push_back(range_of(run_change));
                tracker.update(run_change);
            }
        else
            for (auto it = run.end(); it != run.begin();)
            {
                // Read from last to first, a backward run comes out in text order, but each change
                // must be moved by those made after it. Three bytes inserted at 1.8, then two at
                // 1.2, give 1.2 to 1.4 and 1.10 to 1.13.
                const Buffer::Change& run_change = *--it;
                const Buffer::Change mapped{run_change.type,
                                            tracker.get_new_coord(run_change.begin),
                                            tracker.get_new_coord(run_change.end)};
                added.push_back(range_of(mapped));
                tracker.update(mapped);
            }

        // Ranges starting on a line after the last one the run changed only
        // move by the lines it added or removed; the others go through it.
        touched.clear();
        while (not changed.after.empty() and
               changed.first_after_min().line <= tracker.old_pos.line)
            touched.push_back(changed.take_after());
        if (not touched.empty())
        {
            if (forward)
                update_forward(run, touched);
            else
                update_backward(run, touched);
            // Going through the run can make separate ranges meet, for instance when the text
            // between them was erased.
            merge_overlaps(touched);
        }
        changed.line_shift += tracker.cur_pos.line - tracker.old_pos.line;

        const size_t old_size = touched.size();
        std::move(added.begin(), added.end(), std::back_inserter(touched));
        // Both parts are already sorted, so merging them at the seam gives push_before the order
        // it relies on. The iterators are taken after the insertion, which may have moved the
        // storage.
        std::inplace_merge(touched.begin(), touched.begin() + old_size, touched.end(),
                           compare_selections);
        for (Selection& range : touched) changed.push_before(std::move(range));
        changed.join_after();
        change = run.end();
    }

    Selections ranges = changed.take_all();
    // Limiting the ranges to the end of the buffer first lets the merge below recognise that
    // position with a plain comparison.
    const BufferCoord end = buffer.end_coord();
    for (Selection& range : ranges)
    {
        range.anchor() = std::min(range.anchor(), end);
        range.cursor() = std::min<BufferCoord>(range.cursor(), end);
    }
    // A range that reaches the end has no next character to ask for, hence the first test. The
    // second also joins ranges one character apart: in single-byte text, 1.0 to 1.3 and 1.4 to 1.6
    // become 1.0 to 1.6.
    merge_selections(ranges, nullptr,
                     [&](const Selection& lhs, const Selection& rhs)
                     { return lhs.max() == end or rhs.min() <= buffer.char_next(lhs.max()); });

    for (Selection& range : ranges)
    {
        if (range.anchor() >= end) range.anchor() = buffer.back_coord();
        if (range.cursor() >= end) range.cursor() = buffer.back_coord();
        // Steps back from just past the changed text onto its last character: an insertion from
        // 1.0 to 1.3 is reported as 1.0 to 1.2. A lone erasure has equal ends and stays on the
        // character now at that place.
        if (range.anchor() != range.cursor()) range.cursor() = buffer.char_prev(range.cursor());
    }
    return ranges;
}

SelectionList::SelectionList(Buffer& buffer, Selection selection, size_t timestamp)
    : m_selections{std::move(selection)}, m_buffer{&buffer}, m_timestamp{timestamp}
{
}

SelectionList::SelectionList(Buffer& buffer, Selection selection)
    : SelectionList(buffer, std::move(selection), buffer.timestamp())
{
}

// The last selection becomes main. Members are initialised in the order of their declaration, so
// m_main must be declared before m_selections to read the size before the list is moved away.
SelectionList::SelectionList(Buffer& buffer, Selections selections, size_t timestamp)
    : m_main{selections.empty() ? 0 : selections.size() - 1},
      m_selections{std::move(selections)}, m_buffer{&buffer}, m_timestamp{timestamp}
{
}

SelectionList::SelectionList(Buffer& buffer, Selections selections)
    : SelectionList(buffer, std::move(selections), buffer.timestamp())
{
}

void SelectionList::push_back(const Selection& sel)
{
    m_selections.push_back(sel);
    // The newcomer becomes main and goes to the end without sorting, so callers must restore the
    // order before using a merge that compares neighbours.
    m_main = m_selections.size() - 1;
}

void SelectionList::push_back(Selection&& sel)
{
    m_selections.push_back(std::move(sel));
    m_main = m_selections.size() - 1;
}

void SelectionList::set(Selections list, size_t main)
{
    m_selections = std::move(list);
    m_main = main;
    // The new list is taken to be in coordinates of the buffer as it is now. Sorting then keeps
    // main on the same selection, but overlaps are left in place.
    m_timestamp = m_buffer->timestamp();
    sort();
}

SelectionList& SelectionList::operator=(Selections list)
{
    // The size is read before the list is moved into set().
    const size_t main = list.empty() ? 0 : list.size() - 1;
    set(std::move(list), main);
    return *this;
}

void SelectionList::sort()
{
    sort_selections(m_selections, m_main);
}

void SelectionList::merge_overlapping()
{
    merge_overlapping_selections(m_selections, m_main);
}

// Adjacent selections are joined as well as overlapping ones: 1.0 to 1.2 and 1.3 to 1.5 become
// one, while a start at 1.4 stays apart. Needs a sorted list.
void SelectionList::merge_consecutive()
{
    const Buffer& buffer = *m_buffer;
    merge_selections(m_selections, &m_main,
                     [&](const Selection& lhs, const Selection& rhs)
                     { return rhs.min() <= buffer.char_next(lhs.max()); });
}

void SelectionList::sort_and_merge_overlapping()
{
    sort();
    merge_overlapping();
}

void SelectionList::remove(size_t index)
{
    m_selections.erase(m_selections.begin() + index);
    // With four selections and main 3, removing index 1 or index 3 gives main 2. Removing main
    // itself when it is not the last leaves the number alone, so the selection that followed it
    // becomes main.
    if (index < m_main or m_main == m_selections.size()) --m_main;
}

void SelectionList::remove_from(size_t index)
{
    m_selections.erase(m_selections.begin() + index, m_selections.end());
    // If main was cut off, the last survivor takes over, so `index` must be above 0 for main to
    // have a selection to designate.
    if (m_main >= index) m_main = m_selections.size() - 1;
}

void SelectionList::update(bool merge)
{
    update_selections(m_selections, m_main, *m_buffer, m_timestamp, merge);
    m_timestamp = m_buffer->timestamp();
}

// Calls func on each selection in list order while func edits the buffer, bringing each one up to
// date with the edits of earlier calls just before its turn. func itself must keep the selection
// it is given right.
void SelectionList::for_each(FunctionRef<void(size_t index, Selection& sel)> func, bool may_append)
{
    update();
    Buffer& buffer = *m_buffer;

    if (may_append and any_overlaps({m_selections.data(), m_selections.size()}))
    {
        // Overlapping selections cannot share one tracker: each is carried on
        // its own from the timestamp it was last right at. A selection the
        // calls append is taken as right when the call that appended it ends.
        Vector<size_t> stamps(m_selections.size(), m_timestamp);
        auto bring_up_to_date = [&](size_t index)
        {
            update_ranges(buffer, stamps[index], ArrayView<Selection>{m_selections[index]});
            stamps[index] = buffer.timestamp();
        };
        for (size_t index = 0; index < m_selections.size(); ++index)
        {
            bring_up_to_date(index);
            func(index, m_selections[index]);
            // The call has kept its own selection current, so running its changes over that
            // selection again would shift it twice.
            stamps[index] = buffer.timestamp();
            stamps.resize(m_selections.size(), buffer.timestamp());
        }
        // Selections handled early have not yet seen the changes made by later calls; this second
        // round catches them up.
        for (size_t index = 0; index < m_selections.size(); ++index) bring_up_to_date(index);
        m_timestamp = buffer.timestamp();
    }
    else
    {
        ForwardChangesTracker tracker;
        for (size_t index = 0; index < m_selections.size(); ++index)
        {
            Selection& sel = m_selections[index];
            sel.anchor() = tracker.get_new_coord_tolerant(sel.anchor());
            sel.cursor() = tracker.get_new_coord_tolerant(sel.cursor());
            // A selection inside text an earlier call replaced lands just
            // after it, which can be past its line or past the last
            // character when that text ended a line or the buffer. The call
            // gets it clamped, as the list is at the end.
            if (not buffer.is_valid(sel.anchor()) or not buffer.is_valid(sel.cursor()))
            {
                sel.anchor() = buffer.clamp(sel.anchor());
                sel.cursor() = buffer.clamp(sel.cursor());
            }
            // `sel` is not used after this call, since appending to the list may move its storage.
            func(index, sel);
            tracker.update(buffer, m_timestamp);
        }
    }
    fix_overflowing_selections(m_selections, buffer);
}

void SelectionList::replace(ConstArrayView<String> strings)
{
    if (strings.empty()) return;
    Buffer& buffer = *m_buffer;
    // The last string serves all selections beyond the list: three selections with two strings get
    // strings 0, 1 and 1. Surplus strings are ignored. The qualified name is needed because this
    // member hides the free function.
    for_each([&](size_t index, Selection& sel)
             { Jexmire::replace(buffer, sel, strings[std::min(index, strings.size() - 1)]); },
             false);
}

void SelectionList::erase()
{
    update();
    // Overlaps must go first: otherwise a selection could have an end inside text that an earlier
    // step had already erased.
    merge_overlapping();
    Buffer& buffer = *m_buffer;
    ForwardChangesTracker tracker;
    for (Selection& sel : m_selections)
    {
        sel.anchor() = tracker.get_new_coord(sel.anchor());
        sel.cursor() = tracker.get_new_coord(sel.cursor());
        // Each selection collapses to where its text was. Erasing 1.0 to 1.2 moves a second
        // selection from 1.5 to 1.6 back to 1.2 to 1.3, and erasing that leaves it at 1.2.
        const BufferCoord pos = buffer.erase(sel.min(), buffer.char_next(sel.max()));
        sel.set(pos);
        tracker.update(buffer, m_timestamp);
    }
    fix_overflowing_selections(m_selections, buffer);
}

// The main index and the timestamp do not count, so lists that differ only in those compare equal.
bool operator==(const SelectionList& lhs, const SelectionList& rhs)
{
    return lhs.m_buffer == rhs.m_buffer and lhs.m_selections == rhs.m_selections;
}

// --- text form -----------------------------------------------------------

namespace
{

int column_number(ColumnType column_type, const Buffer& buffer, BufferCoord coord,
                  ColumnCount tabstop)
{
    switch (column_type)
    {
    case ColumnType::Byte:
        return (int)coord.column + 1;
    case ColumnType::Codepoint:
    {
        // Counts the bytes before the coordinate that start a code point; UTF-8 continuation bytes
        // have 10 as their top bits. In "aéb" the b is at byte 3, with two starts before it, so
        // its column is 3.
        const StringView line = buffer[coord.line];
        int count = 0;
        for (ByteCount i = 0; i < coord.column; ++i)
            if ((line[i] & 0xC0) != 0x80) ++count;
        return count + 1;
    }
    case ColumnType::DisplayColumn:
        return (int)get_column(buffer, tabstop, coord) + 1;
    }
    return 0;
}

// Turns one-based text into a zero-based coordinate. Code point and display columns are looked up
// in the current text and must exist there.
BufferCoord read_coord(ColumnType column_type, const Buffer& buffer, StringView line_text,
                       StringView column_text, ColumnCount tabstop)
{
    const int column = str_to_int(column_text);
    const int line = str_to_int(line_text);
    auto not_found = [&]
    { return runtime_error(format("coordinate {}.{} does not exist in buffer", line, column)); };
    if (line < 1 or column < 1) throw not_found();

    const LineCount buffer_line = line - 1;
    switch (column_type)
    {
    case ColumnType::Byte:
        // Not checked against the buffer, because byte coordinates may describe an older state of
        // it; selection_list_from_strings clamps them later.
        return {buffer_line, column - 1};
    case ColumnType::Codepoint:
    {
        if (buffer_line >= buffer.line_count()) throw not_found();
        const StringView content = buffer[buffer_line];
        // `index` advances only on bytes that start a code point, as the first test
        // short-circuits. Column 3 of "aéb" passes a and é, skips the second byte of é and stops
        // at byte 3.
        int index = 0;
        for (ByteCount i = 0; i < content.length(); ++i)
            if ((content[i] & 0xC0) != 0x80 and index++ == column - 1) return {buffer_line, i};
        throw not_found();
    }
    case ColumnType::DisplayColumn:
        if (buffer_line >= buffer.line_count() or
            column - 1 >= (int)column_length(buffer, tabstop, buffer_line))
            throw not_found();
        return {buffer_line, get_byte_to_column(buffer, tabstop, {buffer_line, column - 1})};
    }
    throw not_found();
}

} // namespace

String selection_to_string(ColumnType column_type, const Buffer& buffer, const Selection& sel,
                           ColumnCount tabstop)
{
    const BufferCoord anchor = sel.anchor(), cursor = sel.cursor();
    // The anchor is written first even when it is the higher end, so the direction survives a
    // round trip.
    return format("{}.{},{}.{}", (int)anchor.line + 1,
                  column_number(column_type, buffer, anchor, tabstop), (int)cursor.line + 1,
                  column_number(column_type, buffer, cursor, tabstop));
}

String selection_list_to_string(ColumnType column_type, const SelectionList& selections,
                                ColumnCount tabstop)
{
    const Buffer& buffer = selections.buffer();
    const size_t main = selections.main_index();
    String res;
    for (size_t i = 0; i < selections.size(); ++i)
    {
        if (i != 0) res += " ";
        // Output starts at main and wraps around: with main 1 of three, the order is 1, 2, 0, so
        // the first entry is the main selection.
        res += selection_to_string(column_type, buffer, selections[(main + i) % selections.size()],
                                   tabstop);
    }
    return res;
}

Selection selection_from_string(ColumnType column_type, const Buffer& buffer, StringView desc,
                                ColumnCount tabstop)
{
    auto comma = std::find(desc.begin(), desc.end(), ',');
    // The search stops at the comma, so reaching it means the anchor has no dot, even if the
    // cursor has one.
    auto anchor_dot = std::find(desc.begin(), comma, '.');
    auto cursor_dot = comma == desc.end() ? desc.end() : std::find(comma + 1, desc.end(), '.');
    if (comma == desc.end() or anchor_dot == comma or cursor_dot == desc.end())
        throw runtime_error(
            format("'{}' does not follow <line>.<column>,<line>.<column> format", desc));

    const BufferCoord anchor = read_coord(column_type, buffer, {desc.begin(), anchor_dot},
                                          {anchor_dot + 1, comma}, tabstop);
    const BufferCoord cursor = read_coord(column_type, buffer, {comma + 1, cursor_dot},
                                          {cursor_dot + 1, desc.end()}, tabstop);
    return Selection{anchor, cursor};
}

SelectionList selection_list_from_strings(Buffer& buffer, ColumnType column_type,
                                          ConstArrayView<String> descs, size_t timestamp,
                                          size_t main, ColumnCount tabstop)
{
    const size_t now = buffer.timestamp();
    // Byte coordinates from an earlier timestamp can be carried forward through the changes since.
    // The other column types are converted using the text of the lines, which is available only as
    // it is now, so their timestamp must match exactly.
    if ((column_type == ColumnType::Byte and timestamp > now) or
        (column_type != ColumnType::Byte and timestamp != now))
        throw runtime_error(format("invalid timestamp '{}'", timestamp));

    Selections selections;
    selections.reserve(descs.size());
    for (const String& desc : descs)
        selections.push_back(selection_from_string(column_type, buffer, desc, tabstop));

    if (selections.empty()) throw runtime_error("empty selection description");
    // Checked before sorting, which finds main again by its index and would turn an index out of
    // range into 0.
    if (main >= selections.size()) throw runtime_error("invalid main selection index");

    // Descriptions may come in any order, while merging compares neighbours only, so sorting goes
    // first; it also carries main along.
    sort_selections(selections, main);
    merge_overlapping_selections(selections, main);
    if (timestamp < now)
        update_selections(selections, main, buffer, timestamp);
    else
    {
        // Clamping can bring selections described past the text together.
        clamp_selections(selections, buffer);
        merge_overlapping_selections(selections, main);
    }

    SelectionList res{buffer, std::move(selections), now};
    // The constructor made the last selection main, so the index tracked through sorting and
    // merging has to be put back.
    res.set_main_index(main);
    return res;
}

} // namespace Jexmire
