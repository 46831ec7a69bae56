// Checks the insertion-ordered hash map against a model (a standard unordered
// map plus the insertion order), the growth of its index, and the bound on
// that growth for keys that share a home slot at the end of the slot array.
#include "hash_map.hh"
#include "string.hh"

#include "stderr_capture.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <random>
#include <regex>
#include <string>

#include <unordered_map>
#include <vector>

using namespace Jexmire;

namespace
{

template <typename Map>
std::vector<size_t> slot_counts_after_inserts(std::initializer_list<unsigned> keys)
{
    Map map;
    std::vector<size_t> counts;
    for (unsigned key : keys)
    {
        map.insert({key, 0});
        counts.push_back(map.index().size());
    }
    return counts;
}

// Every item has exactly one entry holding its position and hash; each entry
// lies at or after its home slot with no empty slot in between.
template <typename Map>
void expect_index_consistent(const Map& map)
{
    const auto& index = map.index();
    std::vector<int> seen(map.size(), 0);
    for (size_t slot = 0; slot < index.probe_end(); ++slot)
    {
        const auto& entry = index[slot];
        if (entry.index < 0) continue;
        ASSERT_LT((size_t)entry.index, map.size());
        ++seen[entry.index];
        EXPECT_EQ(entry.hash, hash_value(map.item(entry.index).key));
        const size_t home = index.compute_slot(entry.hash);
        ASSERT_LE(home, slot);
        for (size_t between = home; between < slot; ++between)
            ASSERT_GE(index[between].index, 0) << "gap between home and entry";
    }
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << "item " << i;
}

} // namespace

TEST(HashMap, SlotCountsFollowInsertions)
{
    using Map = HashMap<unsigned, int>;
    EXPECT_EQ(slot_counts_after_inserts<Map>({0, 1, 2, 3}), (std::vector<size_t>{4, 8, 8, 16}));

    Map map;
    map.insert({7u, 0});
    EXPECT_EQ(map.index().size(), 4u);
    EXPECT_EQ(map.index()[3].index, 0);
    map.insert({15u, 1});
    ASSERT_EQ(map.index().size(), 16u);
    EXPECT_EQ(map.index()[7].index, 0);
    EXPECT_EQ(map.index()[15].index, 1);

    Map reserved;
    reserved.reserve(0);
    EXPECT_EQ(reserved.index().size(), 0u);
    EXPECT_FALSE(reserved.contains(3u));
    reserved.remove(3u);
    reserved.unordered_remove(3u);

    Map from_list(std::initializer_list<Map::Item>{});
    EXPECT_EQ(from_list.index().size(), 4u);

    Map cleared{{1u, 1}, {2u, 2}};
    cleared.clear();
    EXPECT_EQ(cleared.index().size(), 0u);
    EXPECT_FALSE(cleared.contains(1u));
    cleared.insert({5u, 5});
    EXPECT_EQ(cleared.index().size(), 4u);
}

// Two keys sharing their home slot at the end of the array at every size up
// to 2^20 slots would double the index to 2^21 slots if every run-off doubled.
TEST(HashMap, RunOffGrowthIsBounded)
{
    constexpr auto domain = MemoryDomain::Highlight;
    const size_t before = memory_stats[(int)domain].allocated_bytes;
    {
        HashMap<unsigned, int, domain> map;
        map.insert({0xFFFFFu, 1});
        map.insert({0x1FFFFFu, 2});
        EXPECT_LE(map.index().size(), 16u);
        EXPECT_LE(map.index().probe_end(), 32u);
        EXPECT_LT(memory_stats[(int)domain].allocated_bytes - before, 1024u);
        EXPECT_EQ(map[0xFFFFFu], 1);
        EXPECT_EQ(map[0x1FFFFFu], 2);
        expect_index_consistent(map);

        map.remove(0xFFFFFu);
        EXPECT_FALSE(map.contains(0xFFFFFu));
        EXPECT_EQ(map[0x1FFFFFu], 2);
        expect_index_consistent(map);
    }
    EXPECT_EQ(memory_stats[(int)domain].allocated_bytes, before);

    // Many 64-bit keys with the same low 40 bits: the index stays proportional
    // to the item count, and every key is still found and removable.
    HashMap<size_t, size_t> map;
    const size_t low = (size_t(1) << 40) - 1;
    for (size_t i = 0; i < 200; ++i) map.insert({(i << 40) | low, i});
    EXPECT_LE(map.index().probe_end(), 16 * map.size());
    expect_index_consistent(map);
    for (size_t i = 0; i < 200; i += 2) map.unordered_remove((i << 40) | low);
    expect_index_consistent(map);
    for (size_t i = 0; i < 200; ++i) EXPECT_EQ(map.contains((i << 40) | low), i % 2 == 1) << i;
}

