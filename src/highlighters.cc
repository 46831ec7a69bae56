// The built-in highlighters: text forms and order of the line-specs and
// range-specs elements.

#include "highlighters.hh"

#include "buffer_utils.hh"
#include "changes.hh"
#include "command_manager.hh"
#include "debug.hh"
#include "format.hh"
#include "highlighter_group.hh"
#include "highlighters/dynamic_regex_highlighter.hh"
#include "highlighters/flag_lines_highlighter.hh"
#include "highlighters/line_numbers_highlighter.hh"
#include "highlighters/reference_highlighter.hh"
#include "highlighters/regex_highlighter.hh"
#include "highlighters/regions_highlighter.hh"
#include "highlighters/wrap_highlighter.hh"
#include "string_utils.hh"
#include "context.hh"
#include "face_registry.hh"
#include "line_modification.hh"
#include "option_manager.hh"
#include "scope.hh"
#include "selection.hh"
#include "unicode.hh"
#include "utf8.hh"
#include "window.hh"

#include <algorithm>
#include <climits>

namespace Jexmire
{

// Turns 1-based text into 0-based coordinates whose last position is included. "3.5,4.2" gives
// {2,4} to {3,1}; "3.5+4" gives {2,4} to {2,7}, as the length counts the first byte too. The
// separators are located and checked first, and the numbers between them are parsed afterwards.
InclusiveBufferRange option_from_string(Meta::Type<InclusiveBufferRange>, StringView text)
{
    auto bad_format = [&]
    {
        return runtime_error(format("'{}' does not follow <line>.<column>,<line>.<column> "
                                    "or <line>.<column>+<len> format",
                                    text));
    };
    // Checked before the 0-based conversion, which cannot overflow then.
    auto to_index = [](int number)
    {
        if (number < 1) throw runtime_error("coordinates elements should be >= 1");
        return number - 1;
    };

    const char* sep =
        std::find_if(text.begin(), text.end(), [](char c) { return c == '+' or c == ','; });
    if (sep == text.end()) throw bad_format();
    // Searched only up to the separator, so the dot of the second coordinate cannot stand in for a
    // missing first one: "3,4.2" is refused.
    const char* dot = std::find(text.begin(), sep, '.');
    if (dot == sep) throw bad_format();
    const char* dot2 = std::find(sep + 1, text.end(), '.');
    // A second dot is required for the comma form alone; the length form does not use this
    // position.
    if (*sep == ',' and dot2 == text.end()) throw bad_format();

    const int line = str_to_int({text.begin(), dot});
    const int column = str_to_int({dot + 1, sep});
    const BufferCoord first{to_index(line), to_index(column)};
    if (*sep == '+')
    {
        // The sign of the length is not checked, but the last column must fit
        // and print back 1-based.
        const long long len = str_to_int({sep + 1, text.end()});
        // An empty range has no last byte to name, so its last coordinate is {-1,-1}, below any
        // real position. The code that checks or sorts ranges relies on this value.
        if (len == 0) return {first, BufferCoord{-1, -1}};
        // Computed in 64 bits, because the sum of two large ints could overflow before the check
        // below sees it. Column 4 and length 4 give 7.
        const long long last_column = (long long)(int)first.column + len - 1;
        if (last_column < INT_MIN or last_column >= INT_MAX) throw bad_format();
        return {first, BufferCoord{first.line, (int)last_column}};
    }
    const int line2 = str_to_int({sep + 1, dot2});
    const int column2 = str_to_int({dot2 + 1, text.end()});
    const BufferCoord last{to_index(line2), to_index(column2)};
    // The two ends may come in either order: "5.1,3.2" is stored as {2,1} to {4,0}, so the rest of
    // the code can count on first not being after last.
    return first <= last ? InclusiveBufferRange{first, last} : InclusiveBufferRange{last, first};
}

// A range given by length is written back with its two ends, "3.5+4" as "3.5,3.8", which parses to
// the same range. An empty one needs the length form, since its last coordinate has no valid
// 1-based spelling.
String option_to_string(InclusiveBufferRange range, Quoting)
{
    if (is_empty(range)) return format("{}.{}+0", range.first.line + 1, range.first.column + 1);
    return format("{}.{},{}.{}", range.first.line + 1, range.first.column + 1, range.last.line + 1,
                  range.last.column + 1);
}

// Orders by start, then by end, and leaves the string out, so the stable sorts keep elements with
// equal ranges in the order given. An empty range sorts before the others at the same start,
// because its end is {-1,-1}.
bool option_element_compare(const RangeAndString& lhs, const RangeAndString& rhs)
{
    const auto& l = std::get<0>(lhs);
    const auto& r = std::get<0>(rhs);
    return l.first != r.first ? l.first < r.first : l.last < r.last;
}

void option_list_postprocess(Vector<LineAndSpec, MemoryDomain::Options>& list)
{
    // Stable, so that equal lines print in the order they were given.
    std::stable_sort(list.begin(), list.end(),
                     [](const LineAndSpec& lhs, const LineAndSpec& rhs)
                     { return std::get<0>(lhs) < std::get<0>(rhs); });
}

// Establishes the order that option_add_from_strings needs for its merge.
void option_list_postprocess(Vector<RangeAndString, MemoryDomain::Options>& list)
{
    std::stable_sort(list.begin(), list.end(), option_element_compare);
}

// Parses all the texts before touching the list, so an error in one of them leaves the list as it
// was. The list must already be in option_element_compare order. Returns whether there was
// anything to add.
bool option_add_from_strings(Vector<RangeAndString, MemoryDomain::Options>& list,
                             ConstArrayView<String> texts)
{
    Vector<RangeAndString, MemoryDomain::Options> added;
    for (const auto& text : texts)
        added.push_back(option_from_string(Meta::Type<RangeAndString>{}, text));
    std::stable_sort(added.begin(), added.end(), option_element_compare);

    // Kept as a count, not an iterator, since the insertion may reallocate. It marks where the old
    // elements end and the added ones begin.
    const size_t old_count = list.size();
    list.insert(list.end(), std::make_move_iterator(added.begin()),
                std::make_move_iterator(added.end()));
    // Both halves are sorted, so a merge is enough. It is stable: with equal ranges, the elements
    // already in the list stay before the added ones.
    std::inplace_merge(list.begin(), list.begin() + old_count, list.end(), option_element_compare);
    return not texts.empty();
}

void update_line_specs_ifn(const Buffer& buffer, LineAndSpecList& list)
{
    if (list.prefix == buffer.timestamp()) return;

    const auto modifs = compute_line_modifications(buffer, list.prefix);
    Vector<LineAndSpec, MemoryDomain::Options> kept;
    for (LineAndSpec& element : list.list)
    {
        // In 64 bits: any stored line, shifted by any edit, is representable;
        // one pushed past the largest line number is dropped.
        long long line = (long long)(int)std::get<0>(element) - 1;
        // Finds the first modification that starts after the line; the one before it, if there is
        // one, is the last that can affect the line. This needs the modifications in ascending
        // order of old line.
        auto it = std::upper_bound(modifs.begin(), modifs.end(), line,
                                   [](long long line, const LineModification& modif)
                                   { return line < (int)modif.old_line; });
        if (it != modifs.begin())
        {
            const LineModification& modif = *(it - 1);
            // The line lies inside the removed span, so its element is left out of the kept list.
            if (line < (long long)(int)modif.old_line + (int)modif.num_removed) continue;
            // The line is past the removed span, so it keeps its distance to the end of the
            // modification: the shift is the new end minus the old end. Earlier modifications need
            // no separate sum, as new_line already counts them.
            line += (long long)(int)modif.new_line + (int)modif.num_added -
                    (int)modif.old_line - (int)modif.num_removed;
        }
        if (line + 1 > INT_MAX) continue;
        std::get<0>(element) = LineCount{(int)(line + 1)};
        kept.push_back(std::move(element));
    }
    // List and timestamp change together. If the timestamp stayed behind, the next call would
    // apply the same edits a second time.
    list.list = std::move(kept);
    list.prefix = buffer.timestamp();
}

void option_update(LineAndSpecList& list, const Context& context)
{
    update_line_specs_ifn(context.buffer(), list);
}

// Gives the buffer line a row stands for, or none when no atom of the row comes from the buffer or
// when the line is outside the buffer.
Optional<LineCount> row_buffer_line(const DisplayLine& line, const Buffer& buffer)
{
    // The first atom with a buffer range only proves that the row has one; the number is taken
    // from the range of the whole row.
    for (const DisplayAtom& atom : line)
    {
        if (not atom.has_buffer_range()) continue;
        const LineCount number = line.range().begin.line;
        if (number < 0 or number >= buffer.line_count()) return {};
        return number;
    }
    return {};
}

// Sums display widths by code point, so multi-byte and wide characters count by the columns they
// take, not by their bytes. Tabs get no special treatment here.
ColumnCount text_width(StringView text)
{
    ColumnCount width = 0;
    for (auto it = text.begin(); it != text.end();)
        width += codepoint_width(utf8::read_codepoint(it, text.end()));
    return width;
}

void option_update(RangeAndStringList& list, const Context& context)
{
    const Buffer& buffer = context.buffer();
    // The prefix tells which timestamp the ranges were valid for. It is brought up to date right
    // after, so the next call starts from the current buffer.
    update_ranges(buffer, list.prefix, list.list);
    list.prefix = buffer.timestamp();
}

} // namespace Jexmire

