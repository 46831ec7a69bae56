// Highlighter groups: paths to children, adding, removing and completing
// them, running them in order; and the levels of the tree across scopes.

#include "highlighter_group.hh"

#include "format.hh"

#include <algorithm>
#include <utility>

namespace Jexmire
{

Highlighter& HighlighterGroup::get_child(StringView path)
{
    // Only the first id is resolved here and the child resolves the rest: for "a/b/c" this group
    // finds "a" and hands it "b/c". Without a "/", the search ends at the end of the path and the
    // child itself is the result.
    const char* sep = std::find(path.begin(), path.end(), '/');
    const StringView id{path.begin(), sep};
    auto it = m_highlighters.find(id);
    if (it == m_highlighters.end()) throw child_not_found(format("no such id: '{}'", id));
    if (sep == path.end()) return *it->value;
    return it->value->get_child({sep + 1, path.end()});
}

void HighlighterGroup::add_child(String name, UniquePtr<Highlighter>&& highlighter, bool override)
{
    // The child's passes must be a subset of the group's: the group is skipped in a pass it lacks,
    // so the child would not run in it. A colorize child fits a colorize and move group, not the
    // reverse.
    if ((highlighter->passes() & passes()) != highlighter->passes())
        throw runtime_error("cannot add that highlighter to this group, passes don't match");
    auto it = m_highlighters.find(name);
    if (it != m_highlighters.end())
    {
        if (not override) throw runtime_error(format("duplicate id: '{}'", name));
        // The new child is in place before the old one is disposed of, so the entry does not hold
        // null while a destructor may run.
        dispose_highlighter(std::exchange(it->value, std::move(highlighter)));
        return;
    }
    m_highlighters.insert({std::move(name), std::move(highlighter)});
}

void HighlighterGroup::remove_child(StringView id)
{
    auto it = m_highlighters.find(id);
    if (it == m_highlighters.end()) throw child_not_found(format("no such id: '{}'", id));
    dispose_highlighter(std::move(it->value));
    m_highlighters.remove(id);
}

Completions HighlighterGroup::complete_child(StringView path, ByteCount cursor_pos,
                                             bool group) const
{
    const char* sep = std::find(path.begin(), path.end(), '/');
    if (sep != path.end())
    {
        const StringView id{path.begin(), sep};
        // Completion positions are relative to the path each level receives. For "win/nu" the
        // offset is 4, so the child sees "nu" with the cursor moved back by 4, and its start and
        // end are moved forward by 4 again.
        const ByteCount offset = id.length() + 1;
        // The cast is needed because get_child is not const; the child is then used only through
        // its const complete_child.
        auto& child = const_cast<HighlighterGroup*>(this)->get_child(id);
        Completions completions =
            child.complete_child({sep + 1, path.end()}, cursor_pos - offset, group);
        completions.start += offset;
        completions.end += offset;
        return completions;
    }

    Vector<String> candidates;
    for (const auto& [id, child] : m_highlighters)
    {
        if (group and not child->has_children()) continue;
        candidates.push_back(child->has_children() ? id + "/" : id);
    }
    return {0, 0, complete(path, cursor_pos, candidates),
            group ? Completions::Flags::None : Completions::Flags::Menu};
}

void HighlighterGroup::fill_unique_ids(Vector<StringView>& unique_ids) const
{
    for (const auto& [id, child] : m_highlighters) child->fill_unique_ids(unique_ids);
}

template <typename Func>
void HighlighterGroup::for_each_child(Func&& func) const
{
    // Pointers are copied first because a running child may change the map, which would upset an
    // iteration over it. Each copy is looked up again before its turn.
    Vector<Highlighter*, MemoryDomain::Highlight> children;
    children.reserve(m_highlighters.size());
    for (const auto& [id, child] : m_highlighters) children.push_back(child.get());
    // A removed child waits in the trash until the drawing ends, so its
    // address cannot come back as another child's meanwhile.
    for (Highlighter* child : children)
        if (std::any_of(m_highlighters.begin(), m_highlighters.end(),
                        [child](const auto& item) { return item.value.get() == child; }))
            func(*child);
}

void HighlighterGroup::do_highlight(HighlightContext context, DisplayBuffer& display_buffer,
                                    BufferRange range)
{
    for_each_child([&](Highlighter& child) { child.highlight(context, display_buffer, range); });
}

void HighlighterGroup::do_compute_display_setup(HighlightContext context, DisplaySetup& setup) const
{
    for_each_child([&](const Highlighter& child) { child.compute_display_setup(context, setup); });
}

namespace
{

// The context's disabled ids and those of this level's highlighters.
Vector<StringView> outer_disabled_ids(const HighlightContext& context,
                                      const HighlighterGroup& group)
{
    Vector<StringView> ids{context.disabled_ids.begin(), context.disabled_ids.end()};
    group.fill_unique_ids(ids);
    return ids;
}

} // namespace

void Highlighters::highlight(HighlightContext context, DisplayBuffer& display_buffer,
                             BufferRange range)
{
    if (m_parent)
    {
        // Must stay alive during the parent's call, since the outer context only views these ids.
        // The parent adds its own to them in turn, so the list grows on the way to the outermost
        // level.
        const auto ids = outer_disabled_ids(context, m_group);
        HighlightContext outer{context.context, context.setup, context.pass, ids};
        m_parent->highlight(outer, display_buffer, range);
    }
    // Runs after the enclosing levels, on what they drew, and with the ids this level was given,
    // not those of its own children.
    m_group.highlight(context, display_buffer, range);
}

void Highlighters::compute_display_setup(HighlightContext context, DisplaySetup& setup) const
{
    if (m_parent)
    {
        // Gathered as for highlighting, so that an outer highlighter silenced there is told the
        // same ids here, before it can change the setup.
        const auto ids = outer_disabled_ids(context, m_group);
        HighlightContext outer{context.context, context.setup, context.pass, ids};
        m_parent->compute_display_setup(outer, setup);
    }
    m_group.compute_display_setup(context, setup);
}

} // namespace Jexmire
