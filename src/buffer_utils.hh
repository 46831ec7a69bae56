// Stateless helpers over a buffer shared by several subsystems: display
// columns (tabs and wide characters), selection lengths, word boundaries, a
// replace of many ranges in one pass, and the text form of the undo history.
// Depends on the buffer, change tracking and selections.
#pragma once

#include "buffer.hh"
#include "selection.hh"

namespace Jexmire
{

// Display column of `coord` in its line: tabs advance to the next multiple
// of `tabstop` (which must be positive), other code points take their
// terminal width (ASCII and unprintable ones 1). A code point starting
// before the coordinate counts whole.
ColumnCount get_column(const Buffer& buffer, ColumnCount tabstop, BufferCoord coord);
// Width of the whole line, its '\n' counting one.
ColumnCount column_length(const Buffer& buffer, ColumnCount tabstop, LineCount line);
// Byte offset of the code point covering display column `coord.column`; the
// line's length (its '\n' included) past its end.
ByteCount get_byte_to_column(const Buffer& buffer, ColumnCount tabstop, DisplayCoord coord);

// Code points from the selection's start through the one at its end.
CharCount char_length(const Buffer& buffer, const Selection& sel);

// Word starts and ends; words are letters, digits and '_'. `coord` must lie in
// the buffer (is_eow also accepts the end coordinate).
bool is_bow(const Buffer& buffer, BufferCoord coord);
bool is_eow(const Buffer& buffer, BufferCoord coord);

// Replaces each range, given in buffer order, by string i (the last string
// serving the rest; nothing given: erases). Each range is set to its new text.
void replace(Buffer& buffer, ArrayView<BufferRange> ranges, ConstArrayView<String> strings);

// "-" for Invalid, else the number.
String to_string(Buffer::HistoryId id);
// Per node: parent, commit time in whole seconds of the steady clock, redo
// child, then one "+line.column|text" or "-line.column|text" per modification.
Vector<String> history_as_strings(ConstArrayView<Buffer::HistoryNode> history);
Vector<String> undo_group_as_strings(const Buffer::UndoGroup& undo_group);

// A buffer of `data` split at each '\n' (carriage returns kept), with the
// default file properties and no file status; throws as create_buffer does.
Buffer* create_buffer_from_string(String name, Buffer::Flags flags, StringView data);

// The pattern formatted with 0, 1, 2... until no buffer has that name; needs
// the buffer manager.
String generate_buffer_name(StringView pattern);

} // namespace Jexmire
