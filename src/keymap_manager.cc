// Key mappings and user modes.

#include "keymap_manager.hh"

#include "exception.hh"
#include "format.hh"

#include <algorithm>

namespace Jexmire
{

// Stores the mappings of one scope level and answers lookups through the chain of parents. Adding
// and removing touch this level alone, while a lookup climbs until some level has the pair, so a
// nearer mapping hides an outer one. User modes live in the outermost level's list, which the
// reader and the adder reach by the same walk.
void KeymapManager::map_key(Key key, KeymapMode mode, KeyList mapping, String docstring,
                            bool atomic)
{
    m_mapping.insert({{key, mode}, {std::move(mapping), std::move(docstring), atomic}});
}

void KeymapManager::unmap_key(Key key, KeymapMode mode)
{
    m_mapping.remove(KeyAndMode{key, mode});
}

void KeymapManager::unmap_keys(KeymapMode mode)
{
    // Counting down means a removal at i can disturb only positions already visited, so no entry
    // is skipped.
    for (size_t i = m_mapping.size(); i-- > 0;)
    {
        auto it = m_mapping.begin() + i;
        if (it->key.second == mode) m_mapping.remove(it);
    }
}

const KeymapManager::KeymapInfo* KeymapManager::get_mapping(Key key, KeymapMode mode) const
{
    for (const KeymapManager* level = this; level; level = level->m_parent)
    {
        if (auto it = level->m_mapping.find(KeyAndMode{key, mode}); it != level->m_mapping.end())
            return &it->value;
    }
    return nullptr;
}

KeyList KeymapManager::get_mapped_keys(KeymapMode mode) const
{
    // The parent's keys come first and this level adds only those not yet listed, so a key mapped
    // at several levels keeps its outermost place.
    KeyList keys = m_parent ? m_parent->get_mapped_keys(mode) : KeyList{};
    for (const auto& item : m_mapping)
    {
        if (item.key.second == mode and
            std::find(keys.begin(), keys.end(), item.key.first) == keys.end())
            keys.push_back(item.key.first);
    }
    return keys;
}

const KeymapManager::UserModeList& KeymapManager::user_modes() const
{
    return const_cast<KeymapManager&>(*this).global_user_modes();
}

KeymapManager::UserModeList& KeymapManager::global_user_modes()
{
    KeymapManager* level = this;
    while (level->m_parent) level = level->m_parent;
    return level->m_user_modes;
}

// The checks all come before the append, so a refused name leaves the list as it was. The built-in
// modes take numbers up to 9, which leaves room for 246 user modes, the last one numbered 255.
void KeymapManager::add_user_mode(String name)
{
    if (std::find(keymap_mode_names.begin(), keymap_mode_names.end(), name) !=
        keymap_mode_names.end())
        throw runtime_error(format("'{}' is already a regular mode", name));

    auto& modes = global_user_modes();
    if (std::find(modes.begin(), modes.end(), name) != modes.end())
        throw runtime_error(format("user mode '{}' already defined", name));

    for (char c : name)
    {
        if (not(('a' <= c and c <= 'z') or ('A' <= c and c <= 'Z') or ('0' <= c and c <= '9') or
                c == '_' or c == '-'))
            throw runtime_error(format("invalid mode name: '{}'", name));
    }
    // A mode is an 8-bit number: past the last one, numbers would come round to
    // the built-in modes'.
    if (modes.size() >= max_user_modes)
        throw runtime_error(format("cannot declare user mode '{}': at most {} user modes",
                                   name, max_user_modes));
    modes.push_back(std::move(name));
}

} // namespace Jexmire
