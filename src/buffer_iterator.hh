// A byte position in a buffer's text, walking the buffer's array of shared
// line strings, and the coordinate arithmetic over such an array.
// Depends on shared strings, coordinates and array views only.
#pragma once

#include "array_view.hh"
#include "coord.hh"
#include "shared_string.hh"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define JEX_BUFFER_ITERATOR_EXACT_RUNS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define JEX_BUFFER_ITERATOR_EXACT_RUNS 1
#endif

namespace Jexmire
{

class Buffer;

// The coordinate `count` bytes away from `coord` across line boundaries:
// forwards it stops at {line count, 0}, backwards at {0, 0}.
// `line_length(line)` is the byte length of a line below `line_count`.
template <typename LineLength>
BufferCoord advance_coord(const LineLength& line_length, LineCount line_count,
                          BufferCoord coord, ByteCount count)
{
    if (count > 0)
    {
        while (coord.line < line_count)
        {
            const ByteCount remaining = line_length(coord.line) - coord.column;
            if (count < remaining) return {coord.line, coord.column + count};
            count -= remaining;
            coord = {coord.line + 1, 0};
        }
        return {line_count, 0};
    }
    while (count < 0)
    {
        if (-count <= coord.column) return {coord.line, coord.column + count};
        if (coord.line == 0) return {0, 0};
        count += coord.column;
        coord.line -= 1;
        coord.column = line_length(coord.line);
    }
    return coord;
}

inline BufferCoord advance_coord(ConstArrayView<StringDataPtr> lines, BufferCoord coord,
                                 ByteCount count)
{
    return advance_coord(
        [lines](LineCount line) { return lines[static_cast<size_t>(line)]->strview().length(); },
        LineCount{static_cast<int>(lines.size())}, coord, count);
}

// A small value type, copied freely. A default-constructed iterator belongs to
// no buffer and is false. Positions past the last line have an empty line view;
// {line count, 0} is the end of the text.
class BufferIterator
{
public:
    using Sentinel = BufferCoord;

    BufferIterator() = default;
    // Copied member by member: a copy of the whole object reads it in 16-byte
    // halves, and right after a step has stored its 4-byte column the
    // processor cannot forward that store to such a read but waits for it,
    // which the matcher did at every position.
    BufferIterator(const BufferIterator& other)
        : m_lines{other.m_lines}, m_data{other.m_data}, m_length{other.m_length},
          m_line_count{other.m_line_count}, m_coord{other.m_coord}
    {
    }
    BufferIterator& operator=(const BufferIterator& other)
    {
        m_lines = other.m_lines;
        m_data = other.m_data;
        m_length = other.m_length;
        m_line_count = other.m_line_count;
        m_coord = other.m_coord;
        return *this;
    }

    // `lines` must outlive the iterator and stay unchanged while it is used.
    BufferIterator(const StringDataPtr* lines, LineCount line_count, BufferCoord coord)
        : m_lines{lines}, m_line_count{line_count}, m_coord{coord}
    {
        load_line();
    }

    // On `buffer`'s lines; `coord` may be the end coordinate.
    BufferIterator(const Buffer& buffer, BufferCoord coord);

    explicit operator bool() const { return m_lines != nullptr; }

    BufferCoord coord() const { return m_coord; }
    operator BufferCoord() const { return m_coord; }

    friend bool operator==(const BufferIterator& lhs, const BufferIterator& rhs)
    {
        return same_coord(lhs.m_coord, rhs.m_coord);
    }
    friend bool operator==(const BufferIterator& lhs, const BufferCoord& rhs)
    {
        return same_coord(lhs.m_coord, rhs);
    }
    friend auto operator<=>(const BufferIterator& lhs, const BufferIterator& rhs)
    {
        return lhs.m_coord <=> rhs.m_coord;
    }

    char operator*() const { return m_data[static_cast<int>(m_coord.column)]; }

    BufferIterator& operator++()
    {
        if (++m_coord.column == m_length)
        {
            ++m_coord.line;
            m_coord.column = 0;
            load_line();
        }
        return *this;
    }

    BufferIterator& operator--()
    {
        if (m_coord.column == 0)
        {
            --m_coord.line;
            load_line();
            m_coord.column = m_length - 1;
        }
        else
            --m_coord.column;
        return *this;
    }

    BufferIterator operator++(int)
    {
        BufferIterator previous = *this;
        ++*this;
        return previous;
    }

    BufferIterator operator--(int)
    {
        BufferIterator previous = *this;
        --*this;
        return previous;
    }

