// Soft wrapping: where each display line is cut, and the continuation rows
// with their marker and indentation.

#include "highlighters/wrap_highlighter.hh"

#include "buffer.hh"
#include "buffer_utils.hh"
#include "context.hh"
#include "face_registry.hh"
#include "option_manager.hh"
#include "string_utils.hh"
#include "unicode.hh"
#include "utf8.hh"
#include "window.hh"

#include <algorithm>

namespace Jexmire
{

// Cuts display rows wider than a limit into several rows, each new one starting with an optional
// marker and indentation. The setup pass announces wrapping and clears horizontal scrolling; the
// highlight pass then walks the rows, asking next_split_pos for one cut after another until the
// rest fits. Cuts are collected against the untouched atoms, and the atoms are divided and moved
// into new rows afterwards. Both passes take their limit from wrap_column and do nothing when it
// is zero or negative, or when the highlighter's id is disabled.
WrapHighlighter::WrapHighlighter(ColumnCount max_width, bool word_wrap, bool preserve_indent,
                                 String marker)
    : Highlighter{HighlightPass::Wrap}, m_word_wrap{word_wrap},
      m_preserve_indent{preserve_indent}, m_max_width{max_width}, m_marker{std::move(marker)}
{
}

const ParameterDesc& WrapHighlighter::description()
{
    static const ParameterDesc desc{
        {{"word", {{}, "wrap at word boundaries instead of codepoint boundaries"}},
         {"indent", {{}, "preserve line indentation of the wrapped line"}},
         {"width", {ArgCompleter{}, "wrap at the given column instead of the window's width"}},
         {"marker", {ArgCompleter{}, "insert the given text at the beginning of the wrapped line"}}},
        ParameterDesc::Flags::None,
        0,
        0};
    return desc;
}

UniquePtr<Highlighter> WrapHighlighter::create(HighlighterParameters params, Highlighter*)
{
    ParametersParser parser{params, description()};
    // Without the switch this large value loses the std::min in wrap_column, so the window's width
    // decides.
    ColumnCount max_width = 2147483647;
    if (auto width = parser.get_switch("width")) max_width = str_to_int(*width);
    return make_unique_ptr<WrapHighlighter>(max_width, (bool)parser.get_switch("word"),
                                            (bool)parser.get_switch("indent"),
                                            String{parser.get_switch("marker").value_or("")});
}

// This is the same id that both passes hand to is_disabled.
void WrapHighlighter::fill_unique_ids(Vector<StringView>& unique_ids) const
{
    unique_ids.push_back(ms_id);
}

// The smaller of the configured width and what the widgets leave of the window. The result can be
// zero or negative, for example when widgets fill a narrow window, so callers must test it before
// wrapping.
ColumnCount WrapHighlighter::wrap_column(const HighlightContext& context,
                                         const DisplaySetup& setup) const
{
    ColumnCount window_width = 2147483647;
    if (context.context.has_window())
        window_width = context.context.window().dimensions().column - setup.widget_columns;
    return std::min(m_max_width, window_width);
}

void WrapHighlighter::do_compute_display_setup(HighlightContext context, DisplaySetup& setup) const
{
    if (is_disabled(context, ms_id)) return;
    if (wrap_column(context, setup) <= 0) return;
    // Text past the right edge moves to the next row, so a column offset left from unwrapped
    // display would hide the start of the rows.
    setup.first_column = 0;
    setup.scroll_offset.column = 0;
    setup.wrapping = true;
}

// Finds where the row starting at `pos` must end, or nothing if the remaining atoms fit.
// `pos.column` counts the columns already taken on the row, which on continuation rows includes
// the prefix. Without word wrap the cut falls at the limit; with it, the cut moves back to a
// boundary when the word carried over fits on a continuation row.
Optional<WrapHighlighter::SplitPos> WrapHighlighter::next_split_pos(const DisplayLine& line,
                                                                    SplitPos pos,
                                                                    ColumnCount wrap_column,
                                                                    ColumnCount prefix_len) const
{
    const AtomList& atoms = line.atoms();
    const ColumnCount avail = wrap_column - prefix_len;
    // Column 0 stands for "no boundary seen yet" and is tested that way below.
    SplitPos last_word{pos.atom, 0, 0};
    SplitPos last_WORD{pos.atom, 0, 0};
    auto record = [&](Codepoint cp, const SplitPos& at)
    {
        if (not m_word_wrap) return;
        if (not is_word_char(cp)) last_word = at;
        if (is_blank(cp)) last_WORD = at;
    };

    // An atom that is not a buffer range is kept whole. When it opens the row and fills it, the
    // cut goes right after it; cutting before it would give the same position again and no
    // progress.
    if (atoms[pos.atom].type() != DisplayAtom::Type::Range)
    {
        const ColumnCount length = atoms[pos.atom].length();
        if (pos.column + length >= wrap_column)
        {
            if (pos.atom + 1 == atoms.size()) return {};
            return SplitPos{pos.atom + 1, 0, pos.column + length};
        }
    }

    while (pos.atom < atoms.size() and pos.column < wrap_column)
    {
        const StringView content = atoms[pos.atom].content();
        if (pos.byte < content.length())
        {
            const char* it = content.begin() + (int)pos.byte;
            const Codepoint cp = utf8::read_codepoint(it, content.end());
            const ColumnCount width = codepoint_width(cp);
            // A character of two columns can straddle the limit: at column 9 of 10 it would end at
            // 11, so it stays for the next row. It is still recorded, with the position before it,
            // so a non-word character here counts as a boundary.
            if (pos.column + width > wrap_column)
            {
                record(cp, pos);
                break;
            }
            pos.byte = (int)(it - content.begin());
            pos.column += width;
            record(cp, pos);
        }
        // Tested after the read above, not as its alternative, because that read may have finished
        // the atom; empty atoms also pass through here.
        if (pos.byte >= content.length())
        {
            const size_t next = pos.atom + 1;
            if (next == atoms.size()) return {};
            // With `>=`, an atom that would end exactly at the limit also moves down: column 6
            // plus length 4 with a limit of 10 cuts before it.
            if (atoms[next].type() != DisplayAtom::Type::Range and
                pos.column + atoms[next].length() >= wrap_column)
                return SplitPos{next, 0, pos.column};
            pos = {next, 0, pos.column};
            // The start of an atom counts as a boundary for both kinds of word, so a word spread
            // over two atoms may be cut between them.
            last_word = last_WORD = pos;
        }
    }

    if (pos.atom == atoms.size()) return {};
    const StringView content = atoms[pos.atom].content();
    if (pos.byte >= content.length() or not m_word_wrap) return pos;

    const char* const at = content.begin() + (int)pos.byte;
    const Codepoint cp_at = utf8::codepoint(at, content.end());
    // The width from the boundary to the end of the run `in_run` accepts,
    // stopping as soon as it no longer fits.
    auto run_width = [&](ColumnCount width, auto in_run)
    {
        for (const char* it = at; it != content.end() and width <= avail;)
        {
            const Codepoint cp = utf8::read_codepoint(it, content.end());
            if (not in_run(cp)) break;
            width += codepoint_width(cp);
        }
        return width;
    };

    // Blank-delimited words are tried first. With limit 10 and no prefix, "hello world foo"
    // reaches the limit before the "d"; the last boundary is column 6, "worl" gives width 4 and
    // the run adds 1, so 5 fits and the cut falls before "world". If a blank follows the limit,
    // the word is already complete and the cut stays there.
    if (last_WORD.column > 0)
    {
        if (is_blank(cp_at)) return pos;
        const ColumnCount width = pos.column - last_WORD.column;
        if (width <= avail and
            run_width(width, [](Codepoint cp) { return not is_blank(cp); }) <= avail)
            return last_WORD;
    }
    // The blank-delimited word is too long for a continuation row or has no boundary, so a cut
    // next to punctuation is tried. A word too long even for that is cut at the limit.
    if (last_word.column > 0)
    {
        if (not is_word_char(cp_at)) return pos;
        const ColumnCount width = pos.column - last_word.column;
        if (width > avail) return pos;
        return run_width(width, is_word_char) <= avail ? last_word : pos;
    }
    return pos;
}

void WrapHighlighter::do_highlight(HighlightContext context, DisplayBuffer& display_buffer,
                                   BufferRange)
{
    if (is_disabled(context, ms_id)) return;
    const ColumnCount wrap_column = this->wrap_column(context, context.setup);
    if (wrap_column <= 0) return;

    const Buffer& buffer = context.context.buffer();
    const ColumnCount tabstop = context.context.options()["tabstop"].get<int>();
    ColumnCount marker_len = text_width(m_marker);
    // A marker that would fill the row is dropped, as is such an indentation below. Both stay
    // under the limit, which leaves at least one column for text on every continuation row.
    if (marker_len >= wrap_column) marker_len = 0;
    const Face marker_face = context.context.faces()["WrapMarker"];

    auto& lines = display_buffer.lines();
    for (size_t index = 0; index < lines.size(); ++index)
    {
        ColumnCount indent = 0;
        // A row of text atoms only stands for no buffer line.
        const auto buf_line = row_buffer_line(lines[index], buffer);
        if (m_preserve_indent and buf_line)
        {
            const StringView text = buffer[*buf_line];
            ByteCount count = 0;
            while (count < text.length() and
                   (text[count] == '\t' or text[count] == '\f' or text[count] == ' '))
                ++count;
            indent = get_column(buffer, tabstop, {*buf_line, count});
            if (indent >= wrap_column) indent = 0;
        }
        // The marker is drawn inside the indentation, not in front of it: marker 2 and indentation
        // 8 give a prefix of 8, made of the marker and 6 spaces.
        const ColumnCount prefix_len = std::max(marker_len, indent);

        // The cuts are found first and the rows built in one pass, so that a
        // long line of many atoms is not moved again at every cut.
        DisplayLine& line = lines[index];
        const AtomList& atoms = line.atoms();
        Vector<SplitPos, MemoryDomain::Display> cuts;
        for (SplitPos pos{0, 0, 0}; not atoms.empty();)
        {
            auto split = next_split_pos(line, pos, wrap_column, prefix_len);
            if (not split) break;
            // Only buffer range atoms are divided by byte offset; another kind moves whole to the
            // next row.
            if (split->byte > 0 and atoms[split->atom].type() != DisplayAtom::Type::Range)
                split->byte = 0;
            // The row keeps at least the first code point of its first atom,
            // else a character wider than the room left would never be placed.
            if (split->atom == pos.atom and split->byte == pos.byte)
            {
                const DisplayAtom& atom = atoms[split->atom];
                const StringView content = atom.content();
                const char* const row_start = content.begin() + (int)pos.byte;
                const char* it = row_start;
                if (atom.type() == DisplayAtom::Type::Range and it != content.end())
                    utf8::read_codepoint(it, content.end());
                // A byte offset is kept strictly inside its atom. A cut at the atom's end becomes
                // the start of the next atom, so a nonzero byte below means that the atom must be
                // split.
                if (it != row_start and it != content.end())
                    split->byte = (int)(it - content.begin());
                else if (split->atom + 1 < atoms.size())
                    split = SplitPos{split->atom + 1, 0, 0};
                else
                    break;
            }
            cuts.push_back(*split);
            // The next row begins after its prefix, so the column restarts there and the split's
            // own column is dropped.
            pos = {split->atom, split->byte, prefix_len};
        }
        if (cuts.empty()) continue;

        // Split the buffer atoms at the cuts, last first so that the earlier
        // cuts' atoms keep their places.
        for (size_t i = cuts.size(); i-- > 0;)
        {
            // Byte 0 is already an atom boundary. For two cuts in one atom, at bytes 10 and 20,
            // splitting at 20 first leaves the front part with its old begin, so offset 10 still
            // holds.
            if (cuts[i].byte == 0) continue;
            auto it = line.begin() + (ptrdiff_t)cuts[i].atom;
            const BufferCoord begin = it->begin();
            line.split(it, BufferCoord{begin.line, begin.column + cuts[i].byte});
        }
        Vector<size_t, MemoryDomain::Display> starts;
        size_t splits = 0;
        // Translates the cuts to indices after splitting, as each split adds one atom ahead of the
        // row it opens. Cuts in atom 0 at bytes 10 and 20, then one at the start of atom 1, give
        // rows starting at 1, 2 and 3.
        for (const SplitPos& cut : cuts)
        {
            if (cut.byte > 0) ++splits;
            starts.push_back(cut.atom + splits);
        }

        // `line` keeps the first row. The indices in `starts` count from the old beginning, hence
        // the subtraction of starts[0] below.
        DisplayLine rest = line.extract(line.begin() + (ptrdiff_t)starts[0], line.end());
        DisplayLineList rows;
        for (size_t i = 0; i < starts.size(); ++i)
        {
            const size_t first = starts[i] - starts[0];
            const size_t last = i + 1 < starts.size() ? starts[i + 1] - starts[0] : rest.atoms().size();
            DisplayLine row{AtomList(std::make_move_iterator(rest.begin() + (ptrdiff_t)first),
                                     std::make_move_iterator(rest.begin() + (ptrdiff_t)last))};
            size_t prefix_atoms = 0;
            if (marker_len > 0)
            {
                row.insert(row.begin(), DisplayAtom{m_marker, marker_face});
                ++prefix_atoms;
            }
            if (indent > marker_len)
            {
                String spaces(U' ', CharCount{(int)(indent - marker_len)});
                // The spaces get an empty buffer range at the row's first buffer position, which
                // ties them to the buffer without covering text. A row with no buffer atom gets
                // plain text instead.
                auto first_buffer_atom =
                    std::find_if(row.begin() + (ptrdiff_t)prefix_atoms, row.end(),
                                 [](const DisplayAtom& atom) { return atom.has_buffer_range(); });
                if (first_buffer_atom != row.end())
                {
                    const BufferCoord c = first_buffer_atom->begin();
                    row.insert(row.begin() + (ptrdiff_t)prefix_atoms,
                               DisplayAtom{buffer, {c, c}, std::move(spaces)});
                }
                else
                    row.insert(row.begin() + (ptrdiff_t)prefix_atoms, DisplayAtom{std::move(spaces)});
            }
            rows.push_back(std::move(row));
        }
        // Inserting may relocate the rows, so `line` and `atoms` must not be used after this.
        lines.insert(lines.begin() + (ptrdiff_t)(index + 1), std::make_move_iterator(rows.begin()),
                     std::make_move_iterator(rows.end()));
        // Skips the new rows, which are already cut and carry their prefix. Moving the elements
        // out leaves the size of `rows` unchanged.
        index += rows.size();
    }
}

} // namespace Jexmire
