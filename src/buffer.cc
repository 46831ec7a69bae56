// Buffer text, edits, change list and undo tree. Every text edit goes through
// do_insert and do_erase, which rebuild only the lines they touch and append
// exactly one change record each.
#include "buffer.hh"

#include "assert.hh"
#include "buffer_utils.hh"
#include "diff.hh"
#include "buffer_manager.hh"
#include "exception.hh"
#include "format.hh"
#include "input_handler.hh"
#include "option_types.hh"

#include <algorithm>
#include <cstring>
#include <utility>

namespace Jexmire
{

namespace
{

// Bytes from `begin` to `end`, negative when `end` comes first.
template <typename LineLength>
ByteCount distance_between(const LineLength& line_length, BufferCoord begin, BufferCoord end)
{
    // The swapped call has its ends in order, so this recurses at most once.
    if (begin > end) return -distance_between(line_length, end, begin);
    if (begin.line == end.line) return end.column - begin.column;
    ByteCount res = line_length(begin.line) - begin.column;
    for (LineCount line = begin.line + 1; line < end.line; ++line) res += line_length(line);
    return res + end.column;
}

bool is_continuation(char c)
{
    // UTF-8 bytes after the first one of a character have the form 10xxxxxx. In 0xC3 0xA9 the
    // second byte masks to 0x80 and counts as continuation, while the first masks to 0xC0 and does
    // not.
    return (c & 0xC0) == 0x80;
}

// Room for one more element, growing geometrically: an edit reserves its
// records before it changes anything, so that running out of memory leaves
// the text, its change list and its undo group as they were.
template <typename T, MemoryDomain domain>
void reserve_one_more(Vector<T, domain>& vector)
{
    // A full vector grows from 0 to 16, then 32, 64 and so on. Otherwise the push_back that
    // follows already has its slot and nothing happens.
    if (vector.size() == vector.capacity())
        vector.reserve(std::max<size_t>(vector.capacity() * 2, 16));
}

} // namespace

// Lines before the gap sit at their own index in m_storage, lines after it sit m_gap_size slots
// further on. Moving the gap shifts just the lines between its old and new place; no line changes
// its number, so this can be const.
void Buffer::LineList::move_gap(size_t pos) const
{
    // Moving towards the front pushes lines to higher slots, and source and target may overlap,
    // hence the backward copy. With a gap of 3 slots at 5 and pos 2, slots 2 to 4 go to 5 to 7 and
    // the gap becomes slots 2 to 4.
    if (pos < m_gap_begin)
        std::move_backward(m_storage.begin() + pos, m_storage.begin() + m_gap_begin,
                           m_storage.begin() + m_gap_begin + m_gap_size);
    else if (pos > m_gap_begin)
        std::move(m_storage.begin() + m_gap_begin + m_gap_size,
                  m_storage.begin() + pos + m_gap_size, m_storage.begin() + m_gap_begin);
    m_gap_begin = pos;
}

// Replaces `count` lines from `first` by `lines`, whose pointers are moved out: the caller's array
// keeps its size but must not be read for its content afterwards. The open line must lie outside
// the replaced range, since its current bytes are in m_text.
void Buffer::LineList::splice(LineCount first, int count, ArrayView<StringDataPtr> lines)
{
    jex_assert(m_open < (int)first or m_open >= (int)first + count);
    move_gap((size_t)(int)first);
    // The dropped lines join the gap; its slots always hold null pointers.
    for (int i = 0; i < count; ++i) m_storage[m_gap_begin + m_gap_size + i] = StringDataPtr{};
    // Counted in before the room is checked, so replacing lines by as many or fewer needs no
    // allocation.
    m_gap_size += count;

    if (lines.size() > m_gap_size)
    {
        // Regrown with room for as many edits again as half the lines: a
        // sweep of insertions reallocates a bounded number of times.
        const size_t gap = lines.size() + std::max(size() / 2, size_t{16});
        // This allocation may throw. The calls in this file pass either a zero count or no lines,
        // so at this point no line has been dropped and the text is still complete.
        Storage grown(size() + gap);
        std::move(m_storage.begin(), m_storage.begin() + m_gap_begin, grown.begin());
        std::move(m_storage.begin() + m_gap_begin + m_gap_size, m_storage.end(),
                  grown.begin() + m_gap_begin + gap);
        m_storage = std::move(grown);
        m_gap_size = gap;
    }
    std::move(lines.begin(), lines.end(), m_storage.begin() + m_gap_begin);
    // The gap now starts right after the new lines, so a following splice at that place has
    // nothing to shift.
    m_gap_begin += lines.size();
    m_gap_size -= lines.size();
    if (m_open >= (int)first + count) m_open += (int)lines.size() - count;
}

// Returns the bytes from `begin` up to `end` without copying them. The second view is filled just
// when the range straddles the gap of the open line; a caller must handle both. The views point
// into the line's storage and do not outlive an edit of it.
std::pair<StringView, StringView> Buffer::LineList::pieces(LineCount line, ByteCount begin,
                                                           ByteCount end) const
{
    if ((int)line != m_open)
    {
        const StringData& text = *m_storage[index(line)];
        return {{text.data() + (int)begin, text.data() + (int)end}, {}};
    }
    // Columns count text bytes and ignore the gap, so positions behind it are shifted by its size.
    // With the gap from 4 to 10, columns 2 to 6 are bytes 2 to 4 followed by bytes 10 to 12.
    const size_t b = (size_t)(int)begin, e = (size_t)(int)end;
    const size_t gap = m_text_gap_end - m_text_gap;
    const char* data = m_text.data();
    if (e <= m_text_gap) return {{data + b, data + e}, {}};
    if (b >= m_text_gap) return {{data + b + gap, data + e + gap}, {}};
    return {{data + b, data + m_text_gap}, {data + m_text_gap_end, data + e + gap}};
}

// Tells whether an edit of this line should work on the gap buffer, and opens the line when it is
// the one last noted as edited and has at least 256 bytes. A true answer therefore means that the
// line is open, which insert_in_place and erase_in_place need.
bool Buffer::LineList::edits_in_place(LineCount line)
{
    if ((int)line == m_open) return true;
    // A short line costs less to rebuild than to open and close.
    if ((int)line != m_last_edited or length(line) < 256) return false;
    // The gap starts before the first byte; the edit that follows brings it to its own column.
    open(line, 0);
    return true;
}

// Copies the line into m_text with a gap at `column`. The stored string stays in its slot, so if
// the resize fails the text is still whole and no line is open.
void Buffer::LineList::open(LineCount line, ByteCount column)
{
    // There is one m_text for the whole list, so the previous open line has to be back in its slot
    // before the bytes are overwritten.
    close();
    const StringView text = (*this)[line];
    const size_t length = (size_t)(int)text.length(), at = (size_t)(int)column;
    // The gap grows with the line: 300 bytes get 150 + 64 = 214 free ones.
    const size_t gap = length / 2 + 64;
    // The bytes of the last open line are reused: a pass opening one line
    // after another allocates once.
    m_text.resize(length + gap);
    std::copy(text.begin(), text.begin() + at, m_text.begin());
    std::copy(text.begin() + at, text.end(), m_text.begin() + at + gap);
    m_text_gap = at;
    m_text_gap_end = at + gap;
    // Set after the copy: from here on `pieces` reads this line from m_text instead of its slot.
    m_open = (int)line;
    m_last_edited = -1;
    touch();
}

// Joins both sides of the gap into one string in the line's slot. m_text and the gap are left
// alone, so the line stays open for more edits.
void Buffer::LineList::make_open_line_whole() const
{
    const StringView head{m_text.data(), m_text.data() + m_text_gap};
    const StringView tail{m_text.data() + m_text_gap_end, m_text.data() + m_text.size()};
    m_storage[index(m_open)] = StringData::create(head, tail);
}

void Buffer::LineList::close()
{
    if (m_open < 0) return;
    // Once m_open is -1, this line is read from its slot again, so the slot must be brought up to
    // date while m_open still names it.
    std::as_const(*this).get_storage(m_open);
    m_open = -1;
    // Up to 64 KiB are kept for the next line to open; a larger buffer is given back so that one
    // huge line does not hold memory for good.
    if (m_text.capacity() > 64 * 1024) m_text = {};
}

// Moves just the bytes between the old and the new gap position and allocates nothing. With the
// gap from 10 to 20 and column 4, bytes 4 to 9 go to 14 to 19 and the gap runs from 4 to 14.
void Buffer::LineList::move_text_gap(ByteCount column)
{
    const size_t at = (size_t)(int)column;
    char* data = m_text.data();
    if (at < m_text_gap)
    {
        const size_t moved = m_text_gap - at;
        std::memmove(data + m_text_gap_end - moved, data + at, moved);
        m_text_gap_end -= moved;
    }
    else if (at > m_text_gap)
    {
        const size_t moved = at - m_text_gap;
        std::memmove(data + m_text_gap, data + m_text_gap_end, moved);
        m_text_gap_end += moved;
    }
    m_text_gap = at;
}

// Makes the gap at least `length` bytes long without moving its start. It may replace m_text, so
// views into the open line taken earlier are dangling afterwards.
void Buffer::LineList::reserve_text_gap(size_t length)
{
    const size_t gap = m_text_gap_end - m_text_gap;
    if (gap >= length) return;
    // Doubled: a pass of insertions copies the line a bounded number of times.
    const size_t tail = m_text.size() - m_text_gap_end;
    // The current size is added on top of the need: 400 bytes and a need of 10 give a new gap of
    // 474.
    const size_t new_gap = length + m_text.size() + 64;
    Vector<char, MemoryDomain::BufferContent> bytes(m_text_gap + new_gap + tail);
    std::copy(m_text.begin(), m_text.begin() + m_text_gap, bytes.begin());
    std::copy(m_text.begin() + m_text_gap_end, m_text.end(), bytes.begin() + m_text_gap + new_gap);
    m_text = std::move(bytes);
    // Changed after the allocation and the copies, so a failure leaves the old buffer and its gap
    // intact.
    m_text_gap_end = m_text_gap + new_gap;
}

// Inserts into the open line, which must be pos.line, and returns the coordinate just after the
// inserted text. Content with newlines turns the line into several; one of them stays in m_text,
// the others become stored strings.
BufferCoord Buffer::LineList::insert_in_place(BufferCoord pos, StringView content)
{
    // Writes at the start of the gap and shrinks it. It does not check the room: reserve_text_gap
    // has to run first.
    auto put = [this](StringView text)
    {
        std::copy(text.begin(), text.end(), m_text.begin() + m_text_gap);
        m_text_gap += (size_t)(int)text.length();
    };

    const char* first_eol = std::find(content.begin(), content.end(), '\n');
    if (first_eol == content.end())
    {
        reserve_text_gap((size_t)(int)content.length());
        move_text_gap(pos.column);
        put(content);
        touch();
        return {pos.line, pos.column + content.length()};
    }

    // The line splits: the larger of its two sides stays open, so that a
    // pass splitting it at many places, forwards or backwards, copies each
    // byte a bounded number of times.
    move_text_gap(pos.column);
    // Ends up just after the last newline, which the search above has proved to exist. For
    // "ab\ncd\nef", `first` is "ab\n", `rest` is "ef" and "cd\n" becomes a line of its own.
    const char* last_eol = content.end();
    while (*(last_eol - 1) != '\n') --last_eol;
    const StringView first{content.begin(), first_eol + 1}, rest{last_eol, content.end()};
    const StringView head{m_text.data(), m_text.data() + m_text_gap};
    const StringView tail{m_text.data() + m_text_gap_end, m_text.data() + m_text.size()};
    const bool keep_tail = tail.length() >= head.length();

    // The lines leaving the gap buffer are built while head and tail are still intact in m_text;
    // nothing in the text has changed if one of these allocations fails.
    Storage lines;
    if (keep_tail) lines.push_back(StringData::create(head, first));
    for (const char* start = first_eol + 1; start != last_eol;)
    {
        const char* eol = std::find(start, last_eol, '\n') + 1;
        lines.push_back(StringData::create(StringView{start, eol}));
        start = eol;
    }
    if (not keep_tail) lines.push_back(StringData::create(rest, tail));

    if (keep_tail)
    {
        // The head's bytes are about to join the gap, so just the excess is needed: with a head of
        // 10 bytes and a rest of 14, a gap of 4 will do.
        reserve_text_gap((size_t)std::max(0, (int)(rest.length() - head.length())));
        // Goes in front of the open line, so splice also raises m_open to the last of the new
        // lines. It comes before the head is given up because it may throw.
        splice(pos.line, 0, lines);
        m_text_gap = 0;
        put(rest);
    }
    else
    {
        // The mirrored case: the tail, already copied into `lines`, gives its bytes to the gap,
        // and `first` follows the head there.
        reserve_text_gap((size_t)std::max(0, (int)(first.length() - tail.length())));
        // The new lines go behind the open one, which keeps its number and becomes the first of
        // the pieces.
        splice(pos.line + 1, 0, lines);
        m_text_gap_end = m_text.size();
        put(first);
    }
    touch();
    // Both ways store one line per newline in the content. Inserting "ab\ncd\nef" at {4, 7} stores
    // two, so the text ends at {6, 2}.
    return {pos.line + (int)lines.size(), rest.length()};
}

// Needs the line of `begin` or the line of `end` to be open. What remains of both ends up in that
// line, and the other lines of the range are spliced away.
void Buffer::LineList::erase_in_place(BufferCoord begin, BufferCoord end)
{
    if (begin.line == end.line)
    {
        // With the gap at the start of the range, moving its end over the erased bytes is all it
        // takes: nothing is allocated.
        move_text_gap(begin.column);
        m_text_gap_end += (size_t)(int)(end.column - begin.column);
    }
    else if ((int)begin.line == m_open)
    {
        // The open line keeps its start and takes the rest of the last line.
        const StringView suffix = (*this)[end.line].substr(end.column);
        const size_t length = (size_t)(int)suffix.length();
        reserve_text_gap(length);
        move_text_gap(begin.column);
        // All that followed the start column falls into the gap, then the suffix is laid at the
        // very end of the buffer, where it becomes the new tail.
        m_text_gap_end = m_text.size();
        std::copy(suffix.begin(), suffix.end(), m_text.end() - length);
        m_text_gap_end = m_text.size() - length;
        // Last, because `suffix` is a view into one of the lines dropped here.
        splice(begin.line + 1, (int)(end.line - begin.line), {});
    }
    else
    {
        // The open line is the last one: it takes the start of the first.
        const StringView prefix = (*this)[begin.line].substr(0, begin.column);
        const size_t length = (size_t)(int)prefix.length();
        reserve_text_gap(length);
        // Brings the gap to the end of the erased part, so that the bytes in front of it can be
        // overwritten. The room reserved before guarantees that the prefix fits ahead of the kept
        // tail.
        move_text_gap(end.column);
        std::copy(prefix.begin(), prefix.end(), m_text.begin());
        m_text_gap = length;
        splice(begin.line, (int)(end.line - begin.line), {});
    }
    touch();
}

// With the File flag, `name` is a path that is parsed and resolved, and the display name is
// derived from it; otherwise it is the display name as given.
Buffer::Buffer(String name, Flags flags, BufferLines lines, ByteOrderMark bom, EolFormat eolformat,
               FinalEol finaleol, FsStatus fs_status)
    : Scope{GlobalScope::instance()}, m_lines{std::move(lines)}, m_flags{flags}, m_fs_status{
                                                                                     fs_status}
{
    if (flags & Flags::File)
    {
        m_filename = real_path(parse_filename(name));
        m_display_name = compact_path(m_filename);
    }
    else
        m_display_name = std::move(name);

    // The root of the undo tree. Its Invalid parent is what stops undo and the walks in move_to.
    m_history.emplace_back(HistoryId::Invalid);
    // The initial text counts as an insertion into an empty buffer, so a reader starting at
    // timestamp 0 learns of all lines.
    m_changes.push_back({Change::Insert, {0, 0}, {line_count(), 0}});
    check_invariant();

    // Not watching yet: these settings run no hook.
    set_file_options(bom, eolformat, finaleol);
    options().get_local_option("readonly").set<bool>((bool)(flags & Flags::ReadOnly));
}

Buffer::~Buffer()
{
    // Values may refer to the buffer: they go while it is still whole.
    m_values.clear();
}

// True for a coordinate that holds a byte, the newline included. The end coordinate, one line past
// the last, is not valid in this sense.
bool Buffer::is_valid(BufferCoord c) const
{
    return c.line >= 0 and c.column >= 0 and c.line < line_count() and
           c.column < m_lines.length(c.line);
}

// The position of the final newline. Like much of this class, it relies on there being at least
// one line and on each line holding at least its newline.
BufferCoord Buffer::back_coord() const
{
    return {line_count() - 1, m_lines.length(line_count() - 1) - 1};
}

// Stepping past the final newline gives {line_count(), 0}, the end coordinate.
BufferCoord Buffer::next(BufferCoord c) const
{
    if (c.column + 1 < m_lines.length(c.line)) return {c.line, c.column + 1};
    return {c.line + 1, 0};
}

// Must not be called with {0, 0}, which has no predecessor. From the end coordinate it gives the
// final newline.
BufferCoord Buffer::prev(BufferCoord c) const
{
    if (c.column > 0) return {c.line, c.column - 1};
    return {c.line - 1, m_lines.length(c.line - 1) - 1};
}

BufferCoord Buffer::char_next(BufferCoord c) const
{
    const ByteCount length = m_lines.length(c.line);
    if (c.column < length - 1)
    {
        // The first byte tells the length of a UTF-8 character. A byte that cannot start one
        // counts as a character of its own, so the walk moves on through malformed text.
        const unsigned char lead = m_lines.byte(c.line, c.column);
        const int size = lead < 0x80                       ? 1
                         : (lead >= 0xC0 and lead <= 0xDF) ? 2
                         : (lead >= 0xE0 and lead <= 0xEF) ? 3
                         : (lead >= 0xF0 and lead <= 0xF7) ? 4
                                                           : 1;
        // A character cut short by the line end must not lead past it: a three-byte lead at column
        // 3 of a 5-byte line goes to the start of the next line.
        if (c.column + size < length) return {c.line, c.column + size};
    }
    return {c.line + 1, 0};
}

BufferCoord Buffer::char_prev(BufferCoord c) const
{
    if (c.column == 0) return {c.line - 1, m_lines.length(c.line - 1) - 1};
    // Walks back to the nearest byte that is not a continuation. Column 0 ends the search even if
    // the line starts with a stray continuation byte.
    for (ByteCount column = c.column - 1; column > 0; --column)
        if (not is_continuation(m_lines.byte(c.line, column))) return {c.line, column};
    return {c.line, 0};
}

BufferCoord Buffer::advance(ConstArrayView<StringDataPtr> lines, BufferCoord coord, ByteCount count)
{
    return advance_coord(lines, coord, count);
}

ByteCount Buffer::distance(ConstArrayView<StringDataPtr> lines, BufferCoord begin, BufferCoord end)
{
    return distance_between(
        [lines](LineCount line) { return lines[(size_t)(int)line]->strview().length(); }, begin,
        end);
}

// Gap-aware: an edit in a sweep of them must not pay for a single array.
BufferCoord Buffer::advance(BufferCoord coord, ByteCount count) const
{
    return advance_coord([this](LineCount line) { return m_lines.length(line); }, line_count(),
                         coord, count);
}

ByteCount Buffer::distance(BufferCoord begin, BufferCoord end) const
{
    return distance_between([this](LineCount line) { return m_lines.length(line); }, begin,
                            end);
}

// Moves by characters across lines, stopping at the first byte or at the final newline when the
// offset reaches too far. The column argument plays no part.
BufferCoord Buffer::offset_coord(BufferCoord coord, CharCount offset, ColumnCount) const
{
    const bool backward = offset < 0;
    const BufferCoord limit = backward ? BufferCoord{0, 0} : back_coord();
    if (coord == limit or offset == 0) return coord;

    for (int count = std::abs((int)offset); count > 0 and coord != limit; --count)
    {
        if (backward)
        {
            coord = prev(coord);
            while (coord != limit and is_continuation(byte_at(coord))) coord = prev(coord);
        }
        else
        {
            // One step to the next byte, then over the bytes that continue a character. In "aé\n",
            // an offset of 2 from column 0 goes to 1, then to 2 and on to 3, as column 2 is inside
            // the é.
            coord = next(coord);
            while (coord != limit and is_continuation(byte_at(coord))) coord = next(coord);
        }
    }
    return coord;
}

// Moves by lines, aiming at a display column. The wanted column is returned as the target even
// when the line reached is shorter, so the next move can come back to it.
BufferCoordAndTarget Buffer::offset_coord(BufferCoordAndTarget coord, LineCount offset,
                                          ColumnCount tabstop) const
{
    constexpr ColumnCount end_of_line = 2147483647;
    const bool unset = coord.target == -1;
    const ColumnCount wanted = unset ? get_column(*this, tabstop, coord) : coord.target;
    // The newline is a possible destination just for an explicit end_of_line target; other moves
    // stop at the character before it.
    const bool avoid_eol = unset or coord.target != end_of_line;

    const LineCount line = std::clamp(coord.line + offset, LineCount{0}, line_count() - 1);
    const ByteCount length = m_lines[line].length();
    // For "abc\n" the newline is in column 3, so the cap is 2 and a wanted column of 10 gives 2. A
    // line with nothing but its newline gives -1, raised to 0 below.
    const ColumnCount last_column =
        get_column(*this, tabstop, {line, length - 1}) - (avoid_eol ? 1 : 0);
    const ColumnCount column = std::max(ColumnCount{0}, std::min(wanted, last_column));
    const ByteCount byte = std::min(get_byte_to_column(*this, tabstop, {line, column}), length - 1);
    return {{line, byte}, wanted, -1};
}

BufferCoord Buffer::clamp(BufferCoord c) const
{
    // On the last line the column cap below gives the back coordinate.
    if (c.line >= line_count()) return back_coord();
    if (c.column < 0) return {c.line, 0};
    // A column too far right lands on the newline: column 9 in a 6-byte line becomes 5.
    return {c.line, std::min(c.column, std::max(ByteCount{0}, m_lines.length(c.line) - 1))};
}

// Copies the range line by line, joining both pieces of an open line.
String Buffer::string(BufferCoord begin, BufferCoord end) const
{
    String res;
    // An end coordinate lies one line past the last. The loop then stops at the last line and
    // takes it whole, because no line visited equals end.line.
    const LineCount last_line = std::min(end.line, line_count() - 1);
    for (LineCount line = begin.line; line <= last_line; ++line)
    {
        const ByteCount length = m_lines.length(line);
        const ByteCount start = line == begin.line ? begin.column : 0;
        ByteCount stop = length;
        // An end column outside the line, or before the start, is ignored and the line is taken to
        // its end.
        if (line == end.line and end.column <= length and end.column >= start) stop = end.column;
        const auto [first, second] = m_lines.pieces(line, start, stop);
        res += first;
        res += second;
    }
    return res;
}

void Buffer::check_invariant() const
{
    jex_assert(not m_lines.empty());
    for (auto& line : m_lines)
    {
        jex_assert(not line->strview().empty() and line->strview().back() == '\n');
    }
}

// Inserts and records the insertion for undo, returning the range the new text covers. Empty
// content changes and records nothing.
BufferRange Buffer::insert(BufferCoord pos, StringView content)
{
    throw_if_read_only();
    if (content.empty()) return {pos, pos};

    // A command inserting into many selections inserts the same text each
    // time: the interned block of the last insertion saves the lookup.
    StringDataPtr text;
    // Text at the end of the buffer becomes new lines, and each line has to end with a newline.
    if (is_end(pos) and content.back() != '\n')
        text = intern(content + "\n");
    else if (m_last_inserted and m_last_inserted->strview() == content)
        text = m_last_inserted;
    else
        m_last_inserted = text = intern(content);
    const bool record = not(m_flags & Flags::NoUndo);
    // The slot is reserved before the text changes, so the record below cannot fail for lack of
    // memory once the insertion is done.
    if (record) reserve_one_more(m_current_undo_group);
    const BufferRange range = do_insert(pos, text->strview());
    if (record) m_current_undo_group.push_back({Modification::Insert, pos, std::move(text)});
    return range;
}

BufferCoord Buffer::erase(BufferCoord begin, BufferCoord end)
{
    throw_if_read_only();
    if (is_end(end) and (begin.column != 0 or begin.line == 0 or begin.line == line_count()))
        end = prev(end_coord());
    // Also catches reversed ranges, which erase nothing.
    if (begin >= end) return begin;

    if (m_flags & Flags::NoUndo) return do_erase(begin, end);
    // Undo has to put the text back, so it is copied out before it goes.
    StringDataPtr text = intern(string(begin, end));
    reserve_one_more(m_current_undo_group);
    do_erase(begin, end);
    m_current_undo_group.push_back({Modification::Erase, begin, std::move(text)});
    return begin;
}

// Returns the range that holds `content` afterwards. If the text is already there, no edit takes
// place, so neither a change record nor an undo entry appears.
BufferRange Buffer::replace(BufferCoord begin, BufferCoord end, StringView content)
{
    throw_if_read_only();

    // Nothing to do when the range already holds exactly `content`.
    // Compared line by line: an iterator would need the single line array,
    // once per selection of a sweep of replacements.
    auto holds_content = [&]
    {
        BufferCoord pos = begin;
        StringView rest = content;
        for (; not rest.empty() and pos.line < line_count(); pos = {pos.line + 1, 0})
        {
            const ByteCount length =
                std::min(m_lines.length(pos.line) - pos.column, rest.length());
            const auto [first, second] =
                m_lines.pieces(pos.line, pos.column, pos.column + length);
            if (first != rest.substr(0, first.length()) or
                second != rest.substr(first.length(), second.length()))
                return false;
            rest = rest.substr(length);
        }
        return rest.empty();
    };
    // The lengths are compared first: holds_content alone would also accept a range longer than
    // the content that merely starts with it.
    if (distance(begin, end) == content.length() and holds_content()) return {begin, end};

    if (not is_end(end) or content.empty() or content.back() != '\n')
        return insert(erase(begin, end), content);

    // The final newline stands for the content's own trailing one.
    const BufferCoord pos = erase(begin, back_coord());
    const BufferRange range = insert(pos, content.substr(0, content.length() - 1));
    return {range.begin, end_coord()};
}

// A timestamp is a number of records already seen, used as an index into m_changes. The view
// returned points into that vector and is valid until the next edit; with nothing new it is empty.
ConstArrayView<Buffer::Change> Buffer::changes_since(size_t timestamp) const
{
    if (timestamp >= m_changes.size()) return {};
    return {m_changes.data() + timestamp, m_changes.data() + m_changes.size()};
}

// Guards the public edits and history moves. reload calls just the second check, so a read-only
// buffer can still be reloaded.
void Buffer::throw_if_read_only() const
{
    if (m_flags & Flags::ReadOnly) throw runtime_error("buffer is read-only");
    throw_if_being_drawn();
}

void Buffer::throw_if_being_drawn() const
{
    // A Debug buffer is exempt, so messages can be added to it even while it is shown.
    if (is_being_drawn() and not(m_flags & Flags::Debug))
        throw runtime_error("buffer cannot change while it is being drawn");
}

// Changes the text and adds its change record, without touching the undo group: insert records
// that itself, and undo and redo replay through here. `content` must not be empty, and at the end
// of the buffer it must finish with a newline.
BufferRange Buffer::do_insert(BufferCoord pos, StringView content)
{
    jex_assert(not content.empty());
    const bool at_end = is_end(pos);
    // The end coordinate has no line to open, so it is tested first.
    if (not at_end and m_lines.edits_in_place(pos.line))
    {
        // The record's room first: a failure leaves the text as it was.
        reserve_one_more(m_changes);
        const BufferCoord end = m_lines.insert_in_place(pos, content);
        m_changes.push_back({Change::Insert, pos, end});
        return {pos, end};
    }
    m_lines.close();
    const StringView line = at_end ? StringView{} : m_lines[pos.line];
    const StringView prefix = at_end ? StringView{} : line.substr(0, pos.column);
    const StringView suffix = at_end ? StringView{} : line.substr(pos.column);

    // Text without a newline goes into its line: one new line, no array.
    if (not at_end and std::find(content.begin(), content.end(), '\n') == content.end())
    {
        StringDataPtr new_line = StringData::create(prefix, content, suffix);
        reserve_one_more(m_changes);
        // prefix and suffix are views into the string replaced here; the new line was built from
        // them beforehand.
        m_lines.get_storage(pos.line) = std::move(new_line);
        const BufferCoord end{pos.line, pos.column + content.length()};
        m_changes.push_back({Change::Insert, pos, end});
        m_lines.note_edit(pos.line);
        return {pos, end};
    }

    BufferLines new_lines;
    ByteCount start = 0;
    for (ByteCount i = 0; i < content.length(); ++i)
    {
        if (content[i] != '\n') continue;
        const StringView piece = content.substr(start, i + 1 - start);
        new_lines.push_back(start == 0 ? StringData::create(prefix, piece)
                                       : StringData::create(piece));
        start = i + 1;
    }
    // After the loop, `start` is where the text behind the last newline begins. That remainder
    // joins the suffix; at the end of the buffer both are empty and no extra line is made.
    if (start == 0)
        new_lines.push_back(StringData::create(prefix, content, suffix));
    else if (start != content.length() or not suffix.empty())
        new_lines.push_back(StringData::create(content.substr(start), suffix));

    // Inserting "ab\ncd" at {0, 1} into "xyz\n" makes "xab\n" and "cdyz\n". The last line is 1
    // with 5 bytes, 3 of them suffix, so the inserted text ends at {1, 2}.
    const LineCount last_line = pos.line + (int)new_lines.size() - 1;
    const ByteCount last_length = new_lines.back()->strview().length();
    reserve_one_more(m_changes);
    // The splice, which may fail to grow the array, goes before the line it
    // replaces: a failure leaves the text whole.
    if (at_end)
        m_lines.splice(pos.line, 0, new_lines);
    else
    {
        m_lines.splice(pos.line + 1, 0, {new_lines.data() + 1, new_lines.size() - 1});
        m_lines.get_storage(pos.line) = std::move(new_lines.front());
    }

    // The old line may be gone by now, so just the length of `suffix` is used, not its bytes.
    const BufferCoord end =
        at_end ? end_coord() : BufferCoord{last_line, last_length - suffix.length()};
    m_changes.push_back({Change::Insert, pos, end});
    m_lines.note_edit(at_end ? LineCount{-1} : last_line);
    return {pos, end};
}

// The counterpart of do_insert, again without an undo record. A range that reaches the end
// coordinate must start at column 0 of its line; erase sees to that.
BufferCoord Buffer::do_erase(BufferCoord begin, BufferCoord end)
{
    if (begin == end) return begin;
    // The end coordinate has no line to open. Otherwise one open line is enough, whether it is the
    // first or the last of the range, since erase_in_place handles both.
    if (end.line != line_count() and
        (m_lines.edits_in_place(begin.line) or m_lines.edits_in_place(end.line)))
    {
        reserve_one_more(m_changes);
        m_lines.erase_in_place(begin, end);
        m_changes.push_back({Change::Erase, begin, end});
        return begin;
    }
    m_lines.close();

    const StringView prefix = m_lines[begin.line].substr(0, begin.column);
    const StringView suffix =
        end.line == line_count() ? StringView{} : m_lines[end.line].substr(end.column);
    // Built before the splice, which may free the strings that prefix and suffix look into. It
    // stays null when whole lines up to the end are erased, as nothing is left to join.
    StringDataPtr joined;
    if (not prefix.empty() or not suffix.empty()) joined = StringData::create(prefix, suffix);
    const bool line_kept = joined != nullptr;
    reserve_one_more(m_changes);

    // Dropping lines allocates nothing.
    m_lines.splice(begin.line, (int)(end.line - begin.line), {});
    m_changes.push_back({Change::Erase, begin, end});
    // The splice removed the lines before end.line, so that line now has the number begin.line and
    // its slot takes the joined text.
    if (line_kept) m_lines.get_storage(begin.line) = std::move(joined);
    // Noted after the move: a second erase in this line opens it.
    m_lines.note_edit(line_kept ? begin.line : LineCount{-1});
    return begin;
}

// Replaces the content by `lines` and makes the result the saved state. With undo, the difference
// to the old text becomes one undo step and unchanged lines get no change record; without it,
// history starts over and the whole text is reported as replaced.
void Buffer::reload(BufferLines lines, ByteOrderMark bom, EolFormat eolformat, FinalEol finaleol,
                    FsStatus fs_status)
{
    throw_if_being_drawn();
    const bool no_undo = (bool)(m_flags & Flags::NoUndo);
    // Pending edits become a step of their own, apart from the one for the reload.
    commit_undo_group();

    if (no_undo)
    {
        m_history.clear();
        m_history.emplace_back(HistoryId::Invalid);
        m_history_id = m_last_save_history_id = HistoryId::First;
        // The first end_coord() is that of the old text, the one after the assignment that of the
        // new.
        m_changes.push_back({Change::Erase, {0, 0}, end_coord()});
        m_lines = LineList{std::move(lines)};
        m_changes.push_back({Change::Insert, {0, 0}, end_coord()});
    }
    else
    {
        struct Run
        {
            DiffOp op;
            int len;
        };
        // Collected before anything is rebuilt, because the rebuilding moves lines out of both
        // arrays being compared.
        Vector<Run> runs;
        for_each_diff_of_hashed(
            m_lines.begin(), (int)m_lines.size(), lines.begin(), (int)lines.size(),
            [&](DiffOp op, int len) {
                runs.push_back({op, len});
            },
            [](const StringDataPtr& line) { return hash_value(line->strview()); },
            [](const StringDataPtr& lhs, const StringDataPtr& rhs)
            { return lhs->strview() == rhs->strview(); });

        // Rebuild the array in one pass: kept lines keep their storage, removed
        // ones are simply not carried over.
        BufferLines result;
        result.reserve(lines.size());
        int old_index = 0, new_index = 0;
        for (const Run& run : runs)
        {
            const LineCount pos{(int)result.size()};
            switch (run.op)
            {
            case DiffOp::Keep:
                for (int i = 0; i < run.len; ++i)
                    result.push_back(std::move(m_lines.get_storage(old_index + i)));
                old_index += run.len;
                new_index += run.len;
                break;
            case DiffOp::Add:
                for (int i = 0; i < run.len; ++i)
                {
                    StringDataPtr& line = lines[(size_t)(new_index + i)];
                    // The undo entry and the new text share the same line string.
                    m_current_undo_group.push_back({Modification::Insert, {pos + i, 0}, line});
                    result.push_back(std::move(line));
                }
                m_changes.push_back({Change::Insert, {pos, 0}, {pos + run.len, 0}});
                new_index += run.len;
                break;
            case DiffOp::Remove:
                for (int i = run.len - 1; i >= 0; --i)
                    m_current_undo_group.push_back(
                        {Modification::Erase, {pos + i, 0}, m_lines.get_storage(old_index + i)});
                m_changes.push_back({Change::Erase, {pos, 0}, {pos + run.len, 0}});
                old_index += run.len;
                break;
            }
        }
        m_lines = LineList{std::move(result)};
        commit_undo_group();
    }

    set_file_options(bom, eolformat, finaleol);
    m_last_save_history_id = m_history_id;
    m_fs_status = fs_status;
    check_invariant();
}

// Turns the pending edits into a new node below the current one and makes it current. A branch
// left behind by an earlier undo stays in m_history and can be reached through move_to.
void Buffer::commit_undo_group()
{
    if (m_flags & Flags::NoUndo or m_current_undo_group.empty()) return;

    const HistoryId id = next_history_id();
    m_history.emplace_back(m_history_id);
    m_history.back().undo_group = std::move(m_current_undo_group);
    // A moved-from vector has no guaranteed content; clearing it makes it a usable empty group.
    m_current_undo_group.clear();
    // m_history_id still names the parent here, so redo from there leads to the new node. It
    // changes afterwards.
    current_history_node().redo_child = id;
    m_history_id = id;
}

// Goes back up to `count` steps, fewer if the root comes first, and returns false when there is
// nothing to undo. Uncommitted edits are made a step first, so they are the first to go.
bool Buffer::undo(size_t count)
{
    throw_if_read_only();
    commit_undo_group();
    if (current_history_node().parent == HistoryId::Invalid) return false;

    while (count-- > 0 and current_history_node().parent != HistoryId::Invalid)
    {
        revert_group(current_history_node().undo_group);
        // Changed after the text: if revert_group throws, the id still names the node the text
        // matches.
        m_history_id = current_history_node().parent;
    }
    return true;
}

bool Buffer::redo(size_t count)
{
    throw_if_read_only();
    // Redo steps apply to the exact text of the current node, which pending edits have changed.
    if (current_history_node().redo_child == HistoryId::Invalid or not m_current_undo_group.empty())
        return false;

    while (count-- > 0 and current_history_node().redo_child != HistoryId::Invalid)
    {
        const HistoryId child = current_history_node().redo_child;
        apply_group(history_node(child).undo_group);
        m_history_id = child;
    }
    return true;
}

// Goes to any node of the undo tree by way of the nearest common ancestor: steps are reverted up
// to it, then applied down to `id`. An unknown id returns false and changes nothing.
bool Buffer::move_to(HistoryId id)
{
    if ((size_t)id >= m_history.size()) return false;
    throw_if_read_only();
    commit_undo_group();

    auto depth = [this](HistoryId node)
    {
        size_t res = 0;
        while ((node = history_node(node).parent) != HistoryId::Invalid) ++res;
        return res;
    };

    HistoryId current = m_history_id;
    HistoryId target = id;
    // The deeper node climbs until both are level, then both climb together until they meet. With
    // root, A below it, and B and C both below A, going from B to C meets at A: B is reverted, C
    // applied.
    size_t current_depth = depth(current), target_depth = depth(target);
    for (; current_depth > target_depth; --current_depth) current = history_node(current).parent;
    for (; target_depth > current_depth; --target_depth) target = history_node(target).parent;
    while (current != target)
    {
        current = history_node(current).parent;
        target = history_node(target).parent;
    }
    const HistoryId ancestor = current;

    while (m_history_id != ancestor)
    {
        revert_group(current_history_node().undo_group);
        m_history_id = current_history_node().parent;
    }

    Vector<HistoryId> path;
    for (HistoryId node = id; node != ancestor; node = history_node(node).parent)
        path.push_back(node);
    // The path was collected from the target upwards, so it is walked in reverse.
    for (auto it = path.rbegin(); it != path.rend(); ++it)
    {
        HistoryNode& node = history_node(*it);
        apply_group(node.undo_group);
        // A later undo followed by redo then returns along this path rather than into the branch
        // last taken.
        history_node(node.parent).redo_child = *it;
        m_history_id = *it;
    }
    return true;
}

// Compares history positions, not text: undoing back to the saved node clears the modified state,
// while retyping the same text does not. Buffers without the File flag count as unmodified.
bool Buffer::is_modified() const
{
    return (m_flags & Flags::File) and
           (m_history_id != m_last_save_history_id or not m_current_undo_group.empty());
}

void Buffer::notify_saved(FsStatus fs_status)
{
    // The saved text includes pending edits, so they need a node before the current one is noted
    // as saved.
    commit_undo_group();
    m_flags &= ~Flags::New;
    m_last_save_history_id = m_history_id;
    m_fs_status = fs_status;
}

Optional<BufferCoord> Buffer::last_modification_coord() const
{
    if (m_history_id == HistoryId::First) return {};
    // A node other than the first was made by commit_undo_group, which refuses an empty group, so
    // there is a last entry. Edits not yet committed are not considered.
    return current_history_node().undo_group.back().coord;
}

void Buffer::apply_modification(const Modification& modification)
{
    const StringView content = modification.content->strview();
    if (modification.type == Modification::Insert)
        do_insert(modification.coord, content);
    else
        do_erase(modification.coord, advance(modification.coord, content.length()));
}

void Buffer::revert_modification(const Modification& modification)
{
    apply_modification(modification.inverse());
}

// A step is taken whole or not at all: when a modification fails (memory ran
// out), the ones already replayed are undone again, so that the text still
// matches the current history node, and the error goes on.
void Buffer::apply_group(const UndoGroup& group)
{
    // Counts the modifications completed. If the third one fails, `done` is 2 and entries 1 and 0
    // are reverted, the latest first.
    size_t done = 0;
    try
    {
        for (; done < group.size(); ++done) apply_modification(group[done]);
    }
    catch (...)
    {
        while (done-- > 0) revert_modification(group[done]);
        throw;
    }
}

void Buffer::revert_group(const UndoGroup& group)
{
    size_t done = 0;
    try
    {
        // Entries go from last to first, as each coordinate is valid just after the ones before
        // it. In a group of 4 where the third revert fails, entries 3 and 2 are undone already and
        // are applied again as 2, then 3.
        for (; done < group.size(); ++done) revert_modification(group[group.size() - 1 - done]);
    }
    catch (...)
    {
        for (size_t i = group.size() - done; i < group.size(); ++i) apply_modification(group[i]);
        throw;
    }
}

// Stores the file format as options of this buffer. Once on_registered has made the buffer a
// watcher, such settings can reach on_option_changed and its hook.
void Buffer::set_file_options(ByteOrderMark bom, EolFormat eolformat, FinalEol finaleol)
{
    options().get_local_option("eolformat").set(eolformat);
    options().get_local_option("finaleol").set(finaleol);
    options().get_local_option("BOM").set(bom);
}

// Returns false and keeps the old name when another buffer already has this one; giving a buffer
// its own name again is accepted.
bool Buffer::set_name(String name)
{
    if (BufferManager::has_instance())
    {
        Buffer* other = BufferManager::instance().get_buffer_ifp(name);
        if (other and other != this) return false;
    }

    if (m_flags & Flags::File)
    {
        m_filename = real_path(name);
        m_display_name = compact_path(m_filename);
        if (not file_exists(m_filename))
        {
            m_flags |= Flags::New;
            // No node has this id, so the buffer counts as modified until it is saved or reloaded.
            m_last_save_history_id = HistoryId::Invalid;
        }
    }
    else
    {
        m_filename.clear();
        m_display_name = std::move(name);
    }
    return true;
}

void Buffer::update_display_name()
{
    if (m_flags & Flags::File) m_display_name = compact_path(m_filename);
}

void Buffer::run_hook_in_own_context(Hook hook, StringView param, String client_name)
{
    if (m_flags & Flags::NoHooks) return;

    // The hook works in a temporary draft context with its own selection, which ends with this
    // call.
    InputHandler handler{{*this, Selection{}}, Context::Flags::Draft, std::move(client_name)};
    hooks().run_hook(hook, param, handler.context());
}

// Brings the buffer into service: it starts watching its options, runs the creation hooks and then
// reports its options. Debug buffers take no part, neither here nor in on_unregistered.
void Buffer::on_registered()
{
    if (m_flags & Flags::Debug) return;

    options().register_watcher(*this);
    if (m_flags & Flags::NoHooks)
    {
        // Even without hooks, the ReadOnly flag has to follow the option.
        on_option_changed(options()["readonly"]);
        return;
    }

    // While the creation hooks run, on_option_changed returns at once. Options they set are
    // reported afterwards, once each with the final value, and a "readonly" set there takes effect
    // at that point too.
    m_flags |= Flags::NoBufSetOption;
    run_hook_in_own_context(Hook::BufCreate, name());
    if (m_flags & Flags::File)
        run_hook_in_own_context(m_flags & Flags::New ? Hook::BufNewFile : Hook::BufOpenFile,
                                m_filename);
    m_flags &= ~Flags::NoBufSetOption;

    // Collected first: the hooks run below may change the levels walked.
    Vector<const Option*> visible;
    for (const UniquePtr<Option>& option : options().flatten_options())
        visible.push_back(option.get());
    for (const Option* option : visible) on_option_changed(*option);
}

void Buffer::on_unregistered()
{
    if (m_flags & Flags::Debug) return;

    // Done before the hook, so options changed by a BufClose hook are no longer reported to this
    // buffer.
    options().unregister_watcher(*this);
    run_hook_in_own_context(Hook::BufClose, name());
}

void Buffer::on_option_changed(const Option& option)
{
    if (m_flags & Flags::NoBufSetOption) return;

    // The flag is what throw_if_read_only checks, so it is brought in line before the hook runs
    // and may try to edit.
    if (option.name() == "readonly")
    {
        if (option.get<bool>())
            m_flags |= Flags::ReadOnly;
        else
            m_flags &= ~Flags::ReadOnly;
    }
    run_hook_in_own_context(Hook::BufSetOption,
                            format("{}={}", option.name(), option.get_desc_string()));
}

String Buffer::debug_description() const
{
    ByteCount content = 0;
    for (const StringDataPtr& line : m_lines) content += line->strview().length();

    // Counts change records, history nodes and undo entries by their own size; the text the undo
    // entries refer to is not included.
    size_t additional = m_changes.size() * sizeof(Change);
    for (const HistoryNode& node : m_history)
        additional += sizeof(node) + node.undo_group.size() * sizeof(Modification);

    return format(
        "{}\nFlags: {}{}{}{}{}{}{}{}\nUsed mem: content={} additional={}\n", m_display_name,
        m_flags & Flags::File ? format("File ({}) ", m_filename) : String{},
        m_flags & Flags::New ? "New " : "", m_flags & Flags::Fifo ? "Fifo " : "",
        m_flags & Flags::NoUndo ? "NoUndo " : "", m_flags & Flags::NoHooks ? "NoHooks " : "",
        m_flags & Flags::Debug ? "Debug " : "", m_flags & Flags::ReadOnly ? "ReadOnly " : "",
        is_modified() ? "Modified " : "", content, additional);
}

} // namespace Jexmire
