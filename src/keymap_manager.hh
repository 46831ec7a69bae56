// Key mappings per scope level, looked up from the nearest level outwards,
// and the session's user modes, numbered after the built-in keymap modes.
// Depends on keys and the hash map.
#pragma once

#include "array_view.hh"
#include "hash_map.hh"
#include "keys.hh"
#include "string.hh"
#include "vector.hh"

namespace Jexmire
{

enum class KeymapMode : signed char
{
    None,
    Normal,
    Insert,
    Prompt,
    Menu,
    Goto,
    View,
    User,
    Object,
    Combine,
    FirstUserMode,
};

// The regular mode names, in value order from Normal.
constexpr Array<StringView, 9> keymap_mode_names{"normal", "insert", "prompt", "menu",   "goto",
                                                 "view",   "user",   "object", "combine"};

class KeymapManager
{
public:
    struct KeymapInfo
    {
        KeyList keys;
        String docstring;
        // Fed as many times as the pending count says, rather than once.
        bool atomic;
    };

    using UserModeList = Vector<String>;

    // Every 8-bit mode number from FirstUserMode on names one user mode.
    static constexpr size_t max_user_modes = 256 - (size_t)KeymapMode::FirstUserMode;

    KeymapManager() = default;
    // The parent must outlive this level.
    KeymapManager(KeymapManager& parent) : m_parent(&parent) {}

    void reparent(KeymapManager& parent) { m_parent = &parent; }

    // Replaces a mapping of the pair at this level in place.
    void map_key(Key key, KeymapMode mode, KeyList mapping, String docstring, bool atomic);
    // This level only; an unmapped pair is ignored.
    void unmap_key(Key key, KeymapMode mode);
    void unmap_keys(KeymapMode mode);

    // The nearest level's mapping or null; valid until that level changes.
    const KeymapInfo* get_mapping(Key key, KeymapMode mode) const;

    // Each mapped key once, at the place of its outermost mapping.
    KeyList get_mapped_keys(KeymapMode mode) const;

    // The global level's list, from any level.
    const UserModeList& user_modes() const;
    // Throws "'<name>' is already a regular mode", "user mode '<name>' already
    // defined", "invalid mode name: '<name>'", or an error when max_user_modes
    // are declared already.
    void add_user_mode(String name);

private:
    UserModeList& global_user_modes();

    using KeyAndMode = std::pair<Key, KeymapMode>;

    KeymapManager* m_parent = nullptr;
    HashMap<KeyAndMode, KeymapInfo, MemoryDomain::Mapping> m_mapping;
    UserModeList m_user_modes;
};

} // namespace Jexmire