TEST(HashMap, StringKeysFoundThroughViews)
{
    HashMap<String, String> map;
    map.insert({"abc", "x"});
    const char text[] = "abcdef";
    const StringView view{text, 3};
    EXPECT_TRUE(map.contains(view));
    EXPECT_EQ(map[view], "x");
    EXPECT_EQ(map[StringView{"new"}], "");
    EXPECT_EQ(map.size(), 2u);
    map.remove(view);
    EXPECT_FALSE(map.contains(String{"abc"}));
}

TEST(HashMap, RemovalOrders)
{
    using Map = HashMap<unsigned, int>;
    auto keys = [](const Map& map)
    {
        std::vector<unsigned> result;
        for (auto& item : map) result.push_back(item.key);
        return result;
    };

    Map ordered{{1u, 0}, {2u, 0}, {3u, 0}};
    ordered.remove(2u);
    EXPECT_EQ(keys(ordered), (std::vector<unsigned>{1, 3}));

    Map unordered{{1u, 0}, {2u, 0}, {3u, 0}};
    unordered.unordered_remove(2u);
    EXPECT_EQ(keys(unordered), (std::vector<unsigned>{1, 3}));

    Map first{{1u, 0}, {2u, 0}, {3u, 0}};
    first.unordered_remove(1u);
    EXPECT_EQ(keys(first), (std::vector<unsigned>{3, 2}));
    EXPECT_EQ(first.find_index(3u), 0);
    EXPECT_EQ(first.find_index(2u), 1);

    Map by_iterator{{1u, 0}, {2u, 0}, {3u, 0}};
    by_iterator.remove(by_iterator.find(1u));
    EXPECT_EQ(keys(by_iterator), (std::vector<unsigned>{2, 3}));

    // A key that refers to the removed item itself stays usable.
    HashMap<Vector<int>, int> self_key;
    self_key.insert({{1, 2}, 1});
    self_key.insert({{3}, 2});
    self_key.remove(self_key.item(0).key);
    EXPECT_EQ(self_key.size(), 1u);
}

TEST(HashMap, InsertReplacesAndEquality)
{
    HashMap<unsigned, int> map{{1u, 10}, {2u, 20}};
    map.insert({1u, 11});
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.item(0).key, 1u);
    EXPECT_EQ(map.item(0).value, 11);

    EXPECT_EQ(map[9u], 0);
    EXPECT_EQ(map.size(), 3u);
    EXPECT_EQ(map.item(2).key, 9u);

    HashMap<unsigned, int> ab{{1u, 1}, {2u, 2}};
    HashMap<unsigned, int> ba{{2u, 2}, {1u, 1}};
    HashMap<unsigned, int, MemoryDomain::Options> ab_other{{1u, 1}, {2u, 2}};
    EXPECT_FALSE(ab == ba);
    EXPECT_TRUE(ab == ab_other);

    HashMap<unsigned, int> copy = ab;
    EXPECT_TRUE(copy == ab);
    for (size_t slot = 0; slot < ab.index().probe_end(); ++slot)
        EXPECT_EQ(copy.index()[slot].index, ab.index()[slot].index);

    HashSet<unsigned> set;
    set.insert(4u);
    set.insert(4u);
    set.insert(5u);
    EXPECT_EQ(set.size(), 2u);
    EXPECT_TRUE(set.contains(5u));
    EXPECT_EQ(set[6u], 6u);
}

namespace
{

// A key whose copies and moves throw once `copies_left` reaches 0 (-1: never),
// standing for an item vector that cannot take the new item.
struct FragileKey
{
    static inline int copies_left = -1;

    unsigned value;

    FragileKey(unsigned value) : value(value) {}
    FragileKey(const FragileKey& other) : value(other.value) { check(); }
    FragileKey(FragileKey&& other) : value(other.value) { check(); }
    FragileKey& operator=(const FragileKey&) = default;
    FragileKey& operator=(FragileKey&&) = default;

    static void check()
    {
        if (copies_left == 0) throw std::bad_alloc{};
        if (copies_left > 0) --copies_left;
    }

    friend bool operator==(const FragileKey&, const FragileKey&) = default;
    friend size_t hash_value(const FragileKey& key) { return key.value; }
};

} // namespace

