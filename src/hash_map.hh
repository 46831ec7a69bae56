// HashMap: the insertion-ordered associative container. Items sit densely in
// insertion order; a separate Robin Hood index of (hash, position) entries
// finds them. With a void value type it is a set. Storage is charged to the
// map's memory domain. Depends on hashing, memory accounting, strings and Vector.
#pragma once

#include "hash.hh"
#include "memory.hh"
#include "string.hh"
#include "vector.hh"

#include <cstddef>
#include <initializer_list>
#include <type_traits>
#include <utility>

namespace Jexmire
{

// An argument type that may stand for a `Key` in lookups and removals.
template <typename KeyType, typename Key>
concept HashCompatibleWith = IsHashCompatible<Key, std::remove_cvref_t<KeyType>>;

template <typename Key, typename Value>
struct HashItem
{
    Key key;
    Value value;

    friend bool operator==(const HashItem&, const HashItem&) = default;
};

// Usable in constant evaluation, unlike std::swap before C++20 library support
// is everywhere; the constant key tables are built through it.
template <typename T>
constexpr void constexpr_swap(T& lhs, T& rhs)
{
    T tmp = std::move(lhs);
    lhs = std::move(rhs);
    rhs = std::move(tmp);
}

// The open-addressing index. Invariants:
//  - the slot array is m_slot_count home slots (0 or a power of two >= 4)
//    followed by an overflow tail; an entry lies at or after its home slot,
//    hash & (m_slot_count - 1), and probing never wraps around;
//  - between an entry's home slot and the entry there is no empty slot;
//  - a slot is empty when its index is negative;
//  - m_entry_count is the number of non-empty slots.
// Entries whose probe runs past the last home slot go on into the overflow
// tail. Doubling the home slots for such a run-off is allowed only while the
// slot count stays proportional to the number of entries, so keys sharing a
// home slot at the end of the array cannot grow the index without bound.
template <MemoryDomain domain, template <typename, MemoryDomain> class Container>
struct HashIndex
{
    struct Entry
    {
        size_t hash = 0;
        int index = -1;
    };

    constexpr HashIndex() = default;

    // 4 slots, doubled until they exceed twice `count`; 4 even for a count of 0.
    constexpr explicit HashIndex(size_t count)
    {
        const size_t min_size = min_size_for(count);
        size_t new_size = 4;
        while (new_size < min_size) new_size *= 2;
        m_entries.resize(new_size);
        m_slot_count = new_size;
    }

    constexpr size_t compute_slot(size_t hash) const { return hash & (m_slot_count - 1); }

    // Number of home slots; the overflow tail is not counted.
    constexpr size_t size() const { return m_slot_count; }
    // Home slots plus the overflow tail: every slot a probe may visit.
    constexpr size_t probe_end() const { return m_entries.size(); }

    constexpr const Entry& operator[](size_t slot) const { return m_entries[slot]; }

    // Needs at least one home slot; callers reserve first.
    constexpr void add(size_t hash, int index)
    {
        Entry entry{hash, index};
        while (true)
        {
            size_t target = compute_slot(entry.hash);
            for (size_t slot = target; slot < m_entries.size(); ++slot)
            {
                Entry& resident = m_entries[slot];
                if (resident.index < 0)
                {
                    resident = entry;
                    ++m_entry_count;
                    return;
                }
                const size_t candidate = compute_slot(resident.hash);
                if (target < candidate)
                {
                    constexpr_swap(resident, entry);
                    target = candidate;
                }
            }

            if (may_double_on_run_off())
                resize(m_slot_count * 2);
            else
            {
                // Every slot from the entry's home to the end is taken: a new
                // slot at the end keeps the no-gap invariant.
                m_entries.push_back(entry);
                ++m_entry_count;
                return;
            }
        }
    }

    // Re-adds every entry, in old slot order, with its stored hash.
    constexpr void resize(size_t new_size)
    {
        Container<Entry, domain> old_entries(new_size);
        std::swap(old_entries, m_entries);
        m_slot_count = new_size;
        m_entry_count = 0;
        for (const auto& entry : old_entries)
        {
            if (entry.index >= 0) add(entry.hash, entry.index);
        }
    }

