// Flag columns: the width reserved for the flags and their drawing.

#include "highlighters/flag_lines_highlighter.hh"

#include "buffer.hh"
#include "context.hh"
#include "debug.hh"
#include "face_registry.hh"
#include "format.hh"
#include "option_manager.hh"
#include "scope.hh"

#include <algorithm>

namespace Jexmire
{

// Draws the texts of a line-specs option as a column of flags beside the display rows. The option
// is looked up again in the context at each use, and its line numbers are brought up to date with
// the buffer first. Display setup measures the widest flag and reserves that width, unless the
// flags go at the row's end. Drawing parses the flags again, finds the same width and gives each
// row its flag or a blank. A markup error makes both steps leave the column out, so they agree on
// the width.
FlagLinesHighlighter::FlagLinesHighlighter(String option_name, String default_face, bool after)
    : Highlighter{HighlightPass::Move}, m_option_name{std::move(option_name)},
      m_default_face{std::move(default_face)}, m_after{after}
{
}

const ParameterDesc& FlagLinesHighlighter::description()
{
    static const ParameterDesc desc{{{"after", {{}, "display at line end"}}},
                                    ParameterDesc::Flags::SwitchesOnlyAtStart,
                                    2,
                                    2};
    return desc;
}

UniquePtr<Highlighter> FlagLinesHighlighter::create(HighlighterParameters params, Highlighter*)
{
    ParametersParser parser{params, description()};
    const String& option_name = parser[1];
    // Checks the option exists and holds line-specs.
    GlobalScope::instance().options()[option_name].get<LineAndSpecList>();
    return make_unique_ptr<FlagLinesHighlighter>(option_name, parser[0],
                                                 (bool)parser.get_switch("after"));
}

LineAndSpecList& FlagLinesHighlighter::get_option(const HighlightContext& context) const
{
    // create() checked the option in the global scope, but the value used is the one the drawing
    // context sees. It is fetched as mutable because update_line_specs_ifn() has to bring it up to
    // date before a line number is compared with a row.
    auto& list = context.context.options()[m_option_name].get_mutable<LineAndSpecList>();
    update_line_specs_ifn(context.context.buffer(), list);
    return list;
}

void FlagLinesHighlighter::do_compute_display_setup(HighlightContext context,
                                                    DisplaySetup& setup) const
{
    // Flags at the row's end take no room before the text, so there is no width to reserve.
    if (m_after) return;
    const auto& list = get_option(context).list;
    ColumnCount width = 0;
    try
    {
        for (const auto& [line, flag_text] : list)
            width = std::max(parse_display_line(flag_text, context.context.faces()).length(), width);
    }
    catch (runtime_error& error)
    {
        write_to_debug_buffer(format("Error while evaluating line flag: {}", error.what()));
        // The width is added only after the whole loop, so one bad flag reserves nothing, just as
        // do_highlight() then draws nothing.
        return;
    }
    setup.widget_columns += width;
}

void FlagLinesHighlighter::do_highlight(HighlightContext context, DisplayBuffer& display_buffer,
                                        BufferRange)
{
    auto& list = get_option(context).list;
    const auto& faces = context.context.faces();
    const Face default_face = faces[m_default_face];

    // Every flag is parsed before a row is touched, so an error leaves the display as it was.
    // Entry i belongs to entry i of the option's list, which the index taken from the iterator
    // below relies on.
    Vector<DisplayLine, MemoryDomain::Display> flags;
    ColumnCount width = 0;
    try
    {
        for (const auto& [line, flag_text] : list)
        {
            DisplayLine flag = parse_display_line(flag_text, faces);
            for (auto& atom : flag) atom.face = merge_faces(default_face, atom.face);
            width = std::max(flag.length(), width);
            flags.push_back(std::move(flag));
        }
    }
    catch (runtime_error& error)
    {
        write_to_debug_buffer(format("Error while evaluating line flag: {}", error.what()));
        return;
    }

    const DisplayAtom blank{String(U' ', CharCount{(int)width}), default_face};
    const Buffer& buffer = context.context.buffer();
    for (DisplayLine& display_line : display_buffer.lines())
    {
        // A row without buffer text has no flag, only the blank column.
        auto it = list.end();
        if (const auto begin_line = row_buffer_line(display_line, buffer))
        {
            const LineCount number = *begin_line + 1;
            // The list is sorted by line.
            it = std::lower_bound(list.begin(), list.end(), number,
                                  [](const LineAndSpec& element, LineCount number)
                                  { return std::get<0>(element) < number; });
            if (it != list.end() and std::get<0>(*it) != number) it = list.end();
        }
        if (it == list.end())
        {
            // The blank is as wide as the widest flag, which keeps the buffer text aligned with
            // rows that have one.
            if (not m_after) display_line.insert(display_line.begin(), blank);
            continue;
        }
        DisplayLine& flag = flags[(size_t)(it - list.begin())];
        // Moved, so a second row of the same line finds the flag empty.
        DisplayLine moved = flag.extract(flag.begin(), flag.end());
        const ColumnCount flag_width = moved.length();
        AtomList atoms{std::make_move_iterator(moved.begin()), std::make_move_iterator(moved.end())};
        if (m_after)
        {
            display_line.insert(display_line.end(), std::make_move_iterator(atoms.begin()),
                                std::make_move_iterator(atoms.end()));
            continue;
        }
        // A flag of 1 column in a column of 3 gets 2 spaces after it. A later row of the same line
        // finds a flag of width 0 and so gets all 3 spaces.
        if (flag_width < width)
            atoms.push_back(DisplayAtom{String(U' ', CharCount{(int)(width - flag_width)}),
                                        default_face});
        display_line.insert(display_line.begin(), std::make_move_iterator(atoms.begin()),
                            std::make_move_iterator(atoms.end()));
    }
}

} // namespace Jexmire
