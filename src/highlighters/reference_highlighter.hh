// The "ref" highlighter: runs the highlighter found at a path of the shared
// highlighters, looked up afresh at every use, so that many scopes share one
// tree. Depends on the highlighter interface and the shared group.
#pragma once

#include "highlighters.hh"

namespace Jexmire
{

// A path naming nothing does nothing. A reference reached again while it
// runs on the same range (drawing) or for the same path (display setup)
// writes "highlighting recursion detected with ref to <path>" to the *debug*
// buffer and does nothing, so cycles through shared trees end.
class ReferenceHighlighter : public Highlighter
{
public:
    ReferenceHighlighter(HighlightPass passes, String name);

    // "[-passes <passes>] <path>". Throws the parser's errors or those of
    // parse_passes.
    static UniquePtr<Highlighter> create(HighlighterParameters params, Highlighter* parent);
    static const ParameterDesc& description();

private:
    void do_highlight(HighlightContext context, DisplayBuffer& display_buffer,
                      BufferRange range) override;
    void do_compute_display_setup(HighlightContext context, DisplaySetup& setup) const override;

    const String m_name;
};

} // namespace Jexmire