    // Grows the home slots until they exceed twice `count`; never shrinks.
    constexpr void reserve(size_t count)
    {
        if (count == 0) return;
        const size_t min_size = min_size_for(count);
        size_t new_size = m_slot_count == 0 ? 4 : m_slot_count;
        while (new_size < min_size) new_size *= 2;
        if (new_size > m_slot_count) resize(new_size);
    }

    // Backward-shift deletion of the entry holding `index`.
    constexpr void remove(size_t hash, int index)
    {
        if (m_slot_count == 0) return;
        for (size_t slot = compute_slot(hash); slot < m_entries.size(); ++slot)
        {
            if (m_entries[slot].index != index) continue;
            m_entries[slot].index = -1;
            --m_entry_count;
            for (size_t next = slot + 1; next < m_entries.size(); ++next)
            {
                Entry& entry = m_entries[next];
                if (entry.index < 0 or compute_slot(entry.hash) == next) break;
                constexpr_swap(entry, m_entries[next - 1]);
            }
            return;
        }
    }

    constexpr void ordered_fix_entries(int index)
    {
        for (auto& entry : m_entries)
        {
            if (entry.index >= index) --entry.index;
        }
    }

    constexpr void unordered_fix_entries(size_t hash, int old_index, int new_index)
    {
        for (size_t slot = compute_slot(hash); slot < m_entries.size(); ++slot)
        {
            if (m_entries[slot].index == old_index)
            {
                m_entries[slot].index = new_index;
                return;
            }
        }
    }

    constexpr void clear()
    {
        m_entries.clear();
        m_slot_count = 0;
        m_entry_count = 0;
    }

private:
    // (count × 2) in single precision, plus one: exactly 2 × count + 1 below 2^24.
    static constexpr size_t min_size_for(size_t count) { return (size_t)((float)count * 2) + 1; }

    // The entry in hand counts too.
    constexpr bool may_double_on_run_off() const
    {
        return m_slot_count * 2 <= 4 * min_size_for(m_entry_count + 1);
    }

    Container<Entry, domain> m_entries;
    size_t m_slot_count = 0;
    size_t m_entry_count = 0;
};

// Items live in the item vector: references and iterators to them are valid
// only until the next insertion or removal. Positions are int: at most
// 2^31 - 1 items. A missing key is not an error: lookups give -1, end() or
// false and removals do nothing. Allocation failures propagate.
template <typename Key, typename Value, MemoryDomain domain = MemoryDomain::Undefined,
          template <typename, MemoryDomain> class Container = Vector, bool multi_key = false>
struct HashMap
{
    static constexpr bool has_value = not std::is_void_v<Value>;
    using Item = std::conditional_t<has_value, HashItem<Key, Value>, Key>;
    using EffectiveValue = std::conditional_t<has_value, Value, const Key>;
    using ContainerType = Container<Item, domain>;
    using iterator = typename ContainerType::iterator;
    using const_iterator = typename ContainerType::const_iterator;

    constexpr HashMap() = default;

    // The list must not hold equal keys: duplicates are not detected.
    constexpr HashMap(std::initializer_list<Item> items) : m_items(items), m_index(items.size())
    {
        for (int i = 0; i < (int)m_items.size(); ++i)
            m_index.add(hash_value(item_key(m_items[i])), i);
    }

    constexpr EffectiveValue& insert(Item item)
    {
        const size_t hash = hash_value(item_key(item));
        return insert(std::move(item), hash);
    }

    // Replaces an item with an equal key in place (key and value); otherwise
    // appends. Returns the stored value.
    constexpr EffectiveValue& insert(Item item, size_t hash)
    {
        if constexpr (not multi_key)
        {
            if (auto index = find_index(item_key(item), hash); index >= 0)
            {
                m_items[index] = std::move(item);
                return item_value(m_items[index]);
            }
        }

        m_index.reserve(m_items.size() + 1);
        m_items.push_back(std::move(item));
        add_entry_for_last(hash);
        return item_value(m_items.back());
    }

