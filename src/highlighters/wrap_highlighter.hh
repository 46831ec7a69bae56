// The "wrap" highlighter: soft-wraps display lines wider than the window into
// continuation rows, optionally at word boundaries, indented like the buffer
// line and led by a marker. Depends on the highlighter interface, the display
// model and the parameters parser.
#pragma once

#include "highlighters.hh"

namespace Jexmire
{

// Continuation rows begin their range on the buffer line they came from.
// Every row keeps at least one code point (or one atom) of its line, so a
// character wider than the wrap column gets a row of its own.
class WrapHighlighter : public Highlighter
{
public:
    WrapHighlighter(ColumnCount max_width, bool word_wrap, bool preserve_indent, String marker);

    // Throws the parameters parser's errors or the integer error of -width.
    static UniquePtr<Highlighter> create(HighlighterParameters params, Highlighter* parent);
    static const ParameterDesc& description();

    static constexpr StringView ms_id = "wrap";

    void fill_unique_ids(Vector<StringView>& unique_ids) const override;

    // A position in a display line: atom index, byte in its text, and the
    // display column reached there.
    struct SplitPos
    {
        size_t atom;
        ByteCount byte;
        ColumnCount column;
    };

private:
    void do_highlight(HighlightContext context, DisplayBuffer& display_buffer,
                      BufferRange range) override;
    void do_compute_display_setup(HighlightContext context, DisplaySetup& setup) const override;

    ColumnCount wrap_column(const HighlightContext& context, const DisplaySetup& setup) const;
    Optional<SplitPos> next_split_pos(const DisplayLine& line, SplitPos pos,
                                      ColumnCount wrap_column, ColumnCount prefix_len) const;

    const bool m_word_wrap;
    const bool m_preserve_indent;
    const ColumnCount m_max_width;
    const String m_marker;
};

} // namespace Jexmire
