// The display model: atoms (runs of text in one face, standing for a buffer
// range or carrying their own text), screen rows made of them, and the rows of
// a window. Windows fill it, highlighters rewrite it, user interfaces draw it.
// Depends on the core types, faces and buffers (read only).
#pragma once

#include "coord.hh"
#include "face.hh"
#include "hash_map.hh"
#include "memory.hh"
#include "range.hh"
#include "string.hh"
#include "vector.hh"

namespace Jexmire
{

class Buffer;
class FaceRegistry;
using BufferRange = Range<BufferCoord>;

// A run of text in one face. A Range atom shows the bytes [begin, end) of its
// buffer, which lie within one line or run to the start of the next one; a
// ReplacedRange atom shows its own text in place of its range; a Text atom
// shows its own text and has no range. The buffer must outlive the atom.
struct DisplayAtom : public UseMemoryDomain<MemoryDomain::Display>
{
    enum class Type
    {
        Range,
        ReplacedRange,
        Text
    };

    DisplayAtom(const Buffer& buffer, BufferRange range, Face face = {})
        : face(face), m_type(Type::Range), m_buffer(&buffer), m_range(range)
    {
    }
    DisplayAtom(const Buffer& buffer, BufferRange range, String text, Face face = {})
        : face(face), m_type(Type::ReplacedRange), m_buffer(&buffer), m_range(range),
          m_text(std::move(text))
    {
    }
    DisplayAtom(String text, Face face) : face(face), m_type(Type::Text), m_text(std::move(text)) {}
    explicit DisplayAtom(String text) : DisplayAtom(std::move(text), Face{}) {}

    // The shown bytes; for a Range atom a view into the buffer line, valid
    // until the buffer changes, else a view of the atom's text. A range
    // spanning more than one line end shows nothing.
    StringView content() const;
    // Display width of what the atom shows; a Range atom walks its buffer
    // bytes, crossing line ends.
    ColumnCount length() const;
    bool empty() const;

    const BufferCoord& begin() const { return m_range.begin; }
    const BufferCoord& end() const { return m_range.end; }
    const Buffer& buffer() const { return *m_buffer; }
    Type type() const { return m_type; }
    bool has_buffer_range() const { return m_type != Type::Text; }

    // A Range atom becomes a ReplacedRange one; other atoms keep their type.
    void replace(String text);
    // The atom becomes a ReplacedRange atom standing for `range`.
    void replace(const BufferRange& range);

    // Drops whole code points from the front while the dropped width is below
    // `count`; returns the dropped width, more than `count` when a wide code
    // point straddled it.
    ColumnCount trim_begin(ColumnCount count);
    // Keeps whole code points from the front while the kept width is below
    // `count`; returns the kept width, which may exceed `count` likewise.
    ColumnCount trim_end_to_length(ColumnCount count);

    // Faces, types and shown text; buffers and ranges are not compared.
    bool operator==(const DisplayAtom& other) const
    {
        return face == other.face and m_type == other.m_type and content() == other.content();
    }

    Face face;

private:
    friend class DisplayLine;

    Type m_type;
    const Buffer* m_buffer = nullptr;
    BufferRange m_range;
    String m_text;
};

using AtomList = Vector<DisplayAtom, MemoryDomain::Display>;

// One screen row: atoms in display order, and the buffer range their buffer
// atoms cover. Iterators are the atom vector's: any change that inserts or
// erases atoms invalidates them, except the ones the change returns.
class DisplayLine : public UseMemoryDomain<MemoryDomain::Display>
{
public:
    using iterator = AtomList::iterator;
    using const_iterator = AtomList::const_iterator;

    // The range of a line with no buffer atom yet: any atom's begin is
    // before its begin and any end after its end.
    static constexpr BufferRange no_range{{2147483647, 2147483647},
                                          {-2147483647 - 1, -2147483647 - 1}};

    DisplayLine() = default;
    DisplayLine(AtomList atoms);
    DisplayLine(String text, Face face) { m_atoms.emplace_back(std::move(text), face); }

    iterator begin() { return m_atoms.begin(); }
    iterator end() { return m_atoms.end(); }
    const_iterator begin() const { return m_atoms.begin(); }
    const_iterator end() const { return m_atoms.end(); }

    const AtomList& atoms() const { return m_atoms; }
    const BufferRange& range() const { return m_range; }

    ColumnCount length() const;

