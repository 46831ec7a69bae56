// The highlighter base: pass filtering, per-node error containment and the
// child operations of a highlighter without children.

#include "highlighter.hh"

#include "debug.hh"
#include "format.hh"

#include <algorithm>

namespace Jexmire
{

namespace
{

// Shared by the four child operations a leaf inherits. As it cannot return, get_child and
// complete_child may end on this call without a return statement.
[[noreturn]] void no_children()
{
    throw runtime_error("this highlighter does not hold children");
}

} // namespace

HighlightPass parse_passes(StringView text)
{
    HighlightPass passes{};
    if (text.empty()) throw runtime_error("no passes specified");
    // Each turn takes the text up to the next bar. An empty part matches no name and throws, so
    // "move|" fails on its second turn.
    for (const char* begin = text.begin();;)
    {
        const char* end = std::find(begin, text.end(), '|');
        const StringView part{begin, end};
        if (part == "colorize")
            passes |= HighlightPass::Colorize;
        else if (part == "move")
            passes |= HighlightPass::Move;
        else if (part == "wrap")
            passes |= HighlightPass::Wrap;
        else if (part == "replace")
            passes |= HighlightPass::Replace;
        else
            throw runtime_error(format("invalid highlight pass: {}", part));
        // Tested before stepping over the bar, as after the last part there is no bar to step
        // over.
        if (end == text.end()) return passes;
        begin = end + 1;
    }
}

Highlighter& Highlighter::get_child(StringView)
{
    no_children();
}

void Highlighter::add_child(String, UniquePtr<Highlighter>&&, bool)
{
    no_children();
}

void Highlighter::remove_child(StringView)
{
    no_children();
}

Completions Highlighter::complete_child(StringView, ByteCount, bool) const
{
    no_children();
}

void Highlighter::fill_unique_ids(Vector<StringView>&) const {}

void Highlighter::do_compute_display_setup(HighlightContext, DisplaySetup&) const {}

void Highlighter::highlight(HighlightContext context, DisplayBuffer& display_buffer,
                            BufferRange range)
{
    if (not(m_passes & context.pass)) return;
    try
    {
        do_highlight(context, display_buffer, range);
    }
    catch (runtime_error& error)
    {
        write_to_debug_buffer(format("Error while highlighting: {}", error.what()));
    }
}

void Highlighter::compute_display_setup(HighlightContext context, DisplaySetup& setup) const
{
    if (not(m_passes & context.pass)) return;
    // A copy, because an override may change some fields before it throws; the catch then puts the
    // whole record back.
    const DisplaySetup before = setup;
    try
    {
        do_compute_display_setup(context, setup);
    }
    catch (runtime_error& error)
    {
        setup = before;
        write_to_debug_buffer(format("Error while highlighting: {}", error.what()));
    }
}

namespace
{

// Number of live drawing scopes. Removed highlighters are destroyed at once while it is zero and
// parked otherwise.
size_t drawing_depth = 0;

Vector<UniquePtr<Highlighter>, MemoryDomain::Highlight>& highlighter_trash()
{
    static Vector<UniquePtr<Highlighter>, MemoryDomain::Highlight> trash;
    return trash;
}

} // namespace

HighlighterDrawingScope::HighlighterDrawingScope()
{
    ++drawing_depth;
}

HighlighterDrawingScope::~HighlighterDrawingScope()
{
    // Only the outermost scope empties the trash; inner ones may end while a caller up the stack
    // still runs a parked highlighter.
    if (--drawing_depth != 0) return;
    // Destroying one may end the scope of another drawing; take them all out
    // first.
    auto trash = std::move(highlighter_trash());
    // A moved-from vector has no guaranteed content, so it is emptied explicitly before
    // destructors can push to it again.
    highlighter_trash().clear();
    trash.clear();
}

bool HighlighterDrawingScope::active()
{
    return drawing_depth > 0;
}

void dispose_highlighter(UniquePtr<Highlighter> highlighter)
{
    // When the condition fails, the parameter still owns the highlighter and destroys it on
    // return.
    if (drawing_depth > 0 and highlighter) highlighter_trash().push_back(std::move(highlighter));
}

} // namespace Jexmire
