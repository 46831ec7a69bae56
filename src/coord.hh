// Two-dimensional coordinates built from unit types: positions in a buffer
// (line, byte column) and on the screen (line, display column). Plain values,
// always passed by value. Depends on the unit types only.
#pragma once

#include "units.hh"

namespace Jexmire
{

// Operations return EffectiveType; ordering is by line, then by column.
template <typename EffectiveType, typename LineType, typename ColumnType>
struct LineAndColumn
{
    LineType line;
    ColumnType column;

    constexpr LineAndColumn(LineType line = 0, ColumnType column = 0) : line(line), column(column)
    {
    }

    constexpr EffectiveType operator+(EffectiveType other) const
    {
        return {line + other.line, column + other.column};
    }

    constexpr EffectiveType& operator+=(EffectiveType other)
    {
        line += other.line;
        column += other.column;
        return *static_cast<EffectiveType*>(this);
    }

    constexpr EffectiveType operator-(EffectiveType other) const
    {
        return {line - other.line, column - other.column};
    }

    constexpr EffectiveType& operator-=(EffectiveType other)
    {
        line -= other.line;
        column -= other.column;
        return *static_cast<EffectiveType*>(this);
    }

    constexpr bool operator==(const LineAndColumn& other) const = default;
    constexpr auto operator<=>(const LineAndColumn& other) const = default;
};

struct BufferCoord : LineAndColumn<BufferCoord, LineCount, ByteCount>
{
    constexpr BufferCoord(LineCount line = 0, ByteCount column = 0) : LineAndColumn(line, column) {}
};

struct DisplayCoord : LineAndColumn<DisplayCoord, LineCount, ColumnCount>
{
    constexpr DisplayCoord(LineCount line = 0, ColumnCount column = 0) : LineAndColumn(line, column)
    {
    }
};

// A cursor position with the display columns that vertical moves try to
// keep; -1 when unset.
struct BufferCoordAndTarget : BufferCoord
{
    constexpr BufferCoordAndTarget(LineCount line = 0, ByteCount column = 0,
                                   ColumnCount target = -1, ColumnCount display_target = -1)
        : BufferCoord(line, column), target(target), display_target(display_target)
    {
    }

    constexpr BufferCoordAndTarget(BufferCoord coord, ColumnCount target = -1,
                                   ColumnCount display_target = -1)
        : BufferCoord(coord), target(target), display_target(display_target)
    {
    }

    ColumnCount target;
    ColumnCount display_target;
};

} // namespace Jexmire