    BufferIterator operator+(ByteCount count) const
    {
        return {m_lines, m_line_count, advance_coord(lines(), m_coord, count)};
    }
    BufferIterator operator-(ByteCount count) const { return *this + (-count); }
    BufferIterator& operator+=(ByteCount count) { return *this = *this + count; }
    BufferIterator& operator-=(ByteCount count) { return *this = *this + (-count); }

    // The lines themselves, for searches that run over one line's bytes at
    // a time: their count, a line's bytes, and the iterator at a coordinate.
    LineCount line_count() const { return m_line_count; }
    const char* line_data(int line) const { return m_lines[line]->data(); }
    int line_length(int line) const { return m_lines[line]->length; }
    BufferIterator moved_to(BufferCoord coord) const { return {m_lines, m_line_count, coord}; }

    // Line-at-a-time scans, for searches that look for bytes far faster in
    // memory than through byte steps. `scan(from, to)` looks through the
    // bytes [from, to) of one line: forwards it returns the first byte it
    // finds or `to`, backwards the last one or null.
    //
    // The lines of an opened file are packed back to back (see
    // StringData::Packer), so runs of consecutive lines are one span of
    // memory, with a few header and padding bytes between the texts (and
    // the bytes of blocks released since: see packed_run_end). Each text
    // is followed by its NUL and, in a run, preceded by a header whose last
    // byte is 0. `candidates(from, to)` scans such a span the same way; it
    // may find more than `scan` (bytes between the texts, matches across
    // line ends) but never less: wherever `scan` finds a byte in a line,
    // `candidates` finds one in that line's bytes or before them (after
    // them, backwards). Each line holding a candidate is then looked
    // through with `scan`, so the result is the same whatever the layout.

    // The header's last byte is the top of its length, which in a slab is
    // below 16 KiB.
    static_assert(std::endian::native == std::endian::little);

    // What the scans of one search have learned of the lines, for the next
    // scan to start from: the last run of lines found packed (any part of
    // a run is one too) and the slab last found. Valid while the lines are
    // unchanged, which a search's scans are run with.
    struct ScanMemo
    {
        int run_first = 0;
        int run_last = -1;
        StringData::SlabRange slab;
    };

    // The iterator at the first byte found in [*this, end), or at `end`.
    template <typename Scan, typename Candidates>
    BufferIterator find_forward(BufferCoord end, Scan&& scan, Candidates&& candidates,
                                ScanMemo& memo) const
    {
        int line = static_cast<int>(m_coord.line);
        const int end_line = static_cast<int>(end.line);
        const int end_column = static_cast<int>(end.column);
        const int last = end_column > 0 ? end_line : end_line - 1;
        auto line_end = [&](int l) { return l == end_line ? end_column : m_lines[l]->length; };
        // The first line's rest alone: a search that finds something near
        // its start looks no further.
        if (line > last or (line == end_line and m_coord.column >= end.column))
            return {m_lines, m_line_count, end};
        {
            // This line's bytes are at hand: a hit in it only moves the column.
            const char* to = m_data + line_end(line);
            const char* found = scan(m_data + static_cast<int>(m_coord.column), to);
            if (found != to) return in_line(found - m_data);
        }
        int run_lines = first_run_lines;
        for (int next = ++line; line <= last; line = next)
        {
            int run_last;
            if (line >= memo.run_first and line < memo.run_last)
                run_last = std::min(memo.run_last, last);
            else
            {
                const int run_end = std::min(last, line + run_lines - 1);
                run_last = packed_run_end<1>(line, run_end, memo.slab);
                memo.run_first = line;
                memo.run_last = run_last;
            }
            run_lines = std::min(run_lines * 4, max_run_lines);
            next = run_last + 1;

            if (run_last == line)
            {
                const char* text = m_lines[line]->data();
                const char* to = text + line_end(line);
                const char* found = scan(text, to);
                if (found != to) return at(line, found - text);
                continue;
            }
            // The span ends where the run's last line's block starts, and
            // that line opens the next run: its length, in its header, is
            // the one byte of the run not yet in cache, and waiting for it
            // costs more than scanning the line again. The range's last
            // line ends it where the range does.
            const char* to;
            if (run_last < last)
            {
                to = block(run_last);
                next = run_last--;
            }
            else
                to = m_lines[run_last]->data() + line_end(run_last);
            int hit = line;
            const char* from = m_lines[line]->data();
            while (from != to)
            {
                const char* candidate = candidates(from, to);
                if (candidate == to) break;
                while (hit < run_last and
                       candidate >= block(hit + 1))
                    ++hit;
                const char* text = m_lines[hit]->data();
                const char* text_end = text + line_end(hit);
                // In the header before the line's text: nothing before it.
                if (candidate < text)
                {
                    from = text;
                    continue;
                }
                if (candidate < text_end)
                {
                    const char* found = scan(text, text_end);
                    if (found != text_end) return at(hit, found - text);
                }
                if (hit == run_last) break;
                from = m_lines[++hit]->data();
            }
        }
        return {m_lines, m_line_count, end};
    }