// A failed insertion leaves no index entry behind: a later lookup of that key
// would otherwise follow the entry to an item that was never stored.
TEST(HashMap, FailedInsertionLeavesTheIndexConsistent)
{
    HashMap<FragileKey, int> map;
    map.insert({FragileKey{1}, 1});
    // The first move hands the item on inside insert; the second stores it.
    FragileKey::copies_left = 1;
    EXPECT_THROW(map.insert({FragileKey{5}, 5}), std::bad_alloc);
    FragileKey::copies_left = -1;

    EXPECT_EQ(map.size(), 1u);
    expect_index_consistent(map);
    EXPECT_EQ(map.find_index(FragileKey{5}), -1);
    map.insert({FragileKey{5}, 5});
    EXPECT_EQ(map.find_index(FragileKey{5}), 1);
    expect_index_consistent(map);
}

// 10^5 random operations against the model; keys are drawn from a small range
// so that hits, misses and collisions are all frequent, and half of them share
// their low bits so that probes often run off the end of the home slots.
TEST(HashMap, MatchesModelThroughRandomOperations)
{
    std::mt19937_64 rng(12345);
    HashMap<size_t, size_t> map;
    std::unordered_map<size_t, size_t> model;
    std::vector<size_t> order;
    size_t peak = 0; // the index never shrinks but for clear()

    auto random_key = [&]
    {
        size_t key = rng() % 512;
        return (key & 1) ? (key << 32) | 0xFFFF : key;
    };
    auto model_remove = [&](size_t key, bool keep_order)
    {
        auto it = std::find(order.begin(), order.end(), key);
        if (it == order.end()) return;
        model.erase(key);
        if (keep_order)
            order.erase(it);
        else
        {
            *it = order.back();
            order.pop_back();
        }
    };

    for (int op = 0; op < 100000; ++op)
    {
        const size_t key = random_key();
        const size_t value = rng();
        switch (rng() % 7)
        {
        case 0:
        case 1:
            map.insert({key, value});
            if (model.insert_or_assign(key, value).second) order.push_back(key);
            break;
        case 2:
        {
            size_t& stored = map[key];
            if (model.emplace(key, 0).second) order.push_back(key);
            ASSERT_EQ(stored, model[key]);
            stored = value;
            model[key] = value;
            break;
        }
        case 3:
            map.remove(key);
            model_remove(key, true);
            break;
        case 4:
            map.unordered_remove(key);
            model_remove(key, false);
            break;
        case 5:
            if (rng() % 64 == 0)
            {
                map.clear();
                model.clear();
                order.clear();
                peak = 0;
            }
            break;
        default:
        {
            auto it = map.find(key);
            auto model_it = model.find(key);
            ASSERT_EQ(it == map.end(), model_it == model.end());
            if (it != map.end())
            {
                ASSERT_EQ(it->value, model_it->second);
            }
        }
        }

        ASSERT_EQ(map.size(), order.size());
        peak = std::max(peak, map.size());
        if (op % 1000 == 0)
        {
            for (size_t i = 0; i < order.size(); ++i)
            {
                ASSERT_EQ(map.item(i).key, order[i]);
                ASSERT_EQ(map.item(i).value, model[order[i]]);
            }
            expect_index_consistent(map);
            ASSERT_LE(map.index().probe_end(), 16 * std::max<size_t>(peak, 4));
        }
    }
}

// One profiling run writes one line; with no buffer manager it reaches
// standard error, read back here through a pipe.
TEST(HashMap, ProfileLine)
{
    const std::string output = capture_stderr(
        []
        {
            do_profile<HashMap<size_t, size_t>>(1000, "     HashMap");
            do_profile<std::unordered_map<size_t, size_t>>(1000, "UnorderedMap");
        });

    const std::regex line{
        R"((     HashMap|UnorderedMap) \(1000\) -- inserts: \d+us, reads: \d+us, )"
        R"(remove: \d+us, find: \d+us \((\d+)\)\n)"};
    auto it = std::sregex_iterator(output.begin(), output.end(), line);
    ASSERT_NE(it, std::sregex_iterator()) << output;
    EXPECT_EQ((*it)[1], "     HashMap");
    EXPECT_LE(std::stoi((*it)[2]), 1000);
    ++it;
    ASSERT_NE(it, std::sregex_iterator()) << output;
    EXPECT_EQ((*it)[1], "UnorderedMap");
    EXPECT_EQ(std::distance(std::sregex_iterator(output.begin(), output.end(), line),
                            std::sregex_iterator()),
              2);
}