    template <HashCompatibleWith<Key> KeyType>
    constexpr int find_index(const KeyType& key, size_t hash) const
    {
        for (size_t slot = m_index.compute_slot(hash); slot < m_index.probe_end(); ++slot)
        {
            const auto& entry = m_index[slot];
            if (entry.index < 0) return -1;
            if (entry.hash == hash and item_key(m_items[entry.index]) == key) return entry.index;
        }
        return -1;
    }

    template <HashCompatibleWith<Key> KeyType>
    constexpr int find_index(const KeyType& key) const
    {
        return find_index(key, hash_value(key));
    }

    template <HashCompatibleWith<Key> KeyType>
    constexpr bool contains(const KeyType& key) const
    {
        return find_index(key) >= 0;
    }

    template <HashCompatibleWith<Key> KeyType>
    constexpr iterator find(const KeyType& key)
    {
        auto index = find_index(key);
        return index >= 0 ? begin() + index : end();
    }

    template <HashCompatibleWith<Key> KeyType>
    constexpr const_iterator find(const KeyType& key) const
    {
        auto index = find_index(key);
        return index >= 0 ? begin() + index : end();
    }

    // Appends an item with a default value when the key is missing.
    template <HashCompatibleWith<Key> KeyType>
    constexpr EffectiveValue& operator[](KeyType&& key)
    {
        const size_t hash = hash_value(key);
        if (auto index = find_index(key, hash); index >= 0) return item_value(m_items[index]);

        m_index.reserve(m_items.size() + 1);
        if constexpr (has_value)
            m_items.push_back({Key(std::forward<KeyType>(key)), {}});
        else
            m_items.push_back(Key(std::forward<KeyType>(key)));
        add_entry_for_last(hash);
        return item_value(m_items.back());
    }

    // Ordered removal: later items keep their relative order.
    template <HashCompatibleWith<Key> KeyType>
    constexpr void remove(const KeyType& key)
    {
        const size_t hash = hash_value(key);
        if (auto index = find_index(key, hash); index >= 0) remove_at(index, hash);
    }

    constexpr void remove(const_iterator it)
    {
        const int index = (int)(it - m_items.begin());
        remove_at(index, hash_value(item_key(*it)));
    }

    // Moves the last item into the hole instead of shifting later items.
    template <HashCompatibleWith<Key> KeyType>
    constexpr void unordered_remove(const KeyType& key)
    {
        const size_t hash = hash_value(key);
        const int index = find_index(key, hash);
        if (index < 0) return;

        // Kept alive until the end: `key` may refer to the removed item.
        [[maybe_unused]] Item removed = std::move(m_items[index]);
        const int last = (int)m_items.size() - 1;
        if (index != last) m_items[index] = std::move(m_items.back());
        m_items.pop_back();
        m_index.remove(hash, index);
        if (index != last)
            m_index.unordered_fix_entries(hash_value(item_key(m_items[index])), last, index);
    }

    template <HashCompatibleWith<Key> KeyType>
    constexpr void erase(const KeyType& key)
    {
        unordered_remove(key);
    }

    template <HashCompatibleWith<Key> KeyType>
    constexpr void remove_all(const KeyType& key) requires multi_key
    {
        const size_t hash = hash_value(key);
        for (int index = find_index(key, hash); index >= 0; index = find_index(key, hash))
            remove_at(index, hash);
    }

    constexpr void clear()
    {
        m_items.clear();
        m_index.clear();
    }

    constexpr size_t size() const { return m_items.size(); }
    constexpr bool empty() const { return m_items.empty(); }

    constexpr Item& item(size_t position) { return m_items[position]; }
    constexpr const Item& item(size_t position) const { return m_items[position]; }

    void reserve(size_t count)
    {
        m_items.reserve(count);
        m_index.reserve(count);
    }

    constexpr iterator begin() { return m_items.begin(); }
    constexpr iterator end() { return m_items.end(); }
    constexpr const_iterator begin() const { return m_items.begin(); }
    constexpr const_iterator end() const { return m_items.end(); }

