// Line numbers: the width of the column and the number drawn on each row.

#include "highlighters/line_numbers_highlighter.hh"

#include "buffer.hh"
#include "context.hh"
#include "face_registry.hh"
#include "format.hh"
#include "selection.hh"
#include "string_utils.hh"

#include <cstdlib>

namespace Jexmire
{

// Puts a line number and a separator in front of each display row. Both the setup step and the
// drawing step take the digit count from compute_digit_count(), so the width reserved is the width
// drawn. Drawing pads each number to that count, and compares the row's line with the main
// cursor's line and with the previous row to choose value, face and separator. Both steps stop at
// once when the context disables this highlighter's id, so neither does its half alone.
LineNumbersHighlighter::LineNumbersHighlighter(bool relative, bool zero_cursor_line,
                                               bool hl_cursor_line, String separator,
                                               String cursor_separator, int min_digits)
    : Highlighter{HighlightPass::Move}, m_relative{relative},
      m_zero_cursor_line{zero_cursor_line}, m_hl_cursor_line{hl_cursor_line},
      m_separator{std::move(separator)}, m_cursor_separator{std::move(cursor_separator)},
      m_min_digits{min_digits}
{
}

const ParameterDesc& LineNumbersHighlighter::description()
{
    static const ParameterDesc desc{
        {{"relative", {{}, "show line numbers relative to the main cursor line"}},
         {"full-relative",
          {{}, "show line numbers relative to the main cursor line and the main cursor line as 0"}},
         {"separator",
          {ArgCompleter{}, "string to separate the line numbers column from the rest of the "
                           "buffer (default '|')"}},
         {"cursor-separator",
          {ArgCompleter{}, "identical to -separator but applies only to the line of the cursor "
                           "(default is the same value passed to -separator)"}},
         {"min-digits",
          {ArgCompleter{}, "use at least the given number of columns to display line numbers "
                           "(default 2)"}},
         {"hlcursor", {{}, "highlight the cursor line with a separate face"}}},
        ParameterDesc::Flags::None,
        0,
        0};
    return desc;
}

UniquePtr<Highlighter> LineNumbersHighlighter::create(HighlighterParameters params, Highlighter*)
{
    ParametersParser parser{params, description()};
    String separator{parser.get_switch("separator").value_or("│")};
    String cursor_separator{parser.get_switch("cursor-separator").value_or(separator)};
    // The limit counts bytes, not columns: the default separator takes 3 bytes in UTF-8, so three
    // of them pass and four do not.
    if (separator.length() > 10)
        throw runtime_error("separator length is limited to 10 bytes");
    // Only the width of m_separator is reserved in the setup, so a cursor separator of another
    // width would shift the text of the cursor's row.
    if (text_width(separator) != text_width(cursor_separator))
        throw runtime_error("separator for active line should have the same length as 'separator'");
    int min_digits = 2;
    if (auto digits = parser.get_switch("min-digits"))
    {
        min_digits = str_to_int(*digits);
        // Zero is accepted and leaves the width to the largest number alone.
        if (min_digits < 0) throw runtime_error("min digits must be positive");
        if (min_digits > 10) throw runtime_error("min digits is limited to 10");
    }
    // The full-relative switch turns on relative numbering by itself and also makes the cursor
    // line show 0.
    const bool full_relative = (bool)parser.get_switch("full-relative");
    return make_unique_ptr<LineNumbersHighlighter>(
        (bool)parser.get_switch("relative") or full_relative, full_relative,
        (bool)parser.get_switch("hlcursor"), std::move(separator), std::move(cursor_separator),
        min_digits);
}

void LineNumbersHighlighter::fill_unique_ids(Vector<StringView>& unique_ids) const
{
    // This is the id that the setup and drawing steps pass to is_disabled().
    unique_ids.push_back(ms_id);
}

int LineNumbersHighlighter::compute_digit_count(const HighlightContext& context) const
{
    const DisplaySetup& setup = context.setup;
    long long largest = (int)context.context.buffer().line_count();
    if (m_relative and m_zero_cursor_line)
    {
        const long long cursor_line = (int)context.context.selections().main().cursor().line;
        const long long first = (int)setup.first_line;
        const long long count = (int)setup.line_count;
        largest = std::max(std::llabs(first + count - (cursor_line + 1)),
                           std::llabs(first - (cursor_line + 1)));
    }
    int digits = 0;
    // Counts decimal digits by division: 250 goes to 25, 2 and 0, which makes 3. A largest value
    // of 0 counts none and leaves the result to m_min_digits.
    for (; largest > 0; largest /= 10) ++digits;
    return std::max(digits, m_min_digits);
}

void LineNumbersHighlighter::do_compute_display_setup(HighlightContext context,
                                                      DisplaySetup& setup) const
{
    if (is_disabled(context, ms_id)) return;
    setup.widget_columns += text_width(m_separator) + compute_digit_count(context);
}

void LineNumbersHighlighter::do_highlight(HighlightContext context, DisplayBuffer& display_buffer,
                                          BufferRange)
{
    if (is_disabled(context, ms_id)) return;
    const auto& faces = context.context.faces();
    const Face face = faces["LineNumbers"];
    const Face face_wrapped = faces["LineNumbersWrapped"];
    const Face face_cursor = faces["LineNumberCursor"];
    const int digit_count = compute_digit_count(context);
    const long long cursor_line = (int)context.context.selections().main().cursor().line;
    const Buffer& buffer = context.context.buffer();

    // Line numbers start at 1, so -1 keeps the first row from passing for a continuation.
    long long previous = -1;
    for (DisplayLine& line : display_buffer.lines())
    {
        const auto begin_line = row_buffer_line(line, buffer);
        if (not begin_line)
        {
            // A row without buffer text has no number.
            line.insert(line.begin(), DisplayAtom{m_separator, face});
            // Inserted at the front after the separator, so the blanks end up to its left.
            line.insert(line.begin(), DisplayAtom{String(U' ', CharCount{digit_count}), face});
            continue;
        }
        const long long buffer_line = (int)*begin_line;
        const long long number = buffer_line + 1;
        long long value = number;
        if (m_relative and (buffer_line != cursor_line or m_zero_cursor_line))
            value = buffer_line - cursor_line;
        String text{to_string(std::llabs(value))};
        if ((int)text.length() < digit_count)
            text = String(U' ', CharCount{digit_count - (int)text.length()}) + text;

        const bool is_cursor_line = buffer_line == cursor_line;
        Face number_face = face;
        const String* separator = is_cursor_line ? &m_cursor_separator : &m_separator;
        // The same number twice in a row means a wrapped line going on. This test comes first, so
        // continuation rows of the cursor line get the wrapped face and the plain separator too.
        if (number == previous)
        {
            number_face = face_wrapped;
            separator = &m_separator;
        }
        else if (m_hl_cursor_line and is_cursor_line)
            number_face = face_cursor;

        // The separator goes in after the position insert() returns, because an iterator taken
        // earlier may no longer be valid.
        auto it = line.insert(line.begin(), DisplayAtom{text, number_face});
        line.insert(it + 1, DisplayAtom{*separator, face});
        previous = number;
    }
}

} // namespace Jexmire