    // The iterator after the last byte found in [begin, *this), or at `begin`.
    template <typename Scan, typename Candidates>
    BufferIterator find_backward(BufferCoord begin, Scan&& scan, Candidates&& candidates,
                                 ScanMemo& memo) const
    {
        int line = static_cast<int>(m_coord.line);
        const int begin_line = static_cast<int>(begin.line);
        const int begin_column = static_cast<int>(begin.column);
        auto line_begin = [&](int l) { return l == begin_line ? begin_column : 0; };
        if (line < begin_line or (line == begin_line and m_coord.column <= begin.column))
            return {m_lines, m_line_count, begin};
        // The last line's part alone, as forwards.
        if (const int column = static_cast<int>(m_coord.column); column > line_begin(line))
        {
            if (const char* found = scan(m_data + line_begin(line), m_data + column))
                return found + 1 == m_data + m_length ? at(line + 1, 0)
                                                      : in_line(found + 1 - m_data);
        }
        int run_lines = first_run_lines;
        for (int run_first = --line; line >= begin_line; line = run_first - 1)
        {
            if (line > memo.run_first and line <= memo.run_last)
                run_first = std::max(memo.run_first, begin_line);
            else
            {
                const int run_end = std::max(begin_line, line - run_lines + 1);
                run_first = packed_run_end<-1>(line, run_end, memo.slab);
                memo.run_first = run_first;
                memo.run_last = line;
            }
            run_lines = std::min(run_lines * 4, max_run_lines);

            if (run_first == line)
            {
                const char* text = m_lines[line]->data();
                if (const char* found = scan(text + line_begin(line), text + m_lines[line]->length))
                    return after(line, found - text);
                continue;
            }
            int hit = line;
            const char* const from = m_lines[run_first]->data() + line_begin(run_first);
            // The span ends where the next line's block starts when that
            // block follows closely in the slab: the run's last line's end
            // would need its length, in its header, the one byte of the run
            // not yet in cache. A candidate in the bytes after the line's
            // text is passed over below.
            const char* to;
            if (not exact_runs and line + 1 < m_line_count and
                gap(line, line + 1) - 1 < max_top_gap and
                memo.slab.holds(m_lines[line].get()) and
                memo.slab.holds(m_lines[line + 1].get()))
                to = block(line + 1);
            else
                to = m_lines[line]->data() + m_lines[line]->length;
            while (from < to)
            {
                const char* candidate = out_of_line(candidates, from, to);
                if (not candidate) break;
                while (hit > run_first and
                       candidate < block(hit))
                    --hit;
                const char* text = m_lines[hit]->data();
                const char* text_end = text + m_lines[hit]->length;
                // In the padding after the line's text: nothing after it.
                if (candidate >= text_end)
                {
                    to = text_end;
                    continue;
                }
                if (candidate >= text)
                {
                    if (const char* found = scan(text + line_begin(hit), text_end))
                        return after(hit, found - text);
                }
                if (hit == run_first) break;
                to = block(hit);
            }
        }
        return {m_lines, m_line_count, begin};
    }

private:
    // A run's lines, at most: few at first, where a search often finds what
    // it looks for soon, more later; the most span tens of KiB, so that the
    // scan reads again from cache what finding the run has just read.
    static constexpr int first_run_lines = 8;
    static constexpr int max_run_lines = 512;
    // The most bytes from one line's block to the next in a run.
    static constexpr uintptr_t max_gap = 4096;
    // The most bytes from a backward run's last block to the next line's,
    // for the span to end at the latter: a long line's header is worth
    // reading, and lines out of order must not add much to scan.
    static constexpr uintptr_t max_top_gap = 256;

#ifdef JEX_BUFFER_ITERATOR_EXACT_RUNS
    static constexpr bool exact_runs = true;
#else
    static constexpr bool exact_runs = false;
#endif

    // A span scan in a function of its own: inlined into the run logic, its
    // vector loop shares registers with that logic and runs slower (by a
    // fifth to a quarter, backwards).
    template <typename Candidates>
    [[gnu::noinline]] static const char* out_of_line(Candidates& candidates, const char* from,
                                                     const char* to)
    {
        return candidates(from, to);
    }

    // Where the block of `line` starts: its header, before its text.
    const char* block(int line) const { return reinterpret_cast<const char*>(m_lines[line].get()); }

    // The bytes from the block of `first` to that of `second`, which wrap
    // round to a huge count when `second` lies before.
    uintptr_t gap(int first, int second) const
    {
        return reinterpret_cast<uintptr_t>(m_lines[second].get()) -
               reinterpret_cast<uintptr_t>(m_lines[first].get());
    }

