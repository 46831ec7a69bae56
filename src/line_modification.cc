// Condensing changes into line edits, and the line range set. Entries are kept
// sorted by binary search so that long edit sessions stay cheap.
#include "line_modification.hh"

#include <algorithm>

namespace Jexmire
{

// Condenses a buffer's changes into line edits and carries sets of line ranges across them.
// compute_line_modifications replays the changes in order, each placed in the text as it stood at
// that moment, and merges them into a list of entries. LineRangeSet::update takes such a list and
// moves, shrinks or splits the stored ranges, while add_range and remove_range edit the set
// directly. update and add_range find their place by binary search and so depend on sorted input.
Vector<LineModification> compute_line_modifications(const Buffer& buffer, size_t timestamp)
{
    Vector<LineModification> res;
    if (timestamp >= buffer.timestamp()) return res;

    // The entries are split where the current change is: `res` holds those
    // up to its line, `after` the others, the nearest last, with their
    // `new_line` counted from `shift`. Changes usually follow one another
    // through the text, forwards or backwards, so moving the split costs the
    // entries a run passes, and shifting every entry after a change is one
    // addition.
    Vector<LineModification> after;
    LineCount shift = 0;
    auto first_after = [&] { return after.back().new_line + shift; };
    auto take_after = [&]
    {
        LineModification entry = after.back();
        after.pop_back();
        entry.new_line += shift;
        return entry;
    };

    for (const Buffer::Change& change : buffer.changes_since(timestamp))
    {
        const bool insert = change.type == Buffer::Change::Insert;
        const LineCount lines = change.end.line - change.begin.line;
        const LineCount partial = change.begin.column != 0 or change.end.column != 0 ? 1 : 0;
        LineModification modif{change.begin.line, change.begin.line, (insert ? 0 : lines) + partial,
                               (insert ? lines : 0) + partial};

        // Brings the split to this change's line. Subtracting shift here and adding it back in
        // take_after lets a waiting entry follow later changes without being touched.
        while (not res.empty() and res.back().new_line > modif.new_line)
        {
            LineModification entry = res.back();
            res.pop_back();
            entry.new_line -= shift;
            after.push_back(entry);
        }
        while (not after.empty() and first_after() <= modif.new_line) res.push_back(take_after());

        if (not res.empty() and res.back().new_line + res.back().num_added >= modif.new_line)
        {
            LineModification& prev = res.back();
            const LineCount overlap = std::min({prev.new_line + prev.num_added - modif.new_line,
                                                prev.num_added, modif.num_removed});
            prev.num_removed += modif.num_removed - overlap;
            prev.num_added += modif.num_added - overlap;
        }
        else
        {
            if (not res.empty()) modif.old_line = modif.new_line - res.back().diff();
            res.push_back(modif);
        }

        if (insert)
        {
            shift += lines;
            continue;
        }

        LineModification& current = res.back();
        // The first line past the removed text, counted before the removal. Entries starting up to
        // here are swallowed, so shift may be lowered only after the loop.
        const LineCount limit = change.begin.line + modif.num_removed;
        while (not after.empty() and first_after() <= limit)
        {
            const LineModification absorbed = take_after();
            const LineCount overlap = std::min(limit - absorbed.new_line, absorbed.num_added);
            current.num_removed += absorbed.num_removed - overlap;
            current.num_added += absorbed.num_added - overlap;
        }
        shift -= lines;
    }
    while (not after.empty()) res.push_back(take_after());
    return res;
}

void LineRangeSet::update(ConstArrayView<LineModification> modifs)
{
    if (modifs.empty() or empty()) return;

    for (size_t i = 0; i < size(); ++i)
    {
        LineRange range = (*this)[i];
        // Picks the entries that overlap or touch the range in old line numbers: from the first
        // that does not end before it, up to the first that starts after it.
        auto first =
            std::partition_point(modifs.begin(), modifs.end(),
                                 [&](const LineModification& modif)
                                 { return modif.old_line + modif.num_removed < range.begin; });
        auto last = std::partition_point(modifs.begin(), modifs.end(),
                                         [&](const LineModification& modif)
                                         { return modif.old_line <= range.end; });
        if (first == modifs.end())
        {
            // Every entry lies before this range, so it just moves by their total shift.
            const LineCount shift = modifs.back().diff();
            (*this)[i] = {range.begin + shift, range.end + shift};
            continue;
        }

        // The net shift of the entries before the first one. With it applied, the range and each
        // entry's new_line use the same numbering as the loop goes on.
        const LineCount shift = first->new_line - first->old_line;
        range = {range.begin + shift, range.end + shift};
        for (auto modif = first; modif < last; ++modif)
        {
            if (modif->num_removed > 0)
            {
                // Lines removed ahead of the range pull its start back, but not past the edit.
                // Four lines removed at 3 turn {5, 10} into {3, 6}.
                if (range.begin > modif->new_line)
                    range.begin = std::max(range.begin - modif->num_removed, modif->new_line);
                range.end =
                    std::max({range.end - modif->num_removed, range.begin, modif->new_line});
            }
            if (modif->num_added > 0)
            {
                if (range.begin < modif->new_line)
                {
                    // The part above the added lines becomes a range of its own, and i moves on so
                    // that the rest is stored after it. Two lines added at 7 split {5, 10} into
                    // {5, 7} and {9, 12}.
                    insert(begin() + i, LineRange{range.begin, modif->new_line});
                    ++i;
                    range = {modif->new_line + modif->num_added, range.end + modif->num_added};
                }
                else
                    range = {range.begin + modif->num_added, range.end + modif->num_added};
            }
        }
        (*this)[i] = range;
    }
    // Emptied ranges are dropped only now, because the loop above works by index.
    erase(std::remove_if(begin(), end(),
                         [](const LineRange& range) { return range.begin >= range.end; }),
          end());
}

void LineRangeSet::add_range(LineRange range, FunctionRef<void(LineRange)> on_new_range)
{
    // Finds the first stored range that ends at or after the new start, so one that merely touches
    // is merged too.
    auto it = std::partition_point(
        begin(), end(), [&](const LineRange& stored) { return stored.end < range.begin; });
    if (it == end() or range.end < it->begin)
    {
        on_new_range(range);
        insert(it, range);
        return;
    }

    // Everything before pos is covered or already reported. Adding {3, 10} to {2, 4} and {6, 8}
    // reports {4, 6} and {8, 10}, then stores the single range {2, 10}.
    LineCount pos = range.begin;
    LineRange merged = range;
    auto last = it;
    for (; last != end() and last->begin <= merged.end; ++last)
    {
        if (pos < last->begin) on_new_range({pos, last->begin});
        pos = last->end;
        merged = {std::min(merged.begin, last->begin), std::max(merged.end, last->end)};
    }
    if (pos < merged.end) on_new_range({pos, merged.end});
    *it = merged;
    erase(it + 1, last);
}

void LineRangeSet::remove_range(LineRange range)
{
    const LineCount b = range.begin, e = range.end;
    Base result;
    // The stored ranges are disjoint, so at most one of them is split in two, hence one extra
    // slot.
    result.reserve(size() + 1);
    for (LineRange stored : *this)
    {
        if (stored.end >= b and stored.begin <= e)
        {
            // Removing {4, 6} from {2, 9} stores {2, 4} here and lets {6, 9} go on to the check
            // below, which drops it if empty.
            if (b > stored.begin and e <= stored.end)
            {
                result.push_back({stored.begin, b});
                stored = {e, stored.end};
            }
            else
            {
                // Cuts the covered end off. For a range covered whole, the start ends up at or
                // past the end, and the check below discards it.
                if (b <= stored.begin and stored.begin < e) stored.begin = e;
                if (b <= stored.end and stored.end < e) stored.end = b;
            }
        }
        if (stored.begin < stored.end) result.push_back(stored);
    }
    Base::operator=(std::move(result));
}

} // namespace Jexmire
