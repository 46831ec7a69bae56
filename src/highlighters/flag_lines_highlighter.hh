// The "flag-lines" highlighter: the marked-up texts of a line-specs option
// drawn in a column before each display row (or at the row's end with
// -after), carried across buffer edits first. Depends on the highlighter
// interface, the display markup and the option values.
#pragma once

#include "highlighters.hh"

namespace Jexmire
{

// A flag shows once per buffer line, on its first row; other rows (and rows
// standing for no buffer line) get a blank column.
class FlagLinesHighlighter : public Highlighter
{
public:
    FlagLinesHighlighter(String option_name, String default_face, bool after);

    // "[-after] <face> <option name>". Throws the parser's errors, the
    // option manager's "option not found" error, or "option '<name>' is not
    // of type 'line-specs'".
    static UniquePtr<Highlighter> create(HighlighterParameters params, Highlighter* parent);
    static const ParameterDesc& description();

private:
    void do_highlight(HighlightContext context, DisplayBuffer& display_buffer,
                      BufferRange range) override;
    void do_compute_display_setup(HighlightContext context, DisplaySetup& setup) const override;

    LineAndSpecList& get_option(const HighlightContext& context) const;

    const String m_option_name;
    const String m_default_face;
    const bool m_after;
};

} // namespace Jexmire
