// A byte position in a buffer's text, walking the buffer's array of shared
// line strings, and the coordinate arithmetic over such an array.
// Depends on shared strings, coordinates and array views only.
#pragma once

#include "array_view.hh"
#include "coord.hh"
#include "shared_string.hh"

#include <cstdint>
#include <cstring>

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

    // Line-at-a-time scans, for searches that look for bytes far faster in
    // memory than through byte steps. `scan(from, to)` looks through the
    // bytes [from, to) of one line: forwards it returns the first byte it
    // finds or `to`, backwards the last one or null. The loops walk the line
    // array directly: a scan of many short lines costs little more per line
    // than the scan itself.

    // The iterator at the first byte found in [*this, end), or at `end`.
    template <typename Scan>
    BufferIterator find_forward(BufferCoord end, Scan&& scan) const
    {
        int line = static_cast<int>(m_coord.line);
        int column = static_cast<int>(m_coord.column);
        const int end_line = static_cast<int>(end.line);
        for (; line < end_line; ++line, column = 0)
        {
            const StringData& text = *m_lines[line];
            const char* begin = text.data();
            const char* to = begin + text.length;
            const char* found = scan(begin + column, to);
            if (found != to) return at(line, found - begin);
        }
        if (line == end_line and column < static_cast<int>(end.column))
        {
            const char* begin = m_lines[line]->data();
            const char* to = begin + static_cast<int>(end.column);
            const char* found = scan(begin + column, to);
            if (found != to) return at(line, found - begin);
        }
        return {m_lines, m_line_count, end};
    }

    // The iterator after the last byte found in [begin, *this), or at `begin`.
    template <typename Scan>
    BufferIterator find_backward(BufferCoord begin, Scan&& scan) const
    {
        int line = static_cast<int>(m_coord.line);
        int column = static_cast<int>(m_coord.column);
        const int begin_line = static_cast<int>(begin.line);
        for (; line > begin_line; column = m_lines[--line]->length)
        {
            if (column == 0) continue;
            const char* text = m_lines[line]->data();
            if (const char* found = scan(text, text + column)) return after(line, found - text);
        }
        if (line == begin_line and column > static_cast<int>(begin.column))
        {
            const char* text = m_lines[line]->data();
            if (const char* found = scan(text + static_cast<int>(begin.column), text + column))
                return after(line, found - text);
        }
        return {m_lines, m_line_count, begin};
    }

private:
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
