// Highlighter groups, which hold named child highlighters, and the per-scope
// level of the highlighter tree, chained to the level of the enclosing scope.
// Depends on the highlighter base and the hash map.
#pragma once

#include "hash_map.hh"
#include "highlighter.hh"
#include "safe_ptr.hh"
#include "string.hh"
#include "unique_ptr.hh"

namespace Jexmire
{

class HighlighterGroup : public Highlighter
{
public:
    HighlighterGroup(HighlightPass passes) : Highlighter(passes) {}

    bool has_children() const override { return true; }
    bool empty() const { return m_highlighters.empty(); }

private:
    using HighlighterMap = HashMap<String, UniquePtr<Highlighter>, MemoryDomain::Highlight>;
    HighlighterMap m_highlighters;
};

// One scope's level; the parent level must outlive it.
class Highlighters : public SafeCountable
{
public:
    Highlighters() : m_group{HighlightPass::All} {}
    Highlighters(Highlighters& parent) : m_parent{&parent}, m_group{HighlightPass::All} {}

    void reparent(Highlighters& parent) { m_parent = &parent; }

    HighlighterGroup& group() { return m_group; }
    const HighlighterGroup& group() const { return m_group; }
    Highlighters* parent() const { return m_parent.get(); }

private:
    SafePtr<Highlighters> m_parent;
    HighlighterGroup m_group;
};

} // namespace Jexmire
