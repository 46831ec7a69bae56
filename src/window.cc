// Windows: scrolling, the window's hooks, the display pipeline (setup, passes,
// cursor tracking, trimming) and the mapping between buffer and screen cells.

#include "window.hh"

#include "buffer.hh"
#include "client.hh"
#include "context.hh"
#include "debug.hh"
#include "face_registry.hh"
#include "format.hh"
#include "hash.hh"
#include "highlighters.hh"
#include "input_handler.hh"
#include "option_types.hh"
#include "unicode.hh"
#include "utf8.hh"

#include <algorithm>
#include <chrono>
#include <limits>

namespace Jexmire
{

namespace
{

constexpr size_t never_built = (size_t)-1;

// Order-sensitive, so a face moved between names changes the value.
uint32_t compute_faces_hash(const FaceRegistry& faces)
{
    size_t hash = 0;
    for (const auto& entry : faces.flatten_faces())
    {
        const FaceSpec& described = entry.value;
        hash = combine_hash(hash, described.base.empty() ? hash_value(described.face)
                                                         : hash_value(described.base));
    }
    return (uint32_t)(hash ^ (hash >> 32));
}

// The display width of buffer text: stray bytes and control characters
// count one column.
ColumnCount width_at(const Buffer& buffer, BufferCoord begin, BufferCoord end)
{
    ColumnCount width = 0;
    const StringView line = buffer[begin.line];
    const char* it = line.begin() + (int)begin.column;
    const char* const stop =
        line.begin() + (int)(end.line == begin.line ? std::min(end.column, line.length())
                                                    : line.length());
    while (it < stop) width += codepoint_width(utf8::read_codepoint(it, stop));
    return width;
}

} // namespace

Window::Window(Buffer& buffer)
    : Scope(buffer), m_buffer(&buffer), m_builtin_highlighters(highlighters())
{
    m_display_buffer.set_timestamp(never_built);
    run_hook_in_own_context(Hook::WinCreate, buffer.name());
    options().register_watcher(*this);
    setup_builtin_highlighters(m_builtin_highlighters.group());

    // The hooks may change options, which changes what flatten_options walks.
    Vector<const Option*, MemoryDomain::Options> visible;
    for (const auto& option : options().flatten_options()) visible.push_back(option.get());
    for (const Option* option : visible) on_option_changed(*option);
}

Window::~Window()
{
    options().unregister_watcher(*this);
}

void Window::set_position(DisplayCoord position)
{
    m_position.line = position.line < 0 ? LineCount{0}
                                        : std::min(position.line, m_buffer->line_count() - 1);
    m_position.column = std::max(position.column, ColumnCount{0});
}

void Window::set_dimensions(DisplayCoord dimensions)
{
    if (dimensions == m_dimensions) return;
    m_dimensions = dimensions;
    m_resize_hook_pending = true;
}

void Window::run_resize_hook_ifn()
{
    if (not m_resize_hook_pending) return;
    m_resize_hook_pending = false;
    run_hook_in_own_context(Hook::WinResize,
                            format("{}.{}", m_dimensions.line, m_dimensions.column));
}

void Window::scroll(LineCount offset)
{
    m_position.line = std::max(LineCount{0}, m_position.line + offset);
}

void Window::scroll(ColumnCount offset)
{
    // Saturates: counts and columns both reach the largest int.
    const long long column = (long long)(int)m_position.column + (int)offset;
    m_position.column = (int)std::clamp(column, 0ll, (long long)std::numeric_limits<int>::max());
}

void Window::display_line_at(LineCount buffer_line, LineCount display_line)
{
    if (display_line >= 0 and display_line < m_dimensions.line)
        m_position.line = std::max(LineCount{0}, buffer_line - display_line);
}

void Window::display_column_at(ColumnCount buffer_column, ColumnCount display_column)
{
    if (display_column >= 0 and display_column < m_dimensions.column)
        m_position.column = std::max(ColumnCount{0}, buffer_column - display_column);
}

void Window::center_line(LineCount buffer_line)
{
    display_line_at(buffer_line, m_dimensions.line / 2);
}

void Window::center_column(ColumnCount buffer_column)
{
    display_column_at(buffer_column, m_dimensions.column / 2);
}

void Window::set_client(Client* client)
{
    m_client = client;
}

void Window::clear_display_buffer()
{
    m_display_buffer = DisplayBuffer{};
    m_display_buffer.set_timestamp(never_built);
}

void Window::run_hook_in_own_context(Hook hook, StringView param, String client_name)
{
    if (m_buffer->flags() & Buffer::Flags::NoHooks) return;
    InputHandler handler{SelectionList{*m_buffer, Selection{}}, Context::Flags::Draft,
                         std::move(client_name)};
    Context& context = handler.context();
    context.set_window(*this);
    // The client joins the context once contexts carry clients.
    hooks().run_hook(hook, param, context);
}

void Window::on_option_changed(const Option& option)
{
    run_hook_in_own_context(Hook::WinSetOption,
                            format("{}={}", option.name(), option.get_desc_string()));
}

DisplaySetup Window::compute_display_setup(const Context& context) const
{
    DisplayCoord offset = options()["scrolloff"].get<DisplayCoord>();
    offset.line = std::min(offset.line, (m_dimensions.line + 1) / 2);
    offset.column = std::min(offset.column, (m_dimensions.column + 1) / 2);

    DisplaySetup setup{m_position.line, m_dimensions.line, m_position.column, 0, offset};
    const BufferCoord cursor = context.selections().main().cursor();
    const LineCount last_line = m_buffer->line_count() - 1;
    if (context.ensure_cursor_visible and cursor.line - offset.line < setup.first_line)
        setup.first_line = std::min(std::max(cursor.line - offset.line, LineCount{0}), last_line);

    for (auto pass : {HighlightPass::Move, HighlightPass::Wrap, HighlightPass::Replace})
        m_builtin_highlighters.compute_display_setup({context, setup, pass, {}}, setup);

    // The offset below the cursor never scrolls the cursor itself out, which
    // it would in a one-line window.
    if (context.ensure_cursor_visible and
        cursor.line + offset.line >= setup.first_line + setup.line_count)
        setup.first_line = std::min(
            {cursor.line + offset.line - setup.line_count + 1, last_line, cursor.line});
    else
        setup.first_line = std::min(setup.first_line, last_line);
    return setup;
}

const DisplayBuffer& Window::update_display_buffer(const Context& context)
{
    using namespace std::chrono;
    const bool profile = (context.options()["debug"].get<DebugFlags>() & DebugFlags::Profile) and
                         not(m_buffer->flags() & Buffer::Flags::Debug);
    const auto start = profile ? steady_clock::now() : steady_clock::time_point{};
    auto write_profile = [&]
    {
        if (not profile) return;
        const auto elapsed = duration_cast<microseconds>(steady_clock::now() - start);
        write_to_debug_buffer(format("window display update for '{}' took {} us",
                                     m_buffer->display_name(), (size_t)elapsed.count()));
    };

    // Asked for by a command that a highlighter's shell sent (a view
    // command): the highlighters do not run again under the running ones.
    if (HighlighterDrawingScope::active()) return m_display_buffer;

    const Buffer& buffer = *m_buffer;
    const HighlighterDrawingScope drawing;
    const Buffer::Drawing drawing_buffer{buffer};
    if (m_display_buffer.timestamp() != never_built)
    {
        // Keeps the same text at the top across edits above it.
        for (const Buffer::Change& change : buffer.changes_since(m_display_buffer.timestamp()))
        {
            if (change.begin.line >= m_position.line) continue;
            const LineCount lines = change.end.line - change.begin.line;
            if (change.type == Buffer::Change::Insert)
                m_position.line += lines;
            else
                m_position.line = std::max(m_position.line - lines, change.begin.line);
        }
    }

    m_display_buffer.set_timestamp(buffer.timestamp());
    m_display_buffer.set_cut_columns(0);
    auto& lines = m_display_buffer.lines();
    lines.clear();

    if (m_dimensions.line == 0 or m_dimensions.column == 0)
    {
        write_profile();
        return m_display_buffer;
    }

    DisplaySetup setup = compute_display_setup(context);
    if (setup.line_count != m_last_display_setup.line_count or
        setup.widget_columns != m_last_display_setup.widget_columns)
        m_resize_hook_pending = true;

    for (LineCount row = 0; row < setup.line_count; ++row)
    {
        const LineCount line = setup.first_line + row;
        if (line >= buffer.line_count()) break;
        DisplayLine display_line;
        display_line.push_back(DisplayAtom{buffer, {{line, 0}, {line, buffer[line].length()}}});
        lines.push_back(std::move(display_line));
    }

    m_display_buffer.compute_range();
    const BufferRange range{{0, 0}, buffer.end_coord()};
    for (auto pass : {HighlightPass::Replace, HighlightPass::Wrap, HighlightPass::Move})
        m_builtin_highlighters.highlight({context, setup, pass, {}}, m_display_buffer, range);

    // The columns the tab expansion left out before the scroll column: the
    // rows start that much further right.
    const ColumnCount cut = m_display_buffer.cut_columns();
    m_display_buffer.set_cut_columns(0);
    if (context.ensure_cursor_visible)
    {
        const BufferCoord cursor = context.selections().main().cursor();
        if (auto coord = display_coord(cursor))
        {
            coord->column += cut;
            // The cursor's own row is never dropped, even when the scroll
            // offset asks for rows below it that the window cannot hold.
            const LineCount dropped =
                std::min(coord->line - m_dimensions.line + setup.scroll_offset.line + 1,
                         coord->line);
            if (dropped > 0)
            {
                lines.erase(lines.begin(), lines.begin() + (int)dropped);
                setup.first_line = lines.front().range().begin.line;
            }
            setup.first_column =
                std::max(ColumnCount{0},
                         std::min(setup.first_column, coord->column - (setup.widget_columns +
                                                                       setup.scroll_offset.column)));
            setup.first_column = std::max(
                setup.first_column, coord->column + setup.scroll_offset.column - m_dimensions.column + 1);
        }
    }

    for (auto& line : lines)
        line.trim_from(setup.widget_columns, std::max(setup.first_column - cut, ColumnCount{0}),
                       m_dimensions.column);
    if (lines.size() > (size_t)(int)m_dimensions.line)
        lines.erase(lines.begin() + (int)m_dimensions.line, lines.end());

    m_builtin_highlighters.highlight({context, setup, HighlightPass::Colorize, {}}, m_display_buffer,
                                     range);
    m_display_buffer.optimize();

    m_position.line = std::max(LineCount{0}, std::min(setup.first_line, buffer.line_count() - 1));
    m_position.column = std::max(ColumnCount{0}, setup.first_column);

    m_last_setup = build_setup(context);
    m_last_display_setup = setup;
    write_profile();
    return m_display_buffer;
}

Window::Setup Window::build_setup(const Context& context) const
{
    const SelectionList& selections = context.selections();
    Setup setup{m_position,
                m_dimensions,
                context.buffer().timestamp(),
                compute_faces_hash(context.faces(false)),
                selections.main_index(),
                {}};
    setup.selections.reserve(selections.size());
    for (const Selection& selection : selections) setup.selections.push_back(selection);
    return setup;
}

bool Window::needs_redraw(const Context& context) const
{
    const SelectionList& selections = context.selections();
    if (m_position != m_last_setup.position or m_dimensions != m_last_setup.dimensions or
        context.buffer().timestamp() != m_last_setup.timestamp or
        selections.main_index() != m_last_setup.main_selection or
        selections.size() != m_last_setup.selections.size() or
        compute_faces_hash(context.faces(false)) != m_last_setup.faces_hash)
        return true;

    for (size_t i = 0; i < selections.size(); ++i)
    {
        const BasicSelection& last = m_last_setup.selections[i];
        if (selections[i].anchor() != last.anchor() or
            (BufferCoord)selections[i].cursor() != (BufferCoord)last.cursor())
            return true;
    }
    return false;
}

Optional<DisplayCoord> Window::display_coord(BufferCoord coord) const
{
    if (m_display_buffer.timestamp() != m_buffer->timestamp()) return {};
    const auto& lines = m_display_buffer.lines();
    for (size_t index = 0; index < lines.size(); ++index)
    {
        const BufferRange& range = lines[index].range();
        if (coord < range.begin or coord >= range.end) continue;

        ColumnCount column = 0;
        for (const DisplayAtom& atom : lines[index])
        {
            if (not atom.has_buffer_range() or coord < atom.begin() or coord >= atom.end())
            {
                column += atom.length();
                continue;
            }
            if (atom.type() == DisplayAtom::Type::Range)
                column += width_at(atom.buffer(), atom.begin(), coord);
            break;
        }
        return DisplayCoord{LineCount{(int)index}, column};
    }
    return {};
}

Optional<BufferCoord> Window::buffer_coord(DisplayCoord coord) const
{
    const auto& lines = m_display_buffer.lines();
    if (m_display_buffer.timestamp() != m_buffer->timestamp() or lines.empty() or
        coord.line < 0 or (coord.line == 0 and coord.column < 0) or
        coord.line >= (int)lines.size())
        return {};

    const Buffer& buffer = *m_buffer;
    const DisplayLine& line = lines[(size_t)(int)coord.line];
    ColumnCount remaining = coord.column;
    for (const DisplayAtom& atom : line)
    {
        const ColumnCount length = atom.length();
        if (not atom.has_buffer_range() or remaining >= length)
        {
            remaining -= length;
            continue;
        }
        if (atom.type() == DisplayAtom::Type::ReplacedRange or remaining <= 0)
            return buffer.clamp(atom.begin());

        // Walks whole code points: either cell of a wide character maps to
        // it, also when it ends the atom.
        const StringView text = buffer[atom.begin().line];
        const char* const line_begin = text.begin();
        const char* it = line_begin + (int)atom.begin().column;
        const char* const stop =
            line_begin + (int)(atom.end().line == atom.begin().line
                                   ? std::min(atom.end().column, text.length())
                                   : text.length());
        while (it < stop and remaining > 0)
        {
            const char* const start = it;
            remaining -= codepoint_width(utf8::read_codepoint(it, stop));
            if (remaining < 0)
            {
                it = start;
                break;
            }
        }
        return buffer.clamp({atom.begin().line, (int)(it - line_begin)});
    }
    // A row of text atoms only stands for no buffer position.
    if (line.range().end < BufferCoord{0, 0}) return {};
    return buffer.char_prev(line.range().end);
}

} // namespace Jexmire