    // The last line from `line` towards `limit` (a step of 1 or -1 away)
    // that ends a run: lines whose blocks lie in one slab, in the order of
    // the lines and close together.
    //
    // Reading each block's header to find out whether the next one follows
    // it would touch every line's memory before the scan does: most of the
    // time of a scan over short lines. The pointers alone tell enough: in a
    // slab every byte is part of some block, so the span from a run's first
    // block to its last text holds each line's text in order, with the
    // headers between them and, where lines were edited or removed since
    // the file was read, the bytes of blocks that are no longer these lines
    // (at most `max_gap` between two lines). Scans treat all of these as
    // possible candidates, which the one-line scans then reject.
    //
    // Under AddressSanitizer released blocks are poisoned, so a run holds
    // only blocks that are back to back, as each header tells.
    //
    // `slab` keeps the range of the slab last found, which the next run
    // most often lies in too.
    template <int step>
    int packed_run_end(int line, int limit, StringData::SlabRange& slab) const
    {
        if constexpr (not exact_runs)
        {
            // A walk over the line pointers with the direction known at
            // compile time: each pointer is read once, the tests of four
            // lines combine without branches.
            const StringDataPtr* here = m_lines + line;
            const StringDataPtr* const stop = m_lines + limit;
            auto close = [](const StringDataPtr* at)
            {
                const auto lower = reinterpret_cast<uintptr_t>((step > 0 ? at[0] : at[-1]).get());
                const auto upper = reinterpret_cast<uintptr_t>((step > 0 ? at[1] : at[0]).get());
                return static_cast<int>(upper - lower - 1 < max_gap);
            };
            while (step * (stop - here) >= 4 and
                   close(here) & close(here + step) & close(here + 2 * step) &
                       close(here + 3 * step))
                here += 4 * step;
            while (here != stop and close(here)) here += step;
            const int first = line;
            line = static_cast<int>(here - m_lines);
            if (line == first) return line;
            if (not slab.holds(m_lines[first].get()))
                slab = StringData::slab_range(m_lines[first].get());
            if (slab.holds(m_lines[line].get())) return line;
            // Blocks of two slabs, or of none: only what each header tells.
            line = first;
        }
        auto packed = [this](int l)
        {
            const StringData* here = m_lines[l].get();
            const StringData* next = m_lines[l + step].get();
            // An int, so that four tests combine without branches.
            return static_cast<int>(step > 0 ? here->packed_before(next)
                                             : next->packed_before(here));
        };
        while (step * (limit - line) >= 4 and
               packed(line) & packed(line + step) & packed(line + 2 * step) &
                   packed(line + 3 * step))
            line += 4 * step;
        while (line != limit and packed(line)) line += step;
        return line;
    }

    // Coordinates are equal when their two halves are: one comparison of
    // the whole, as the matcher makes one per position and thread.
    static bool same_coord(const BufferCoord& lhs, const BufferCoord& rhs)
    {
        static_assert(sizeof(BufferCoord) == sizeof(uint64_t));
        uint64_t left, right;
        memcpy(&left, &lhs, sizeof(left));
        memcpy(&right, &rhs, sizeof(right));
        return left == right;
    }

    // The bytes of the line at m_coord, none past the last line.
    void load_line()
    {
        if (m_coord.line < m_line_count)
        {
            const StringData& line = *m_lines[static_cast<size_t>(m_coord.line)];
            m_data = line.data();
            m_length = line.length;
        }
        else
        {
            m_data = nullptr;
            m_length = 0;
        }
    }

    // This iterator moved to `column` of its own line.
    BufferIterator in_line(ptrdiff_t column) const
    {
        BufferIterator moved = *this;
        moved.m_coord.column = static_cast<int>(column);
        return moved;
    }

    BufferIterator at(int line, ptrdiff_t column) const
    {
        return {m_lines, m_line_count, {line, static_cast<int>(column)}};
    }

    // The position after the byte at `column`: the next line's start after
    // the line's last byte.
    BufferIterator after(int line, ptrdiff_t column) const
    {
        return column + 1 == m_lines[line]->length ? at(line + 1, 0) : at(line, column + 1);
    }

    ConstArrayView<StringDataPtr> lines() const
    {
        return {m_lines, static_cast<size_t>(m_line_count)};
    }

    // 32 bytes: the matcher copies positions into every thread's saves.
    const StringDataPtr* m_lines = nullptr;
    const char* m_data = nullptr;
    ByteCount m_length = 0;
    LineCount m_line_count = 0;
    BufferCoord m_coord;
};

static_assert(sizeof(BufferIterator) == 32);

} // namespace Jexmire
