// Aliases: second names of commands, defined per scope level and looked up
// from the nearest level outwards. Names and texts are stored unchecked.
// Depends on the hash map.
#pragma once

#include "hash_map.hh"
#include "safe_ptr.hh"
#include "string.hh"
#include "vector.hh"

namespace Jexmire
{

class AliasRegistry : public SafeCountable
{
public:
    using AliasMap = HashMap<String, String, MemoryDomain::Aliases>;

    AliasRegistry() = default;
    // The parent must outlive this level.
    AliasRegistry(AliasRegistry& parent) : m_parent(&parent) {}

    void reparent(AliasRegistry& parent) { m_parent = &parent; }

    // Replaces the text of a name already defined here, keeping its place.
    void add_alias(String alias, String command);
    // This level only; an undefined name is ignored.
    void remove_alias(StringView alias);

    // The nearest definition's text, empty when none: a view valid until
    // that level changes.
    StringView operator[](StringView alias) const;

    // Names whose text is `command`, the outermost level's first, each level
    // in insertion order; views valid until the levels change.
    Vector<StringView> aliases_for(StringView command) const;

    // Each visible name once with its nearest text, over at most three levels.
    FlattenedMaps<AliasMap> flatten_aliases() const
    {
        return {{m_parent and m_parent->m_parent ? &m_parent->m_parent->m_aliases : nullptr,
                 m_parent ? &m_parent->m_aliases : nullptr, &m_aliases}};
    }

private:
    SafePtr<AliasRegistry> m_parent;
    AliasMap m_aliases;
};

} // namespace Jexmire
