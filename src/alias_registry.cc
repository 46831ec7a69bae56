// Aliases: definition, lookup through the chain and reverse lookup.

#include "alias_registry.hh"

namespace Jexmire
{

// Each level keeps its own map and may point to a parent: edits touch this level's map alone,
// while both lookups also follow the parent chain.
void AliasRegistry::add_alias(String alias, String command)
{
    m_aliases.insert({std::move(alias), std::move(command)});
}

void AliasRegistry::remove_alias(StringView alias)
{
    m_aliases.remove(alias);
}

StringView AliasRegistry::operator[](StringView alias) const
{
    for (const AliasRegistry* level = this; level; level = level->m_parent.get())
    {
        if (auto it = level->m_aliases.find(alias); it != level->m_aliases.end()) return it->value;
    }
    return {};
}

Vector<StringView> AliasRegistry::aliases_for(StringView command) const
{
    Vector<StringView> result;
    // Recursion puts the outer levels' names first; a name mapped to the command at two levels is
    // listed twice.
    if (m_parent) result = m_parent->aliases_for(command);
    for (const auto& item : m_aliases)
    {
        if (item.value == command) result.push_back(item.key);
    }
    return result;
}

} // namespace Jexmire
