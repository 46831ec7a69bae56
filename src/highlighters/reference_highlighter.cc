// References into the shared highlighters, with the lists of references
// running now that stop cycles.

#include "highlighters/reference_highlighter.hh"

#include "debug.hh"
#include "format.hh"
#include "highlighter_group.hh"
#include "on_scope_end.hh"

#include <algorithm>

namespace Jexmire
{

namespace
{

// Passes drawing and display setup on to the shared highlighter that the path names at that
// moment. Each of the two steps keeps its own list of running references: it looks for itself
// there, pushes an entry, calls the target, and pops when it leaves, also by an exception. This
// entry pairs a path with a range, so one path may run inside itself on another range.
struct RunningRef
{
    // A view of the m_name of the reference that pushed the entry. The entry is popped before that
    // call returns, so it must not be kept longer.
    StringView name;
    BufferRange range;

    friend bool operator==(const RunningRef&, const RunningRef&) = default;
};

// The references being drawn, innermost last.
Vector<RunningRef, MemoryDomain::Highlight>& running_refs()
{
    static Vector<RunningRef, MemoryDomain::Highlight> refs;
    return refs;
}

// The paths whose display setup is being computed, innermost last.
Vector<StringView, MemoryDomain::Highlight>& refs_in_setup()
{
    static Vector<StringView, MemoryDomain::Highlight> refs;
    return refs;
}

} // namespace

ReferenceHighlighter::ReferenceHighlighter(HighlightPass passes, String name)
    : Highlighter{passes}, m_name{std::move(name)}
{
}

const ParameterDesc& ReferenceHighlighter::description()
{
    static const ParameterDesc desc{
        {{"passes",
          {ArgCompleter{}, "flags(colorize|move|wrap|replace) kind of highlighters that can be "
                           "referenced (default colorize)"}}},
        ParameterDesc::Flags::SwitchesOnlyAtStart,
        1,
        1};
    return desc;
}

UniquePtr<Highlighter> ReferenceHighlighter::create(HighlighterParameters params, Highlighter*)
{
    ParametersParser parser{params, description()};
    // The passes come from the switch and not from the target, which is not looked up at creation.
    const HighlightPass passes = parse_passes(parser.get_switch("passes").value_or("colorize"));
    return make_unique_ptr<ReferenceHighlighter>(passes, parser[0]);
}

void ReferenceHighlighter::do_highlight(HighlightContext context, DisplayBuffer& display_buffer,
                                        BufferRange range)
{
    auto& refs = running_refs();
    const RunningRef desc{m_name, range};
    if (std::find(refs.begin(), refs.end(), desc) != refs.end())
    {
        write_to_debug_buffer(format("highlighting recursion detected with ref to {}", m_name));
        return;
    }
    refs.push_back(desc);
    auto pop = on_scope_end([&] { refs.pop_back(); });
    try
    {
        // Only child_not_found is swallowed, including one thrown from deeper inside the target.
        // Other exceptions pass through, after the entry is popped.
        SharedHighlighters::instance().get_child(m_name).highlight(context, display_buffer, range);
    }
    catch (child_not_found&)
    {
    }
}

void ReferenceHighlighter::do_compute_display_setup(HighlightContext context,
                                                    DisplaySetup& setup) const
{
    auto& refs = refs_in_setup();
    // Setup has no range to tell two uses apart, so the path alone decides.
    if (std::find(refs.begin(), refs.end(), StringView{m_name}) != refs.end())
    {
        write_to_debug_buffer(format("highlighting recursion detected with ref to {}", m_name));
        return;
    }
    refs.push_back(m_name);
    auto pop = on_scope_end([&] { refs.pop_back(); });
    try
    {
        SharedHighlighters::instance().get_child(m_name).compute_display_setup(context, setup);
    }
    catch (child_not_found&)
    {
    }
}

} // namespace Jexmire
