// Column arithmetic, word boundaries, multi-range replace and history text.
#include "buffer_utils.hh"

#include "buffer_manager.hh"

#include "changes.hh"
#include "exception.hh"
#include "format.hh"
#include "unicode.hh"
#include "utf8.hh"

#include <algorithm>

namespace Jexmire
{

namespace
{

ColumnCount advance_column(ColumnCount column, Codepoint cp, ColumnCount tabstop)
{
    if (cp == '\t') return (column / tabstop + 1) * tabstop;
    return column + codepoint_width(cp);
}

bool is_word_char(Codepoint cp)
{
    static constexpr Codepoint underscore[] = {'_'};
    return is_word(cp, underscore);
}

} // namespace

ColumnCount get_column(const Buffer& buffer, ColumnCount tabstop, BufferCoord coord)
{
    const StringView line = buffer[coord.line];
    const char* const end = line.end();
    const char* const stop = line.begin() + (int)std::min(coord.column, line.length());
    ColumnCount column = 0;
    for (const char* it = line.begin(); it < stop;)
        column = advance_column(column, utf8::read_codepoint(it, end), tabstop);
    return column;
}

ColumnCount column_length(const Buffer& buffer, ColumnCount tabstop, LineCount line)
{
    return get_column(buffer, tabstop, {line, 2147483647});
}

ByteCount get_byte_to_column(const Buffer& buffer, ColumnCount tabstop, DisplayCoord coord)
{
    const StringView line = buffer[coord.line];
    if (line.empty()) return 0;
    const char* it = line.begin();
    ColumnCount column = 0;
    while (it != line.end() and column < coord.column)
    {
        const char* const start = it;
        const ColumnCount next =
            advance_column(column, utf8::read_codepoint(it, line.end()), tabstop);
        if (next > coord.column) return (int)(start - line.begin());
        column = next;
    }
    return (int)(it - line.begin());
}

CharCount char_length(const Buffer& buffer, const Selection& sel)
{
    const BufferIterator end = buffer.iterator_at(buffer.char_next(sel.max()));
    CharCount count = 0;
    for (BufferIterator it = buffer.iterator_at(sel.min()); it != end; ++it)
        if (utf8::is_character_start(*it)) ++count;
    return count;
}

bool is_bow(const Buffer& buffer, BufferCoord coord)
{
    const BufferIterator it = buffer.iterator_at(coord);
    if (coord != BufferCoord{0, 0} and is_word_char(utf8::prev_codepoint(it, buffer.begin())))
        return false;
    return is_word_char(utf8::codepoint(it, buffer.end()));
}

bool is_eow(const Buffer& buffer, BufferCoord coord)
{
    if (coord == BufferCoord{0, 0} or buffer.is_end(coord)) return false;
    const BufferIterator it = buffer.iterator_at(coord);
    return is_word_char(utf8::prev_codepoint(it, buffer.begin())) and
           not is_word_char(utf8::codepoint(it, buffer.end()));
}

void replace(Buffer& buffer, ArrayView<BufferRange> ranges, ConstArrayView<String> strings)
{
    size_t timestamp = buffer.timestamp();
    ForwardChangesTracker tracker;
    for (size_t i = 0; i < ranges.size(); ++i)
    {
        BufferRange& range = ranges[i];
        const StringView text =
            strings.empty() ? StringView{} : StringView{strings[std::min(i, strings.size() - 1)]};
        range = buffer.replace(tracker.get_new_coord_tolerant(range.begin),
                               tracker.get_new_coord_tolerant(range.end), text);
        tracker.update(buffer, timestamp);
    }
    buffer.check_invariant();
}

String to_string(Buffer::HistoryId id)
{
    if (id == Buffer::HistoryId::Invalid) return "-";
    return String{to_string((size_t)id)};
}

Vector<String> undo_group_as_strings(const Buffer::UndoGroup& undo_group)
{
    Vector<String> res;
    for (const Buffer::Modification& modification : undo_group)
        res.push_back(format("{}{}.{}|{}",
                             modification.type == Buffer::Modification::Insert ? "+" : "-",
                             (int)modification.coord.line, (int)modification.coord.column,
                             modification.content->strview()));
    return res;
}

Vector<String> history_as_strings(ConstArrayView<Buffer::HistoryNode> history)
{
    Vector<String> res;
    for (const Buffer::HistoryNode& node : history)
    {
        const auto nanoseconds =
            std::chrono::duration_cast<std::chrono::nanoseconds>(node.committed.time_since_epoch());
        res.push_back(to_string(node.parent));
        res.push_back(String{to_string((long long)(nanoseconds.count() / 1000000000))});
        res.push_back(to_string(node.redo_child));
        for (String& modification : undo_group_as_strings(node.undo_group))
            res.push_back(std::move(modification));
    }
    return res;
}

namespace
{

BufferLines parse_lines(const char* pos, const char* end, EolFormat eolformat,
                        size_t expected_line_count)
{
    BufferLines lines;
    lines.reserve(expected_line_count);
    while (pos < end)
    {
        if (lines.size() >= 2147483647) throw runtime_error("too many lines");
        const char* eol = std::find(pos, end, '\n');
        if (eol - pos > 2147483646) throw runtime_error("line is too long");
        const char* content_end =
            eolformat == EolFormat::Crlf and eol != end and eol > pos and eol[-1] == '\r' ? eol - 1
                                                                                          : eol;
        lines.push_back(StringData::create(StringView{pos, content_end}, "\n"));
        pos = eol == end ? end : eol + 1;
    }
    if (lines.empty()) lines.push_back(StringData::create("\n"));
    return lines;
}

} // namespace

Buffer* create_buffer_from_string(String name, Buffer::Flags flags, StringView data)
{
    return BufferManager::instance().create_buffer(
        std::move(name), flags, parse_lines(data.begin(), data.end(), EolFormat::Lf, 0),
        ByteOrderMark::None, EolFormat::Lf, FinalEol::Present, {InvalidTime, 0, 0});
}

String generate_buffer_name(StringView pattern)
{
    BufferManager& manager = BufferManager::instance();
    for (int i = 0;; ++i)
    {
        String name = format(pattern, i);
        if (not manager.get_buffer_ifp(name)) return name;
    }
}

} // namespace Jexmire