    // Appends and returns the new last atom (valid until the next change); a
    // buffer atom widens the line's range.
    DisplayAtom& push_back(DisplayAtom atom);
    // Inserts before `it`, widening the range; returns the inserted atom.
    iterator insert(iterator it, DisplayAtom atom);

    // Inserts the run before `pos` and returns its first atom. The run's
    // buffer atoms widen the range when the line already held one, else their
    // span replaces it.
    template <typename It>
    iterator insert(iterator pos, It first, It last)
    {
        const bool had_buffer_atom = has_buffer_atom();
        BufferRange run_range = no_range;
        bool run_has_range = false;
        for (auto it = first; it != last; ++it)
        {
            if (not it->has_buffer_range()) continue;
            if (not run_has_range) run_range.begin = it->begin();
            run_range.end = it->end();
            run_has_range = true;
        }
        if (run_has_range)
        {
            if (had_buffer_atom)
                widen_range(run_range);
            else
                m_range = run_range;
        }
        return m_atoms.insert(pos, first, last);
    }

    // Splits a buffer atom at `pos`, which lies strictly inside its range;
    // returns the first part.
    iterator split(iterator it, BufferCoord pos);
    // Splits after `count` (>= 0) display columns; returns the first part. A
    // wide code point crossing the column goes to the second part unless it
    // ends the atom.
    iterator split(iterator it, ColumnCount count);
    // Isolates a buffer position: returns the atom that starts at or after
    // `pos`, or end().
    iterator split(BufferCoord pos);

    // Moves the atoms out into a new line.
    DisplayLine extract(iterator beg, iterator end);
    iterator erase(iterator beg, iterator end);

    // Scrolls the row by `front` columns after its first `first_col` (widget)
    // columns and clips it to `col_count` columns. True when atoms were cut
    // off and the kept ones fill the width exactly.
    bool trim_from(ColumnCount first_col, ColumnCount front, ColumnCount col_count);
    bool trim(ColumnCount front, ColumnCount col_count) { return trim_from(0, front, col_count); }

    // Merges neighbouring atoms of equal type and face (buffer atoms only when
    // their ranges are contiguous), in place; the range is kept.
    void optimize();

    // The range from the first buffer atom's begin to the last one's end;
    // without buffer atoms, kept when asked to and set, else the zero range.
    void compute_range(bool preserve_if_no_atoms);

private:
    bool has_buffer_atom() const;
    void widen_range(const BufferRange& range);

    BufferRange m_range = no_range;
    AtomList m_atoms;
};

using DisplayLineList = Vector<DisplayLine, MemoryDomain::Display>;

// The rows of a window, top first, with the union of their ranges and the
// buffer timestamp they were built for.
class DisplayBuffer : public UseMemoryDomain<MemoryDomain::Display>
{
public:
    DisplayLineList& lines() { return m_lines; }
    const DisplayLineList& lines() const { return m_lines; }
    const BufferRange& range() const { return m_range; }
    void set_timestamp(size_t timestamp) { m_timestamp = timestamp; }
    size_t timestamp() const { return m_timestamp; }

    // Text columns that a highlighter already cut from the front of every
    // row, wholly out of sight, so that a long line does not cost what it
    // cannot show; the window scrolls the rows by the rest.
    ColumnCount cut_columns() const { return m_cut_columns; }
    void set_cut_columns(ColumnCount columns) { m_cut_columns = columns; }

    void compute_range();
    void optimize();

private:
    DisplayLineList m_lines;
    BufferRange m_range{};
    size_t m_timestamp = (size_t)-1;
    ColumnCount m_cut_columns = 0;
};

// Display markup: text with face switches "{face}", built-in atoms
// "{{name}}", "{\}" ending markup, "\{" for a brace and "\\" for a
// backslash; tabs and line feeds show as spaces. Text atoms take the face
// current when their text was read; `face` starts the line and is left holding
// the last face. Raises runtime_error on an unclosed brace, an unknown
// built-in or a face description the registry refuses; nothing is returned then.
DisplayLine parse_display_line(StringView line, Face& face, const FaceRegistry& faces,
                               const HashMap<String, DisplayLine>& builtins = {});
// As above, starting in the default face.
DisplayLine parse_display_line(StringView line, const FaceRegistry& faces,
                               const HashMap<String, DisplayLine>& builtins = {});
// One line per line feed, a face switched on one line staying current on
// the next ones; an empty content gives no line.
DisplayLineList parse_display_line_list(StringView content, const FaceRegistry& faces,
                                        const HashMap<String, DisplayLine>& builtins = {});

} // namespace Jexmire
