// The "number-lines" highlighter: a column of line numbers, absolute or
// relative to the main cursor, and a separator before every display row; the
// column's width is reserved in the display setup. Depends on the highlighter
// interface and the display model.
#pragma once

#include "highlighters.hh"

namespace Jexmire
{

// Continuation rows of a wrapped line repeat its number in the face
// "LineNumbersWrapped"; a row standing for no buffer line gets blanks.
class LineNumbersHighlighter : public Highlighter
{
public:
    LineNumbersHighlighter(bool relative, bool zero_cursor_line, bool hl_cursor_line,
                           String separator, String cursor_separator, int min_digits);

    // Throws the parameters parser's errors, the integer error of
    // -min-digits, or the separator and digit-count messages.
    static UniquePtr<Highlighter> create(HighlighterParameters params, Highlighter* parent);
    static const ParameterDesc& description();

    static constexpr StringView ms_id = "line-numbers";

    void fill_unique_ids(Vector<StringView>& unique_ids) const override;

private:
    void do_highlight(HighlightContext context, DisplayBuffer& display_buffer,
                      BufferRange range) override;
    void do_compute_display_setup(HighlightContext context, DisplaySetup& setup) const override;

    int compute_digit_count(const HighlightContext& context) const;

    const bool m_relative;
    const bool m_zero_cursor_line;
    const bool m_hl_cursor_line;
    const String m_separator;
    const String m_cursor_separator;
    const int m_min_digits;
};

} // namespace Jexmire
