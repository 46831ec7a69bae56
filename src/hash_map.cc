// The built-in comparison of HashMap with the standard unordered map, run by
// the debug command: one timing line per map kind and size into *debug*.
#include "hash_map.hh"

#include "debug.hh"
#include "format.hh"

#include <algorithm>
#include <chrono>
#include <random>
#include <unordered_map>

namespace Jexmire
{

// Times four phases in turn on one map: insertion, increments through operator[], erasure and
// lookup. Each phase works on what the previous one left, so their order matters. The clock
// readings between phases become the differences in the report, and the driver at the end repeats
// this for both map kinds at growing sizes.
template <typename Map>
void do_profile(size_t count, StringView type)
{
    // Lehmer generator: multiplier 16807, modulus 2^31 - 1.
    std::random_device device;
    std::minstd_rand0 generator{device()};

    Vector<size_t> keys;
    keys.reserve(count);
    for (size_t i = 0; i < count; ++i) keys.push_back(i);
    std::shuffle(keys.begin(), keys.end(), generator);

    // The range includes `count` itself, which is not among the keys: with 1000 keys, draws run
    // from 0 to 1000.
    std::uniform_int_distribution<size_t> draw{0, count};
    using Clock = std::chrono::steady_clock;
    Map map;

    // Read after the shuffle, so key preparation is not timed; nothing is reserved, so insertion
    // includes the map's growth.
    const auto start = Clock::now();
    for (size_t key : keys) map.insert({key, draw(generator)});
    const auto after_insert = Clock::now();

    // Drawing `count` adds one item, as operator[] creates missing keys.
    for (size_t i = 0; i < count; ++i) ++map[draw(generator)];
    const auto after_read = Clock::now();

    // Draws repeat and erasing an absent key does nothing, so roughly 37% of the keys survive.
    for (size_t i = 0; i < count; ++i) map.erase(draw(generator));
    const auto after_remove = Clock::now();

    size_t found = 0;
    for (size_t key : keys) found += map.find(key) != map.end() ? 1 : 0;
    const auto after_find = Clock::now();

    auto micros = [](auto duration)
    { return (long)std::chrono::duration_cast<std::chrono::microseconds>(duration).count(); };
    write_to_debug_buffer(
        format("{} ({}) -- inserts: {}us, reads: {}us, remove: {}us, find: {}us ({})", type, count,
               micros(after_insert - start), micros(after_read - after_insert),
               micros(after_remove - after_read), micros(after_find - after_remove), found));
}

// The template body is visible only here, so other sources can link just these two instantiations.
template void do_profile<std::unordered_map<size_t, size_t>>(size_t, StringView);
template void do_profile<HashMap<size_t, size_t>>(size_t, StringView);

void profile_hash_maps()
{
    for (size_t count : {1000, 10000, 100000, 1000000, 10000000})
    {
        do_profile<std::unordered_map<size_t, size_t>>(count, "UnorderedMap");
        do_profile<HashMap<size_t, size_t, MemoryDomain::Undefined, Vector>>(count, "     HashMap");
    }
}

} // namespace Jexmire
