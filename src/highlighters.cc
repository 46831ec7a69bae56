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
    const char* dot = std::find(text.begin(), sep, '.');
    if (dot == sep) throw bad_format();
    const char* dot2 = std::find(sep + 1, text.end(), '.');
    if (*sep == ',' and dot2 == text.end()) throw bad_format();

    const int line = str_to_int({text.begin(), dot});
    const int column = str_to_int({dot + 1, sep});
    const BufferCoord first{to_index(line), to_index(column)};
    if (*sep == '+')
    {
        // The sign of the length is not checked, but the last column must fit
        // and print back 1-based.
        const long long len = str_to_int({sep + 1, text.end()});
        if (len == 0) return {first, BufferCoord{-1, -1}};
        const long long last_column = (long long)(int)first.column + len - 1;
        if (last_column < INT_MIN or last_column >= INT_MAX) throw bad_format();
        return {first, BufferCoord{first.line, (int)last_column}};
    }
    const int line2 = str_to_int({sep + 1, dot2});
    const int column2 = str_to_int({dot2 + 1, text.end()});
    const BufferCoord last{to_index(line2), to_index(column2)};
    return first <= last ? InclusiveBufferRange{first, last} : InclusiveBufferRange{last, first};
}

String option_to_string(InclusiveBufferRange range, Quoting)
{
    if (is_empty(range)) return format("{}.{}+0", range.first.line + 1, range.first.column + 1);
    return format("{}.{},{}.{}", range.first.line + 1, range.first.column + 1, range.last.line + 1,
                  range.last.column + 1);
}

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

void option_list_postprocess(Vector<RangeAndString, MemoryDomain::Options>& list)
{
    std::stable_sort(list.begin(), list.end(), option_element_compare);
}

bool option_add_from_strings(Vector<RangeAndString, MemoryDomain::Options>& list,
                             ConstArrayView<String> texts)
{
    Vector<RangeAndString, MemoryDomain::Options> added;
    for (const auto& text : texts)
        added.push_back(option_from_string(Meta::Type<RangeAndString>{}, text));
    std::stable_sort(added.begin(), added.end(), option_element_compare);

    const size_t old_count = list.size();
    list.insert(list.end(), std::make_move_iterator(added.begin()),
                std::make_move_iterator(added.end()));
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
        auto it = std::upper_bound(modifs.begin(), modifs.end(), line,
                                   [](long long line, const LineModification& modif)
                                   { return line < (int)modif.old_line; });
        if (it != modifs.begin())
        {
            const LineModification& modif = *(it - 1);
            if (line < (long long)(int)modif.old_line + (int)modif.num_removed) continue;
            line += (long long)(int)modif.new_line + (int)modif.num_added -
                    (int)modif.old_line - (int)modif.num_removed;
        }
        if (line + 1 > INT_MAX) continue;
        std::get<0>(element) = LineCount{(int)(line + 1)};
        kept.push_back(std::move(element));
    }
    list.list = std::move(kept);
    list.prefix = buffer.timestamp();
}

void option_update(LineAndSpecList& list, const Context& context)
{
    update_line_specs_ifn(context.buffer(), list);
}

Optional<LineCount> row_buffer_line(const DisplayLine& line, const Buffer& buffer)
{
    for (const DisplayAtom& atom : line)
    {
        if (not atom.has_buffer_range()) continue;
        const LineCount number = line.range().begin.line;
        if (number < 0 or number >= buffer.line_count()) return {};
        return number;
    }
    return {};
}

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
    if (from > it->begin().column) it = line.split(it, BufferCoord{buffer_line, from}) + 1;
    if (BufferCoord{buffer_line, to} < it->end()) it = line.split(it, BufferCoord{buffer_line, to});
    return it;
}

} // namespace

void TabulationHighlighter::do_highlight(HighlightContext context, DisplayBuffer& display_buffer,
                                         BufferRange)
{
    const ColumnCount tabstop = std::max(context.context.options()["tabstop"].get<int>(), 1);
    for (auto& line : display_buffer.lines())
    {
        LineCount buffer_line = -1;
        ByteCount pos = 0;
        ColumnCount column = 0;
        for (auto atom_it = line.begin(); atom_it != line.end(); ++atom_it)
        {
            if (atom_it->type() != DisplayAtom::Type::Range) continue;
            if (atom_it->begin().line != buffer_line or atom_it->begin().column < pos)
            {
                buffer_line = atom_it->begin().line;
                pos = 0;
                column = 0;
            }
            const StringView text = atom_it->buffer()[buffer_line];
            const ByteCount end = atom_end_on_line(*atom_it);
            while (pos < end)
            {
                const char* const from = text.begin() + (int)pos;
                const char* tab = std::find(from, text.begin() + (int)end, '\t');
                column += width_of({from, tab});
                if (tab == text.begin() + (int)end)
                {
                    pos = end;
                    break;
                }
                const ByteCount tab_pos = (int)(tab - text.begin());
                const ColumnCount width = tabstop - column % tabstop;
                column += width;
                pos = tab_pos + 1;
                if (tab_pos >= atom_it->begin().column)
                {
                    // What follows the tab is the next atom, visited next.
                    atom_it = isolate(line, atom_it, tab_pos, tab_pos + 1);
                    atom_it->replace(String{' ', width});
                    break;
                }
            }
        }
    }
}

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
    const ColumnCount tab_end = column + tabstop - column % tabstop;
    const ColumnCount text_width =
        context.context.window().dimensions().column - setup.widget_columns;
    if (tab_end - setup.first_column > text_width) setup.first_column = tab_end - text_width;
}

