// The display model: atom widths and trims, row splitting, scrolling and
// merging, and the ranges rows cover. Widths are display columns of code
// points decoded in pass-through mode, so a stray byte takes one column.
#include "display_buffer.hh"

#include "buffer.hh"
#include "exception.hh"
#include "face_registry.hh"
#include "format.hh"
#include "optional.hh"
#include "unicode.hh"
#include "utf8.hh"

#include <algorithm>

namespace Jexmire
{

namespace
{

// A coordinate past a line's end-of-line character reads as the start of
// the next line, the form buffer iterators use; coordinates past the text
// read as its end.
BufferIterator get_iterator(const Buffer& buffer, BufferCoord coord)
{
    // Clamping to the end comes first, so the line lookup below runs only for coordinates before
    // the end of the text.
    const BufferCoord end = buffer.end_coord();
    if (coord >= end) return buffer.iterator_at(end);
    // For a line of length 5, {2, 5} becomes {3, 0}, so both spellings of one position give equal
    // iterators.
    if (coord.column >= buffer[coord.line].length()) coord = {coord.line + 1, 0};
    return buffer.iterator_at(coord);
}

// Moves forward by `count` columns; a wide code point that would cross the
// column is not entered unless it ends the text.
template <typename It>
It advance_columns(It it, const It& end, ColumnCount count)
{
    while (it != end and count > 0)
    {
        const It prev = it;
        // With one column left, a code point two columns wide brings the count to -1, and the
        // position before it is returned if more text follows.
        count -= codepoint_width(utf8::read_codepoint(it, end));
        if (count < 0 and it != end) return prev;
    }
    return it;
}

// Drops code points while the dropped width is below `count`.
template <typename It>
ColumnCount skip_columns(It& it, const It end, ColumnCount count)
{
    // The last code point dropped may overshoot: for a count of 2, a narrow code point followed by
    // a wide one gives 3. Callers use the excess to pad or to detect an overfull row.
    ColumnCount width = 0;
    while (it != end and width < count) width += codepoint_width(utf8::read_codepoint(it, end));
    return width;
}

} // namespace

StringView DisplayAtom::content() const
{
    if (m_type != Type::Range) return m_text;
    const auto& [begin, end] = m_range;
    // Coordinates that no longer fit the buffer show nothing instead of being used as an index.
    if (begin.line < 0 or begin.line >= m_buffer->line_count()) return {};
    const StringView line = (*m_buffer)[begin.line];
    if (begin.column < 0 or begin.column > line.length()) return {};
    if (begin.line == end.line)
    {
        const ByteCount rest = line.length() - begin.column;
        const ByteCount count = end.column - begin.column;
        // An end column before the begin column selects the rest of the line, and one past the
        // line is cut to it.
        return line.substr(begin.column, count < 0 ? rest : std::min(count, rest));
    }
    if (end == BufferCoord{begin.line + 1, 0}) return line.substr(begin.column);
    return {};
}

ColumnCount DisplayAtom::length() const
{
    if (m_type != Type::Range) return m_text.column_length();
    // Both ends go through the same normalisation, so an end written as the line's length and one
    // written as the next line's start measure alike.
    return utf8::column_distance(get_iterator(*m_buffer, m_range.begin),
                                 get_iterator(*m_buffer, m_range.end));
}

bool DisplayAtom::empty() const
{
    // A Range atom is judged by its coordinates alone, a ReplacedRange atom by its text alone, so
    // the latter can be empty while its range is not.
    return m_type == Type::Range ? m_range.begin == m_range.end : m_text.empty();
}

void DisplayAtom::replace(String text)
{
    // The buffer and range stay, so the atom still counts towards its line's range.
    if (m_type == Type::Range) m_type = Type::ReplacedRange;
    m_text = std::move(text);
}

void DisplayAtom::replace(const BufferRange& range)
{
    // The text and the buffer pointer are left as they were: a former Range atom, built without
    // text, shows nothing until text is set.
    m_type = Type::ReplacedRange;
    m_range = range;
}

ColumnCount DisplayAtom::trim_begin(ColumnCount count)
{
    if (m_type == Type::Range)
    {
        auto it = get_iterator(*m_buffer, m_range.begin);
        const auto end = get_iterator(*m_buffer, m_range.end);
        const ColumnCount removed = skip_columns(it, end, count);
        // An end of {2, 5} on a line of length 5 is reached as {3, 0}. Taking the smaller
        // coordinate keeps begin from passing end and makes a fully trimmed atom test as empty.
        m_range.begin = std::min(it.coord(), m_range.end);
        return removed;
    }
    const char* it = m_text.begin();
    const char* const end = m_text.end();
    const ColumnCount removed = skip_columns(it, end, count);
    m_text = m_text.substr(ByteCount{(int)(it - m_text.begin())}).str();
    return removed;
}

ColumnCount DisplayAtom::trim_end_to_length(ColumnCount count)
{
    if (m_type == Type::Range)
    {
        auto it = get_iterator(*m_buffer, m_range.begin);
        const auto end = get_iterator(*m_buffer, m_range.end);
        const ColumnCount kept = skip_columns(it, end, count);
        // When everything fits, the end keeps its original spelling, which neighbouring atoms are
        // compared against when they merge.
        if (it != end) m_range.end = std::min(it.coord(), m_range.end);
        return kept;
    }
    const char* it = m_text.begin();
    const char* const end = m_text.end();
    const ColumnCount kept = skip_columns(it, end, count);
    m_text.resize(ByteCount{(int)(it - m_text.begin())}, 0);
    return kept;
}

DisplayLine::DisplayLine(AtomList atoms) : m_atoms(std::move(atoms))
{
    // A line built from atoms without any buffer range gets the zero range here, not no_range.
    compute_range(false);
}

ColumnCount DisplayLine::length() const
{
    ColumnCount length = 0;
    for (const auto& atom : m_atoms) length += atom.length();
    return length;
}

bool DisplayLine::has_buffer_atom() const
{
    return std::any_of(m_atoms.begin(), m_atoms.end(),
                       [](const DisplayAtom& atom) { return atom.has_buffer_range(); });
}

void DisplayLine::widen_range(const BufferRange& range)
{
    // Starting from no_range, the first range widened in is taken exactly, since its extreme
    // coordinates lose both comparisons.
    m_range.begin = std::min(m_range.begin, range.begin);
    m_range.end = std::max(m_range.end, range.end);
}

DisplayAtom& DisplayLine::push_back(DisplayAtom atom)
{
    // The range has to be read before the atom is moved into the vector.
    if (atom.has_buffer_range()) widen_range(atom.m_range);
    m_atoms.push_back(std::move(atom));
    return m_atoms.back();
}

DisplayLine::iterator DisplayLine::insert(iterator it, DisplayAtom atom)
{
    if (atom.has_buffer_range()) widen_range(atom.m_range);
    return m_atoms.insert(it, std::move(atom));
}

DisplayLine::iterator DisplayLine::split(iterator it, BufferCoord pos)
{
    // Only the ranges are changed, never the text, so this form suits Range atoms. The line's own
    // range stays valid because the two parts cover what the atom did.
    DisplayAtom first = *it;
    first.m_range.end = pos;
    it->m_range.begin = pos;
    return m_atoms.insert(it, std::move(first));
}

DisplayLine::iterator DisplayLine::split(iterator it, ColumnCount count)
{
    if (it->type() != DisplayAtom::Type::Range)
    {
        // Only the text is divided; both halves of a ReplacedRange atom keep the whole buffer
        // range.
        DisplayAtom first = *it;
        const StringView text = it->m_text;
        const char* cut = advance_columns(text.begin(), text.end(), count);
        const ByteCount offset{(int)(cut - text.begin())};
        // The view points into the atom's own text, so the first part must be copied out before
        // that text is overwritten on the next line.
        first.m_text = text.substr(0, offset).str();
        it->m_text = text.substr(offset).str();
        return m_atoms.insert(it, std::move(first));
    }

    const BufferCoord begin = it->begin();
    const BufferCoord end = it->end();
    BufferCoord pos = begin;
    if (count > 0 and begin != end)
    {
        const auto end_it = get_iterator(it->buffer(), end);
        const auto reached = advance_columns(get_iterator(it->buffer(), begin), end_it, count);
        // The end iterator may read a line end in its other form.
        pos = reached == end_it ? end : reached.coord();
    }
    // A cut at the front puts an empty Range atom before the untouched one, so callers still get
    // two parts.
    if (pos == begin) return m_atoms.insert(it, DisplayAtom{it->buffer(), {pos, pos}, it->face});
    if (pos == end)
    {
        // Inserting after the atom may reallocate the vector, so its index is kept to return the
        // full atom as the first part.
        const auto index = it - m_atoms.begin();
        m_atoms.insert(it + 1, DisplayAtom{it->buffer(), {pos, pos}, it->face});
        return m_atoms.begin() + index;
    }
    return split(it, pos);
}

DisplayLine::iterator DisplayLine::split(BufferCoord pos)
{
    // A ReplacedRange atom that contains the position is passed over, since its text does not map
    // to coordinates. The search relies on atoms being in buffer order.
    auto it =
        std::find_if(m_atoms.begin(), m_atoms.end(),
                     [&](const DisplayAtom& atom)
                     {
                         return atom.has_buffer_range() and
                                (atom.begin() >= pos or
                                 (atom.type() == DisplayAtom::Type::Range and atom.end() > pos));
                     });
    if (it == m_atoms.end()) return it;
    // With atoms [0, 4) and [4, 10) on one line, position 6 matches the second, which becomes [4,
    // 6) and [6, 10); the step forward returns the latter.
    if (it->begin() < pos) return split(it, pos) + 1;
    return it;
}

DisplayLine DisplayLine::extract(iterator beg, iterator end)
{
    DisplayLine result;
    // Taking the whole line moves the vector in one go and hands over the range as it stands; this
    // line becomes empty but keeps its range.
    if (beg == m_atoms.begin() and end == m_atoms.end())
    {
        result.m_range = m_range;
        result.m_atoms = std::move(m_atoms);
        m_atoms.clear();
        return result;
    }
    result = DisplayLine{AtomList(std::make_move_iterator(beg), std::make_move_iterator(end))};
    m_atoms.erase(beg, end);
    // Atoms taken from the middle leave the outer bounds alone, so the range is recomputed only
    // when an edge may have gone. If no buffer atom remains, the old range is kept.
    if (result.m_range.begin == m_range.begin or result.m_range.end == m_range.end)
        compute_range(true);
    return result;
}

DisplayLine::iterator DisplayLine::erase(iterator beg, iterator end)
{
    // The index survives the erasure and gives back the atom that followed the erased ones.
    const auto index = beg - m_atoms.begin();
    m_atoms.erase(beg, end);
    compute_range(true);
    return m_atoms.begin() + index;
}

bool DisplayLine::trim_from(ColumnCount first_col, ColumnCount front, ColumnCount col_count)
{
    // Widget columns stay; an atom reaching past them is cut at their edge.
    auto it = m_atoms.begin();
    while (first_col > 0 and it != m_atoms.end())
    {
        ColumnCount length = it->length();
        if (length > first_col)
        {
            it = split(it, first_col);
            length = it->length();
        }
        first_col -= length;
        ++it;
    }

    if (front > 0)
    {
        // The position is kept as an index because the erasure below starts from the first
        // scrolled atom.
        const auto kept = it - m_atoms.begin();
        // Remembers the last atom trimmed, as the loop steps past atoms it empties, and the
        // padding needs that atom's face and position.
        auto trimmed = it;
        while (front > 0 and it != m_atoms.end())
        {
            trimmed = it;
            front -= it->trim_begin(front);
            if (not it->empty()) break;
            ++it;
        }
        // A wide code point straddled the scroll column: pad its kept half.
        Optional<DisplayAtom> padding;
        // Scrolling by 3 when a wide code point covers the third and fourth columns drops 4,
        // leaving -1: one space stands for its visible half.
        if (front < 0)
        {
            String spaces{' ', CharCount{(int)-front}};
            // The padding gets an empty range at the trimmed atom's begin, so it stays tied to the
            // buffer without claiming any bytes. It is built before the erasure, which may remove
            // that atom.
            if (trimmed->has_buffer_range())
                padding.emplace(trimmed->buffer(), BufferRange{trimmed->begin(), trimmed->begin()},
                                std::move(spaces), trimmed->face);
            else
                padding.emplace(std::move(spaces), trimmed->face);
        }
        it = m_atoms.erase(m_atoms.begin() + kept, it);
        if (padding) m_atoms.insert(it, std::move(*padding));
    }

    // Clipping restarts at the first atom, so the widget columns count towards the width. A wide
    // code point crossing the right edge is kept whole and leaves the count negative, which makes
    // the result false.
    it = m_atoms.begin();
    for (; col_count > 0 and it != m_atoms.end(); ++it)
        col_count -= it->trim_end_to_length(col_count);
    // Only whole atoms left over count; text cut inside the last kept atom does not.
    const bool erased = it != m_atoms.end();
    m_atoms.erase(it, m_atoms.end());
    // A row scrolled until no buffer atom is left keeps the range it had.
    compute_range(true);
    return erased and col_count == 0;
}

void DisplayLine::optimize()
{
    // Besides saving work, this keeps the iterator arithmetic below valid on an empty line.
    if (m_atoms.size() < 2) return;
    auto write = m_atoms.begin();
    for (auto it = write + 1; it != m_atoms.end(); ++it)
    {
        bool merged = false;
        if (it->type() == write->type() and it->face == write->face)
        {
            if (it->type() == DisplayAtom::Type::Text)
            {
                write->m_text += it->m_text;
                merged = true;
            }
            else if (write->end() == it->begin())
            {
                // Contiguity is an exact coordinate match, so an end at a line's length does not
                // join a begin at the next line's start.
                write->m_range.end = it->end();
                if (it->type() == DisplayAtom::Type::ReplacedRange) write->m_text += it->m_text;
                merged = true;
            }
        }
        // `write` is the last atom kept. If the second of three atoms merges into the first, the
        // third moves to slot 1 and slot 2 is erased; the comparison avoids moving an atom onto
        // itself.
        if (not merged and ++write != it) *write = std::move(*it);
    }
    m_atoms.erase(write + 1, m_atoms.end());
}

void DisplayLine::compute_range(bool preserve_if_no_atoms)
{
    auto has_range = [](const DisplayAtom& atom) { return atom.has_buffer_range(); };
    const auto first = std::find_if(m_atoms.begin(), m_atoms.end(), has_range);
    if (first != m_atoms.end())
    {
        // The bounds come from the first and last buffer atoms in display order, with no minimum
        // or maximum taken, so atoms out of buffer order would give a misleading range.
        const auto last = std::find_if(m_atoms.rbegin(), m_atoms.rend(), has_range);
        m_range = {first->begin(), last->end()};
    }
    else if (not preserve_if_no_atoms or m_range == no_range)
        m_range = {};
}

void DisplayBuffer::compute_range()
{
    // Starting from the inverted range lets the first row set both bounds, and rows still at
    // no_range change nothing. With no bounds found, the result is the zero range.
    BufferRange range = DisplayLine::no_range;
    for (const auto& line : m_lines)
    {
        range.begin = std::min(range.begin, line.range().begin);
        range.end = std::max(range.end, line.range().end);
    }
    m_range = range == DisplayLine::no_range ? BufferRange{} : range;
}

void DisplayBuffer::optimize()
{
    // Merging leaves row ranges as they are, so the union needs no recomputing afterwards.
    for (auto& line : m_lines) line.optimize();
}

DisplayLine parse_display_line(StringView line, Face& face, const FaceRegistry& faces,
                               const HashMap<String, DisplayLine>& builtins)
{
    DisplayLine result;
    // Text gathers here until the face changes or a built-in is inserted; `pos` marks the first
    // byte not yet copied, so plain runs are appended whole.
    String pending;
    auto flush = [&]
    {
        if (pending.empty()) return;
        result.push_back({std::move(pending), face});
        pending = String{};
    };

    // True when the previous byte was a backslash that has not itself been escaped.
    bool escaped = false;
    const char* pos = line.begin();
    const char* const end = line.end();
    for (auto it = line.begin(); it != end; ++it)
    {
        const char c = *it;
        if (c == '{' and escaped)
        {
            // The escaping backslash becomes the brace.
            pending += StringView{pos, it};
            // The copied run ends with the backslash, so `pending` is not empty and its last byte
            // is the one to overwrite.
            pending.back() = '{';
            pos = it + 1;
            escaped = false;
        }
        else if (c == '{')
        {
            pending += StringView{pos, it};
            // Text read so far must become an atom before `face` changes or built-in atoms are
            // appended, to keep its own face and its place.
            flush();
            const char* closing = std::find(it + 1, end, '}');
            if (closing == end) throw runtime_error("unclosed face definition");
            // The search stops at the first closing brace, so the second must follow directly, and
            // a built-in's name cannot contain one.
            if (it + 1 != closing and it[1] == '{' and closing + 1 != end and closing[1] == '}')
            {
                const StringView name{it + 2, closing};
                auto builtin = builtins.find(name);
                if (builtin == builtins.end())
                    throw runtime_error(format("undefined atom {}", name));
                // Built-in atoms are copied with their own faces; the current face still applies
                // to the text after them.
                for (const auto& atom : builtin->value) result.push_back(atom);
                it = closing + 1;
            }
            else if (StringView{it + 1, closing} == "\\")
            {
                // The remainder is taken literally, tabs and line feeds included. Moving `pos` to
                // the end keeps the final append from adding it twice.
                pending += StringView{closing + 1, end};
                pos = end;
                break;
            }
            else
            {
                // The caller's face is updated as the scan goes, so a later error leaves it at the
                // last face switched to.
                face = faces[StringView{it + 1, closing}];
                it = closing;
            }
            pos = it + 1;
        }
        else if (c == '\t' or c == '\n')
        {
            pending += StringView{pos, it};
            pending += ' ';
            pos = it + 1;
            escaped = false;
        }
        else if (c == '\\' and escaped)
        {
            // The run already holds the first backslash; skipping the second leaves exactly one. A
            // backslash before an ordinary character is kept, because `pos` does not move for it.
            pending += StringView{pos, it};
            pos = it + 1;
            escaped = false;
        }
        else if (c == '\\')
            escaped = true;
        else
            escaped = false;
    }
    pending += StringView{pos, end};
    // Empty text makes no atom, so markup holding only a face switch gives a line without atoms.
    flush();
    return result;
}

DisplayLine parse_display_line(StringView line, const FaceRegistry& faces,
                               const HashMap<String, DisplayLine>& builtins)
{
    Face face{};
    return parse_display_line(line, face, faces, builtins);
}

DisplayLineList parse_display_line_list(StringView content, const FaceRegistry& faces,
                                        const HashMap<String, DisplayLine>& builtins)
{
    DisplayLineList lines;
    if (content.empty()) return lines;
    // Shared by all the calls below, which is how a face carries over from one line to the next.
    Face face{};
    const char* begin = content.begin();
    const char* const end = content.end();
    while (true)
    {
        const char* eol = std::find(begin, end, '\n');
        lines.push_back(parse_display_line({begin, eol}, face, faces, builtins));
        // Testing after the push means "a\n" gives two lines, the second without atoms.
        if (eol == end) break;
        begin = eol + 1;
    }
    return lines;
}

} // namespace Jexmire