namespace Jexmire
{

namespace
{

// The end byte of what a buffer atom shows on its first line.
ByteCount atom_end_on_line(const DisplayAtom& atom)
{
    const StringView text = atom.buffer()[atom.begin().line];
    return atom.end().line == atom.begin().line ? std::min(atom.end().column, text.length())
                                                : text.length();
}

ColumnCount width_of(StringView text)
{
    ColumnCount width = 0;
    for (auto it = text.begin(); it != text.end();)
        width += codepoint_width(utf8::read_codepoint(it, text.end()));
    return width;
}

// Makes the bytes [from, to) of the atom's line an atom of their own and
// returns it.
DisplayLine::iterator isolate(DisplayLine& line, DisplayLine::iterator it, ByteCount from,
                              ByteCount to)
{
    const LineCount buffer_line = it->begin().line;
    // A split yields the left half, so one step right reaches the atom that starts at `from`.
    if (from > it->begin().column) it = line.split(it, BufferCoord{buffer_line, from}) + 1;
    if (BufferCoord{buffer_line, to} < it->end()) it = line.split(it, BufferCoord{buffer_line, to});
    return it;
}

} // namespace

namespace
{

// Columns go up to one short of the largest int, as buffer columns do: the
// text past a line too wide to count shares that column.
constexpr long long max_shown_column = 2147483646;

// Columns from here to the next tab stop, between 1 and the tab stop: with 8, column 10 gives 6
// and column 8 gives 8. The tab stop must not be zero, which both callers of the public entry
// points ensure by clamping the option to at least 1.
long long tab_width(long long column, ColumnCount tabstop)
{
    return (int)tabstop - column % (int)tabstop;
}

long long char_width(Codepoint cp, long long column, ColumnCount tabstop)
{
    return cp == '\t' ? tab_width(column, tabstop) : (int)codepoint_width(cp);
}

// Expands the tabs of one row within the display columns [from, to) of its
// text, counted from the start of its buffer line, and drops what lies
// wholly outside: the text before `from`, so that every row starts `from`
// columns further right, and the text from `to` on. Tab stops count buffer
// text from the start of the line, whatever other highlighters replaced;
// display columns count what the row shows. With `grow`, the width of an
// atom another highlighter made widens the band: a row of soft wrap holds
// such an atom whole.
void expand_row(DisplayLine& line, ColumnCount tabstop, long long from, long long to, bool grow)
{
    LineCount buffer_line = -1;
    ByteCount pos = 0;
    long long column = 0; // tab stop column at `pos`
    long long shown = 0;  // display column of the atom visited
    const Buffer* buffer = nullptr;
    Optional<BufferCoord> last_end;

    size_t index = 0;
    // The position is kept as an index and the iterator is rebuilt on each turn, because the
    // splits and erasures below may invalidate iterators.
    while (index < line.atoms().size())
    {
        auto it = line.begin() + (ptrdiff_t)index;
        // The row already reaches the right edge, so this atom and those after it are dropped
        // together.
        if (shown >= to)
        {
            line.erase(it, line.end());
            break;
        }
        // Text put in by another highlighter is taken as it stands: it is not searched for tabs
        // and counts with its own length.
        if (it->type() != DisplayAtom::Type::Range)
        {
            const long long width = (int)it->length();
            if (grow) to = std::min(to + width, max_shown_column + 1);
            // Wholly left of the band. Its buffer end is remembered so that a row left without any
            // buffer text can still be tied to its line. The index stays, since the next atom
            // takes this one's place.
            if (shown < from and shown + width <= from)
            {
                shown += width;
                if (it->has_buffer_range()) last_end = it->end();
                line.erase(it, it + 1);
                continue;
            }
            if (shown < from)
            {
                // Straddles the first column: its shown part stays, a wide
                // code point cut in two leaves spaces.
                const long long dropped = (int)it->trim_begin((int)(from - shown));
                // More columns may go than were asked for. With 3 columns to drop and a two-column
                // character on columns 2 and 3, trimming takes 4, so one space is put back to keep
                // the text after it aligned.
                if (shown + dropped > from)
                    it->replace(String{' ', CharCount{(int)(shown + dropped - from)}} +
                                it->content());
                shown = from;
                shown += (int)it->length();
            }
            else
                shown += width;
            ++index;
            continue;
        }

        buffer = &it->buffer();
        // Starts counting from the beginning of the line again when the atom is on another line,
        // or when it begins before the text already counted.
        if (it->begin().line != buffer_line or it->begin().column < pos)
        {
            buffer_line = it->begin().line;
            pos = 0;
            column = 0;
        }
        const StringView text = it->buffer()[buffer_line];
        const char* const line_begin = text.begin();
        const char* const stop = line_begin + (int)atom_end_on_line(*it);
        const char* p = line_begin + (int)pos;
        const char* const atom_begin = line_begin + (int)it->begin().column;
        // Text other highlighters replaced still counts for the tab stops.
        while (p < atom_begin)
        {
            const Codepoint cp = utf8::read_codepoint(p, atom_begin);
            column = std::min(column + char_width(cp, column, tabstop), max_shown_column);
        }

        // Wholly before the first column: dropped.
        Optional<long long> straddling;
        const char* next = p;
        // Skips code points while they end at or before the first column. It stops at the first
        // one to show, or at one that crosses the edge; `next` then points just past the crossing
        // one.
        while (p < stop and shown < from)
        {
            next = p;
            const long long width = char_width(utf8::read_codepoint(next, stop), column, tabstop);
            if (shown + width > from)
            {
                // Columns of the crossing character that remain visible. A tab over columns 8 to
                // 16 in a band from 10 leaves 6.
                straddling = shown + width - from;
                break;
            }
            shown += width;
            column = std::min(column + width, max_shown_column);
            p = next;
        }
        auto coord_of = [&](const char* at) { return BufferCoord{buffer_line, (int)(at - line_begin)}; };
        // Part or all of the atom was skipped. A fully skipped atom is erased, and `pos` moves on
        // so that its text is not counted twice; otherwise only the left part is split off and
        // erased.
        if (p > atom_begin)
        {
            if (p == stop)
            {
                last_end = it->end();
                line.erase(it, it + 1);
                pos = (int)(p - line_begin);
                continue;
            }
            it = line.split(it, coord_of(p)) + 1;
            // Erasing the left part returns the right one, which now sits at the same index.
            it = line.erase(it - 1, it);
        }
        if (straddling)
        {
            // Its shown part becomes spaces. A tab keeps its range; the
            // spaces of a wide code point cut in two stand for no text, as
            // when the window scrolls past its first half.
            const bool tab = *p == '\t';
            it = isolate(line, it, (int)(p - line_begin), (int)(next - line_begin));
            it->replace(String{' ', CharCount{(int)*straddling}});
            if (not tab) it->replace(BufferRange{coord_of(next), coord_of(next)});
            // Adds the full width of the character, not just its visible part. For the tab from 8
            // to 16 cut at 10 that is 6 + 10 - 8 = 8. It must come before `shown` is overwritten,
            // as it still needs the old value.
            column = std::min(column + (*straddling + from - shown), max_shown_column);
            shown = from + *straddling;
            pos = (int)(next - line_begin);
            ++index;
            continue;
        }

        // Shown: tabs expand, and the row ends at `to`.
        bool cut = false;
        while (p < stop)
        {
            // Checked before a character is read, so a tab or wide character that starts inside
            // the band is kept whole and may end past `to`.
            if (shown >= to)
            {
                // What precedes `p` in this atom belongs to the band and is split off to be kept;
                // the rest goes with the atoms that follow.
                if (p > line_begin + (int)it->begin().column)
                    it = line.split(it, coord_of(p)) + 1;
                line.erase(it, line.end());
                cut = true;
                break;
            }
            next = p;
            const Codepoint cp = utf8::read_codepoint(next, stop);
            const long long width = char_width(cp, column, tabstop);
            if (cp == '\t')
            {
                // What follows the tab is the next atom, visited next.
                it = isolate(line, it, (int)(p - line_begin), (int)(next - line_begin));
                it->replace(String{' ', CharCount{(int)width}});
                // The text before the tab became an atom of its own, so the index must move to the
                // tab's atom. Otherwise the step at the end of the turn would land on the tab
                // again.
                index = (size_t)(it - line.begin());
                break;
            }
            shown += width;
            column = std::min(column + width, max_shown_column);
            p = next;
        }
        // Nothing is left after the cut, so the walk ends here.
        if (cut) break;
        // The inner loop stops short of the end for a tab alone once a cut is ruled out. Its
        // spaces are counted here, and `pos` is set past it so that the remaining text continues
        // the count.
        if (p < stop)
        {
            // A tab, made an atom of its own above.
            shown += (int)it->length();
            column = std::min(column + (int)it->length(), max_shown_column);
            pos = (int)(next - line_begin);
        }
        else
            pos = (int)(stop - line_begin);
        ++index;
    }

    // A row whose text lies wholly before the first column still stands for
    // its line.
    if (buffer and last_end and
        std::none_of(line.begin(), line.end(),
                     [](const DisplayAtom& atom) { return atom.has_buffer_range(); }))
        line.push_back(DisplayAtom{*buffer, {*last_end, *last_end}});
}

// The display column of the cursor in its row, as the window will find it
// once the tabs before it are expanded.
long long cursor_column(const DisplayLine& line, BufferCoord cursor, ColumnCount tabstop)
{
    LineCount buffer_line = -1;
    ByteCount pos = 0;
    long long column = 0, shown = 0;
    for (const DisplayAtom& atom : line)
    {
        // An atom's end is excluded, so a cursor on the border of two atoms belongs to the second.
        const bool holds = atom.has_buffer_range() and not(cursor < atom.begin()) and
                           cursor < atom.end();
        if (atom.type() != DisplayAtom::Type::Range)
        {
            // Replaced text cannot be matched to single buffer positions, so a cursor within its
            // range counts as being at its first column.
            if (holds) return shown;
            shown += (int)atom.length();
            continue;
        }
        if (atom.begin().line != buffer_line or atom.begin().column < pos)
        {
            buffer_line = atom.begin().line;
            pos = 0;
            column = 0;
        }
        const StringView text = atom.buffer()[buffer_line];
        const char* const line_begin = text.begin();
        const char* const atom_begin = line_begin + (int)atom.begin().column;
        // In the atom holding the cursor, counting stops just before it; elsewhere it goes to the
        // end of what the atom shows.
        const char* const stop =
            holds and cursor.line == buffer_line
                ? line_begin + (int)std::min(cursor.column, text.length())
                : line_begin + (int)atom_end_on_line(atom);
        for (const char* p = line_begin + (int)pos; p < stop;)
        {
            // Bytes before the atom are hidden or replaced. They move the tab stops but take no
            // display column.
            const bool counted = p >= atom_begin;
            const long long width = char_width(utf8::read_codepoint(p, stop), column, tabstop);
            column = std::min(column + width, max_shown_column);
            if (counted) shown = std::min(shown + width, max_shown_column);
        }
        if (holds) return shown;
        pos = (int)(stop - line_begin);
    }
    // No atom holds the cursor, so the result is the width of the whole row.
    return shown;
}

} // namespace

// Chooses the band of columns that can be seen and has expand_row cut and expand each row to it.
// The band is the whole row without a window, the start of the row when lines wrap, and the
// scrolled part otherwise.
void TabulationHighlighter::do_highlight(HighlightContext context, DisplayBuffer& display_buffer,
                                         BufferRange)
{
    // A tab stop below 1 is raised to 1, since tab_width divides by it.
    const ColumnCount tabstop = std::max(context.context.options()["tabstop"].get<int>(), 1);
    auto& lines = display_buffer.lines();
    if (not context.context.has_window())
    {
        for (auto& line : lines) expand_row(line, tabstop, 0, max_shown_column + 1, false);
        return;
    }

    // Only what the window can show is expanded: a line of many wide tabs
    // would otherwise cost all its spaces at every redraw. The first column
    // shown is the one the window will scroll to, keeping the main cursor
    // in sight as it does.
    const Window& window = context.context.window();
    const DisplaySetup& setup = context.setup;
    // Widgets may take as much as the window has, so at least one column of text is assumed.
    const long long width = std::max((int)(window.dimensions().column - setup.widget_columns), 1);
    const BufferCoord cursor = context.context.selections().main().cursor();
    // The number of rows stands for "no row holds the cursor"; the row comparisons below then fail
    // by themselves.
    size_t cursor_row = lines.size();
    if (context.context.ensure_cursor_visible)
    {
        for (size_t row = 0; row < lines.size(); ++row)
            if (not(cursor < lines[row].range().begin) and cursor < lines[row].range().end)
            {
                cursor_row = row;
                break;
            }
    }
    const bool cursor_shown = cursor_row < lines.size();
    const long long cursor_at = cursor_shown ? cursor_column(lines[cursor_row], cursor, tabstop) : 0;

    if (setup.wrapping)
    {
        // Rows hold the width, or one atom wider than it: the rows of the
        // window cannot show more of a line's start, or more after the cursor.
        const long long reach = std::min(
            (long long)std::max((int)window.dimensions().line, 1) * std::max(width, (long long)(int)tabstop),
            max_shown_column + 1);
        for (size_t row = 0; row < lines.size(); ++row)
        {
            // In the cursor's row the reach is counted from the cursor, which may be far into a
            // long line. In a window of 40 rows and 80 columns with a tab stop of 8, the reach is
            // 3200 columns.
            const long long to = row == cursor_row ? cursor_at + reach : reach;
            expand_row(lines[row], tabstop, 0, std::min(to, max_shown_column + 1), true);
        }
        return;
    }

    const long long offset = (int)setup.scroll_offset.column;
    long long first = std::max((int)setup.first_column, 0);
    // Keeps `offset` columns visible on both sides of the cursor. With width 80, offset 3, the
    // cursor at column 100 and a first column of 0, the first term stays 0 and the second gives
    // 100 + 3 - 80 + 1 = 24, so columns 24 to 103 show. At the left the result does not go below
    // 0.
    if (cursor_shown)
        first = std::max(std::max(0ll, std::min(first, cursor_at - offset)),
                         cursor_at + offset - width + 1);
    first = std::min(first, max_shown_column);
    for (auto& line : lines)
        expand_row(line, tabstop, first, std::min(first + width, max_shown_column + 1), false);
    // The rows no longer start at column 0, so the number of columns taken off is recorded with
    // them.
    display_buffer.set_cut_columns((int)first);
}

// Scrolls right when the cursor is on a tab whose far end would be cut off, so that the whole tab
// is in sight.
void TabulationHighlighter::do_compute_display_setup(HighlightContext context,
                                                     DisplaySetup& setup) const
{
    // Without a window there is no right edge to reach past.
    if (not context.context.has_window()) return;
    const Buffer& buffer = context.context.buffer();
    const BufferCoord cursor = context.context.selections().main().cursor();
    if (buffer[cursor.line][cursor.column] != '\t') return;

    const ColumnCount tabstop = std::max(context.context.options()["tabstop"].get<int>(), 1);
    const ColumnCount column = get_column(buffer, tabstop, cursor);
    // First column after the tab: with a tab stop of 8 and the cursor at column 10, 10 + 8 - 2 =
    // 16.
    const ColumnCount tab_end = column + tabstop - column % tabstop;
    const ColumnCount text_width =
        context.context.window().dimensions().column - setup.widget_columns;
    // Moves the first column just far enough for the tab to end at the right edge. A tab ending at
    // 88 in 80 columns of text gives 8. A first column already further right is kept.
    if (tab_end - setup.first_column > text_width) setup.first_column = tab_end - text_width;
}

// An empty symbol is allowed and means that the character is not replaced, though it still gets
// the whitespace face.
ShowWhitespacesHighlighter::ShowWhitespacesHighlighter(String tab, String tabpad, String spc,
                                                       String lf, String nbsp, String indent,
                                                       bool only_trailing)
    : Highlighter{HighlightPass::Replace}, m_tab{std::move(tab)}, m_tabpad{std::move(tabpad)},
      m_spc{std::move(spc)}, m_lf{std::move(lf)}, m_nbsp{std::move(nbsp)},
      m_indent{std::move(indent)}, m_only_trailing{only_trailing}
{
}

// One static record serves both the parser in create and the registered help, so the two agree on
// the switches.
const ParameterDesc& ShowWhitespacesHighlighter::description()
{
    static const ParameterDesc desc{
        {{"tab", {ArgCompleter{}, "replace tabulations with the given character"}},
         {"tabpad",
          {ArgCompleter{},
           "append as many of the given character as is necessary to honor `tabstop`"}},
         {"spc", {ArgCompleter{}, "replace spaces with the given character"}},
         {"lf", {ArgCompleter{}, "replace line feeds with the given character"}},
         {"nbsp", {ArgCompleter{}, "replace non-breakable spaces with the given character"}},
         {"indent",
          {ArgCompleter{}, "replace first space of every indent with the given character "
                           "according to `indentwidth`"}},
         {"only-trailing", {{}, "only highlighting trailing whitespaces"}}},
        ParameterDesc::Flags::None,
        0,
        0};
    return desc;
}

UniquePtr<Highlighter> ShowWhitespacesHighlighter::create(HighlighterParameters params,
                                                          Highlighter*)
{
    ParametersParser parser{params, description()};
    auto value = [&](const char* name, StringView fallback)
    { return String{parser.get_switch(name).value_or(fallback)}; };
    String indent = value("indent", "│");
    String nbsp = value("nbsp", "⍽");
    String lf = value("lf", "¬");
    String spc = value("spc", "·");
    String tabpad = value("tabpad", " ");
    String tab = value("tab", "→");
    for (auto [name, symbol] : {std::pair{"indent", &indent},
                                {"nbsp", &nbsp},
                                {"lf", &lf},
                                {"spc", &spc},
                                {"tabpad", &tabpad},
                                {"tab", &tab}})
    {
        // Counts characters, not bytes, since the default symbols take several bytes each. An
        // empty value passes.
        if (symbol->char_length() > 1)
            throw runtime_error(format("-{} expects a single character or empty parameter", name));
    }
    return make_unique_ptr<ShowWhitespacesHighlighter>(
        std::move(tab), std::move(tabpad), std::move(spc), std::move(lf), std::move(nbsp),
        std::move(indent), (bool)parser.get_switch("only-trailing"));
}

// Handles one whitespace character per turn: it is isolated and given its symbol and face, and the
// text after it becomes the next atom, visited by the same loop. Atoms whose text was already
// replaced are skipped.
void ShowWhitespacesHighlighter::do_highlight(HighlightContext context,
                                              DisplayBuffer& display_buffer, BufferRange)
{
    const ColumnCount tabstop = std::max(context.context.options()["tabstop"].get<int>(), 1);
    const int indentwidth = std::max(context.context.options()["indentwidth"].get<int>(), 0);
    const Face whitespace = context.context.faces()["Whitespace"];
    const Face indent_face = context.context.faces()["WhitespaceIndent"];
    auto is_whitespace = [](Codepoint c)
    { return c == '\t' or c == '\n' or c == ' ' or c == 0xA0 or c == 0x202F; };

    for (auto& line : display_buffer.lines())
    {
        // Kept for the whole line, not per atom, because the splitting below spreads the leading
        // whitespace over many atoms.
        bool only_whitespace_so_far = true;
        for (auto atom_it = line.begin(); atom_it != line.end(); ++atom_it)
        {
            if (atom_it->type() != DisplayAtom::Type::Range) continue;
            const Buffer& buffer = atom_it->buffer();
            const LineCount buffer_line = atom_it->begin().line;
            const StringView text = buffer[buffer_line];
            const char* const begin = text.begin() + (int)atom_it->begin().column;
            const char* const end = text.begin() + (int)atom_end_on_line(*atom_it);

            // End of the last character in the atom that is not whitespace. It is used only when
            // trailing whitespace alone is wanted.
            const char* trailing_start = begin;
            if (m_only_trailing)
            {
                for (auto it = begin; it != end;)
                    if (not is_whitespace(utf8::read_codepoint(it, end))) trailing_start = it;
            }
            const char* found = nullptr;
            const char* found_end = nullptr;
            Codepoint c = 0;
            for (auto it = begin; it != end;)
            {
                const char* const start = it;
                c = utf8::read_codepoint(it, end);
                // By now `it` is past the character just read, so the comparison holds for
                // characters that start at or after `trailing_start`. In "x y  " that is byte 3:
                // the space at byte 1 ends at 2 and is passed over, the one at byte 3 ends at 4
                // and is taken.
                if (is_whitespace(c) and (not m_only_trailing or it > trailing_start))
                {
                    found = start;
                    found_end = it;
                    break;
                }
                if (not is_whitespace(c)) only_whitespace_so_far = false;
            }
            if (not found) continue;

            const ByteCount from = (int)(found - text.begin());
            atom_it = isolate(line, atom_it, from, (int)(found_end - text.begin()));
            // Taken from the buffer, not from the row, so the symbols put in earlier on the line
            // do not shift tab widths or indent positions.
            const ColumnCount column = get_column(buffer, tabstop, {buffer_line, from});
            Face face = whitespace;
            if (c == '\t')
            {
                if (not m_tab.empty() and not m_tabpad.empty())
                {
                    const Codepoint pad = utf8::codepoint(m_tabpad.begin(), m_tabpad.end());
                    // Columns left after the symbol. With a tab stop of 8, column 10 and a symbol
                    // one column wide, 8 - 2 - 1 = 5 pads follow, which fill the 6 columns of the
                    // tab.
                    const ColumnCount fill = tabstop - column % tabstop - width_of(m_tab);
                    // A zero-width pad still takes one column, or the
                    // division below would fail.
                    const ColumnCount pad_width = std::max(codepoint_width(pad), ColumnCount{1});
                    String text = m_tab;
                    // A symbol as wide as the tab, or wider, leaves no room and stands alone.
                    if (fill > 0) text += String{pad, CharCount{(int)(fill / pad_width)}};
                    atom_it->replace(std::move(text));
                }
            }
            else if (c == ' ' and only_whitespace_so_far and indentwidth > 0 and
                     not m_indent.empty() and column > 0 and column % indentwidth == 0)
            {
                // Marks the spaces where a new indent level begins. With an indent width of 4
                // these are columns 4, 8 and so on. Column 0 is excluded and falls through to the
                // plain space symbol, as does any indent space when the indent symbol is empty.
                atom_it->replace(m_indent);
                face = indent_face;
            }
            else if (c == ' ')
            {
                if (not m_spc.empty()) atom_it->replace(m_spc);
            }
            else if (c == '\n')
            {
                if (not m_lf.empty()) atom_it->replace(m_lf);
            }
            else if (not m_nbsp.empty())
                atom_it->replace(m_nbsp);
            // Applied whether or not the text was replaced, and merged over the face the atom
            // already has.
            atom_it->face = merge_faces(atom_it->face, face);
        }
    }
}

namespace
{

// The 1-based number an expression expands to, made 0-based; none when it
// expands to no integer or one below 1. Expansion errors are written to the
// *debug* buffer after `what`.
Optional<int> expand_position(StringView expr, const Context& context, const char* what)
{
    String value;
    try
    {
        value = expand(expr, context, ShellContext{});
    }
    catch (runtime_error& error)
    {
        write_to_debug_buffer(
            format("Error evaluating highlight {} expression: {}", what, error.what()));
        return {};
    }
    // Text that is not a number gives an empty result without a message, unlike a failed
    // expansion. "5" gives 4; "0" and "abc" give none.
    auto number = str_to_int_ifp(value);
    if (not number or *number < 1) return {};
    return *number - 1;
}

// Tests single bytes, which is enough in UTF-8 because these characters are one byte long and
// bytes of longer sequences have other values. A non-breaking space therefore does not count as
// blank.
bool is_blank_byte(char c)
{
    return c == '\t' or c == '\n' or c == '\v' or c == '\f' or c == '\r' or c == ' ';
}

} // namespace

UniquePtr<Highlighter> create_fill_highlighter(HighlighterParameters params, Highlighter*)
{
    if (params.size() != 1) throw runtime_error("wrong parameter count");
    // The face description is parsed once, while its lookup in the registry happens at each
    // redraw, so a face changed later is picked up.
    return make_highlighter(
        [facespec = parse_face(params[0])](HighlightContext context, DisplayBuffer& display_buffer,
                                           BufferRange range)
        {
            highlight_range(display_buffer, range.begin, range.end, false,
                            apply_face(context.context.faces()[facespec]));
        });
}

UniquePtr<Highlighter> create_line_highlighter(HighlighterParameters params, Highlighter*)
{
    if (params.size() != 2) throw runtime_error("wrong parameter count");
    return make_highlighter(
        [line_expr = params[0], facespec = parse_face(params[1])](
            HighlightContext context, DisplayBuffer& display_buffer, BufferRange)
        {
            // Evaluated at each redraw, so the line can follow an option or another value that
            // changes. Without a valid number nothing is drawn.
            const auto target = expand_position(line_expr, context.context, "line");
            if (not target) return;
            auto& lines = display_buffer.lines();
            // Takes the first row that begins on the line, so later rows of a line cut in several
            // keep their faces.
            auto line =
                std::find_if(lines.begin(), lines.end(),
                             [&](const DisplayLine& l) { return l.range().begin.line == *target; });
            if (line == lines.end()) return;
            const Face face = context.context.faces()[facespec];
            ColumnCount column = 0;
            for (auto& atom : *line)
            {
                column += atom.length();
                // A row may go on with text of another line, for instance after a replacement
                // joined two; the face stops there. Atoms without a buffer range get the face as
                // well.
                if (atom.has_buffer_range() and atom.begin().line != *target) break;
                atom.face = merge_faces(atom.face, face);
            }
            if (not context.context.has_window()) return;
            // Fills the row to the right edge so that the face covers the full width: a row of 30
            // columns in a window of 80 gets 50 spaces. Without a window there is no edge to fill
            // to.
            const ColumnCount remaining = context.context.window().dimensions().column - column;
            if (remaining > 0) line->push_back(DisplayAtom{String{' ', remaining}, face});
        });
}

const ParameterDesc& column_highlighter_description()
{
    static const ParameterDesc desc{
        {{"ruler",
          {ArgCompleter{}, "replace empty or whitespace cells with the given character. When "
                           "provided, <face> is not applied to non-empty cells"}}},
        ParameterDesc::Flags::None,
        2,
        2};
    return desc;
}

UniquePtr<Highlighter> create_column_highlighter(HighlighterParameters params, Highlighter*)
{
    ParametersParser parser{params, column_highlighter_description()};
    const auto ruler = parser.get_switch("ruler");
    if (ruler and ruler->char_length() > 1)
        throw runtime_error("-ruler expects a single character");
    // A ruler is drawn in blank cells and leaves text alone; without one, the cell gets the face
    // whatever it holds.
    const bool highlight_non_blank = not ruler;
    String col_char = ruler ? String{*ruler} : String{" "};
    return make_highlighter(
        [col_expr = parser[0], facespec = parse_face(parser[1]), highlight_non_blank,
         col_char = std::move(col_char)](HighlightContext context, DisplayBuffer& display_buffer,
                                         BufferRange)
        {
            const auto col = expand_position(col_expr, context.context, "column");
            if (not col) return;
            const Face face = context.context.faces()[facespec];
            const ColumnCount column = *col;
            // Columns scrolled out on the left are skipped, as those past the right edge are just
            // below. The subtraction for the target then cannot become negative through scrolling.
            if (column < context.setup.first_column) return;
            if (context.context.has_window() and
                column - context.setup.first_column >= context.context.window().dimensions().column)
                return;
            // Turns a text column into a column of the row. Column 10 with a first column of 4 and
            // 3 widget columns is at 10 - 4 + 3 = 9.
            const ColumnCount target =
                column - context.setup.first_column + context.setup.widget_columns;
            for (auto& line : display_buffer.lines())
            {
                ColumnCount remaining = target;
                auto it = line.begin();
                // Passes the atoms that end at or before the target. What remains is the distance
                // into the atom found, or the gap after the end of a shorter row.
                while (it != line.end() and it->length() <= remaining)
                    remaining -= (it++)->length();
                if (it == line.end())
                {
                    // A row 5 columns wide with a target of 9 first gets 4 plain spaces, so that
                    // only the cell at the column itself has the face.
                    if (remaining > 0) line.push_back(DisplayAtom{String{' ', remaining}});
                    line.push_back(DisplayAtom{col_char, face});
                    continue;
                }
                if (remaining > 0) it = line.split(it, remaining) + 1;
                // The chosen atom is the one code point at the column; a wide
                // one is kept whole rather than cut into an empty atom.
                if (it->length() > 1)
                {
                    const StringView content = it->content();
                    auto end = content.begin();
                    const ColumnCount first_width =
                        codepoint_width(utf8::read_codepoint(end, content.end()));
                    // Splits after the first code point, unless it is the whole atom. The left
                    // half is returned and is the cell to draw. At least one column is split off,
                    // even for a character of zero width.
                    if (end != content.end())
                        it = line.split(it, std::max(first_width, ColumnCount{1}));
                }
                if (highlight_non_blank)
                    it->face = merge_faces(it->face, face);
                else if (not it->content().empty() and is_blank_byte(it->content()[ByteCount{0}]))
                {
                    it->replace(col_char);
                    it->face = merge_faces(it->face, face);
                }
            }
        });
}

// Removes what the rows show between the two positions, joins the remains into one row and calls
// `func` with the place where new text can go. When both positions are equal nothing is removed
// and `func` only inserts. It is not called when the range lies outside the display.
void replace_range(
    DisplayBuffer& display_buffer, BufferCoord begin, BufferCoord end,
    FunctionRef<void(DisplayLineList&, DisplayLineList::iterator, DisplayLine::iterator)> func)
{
    if (begin > end or end < display_buffer.range().begin or begin > display_buffer.range().end)
        return;
    auto& lines = display_buffer.lines();
    // A line's range ends where the next line begins, so a range beginning
    // a buffer line belongs to the line after the one ending there.
    auto first_line =
        std::find_if(lines.begin(), lines.end(),
                     [&](const DisplayLine& line) { return line.range().end > begin; });
    if (first_line == lines.end()) return;
    auto first_it = first_line->split(begin);
    // Unlike the search for the first row, this one accepts a row ending exactly at `end`. A range
    // that stops at a line border thus does not pull in the row after it.
    auto last_line = std::find_if(first_line, lines.end(),
                                  [&](const DisplayLine& line) { return line.range().end >= end; });
    if (first_line == last_line)
    {
        // The second split may move the atoms, so the first position is kept as an index and
        // turned back into an iterator.
        const auto first_index = first_it - first_line->begin();
        auto last_it = first_line->split(end);
        first_it = first_line->erase(first_line->begin() + first_index, last_it);
    }
    else
    {
        first_it = first_line->erase(first_it, first_line->end());
        if (last_line != lines.end())
        {
            // The text after the range moves from its row to the end of the first one. A range
            // from the middle of row 2 to the middle of row 4 leaves the head of row 2 followed by
            // the tail of row 4, and rows 3 and 4 are erased.
            auto rest = last_line->split(end);
            auto kept = last_line->extract(rest, last_line->end());
            const auto first_index = first_it - first_line->begin();
            first_line->insert(first_line->end(), std::make_move_iterator(kept.begin()),
                               std::make_move_iterator(kept.end()));
            first_it = first_line->begin() + first_index;
            // Positions are saved as indexes across the insertion and the erasure, which may
            // invalidate iterators.
            const auto line_index = first_line - lines.begin();
            lines.erase(first_line + 1, last_line + 1);
            first_line = lines.begin() + line_index;
            first_it = first_line->begin() + first_index;
        }
        else
            lines.erase(first_line + 1, lines.end());
    }
    func(lines, first_line, first_it);
}

// Brings the ranges up to the current buffer before they are used and stores them back in the
// option itself, so both drawing and setup work on current positions. The returned reference is to
// the option's own list, not to a copy.
RangeAndStringList& RangeSpecsHighlighter::get_option(const HighlightContext& context) const
{
    auto& list = context.context.options()[m_option_name].get_mutable<RangeAndStringList>();
    option_update(list, context.context);
    return list;
}

namespace
{

template <typename Type>
UniquePtr<Highlighter> create_range_specs(HighlighterParameters params, HighlightPass pass)
{
    if (params.size() != 1) throw runtime_error("wrong parameter count");
    // The value is dropped. The call makes the global scope resolve the option by name and type
    // before a highlighter is created for it.
    GlobalScope::instance().options()[params[0]].get<RangeAndStringList>();
    return make_unique_ptr<Type>(params[0], pass);
}

// Positions within a line, end of line excluded.
bool is_character(const Buffer& buffer, BufferCoord coord)
{
    // The line is checked before it is used to index the buffer. In a line of 5 bytes, columns 0
    // to 4 pass and 5 does not.
    return coord.line >= 0 and coord.column >= 0 and coord.line < buffer.line_count() and
           coord.column < buffer[coord.line].length();
}

} // namespace

UniquePtr<Highlighter> RangesHighlighter::create(HighlighterParameters params, Highlighter*)
{
    return create_range_specs<RangesHighlighter>(params, HighlightPass::Colorize);
}

void RangesHighlighter::do_highlight(HighlightContext context, DisplayBuffer& display_buffer,
                                     BufferRange)
{
    const Buffer& buffer = context.context.buffer();
    for (auto& [range, face_desc] : get_option(context).list)
    {
        const bool first_valid =
            range.first == buffer.end_coord() or is_character(buffer, range.first);
        // An empty range ends at {-1,-1}, which is no character, so it colors nothing. Ranges that
        // no longer fit the buffer are passed over in the same way.
        if (not first_valid or not is_character(buffer, range.last)) continue;
        // Caught per element: left to the base class, an error from one face would end the loop
        // and the remaining ranges would not be drawn.
        try
        {
            highlight_range(display_buffer, range.first, buffer.char_next(range.last), false,
                            apply_face(context.context.faces()[face_desc]));
        }
        catch (runtime_error&)
        {
        }
    }
}

UniquePtr<Highlighter> ReplaceRangesHighlighter::create(HighlighterParameters params, Highlighter*)
{
    return create_range_specs<ReplaceRangesHighlighter>(params, HighlightPass::Replace);
}

// Looser than is_character by one column: the position just past the last byte of a line is
// accepted, as text can be inserted there.
bool ReplaceRangesHighlighter::is_valid(const Buffer& buffer, BufferCoord coord)
{
    return coord.line >= 0 and coord.column >= 0 and coord.line < buffer.line_count() and
           coord.column <= buffer[coord.line].length();
}

// Decides whether the replacement may stand in for the text. It may when no selection touches the
// range, or when one selection covers it entirely; a partial overlap shows the original, so that
// the selected part stays visible. For bytes 5 to 9, a selection of 7 alone gives false and one of
// 4 to 12 gives true.
bool ReplaceRangesHighlighter::is_fully_selected(const SelectionList& selections,
                                                 const InclusiveBufferRange& range)
{
    // Finds the first selection that does not end before the range. The binary search needs the
    // selections in buffer order.
    auto it = std::lower_bound(selections.begin(), selections.end(), range.first,
                               [](const Selection& selection, BufferCoord coord)
                               { return selection.max() < coord; });
    if (it == selections.end()) return true;
    // The selection found begins after the range, so none overlaps it. This also holds for an
    // empty range, whose end is {-1,-1}: an insertion is shown wherever the selections are.
    if (it->min() > range.last) return true;
    return it->min() <= range.first and it->max() >= range.last;
}

namespace
{

// The elements to show, with the end of what each replaces.
template <typename Func>
void for_each_replacement(const Context& context, RangeAndStringList& option, Func func)
{
    const Buffer& buffer = context.buffer();
    for (auto& [range, text] : option.list)
    {
        // The end of an empty range is not checked, because {-1,-1} would fail although the range
        // is usable.
        if (not ReplaceRangesHighlighter::is_valid(buffer, range.first) or
            (not is_empty(range) and not ReplaceRangesHighlighter::is_valid(buffer, range.last)) or
            not ReplaceRangesHighlighter::is_fully_selected(context.selections(), range))
            continue;
        // Turns the included last position into an excluded end. For an empty range the end equals
        // the start, so nothing is removed.
        const BufferCoord end = is_empty(range) ? range.first : buffer.char_next(range.last);
        func(range, end, text);
    }
}

} // namespace

void ReplaceRangesHighlighter::do_highlight(HighlightContext context, DisplayBuffer& display_buffer,
                                            BufferRange)
{
    for_each_replacement(
        context.context, get_option(context),
        [&](const InclusiveBufferRange& range, BufferCoord end, StringView text)
        {
            auto insert = [&](DisplayLineList& lines, DisplayLineList::iterator line,
                              DisplayLine::iterator pos)
            {
                bool first_segment = true;
                // A line feed in the text begins a new row. Replacing "X" in "1X2" by "a", a line
                // feed and "b" gives the rows "1a" and "b2".
                for (auto segment : text | split<StringView>('\n'))
                {
                    if (not first_segment)
                    {
                        // What follows the insertion point moves to a new row below, and insertion
                        // goes on at that row's start, before the moved text.
                        auto rest = line->extract(pos, line->end());
                        line = lines.insert(line + 1, std::move(rest));
                        pos = line->begin();
                    }
                    first_segment = false;
                    for (auto atom : parse_display_line(segment, context.context.faces()))
                    {
                        // Each inserted atom carries the whole replaced range, so the row can
                        // still be matched to buffer positions such as the cursor's.
                        atom.replace(BufferRange{range.first, end});
                        pos = line->insert(pos, std::move(atom)) + 1;
                    }
                }
            };
            // An error in one element, for example in its markup, skips that element and lets the
            // others be drawn.
            try
            {
                replace_range(display_buffer, range.first, end, insert);
            }
            catch (runtime_error&)
            {
            }
        });
}

// Adjusts which buffer lines are fetched, as a replacement can hide several lines or need lines
// from above the window.
void ReplaceRangesHighlighter::do_compute_display_setup(HighlightContext context,
                                                        DisplaySetup& setup) const
{
    for_each_replacement(
        context.context, get_option(context),
        [&](const InclusiveBufferRange& range, BufferCoord end, StringView text)
        {
            const LineCount begin_line = range.first.line;
            const LineCount end_line = end.line;
            // A range that begins above the first line but reaches it moves the first line up to
            // its own start, since the replacement is drawn where the range begins. One that also
            // ends above has no effect.
            if (begin_line < setup.first_line)
            {
                if (end_line < setup.first_line) return;
                setup.first_line = begin_line;
            }
            if (setup.first_line + setup.line_count < begin_line or begin_line == end_line) return;
            // A replacement takes fewer rows than the lines it hides, so more lines are needed to
            // fill the window. A range crossing 4 line ends with one line feed in its text adds 3.
            setup.line_count +=
                (end_line - begin_line) - (int)std::count(text.begin(), text.end(), '\n');
            // The lines carrying the replacement are built whatever rows it
            // adds; rows past the window are cut later.
            setup.line_count = std::max(setup.line_count, end_line - setup.first_line + 1);
        });
}

// Draws selections first and cursors second, in separate loops, so a cursor is not covered by
// another selection drawn later.
void highlight_selections(HighlightContext context, DisplayBuffer& display_buffer, BufferRange)
{
    const Context& ctx = context.context;
    const FaceRegistry& faces = ctx.faces();
    const Face primary_selection = faces["PrimarySelection"];
    const Face secondary_selection = faces["SecondarySelection"];
    const Face primary_cursor = faces["PrimaryCursor"];
    const Face secondary_cursor = faces["SecondaryCursor"];
    const Face primary_cursor_eol = faces["PrimaryCursorEol"];
    const Face secondary_cursor_eol = faces["SecondaryCursorEol"];

    const Buffer& buffer = ctx.buffer();
    const SelectionList& selections = ctx.selections();
    // The cursor cell is left out here, so its face goes over the selection's
    // in the second loop.
    for (size_t i = 0; i < selections.size(); ++i)
    {
        const Selection& selection = selections[i];
        const BufferCoord anchor = selection.anchor();
        const BufferCoord cursor = selection.cursor();
        const bool forward = anchor <= cursor;
        // The end is excluded, so a forward selection from 2 to 5 covers [2, 5). A backward one
        // from 5 to 2 covers [3, 6). When anchor and cursor coincide the range is empty and just
        // the cursor is drawn.
        highlight_range(display_buffer, forward ? anchor : buffer.char_next(cursor),
                        forward ? cursor : buffer.char_next(anchor), false,
                        apply_face(i == selections.main_index() ? primary_selection
                                                                : secondary_selection));
    }
    for (size_t i = 0; i < selections.size(); ++i)
    {
        const BufferCoord cursor = selections[i].cursor();
        const bool primary = i == selections.main_index();
        // The last byte of a line is its line feed, so a cursor there takes the end-of-line faces.
        const bool at_eol = cursor.column == buffer[cursor.line].length() - 1;
        const Face& face = at_eol ? (primary ? primary_cursor_eol : secondary_cursor_eol)
                                  : (primary ? primary_cursor : secondary_cursor);
        highlight_range(display_buffer, cursor, buffer.char_next(cursor), false, apply_face(face));
    }
}

// Works on buffer text alone. Tabs are below 0x20 and would be replaced too, so they have to be
// expanded before this runs; expanded ones are no longer plain buffer atoms and are skipped.
void expand_unprintable(HighlightContext context, DisplayBuffer& display_buffer, BufferRange)
{
    const Face error = context.context.faces()["Error"];
    auto is_unprintable = [](Codepoint c)
    {
        return (c < 0x20 and c != '\n') or c == 0x2028 or c == 0x2029 or c == 0xFFF9 or
               c == 0xFFFA or c == 0xFFFB;
    };
    for (auto& line : display_buffer.lines())
    {
        for (auto atom_it = line.begin(); atom_it != line.end(); ++atom_it)
        {
            if (atom_it->type() != DisplayAtom::Type::Range) continue;
            const StringView text = atom_it->buffer()[atom_it->begin().line];
            const char* const end = text.begin() + (int)atom_end_on_line(*atom_it);
            for (auto it = text.begin() + (int)atom_it->begin().column; it != end;)
            {
                const char* const start = it;
                // Reading moves `it` past the code point, so [start, it) holds exactly the bytes
                // to isolate, even for a character of several bytes.
                if (not is_unprintable(utf8::read_codepoint(it, end))) continue;
                // The rest of the atom is the next one, scanned in turn.
                atom_it = isolate(line, atom_it, (int)(start - text.begin()),
                                  (int)(it - text.begin()));
                atom_it->replace("\uFFFD");
                atom_it->face = error;
                break;
            }
        }
    }
}

// The pairs option is a flat list in which even positions open and odd ones close. The character
// under the cursor decides the direction of the search, which counts nesting and does not leave
// the displayed part of the buffer by more than its end position. With `previous`, the character
// before the cursor is tried when the one under it is in no pair.
template <bool previous>
void show_matching_char(HighlightContext context, DisplayBuffer& display_buffer, BufferRange)
{
    const Context& ctx = context.context;
    const Face face = ctx.faces()["MatchingChar"];
    const auto& pairs =
        ctx.options()["matching_pairs"].get<Vector<Codepoint, MemoryDomain::Options>>();
    const BufferRange view = display_buffer.range();
    const Buffer& buffer = ctx.buffer();

    auto codepoint_at = [&](BufferCoord coord)
    {
        const StringView line = buffer[coord.line];
        return utf8::codepoint(line.begin() + (int)coord.column, line.end());
    };
    auto mark = [&](BufferCoord coord)
    { highlight_range(display_buffer, coord, buffer.char_next(coord), false, apply_face(face)); };

    for (const Selection& selection : ctx.selections())
    {
        const BufferCoord pos = selection.cursor();
        // A cursor outside the display is skipped, because its match is looked for only around
        // what is shown.
        if (pos < view.begin or pos >= view.end) continue;
        BufferCoord search = pos;
        Codepoint c = codepoint_at(pos);
        auto found = std::find(pairs.begin(), pairs.end(), c);
        if (found == pairs.end())
        {
            // The start of the buffer has no character before it, so it must be ruled out before
            // stepping back.
            if (not previous or pos == BufferCoord{0, 0}) continue;
            search = buffer.char_prev(pos);
            c = codepoint_at(search);
            found = std::find(pairs.begin(), pairs.end(), c);
            if (found == pairs.end()) continue;
            // Here the matched character is not under the cursor, so it is marked as well to show
            // which one the match belongs to.
            mark(search);
        }

        const size_t index = found - pairs.begin();
        int level = 0;
        if (index % 2 == 0)
        {
            // A last entry without a partner has no closing character to look for.
            if (index + 1 >= pairs.size()) continue;
            const Codepoint closing = pairs[index + 1];
            // Starts on the opening character itself, which brings the level to 1. In "(a(b)c)"
            // the level goes 1, 2, back to 1 at the inner ")", and reaches 0 at the last one,
            // which is marked.
            for (BufferCoord p = search; p <= view.end and p < buffer.end_coord();
                 p = buffer.char_next(p))
            {
                const Codepoint cp = codepoint_at(p);
                if (cp == c)
                    ++level;
                else if (cp == closing and --level == 0)
                {
                    mark(p);
                    break;
                }
            }
        }
        else if (pos > view.begin)
        {
            const Codepoint opening = pairs[index - 1];
            // The mirror of the forward search: closing characters raise the level and opening
            // ones lower it.
            for (BufferCoord p = search;; p = buffer.char_prev(p))
            {
                const Codepoint cp = codepoint_at(p);
                if (cp == c)
                    ++level;
                else if (cp == opening and --level == 0)
                {
                    mark(p);
                    break;
                }
                // Tested after the character was examined, so the first displayed one is still
                // considered and the search does not step before it.
                if (p <= view.begin) break;
            }
        }
    }
}

// The template is defined in a source file, so both versions are instantiated here for code
// elsewhere to link against.
template void show_matching_char<false>(HighlightContext, DisplayBuffer&, BufferRange);
template void show_matching_char<true>(HighlightContext, DisplayBuffer&, BufferRange);

namespace
{

const ParameterDesc& matching_char_description()
{
    static const ParameterDesc desc{
        {{"previous", {{}, ""}}}, ParameterDesc::Flags::SwitchesOnlyAtStart, 0, 0};
    return desc;
}

} // namespace

UniquePtr<Highlighter> create_matching_char_highlighter(HighlighterParameters params, Highlighter*)
{
    ParametersParser parser{params, matching_char_description()};
    // The choice is made once at creation, between two compiled versions, and not at each redraw.
    if (parser.get_switch("previous")) return make_highlighter(show_matching_char<true>);
    return make_highlighter(show_matching_char<false>);
}

// The order matters, as children run in the order they were added. Tabs are expanded first, or the
// next step would replace them as unprintable. Selections come last, because expand_unprintable
// overwrites the face of an atom instead of merging with it and would erase a selection's face.
void setup_builtin_highlighters(HighlighterGroup& group)
{
    group.add_child("tabulations", make_unique_ptr<TabulationHighlighter>(), false);
    group.add_child("unprintable", make_highlighter(expand_unprintable), false);
    group.add_child("selections", make_highlighter(highlight_selections), false);
}

UniquePtr<Highlighter> create_highlighter_group(HighlighterParameters params, Highlighter*)
{
    static const ParameterDesc desc{
        {{"passes",
          {ArgCompleter{}, "flags(colorize|move|wrap|replace) kind of highlighters can be put "
                           "in the group (default colorize)"}}},
        ParameterDesc::Flags::SwitchesOnlyAtStart,
        0,
        0};
    ParametersParser parser{params, desc};
    // The passes are fixed here for the life of the group, and later children are checked against
    // them. An unknown name or an empty list throws before the group is made.
    const HighlightPass passes = parse_passes(parser.get_switch("passes").value_or("colorize"));
    return make_unique_ptr<HighlighterGroup>(passes);
}

namespace
{

UniquePtr<Highlighter> create_group(HighlighterParameters params, Highlighter* parent)
{
    return create_highlighter_group(params, parent);
}

} // namespace

// Must run before highlighters are created by name. The registry receives the address of each
// description, which is why they are static: they have to stay valid after this function returns.
void register_highlighters()
{
    using Flags = ParameterDesc::Flags;
    static const HighlighterDesc column{"Parameters: [-ruler <character>] <column> <face>\n"
                                        "Highlight the column <column> with <face>",
                                        column_highlighter_description()};
    static const HighlighterDesc fill{"Fill the whole highlighted range with the given face", {}};
    static const HighlighterDesc group{
        "Parameters: [-passes <passes>]\nCreates a group that can contain other highlighters",
        {{{"passes",
           {ArgCompleter{}, "flags(colorize|move|wrap|replace) kind of highlighters can be put "
                            "in the group (default colorize)"}}},
         Flags::SwitchesOnlyAtStart,
         0,
         0}};
    static const HighlighterDesc line{
        "Parameters: <value string> <face>\n"
        "Highlight the line given by evaluating <value string> with <face>",
        {}};
    static const HighlighterDesc ranges{
        "Parameters: <option name>\n"
        "Use the range-specs option given as parameter to highlight buffer\n"
        "each spec is interpreted as a face to apply to the range",
        {}};
    static const HighlighterDesc replace_ranges{
        "Parameters: <option name>\n"
        "Use the range-specs option given as parameter to highlight buffer\n"
        "each spec is interpreted as a display line to display in place of the range",
        {}};
    static const HighlighterDesc show_matching{
        "Apply the MatchingChar face to the char matching the one under the cursor",
        matching_char_description()};
    static const HighlighterDesc show_whitespaces{
        "Parameters: [-tab <separator>] [-tabpad <separator>] [-lf <separator>] "
        "[-spc <separator>] [-nbsp <separator>] [-indent <separator>]\n"
        "Display whitespaces using symbols",
        ShowWhitespacesHighlighter::description()};

    static const HighlighterDesc default_region{
        "Parameters: <delegate_type> <delegate_params>...\n"
        "Define the default region of a regions highlighter",
        {}};
    static const HighlighterDesc dynregex{
        "Parameters: <expr> <capture num>:<face> <capture num>:<face>...\n"
        "Evaluate expression at every redraw to gather a regex",
        {}};
    static const HighlighterDesc flag_lines{
        "Parameters: <face> <option name>\n"
        "Display flags specified in the line-spec option <option name> with <face>",
        {}};
    static const HighlighterDesc number_lines{
        "Parameters: [-relative] [-hlcursor] [-separators "
        "<separator|separator:cursor|cursor:up:down>] [-min-digits <cols>]\n"
        "Display line numbers",
        LineNumbersHighlighter::description()};
    static const HighlighterDesc ref{
        "Parameters: [-passes <passes>] <path>\n"
        "Reference the highlighter at <path> in shared highlighters",
        ReferenceHighlighter::description()};
    static const HighlighterDesc regex{
        "Parameters: <regex> <capture num>:<face> <capture num>:<face>...\n"
        "Highlights the matches for captures from the regex with the given faces",
        {}};
    static const HighlighterDesc region{
        "Parameters:  [-match-capture] [-recurse <recurse>] <opening> <closing> <type> "
        "<params>...\n"
        "Define a region for a regions highlighter, and apply the given delegate\n"
        "highlighter as defined by <type> and eventual <params>...\n"
        "The region starts at <begin> match and ends at the first <end>",
        RegionsHighlighter::region_description()};
    static const HighlighterDesc regions{
        "Holds child region highlighters and segments the buffer in ranges based on those "
        "regions\n"
        "definitions. The regions highlighter finds the next region to start by finding which\n"
        "of its child region has the leftmost starting point from current position. In between\n"
        "regions, the default-region child highlighter is applied (if such a child exists)",
        {}};
    static const HighlighterDesc wrap{
        "Parameters: [-word] [-indent] [-width <max_width>] [-marker <marker_text>]\n"
        "Wrap lines to window width",
        WrapHighlighter::description()};

    // Each name is tied to the function that creates the highlighter and to its description. A new
    // type needs both, and its description should come from the function its parser uses where
    // there is one, so that the switches shown match those accepted.
    auto& registry = HighlighterRegistry::instance();
    registry.insert({"column", {create_column_highlighter, &column}});
    registry.insert({"default-region", {RegionsHighlighter::create_default_region, &default_region}});
    registry.insert({"dynregex", {create_dynamic_regex_highlighter, &dynregex}});
    registry.insert({"fill", {create_fill_highlighter, &fill}});
    registry.insert({"flag-lines", {FlagLinesHighlighter::create, &flag_lines}});
    registry.insert({"group", {create_group, &group}});
    registry.insert({"line", {create_line_highlighter, &line}});
    registry.insert({"number-lines", {LineNumbersHighlighter::create, &number_lines}});
    registry.insert({"ranges", {RangesHighlighter::create, &ranges}});
    registry.insert({"ref", {ReferenceHighlighter::create, &ref}});
    registry.insert({"regex", {RegexHighlighter::create, &regex}});
    registry.insert({"region", {RegionsHighlighter::create_region, &region}});
    registry.insert({"regions", {RegionsHighlighter::create, &regions}});
    registry.insert({"replace-ranges", {ReplaceRangesHighlighter::create, &replace_ranges}});
    registry.insert({"show-matching", {create_matching_char_highlighter, &show_matching}});
    registry.insert({"show-whitespaces", {ShowWhitespacesHighlighter::create, &show_whitespaces}});
    registry.insert({"wrap", {WrapHighlighter::create, &wrap}});
}

} // namespace Jexmire