ShowWhitespacesHighlighter::ShowWhitespacesHighlighter(String tab, String tabpad, String spc,
                                                       String lf, String nbsp, String indent,
                                                       bool only_trailing)
    : Highlighter{HighlightPass::Replace}, m_tab{std::move(tab)}, m_tabpad{std::move(tabpad)},
      m_spc{std::move(spc)}, m_lf{std::move(lf)}, m_nbsp{std::move(nbsp)},
      m_indent{std::move(indent)}, m_only_trailing{only_trailing}
{
}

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
        if (symbol->char_length() > 1)
            throw runtime_error(format("-{} expects a single character or empty parameter", name));
    }
    return make_unique_ptr<ShowWhitespacesHighlighter>(
        std::move(tab), std::move(tabpad), std::move(spc), std::move(lf), std::move(nbsp),
        std::move(indent), (bool)parser.get_switch("only-trailing"));
}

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
        bool only_whitespace_so_far = true;
        for (auto atom_it = line.begin(); atom_it != line.end(); ++atom_it)
        {
            if (atom_it->type() != DisplayAtom::Type::Range) continue;
            const Buffer& buffer = atom_it->buffer();
            const LineCount buffer_line = atom_it->begin().line;
            const StringView text = buffer[buffer_line];
            const char* const begin = text.begin() + (int)atom_it->begin().column;
            const char* const end = text.begin() + (int)atom_end_on_line(*atom_it);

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
            const ColumnCount column = get_column(buffer, tabstop, {buffer_line, from});
            Face face = whitespace;
            if (c == '\t')
            {
                if (not m_tab.empty() and not m_tabpad.empty())
                {
                    const Codepoint pad = utf8::codepoint(m_tabpad.begin(), m_tabpad.end());
                    const ColumnCount fill = tabstop - column % tabstop - width_of(m_tab);
                    // A zero-width pad still takes one column, or the
                    // division below would fail.
                    const ColumnCount pad_width = std::max(codepoint_width(pad), ColumnCount{1});
                    String text = m_tab;
                    if (fill > 0) text += String{pad, CharCount{(int)(fill / pad_width)}};
                    atom_it->replace(std::move(text));
                }
            }
            else if (c == ' ' and only_whitespace_so_far and indentwidth > 0 and
                     not m_indent.empty() and column > 0 and column % indentwidth == 0)
            {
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
    auto number = str_to_int_ifp(value);
    if (not number or *number < 1) return {};
    return *number - 1;
}

bool is_blank_byte(char c)
{
    return c == '\t' or c == '\n' or c == '\v' or c == '\f' or c == '\r' or c == ' ';
}

} // namespace

