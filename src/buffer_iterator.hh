// A byte position in a buffer's text, walking the buffer's array of shared
// line strings, and the coordinate arithmetic over such an array.
// Depends on shared strings, coordinates and array views only.
#pragma once

#include "array_view.hh"
#include "coord.hh"
#include "shared_string.hh"

namespace Jexmire
{

class Buffer;

// The coordinate `count` bytes away from `coord` across line boundaries:
// forwards it stops at {line count, 0}, backwards at {0, 0}.
inline BufferCoord advance_coord(ConstArrayView<StringDataPtr> lines, BufferCoord coord,
                                 ByteCount count)
{
    if (count > 0)
    {
        const LineCount line_count{static_cast<int>(lines.size())};
        while (coord.line < line_count)
        {
            const ByteCount remaining =
                lines[static_cast<size_t>(coord.line)]->strview().length() - coord.column;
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
        coord.column = lines[static_cast<size_t>(coord.line)]->strview().length();
    }
    return coord;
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
        if (m_coord.line < m_line_count)
            m_line = m_lines[static_cast<size_t>(m_coord.line)]->strview();
    }

    // On `buffer`'s lines; `coord` may be the end coordinate.
    BufferIterator(const Buffer& buffer, BufferCoord coord);

    explicit operator bool() const { return m_lines != nullptr; }

    BufferCoord coord() const { return m_coord; }
    operator BufferCoord() const { return m_coord; }

    friend bool operator==(const BufferIterator& lhs, const BufferIterator& rhs)
    {
        return lhs.m_coord == rhs.m_coord;
    }
    friend bool operator==(const BufferIterator& lhs, const BufferCoord& rhs)
    {
        return lhs.m_coord == rhs;
    }
    friend auto operator<=>(const BufferIterator& lhs, const BufferIterator& rhs)
    {
        return lhs.m_coord <=> rhs.m_coord;
    }

    char operator*() const { return m_line[m_coord.column]; }

    BufferIterator& operator++()
    {
        if (++m_coord.column == m_line.length())
        {
            ++m_coord.line;
            m_coord.column = 0;
            m_line = m_coord.line < m_line_count
                         ? m_lines[static_cast<size_t>(m_coord.line)]->strview()
                         : StringView{};
        }
        return *this;
    }

    BufferIterator& operator--()
    {
        if (m_coord.column == 0)
        {
            --m_coord.line;
            m_line = m_lines[static_cast<size_t>(m_coord.line)]->strview();
            m_coord.column = m_line.length() - 1;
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
    // finds or `to`, backwards the last one or null.

    // The iterator at the first byte found in [*this, end), or at `end`.
    template <typename Scan>
    BufferIterator find_forward(BufferCoord end, Scan&& scan) const
    {
        for (BufferIterator it = *this; it.m_coord < end; it.to_line_start(it.m_coord.line + 1))
        {
            const char* line = it.m_line.begin();
            const bool last = it.m_coord.line == end.line;
            const char* to = line + (int)(last ? end.column : it.m_line.length());
            const char* found = scan(line + (int)it.m_coord.column, to);
            if (found != to)
            {
                it.m_coord.column = ByteCount{static_cast<int>(found - line)};
                return it;
            }
            if (last) break;
        }
        return {m_lines, m_line_count, end};
    }

    // The iterator after the last byte found in [begin, *this), or at `begin`.
    template <typename Scan>
    BufferIterator find_backward(BufferCoord begin, Scan&& scan) const
    {
        BufferIterator it = *this;
        while (begin < it.m_coord)
        {
            if (it.m_coord.column == 0)
            {
                it.to_line_start(it.m_coord.line - 1);
                it.m_coord.column = it.m_line.length();
            }
            const char* line = it.m_line.begin();
            const bool first = it.m_coord.line == begin.line;
            const char* from = line + (int)(first ? begin.column : 0);
            if (const char* found = scan(from, line + (int)it.m_coord.column))
            {
                it.m_coord.column = ByteCount{static_cast<int>(found - line)};
                return ++it;
            }
            if (first) break;
            it.m_coord.column = 0;
        }
        return {m_lines, m_line_count, begin};
    }

private:
    void to_line_start(LineCount line)
    {
        m_coord = {line, 0};
        m_line = line < m_line_count ? m_lines[static_cast<size_t>(line)]->strview() : StringView{};
    }

    ConstArrayView<StringDataPtr> lines() const
    {
        return {m_lines, static_cast<size_t>(m_line_count)};
    }

    const StringDataPtr* m_lines = nullptr;
    StringView m_line;
    LineCount m_line_count = 0;
    BufferCoord m_coord;
};

} // namespace Jexmire
