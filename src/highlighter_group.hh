// Highlighter groups, which hold named child highlighters in insertion order,
// and the per-scope level of the highlighter tree, chained to the level of the
// enclosing scope. Depends on the highlighter base and the hash map.
#pragma once

#include "hash_map.hh"
#include "highlighter.hh"
#include "safe_ptr.hh"
#include "singleton.hh"
#include "string.hh"
#include "unique_ptr.hh"

namespace Jexmire
{

// Children are reached by "/"-separated paths of ids; the first "/" ends an
// id, so an id holding one can be added and removed but not reached by path.
class HighlighterGroup : public Highlighter
{
public:
    HighlighterGroup(HighlightPass passes) : Highlighter(passes) {}

    bool has_children() const override { return true; }
    bool empty() const { return m_highlighters.empty(); }

    // Throws child_not_found "no such id: '<id>'".
    Highlighter& get_child(StringView path) override;
    // Replacing (with `override`) keeps the old child's place. Throws
    // runtime_error when the child's passes are not all the group's, or on a
    // duplicate id without `override`; the group is then unchanged.
    void add_child(String name, UniquePtr<Highlighter>&& highlighter, bool override) override;
    // The whole argument is the id; throws child_not_found.
    void remove_child(StringView id) override;
    // Ids of the children (only those holding children when `group`), those
    // holding children ending in "/", ranked against the path.
    Completions complete_child(StringView path, ByteCount cursor_pos, bool group) const override;
    void fill_unique_ids(Vector<StringView>& unique_ids) const override;

private:
    void do_highlight(HighlightContext context, DisplayBuffer& display_buffer,
                      BufferRange range) override;
    void do_compute_display_setup(HighlightContext context, DisplaySetup& setup) const override;

    // Calls `func` on each child of the moment of the call that is still a
    // child when its turn comes: a child may add or remove children while it
    // runs (a highlighter's shell sends commands), and those it adds wait for
    // the redraw that adding them asks for.
    template <typename Func>
    void for_each_child(Func&& func) const;

    using HighlighterMap = HashMap<String, UniquePtr<Highlighter>, MemoryDomain::Highlight>;
    HighlighterMap m_highlighters;
};

// The program-wide group of shared highlighters, which "ref" highlighters
// name by path; one lives during a server run.
class SharedHighlighters : public HighlighterGroup, public Singleton<SharedHighlighters>
{
public:
    SharedHighlighters() : HighlighterGroup{HighlightPass::All} {}
};

// One scope's level; the parent level must outlive it. Enclosing levels run
// first, told the unique ids of this level's highlighters so that these
// silence theirs.
class Highlighters : public SafeCountable
{
public:
    Highlighters() : m_group{HighlightPass::All} {}
    Highlighters(Highlighters& parent) : m_parent{&parent}, m_group{HighlightPass::All} {}

    void reparent(Highlighters& parent) { m_parent = &parent; }

    HighlighterGroup& group() { return m_group; }
    const HighlighterGroup& group() const { return m_group; }
    Highlighters* parent() const { return m_parent.get(); }

    void highlight(HighlightContext context, DisplayBuffer& display_buffer, BufferRange range);
    void compute_display_setup(HighlightContext context, DisplaySetup& setup) const;

private:
    SafePtr<Highlighters> m_parent;
    HighlighterGroup m_group;
};

} // namespace Jexmire