UniquePtr<Highlighter> create_fill_highlighter(HighlighterParameters params, Highlighter*)
{
    if (params.size() != 1) throw runtime_error("wrong parameter count");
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
            const auto target = expand_position(line_expr, context.context, "line");
            if (not target) return;
            auto& lines = display_buffer.lines();
            auto line =
                std::find_if(lines.begin(), lines.end(),
                             [&](const DisplayLine& l) { return l.range().begin.line == *target; });
            if (line == lines.end()) return;
            const Face face = context.context.faces()[facespec];
            ColumnCount column = 0;
            for (auto& atom : *line)
            {
                column += atom.length();
                if (atom.has_buffer_range() and atom.begin().line != *target) break;
                atom.face = merge_faces(atom.face, face);
            }
            if (not context.context.has_window()) return;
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
            if (column < context.setup.first_column) return;
            if (context.context.has_window() and
                column - context.setup.first_column >= context.context.window().dimensions().column)
                return;
            const ColumnCount target =
                column - context.setup.first_column + context.setup.widget_columns;
            for (auto& line : display_buffer.lines())
            {
                ColumnCount remaining = target;
                auto it = line.begin();
                while (it != line.end() and it->length() <= remaining)
                    remaining -= (it++)->length();
                if (it == line.end())
                {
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
    auto last_line = std::find_if(first_line, lines.end(),
                                  [&](const DisplayLine& line) { return line.range().end >= end; });
    if (first_line == last_line)
    {
        const auto first_index = first_it - first_line->begin();
        auto last_it = first_line->split(end);
        first_it = first_line->erase(first_line->begin() + first_index, last_it);
    }
    else
    {
        first_it = first_line->erase(first_it, first_line->end());
        if (last_line != lines.end())
        {
            auto rest = last_line->split(end);
            auto kept = last_line->extract(rest, last_line->end());
            const auto first_index = first_it - first_line->begin();
            first_line->insert(first_line->end(), std::make_move_iterator(kept.begin()),
                               std::make_move_iterator(kept.end()));
            first_it = first_line->begin() + first_index;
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
    GlobalScope::instance().options()[params[0]].get<RangeAndStringList>();
    return make_unique_ptr<Type>(params[0], pass);
}

// Positions within a line, end of line excluded.
bool is_character(const Buffer& buffer, BufferCoord coord)
{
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
        if (not first_valid or not is_character(buffer, range.last)) continue;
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

bool ReplaceRangesHighlighter::is_valid(const Buffer& buffer, BufferCoord coord)
{
    return coord.line >= 0 and coord.column >= 0 and coord.line < buffer.line_count() and
           coord.column <= buffer[coord.line].length();
}

bool ReplaceRangesHighlighter::is_fully_selected(const SelectionList& selections,
                                                 const InclusiveBufferRange& range)
{
    auto it = std::lower_bound(selections.begin(), selections.end(), range.first,
                               [](const Selection& selection, BufferCoord coord)
                               { return selection.max() < coord; });
    if (it == selections.end()) return true;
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
        if (not ReplaceRangesHighlighter::is_valid(buffer, range.first) or
            (not is_empty(range) and not ReplaceRangesHighlighter::is_valid(buffer, range.last)) or
            not ReplaceRangesHighlighter::is_fully_selected(context.selections(), range))
            continue;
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
                for (auto segment : text | split<StringView>('\n'))
                {
                    if (not first_segment)
                    {
                        auto rest = line->extract(pos, line->end());
                        line = lines.insert(line + 1, std::move(rest));
                        pos = line->begin();
                    }
                    first_segment = false;
                    for (auto atom : parse_display_line(segment, context.context.faces()))
                    {
                        atom.replace(BufferRange{range.first, end});
                        pos = line->insert(pos, std::move(atom)) + 1;
                    }
                }
            };
            try
            {
                replace_range(display_buffer, range.first, end, insert);
            }
            catch (runtime_error&)
            {
            }
        });
}

void ReplaceRangesHighlighter::do_compute_display_setup(HighlightContext context,
                                                        DisplaySetup& setup) const
{
    for_each_replacement(
        context.context, get_option(context),
        [&](const InclusiveBufferRange& range, BufferCoord end, StringView text)
        {
            const LineCount begin_line = range.first.line;
            const LineCount end_line = end.line;
            if (begin_line < setup.first_line)
            {
                if (end_line < setup.first_line) return;
                setup.first_line = begin_line;
            }
            if (setup.first_line + setup.line_count < begin_line or begin_line == end_line) return;
            setup.line_count +=
                (end_line - begin_line) - (int)std::count(text.begin(), text.end(), '\n');
            // The lines carrying the replacement are built whatever rows it
            // adds; rows past the window are cut later.
            setup.line_count = std::max(setup.line_count, end_line - setup.first_line + 1);
        });
}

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
        highlight_range(display_buffer, forward ? anchor : buffer.char_next(cursor),
                        forward ? cursor : buffer.char_next(anchor), false,
                        apply_face(i == selections.main_index() ? primary_selection
                                                                : secondary_selection));
    }
    for (size_t i = 0; i < selections.size(); ++i)
    {
        const BufferCoord cursor = selections[i].cursor();
        const bool primary = i == selections.main_index();
        const bool at_eol = cursor.column == buffer[cursor.line].length() - 1;
        const Face& face = at_eol ? (primary ? primary_cursor_eol : secondary_cursor_eol)
                                  : (primary ? primary_cursor : secondary_cursor);
        highlight_range(display_buffer, cursor, buffer.char_next(cursor), false, apply_face(face));
    }
}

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
        if (pos < view.begin or pos >= view.end) continue;
        BufferCoord search = pos;
        Codepoint c = codepoint_at(pos);
        auto found = std::find(pairs.begin(), pairs.end(), c);
        if (found == pairs.end())
        {
            if (not previous or pos == BufferCoord{0, 0}) continue;
            search = buffer.char_prev(pos);
            c = codepoint_at(search);
            found = std::find(pairs.begin(), pairs.end(), c);
            if (found == pairs.end()) continue;
            mark(search);
        }

        const size_t index = found - pairs.begin();
        int level = 0;
        if (index % 2 == 0)
        {
            if (index + 1 >= pairs.size()) continue;
            const Codepoint closing = pairs[index + 1];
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
                if (p <= view.begin) break;
            }
        }
    }
}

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
    if (parser.get_switch("previous")) return make_highlighter(show_matching_char<true>);
    return make_highlighter(show_matching_char<false>);
}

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