    // Same items in the same order; maps with the same pairs in another order differ.
    template <MemoryDomain other_domain>
    constexpr bool
    operator==(const HashMap<Key, Value, other_domain, Container, multi_key>& other) const
    {
        if (size() != other.size()) return false;
        for (size_t i = 0; i < size(); ++i)
        {
            if (not(item(i) == other.item(i))) return false;
        }
        return true;
    }

    // The slot array, for inspection of the index's growth.
    constexpr const HashIndex<domain, Container>& index() const { return m_index; }

private:
    static constexpr const Key& item_key(const Item& item)
    {
        if constexpr (has_value)
            return item.key;
        else
            return item;
    }

    static constexpr EffectiveValue& item_value(Item& item)
    {
        if constexpr (has_value)
            return item.value;
        else
            return item;
    }

    // The item is stored before its entry, and taken back if the entry cannot
    // be added, so a failed insertion never leaves an entry without an item.
    constexpr void add_entry_for_last(size_t hash)
    {
        try
        {
            m_index.add(hash, (int)m_items.size() - 1);
        }
        catch (...)
        {
            m_items.pop_back();
            throw;
        }
    }

    constexpr void remove_at(int index, size_t hash)
    {
        // Kept alive until the end: a key argument may refer to the removed item.
        [[maybe_unused]] Item removed = std::move(m_items[index]);
        m_items.erase(m_items.begin() + index);
        m_index.remove(hash, index);
        m_index.ordered_fix_entries(index);
    }

    // Declared in this order so that destruction releases the index first.
    ContainerType m_items;
    HashIndex<domain, Container> m_index;
};

template <typename Key, MemoryDomain domain = MemoryDomain::Undefined>
using HashSet = HashMap<Key, void, domain, Vector, false>;

template <typename Key, typename Value, MemoryDomain domain = MemoryDomain::Undefined>
using MultiHashMap = HashMap<Key, Value, domain, Vector, true>;

template <typename Key, MemoryDomain domain = MemoryDomain::Undefined>
using MultiHashSet = HashMap<Key, void, domain, Vector, true>;

// A lazy view over the items of up to three maps of chained scope levels,
// outermost first (a null map counts as empty): an item is skipped when a
// later (inner) map holds its key, so every key comes once, with its
// innermost item. Valid only while the three maps stay unchanged.
template <typename Map>
struct FlattenedMaps
{
    const Map* maps[3];

    struct iterator
    {
        using iterator_category = std::forward_iterator_tag;
        using value_type = typename Map::Item;
        using difference_type = ptrdiff_t;
        using pointer = const value_type*;
        using reference = const value_type&;

        const value_type& operator*() const { return *(view->maps[level]->begin() + index); }
        const value_type* operator->() const { return &**this; }

        iterator& operator++()
        {
            ++index;
            skip_hidden();
            return *this;
        }
        iterator operator++(int)
        {
            auto copy = *this;
            ++*this;
            return copy;
        }
        friend bool operator==(const iterator& lhs, const iterator& rhs)
        {
            return lhs.level == rhs.level and lhs.index == rhs.index;
        }

        void skip_hidden()
        {
            while (level < 3)
            {
                const Map* map = view->maps[level];
                if (not map or index >= map->size())
                {
                    ++level;
                    index = 0;
                    continue;
                }
                const auto& key = (map->begin() + index)->key;
                bool hidden = false;
                for (int inner = level + 1; inner < 3 and not hidden; ++inner)
                    hidden = view->maps[inner] and view->maps[inner]->contains(key);
                if (not hidden) return;
                ++index;
            }
        }

        const FlattenedMaps* view;
        int level;
        size_t index;
    };

    iterator begin() const
    {
        iterator it{this, 0, 0};
        it.skip_hidden();
        return it;
    }
    iterator end() const { return {this, 3, 0}; }
};

// Runs the built-in comparison of HashMap with the standard unordered map and
// writes one timing line per map kind and size to the debug buffer.
void profile_hash_maps();

// One run of that workload on a fresh `Map` with `count` keys, written as one
// line named `type`. Provided for std::unordered_map<size_t, size_t> and
// HashMap<size_t, size_t>.
template <typename Map>
void do_profile(size_t count, StringView type);

} // namespace Jexmire
